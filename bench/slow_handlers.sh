# SPDX-License-Identifier: MIT
# Sourced by compare.sh (--slow-handlers, and at the end of --smoke), whose
# client, servers, pinning and work folder it uses: handlers that take time,
# on bench_server's /sleep?ms=N route, for ours and for the baseline
# (BRELLIND_BENCH_BASELINE) in alternating rounds. Every round has a server
# started afresh, so that one round's sleepers never weigh on the next.
#
#  - COUNT requests to a handler that sleeps a minute, sent at once, then
#    one ordinary request (GET /): the time until it is answered;
#  - bursts of clients at once on handlers of 200 ms, 1 s and 50 ms:
#    p50, p90 and the longest latency;
#  - a closed loop on a 10 ms handler: the rate, p50, p99 and the server's
#    threads;
#  - clients that ask for a 3 MiB image and never read, then one ordinary
#    request: the time until it is answered.
#
# The names it does not set are compare.sh's.
# shellcheck shell=bash disable=SC2154

slow_busy_count=1000 slow_busy_ms=60000
slow_bursts=("400 200" "400 1000" "200 50")  # clients, handler ms
slow_loop_clients=64 slow_loop_ms=10
slow_stuck_count=200 slow_stuck_mib=3
slow_answer_limit=10  # s: the longest wait for the ordinary request
slow_burst_limit=30   # s: the longest a burst may take
slow_settle=1         # s: from the ordinary answer to the thread count
if [ "$smoke" = yes ]; then
  slow_busy_count=20 slow_bursts=("20 50") slow_loop_clients=8 slow_stuck_count=10
  slow_answer_limit=5 slow_burst_limit=10 slow_settle=0.2
fi
# An ordinary request not answered within the limit: a number above any
# answer, so that it sorts as the slowest.
slow_unanswered=1e15

# Whether `who` serves /sleep (a baseline built from its own commit's
# bench_server.cpp does not).
slow_has_route() {  # who
  local report
  "start_$1" "$slow_folder"
  report=$("${client_pin[@]}" "$client" burst "$(port_of "$1")" "/sleep?ms=0" 1 5)
  "stop_$1"
  [[ $report == "done 1 errors 0 "* ]]
}

# Requests that hold the server (a sleeping handler, or a response its
# client never reads), then the ordinary one. Appends "held sent_ms
# answer_us threads" (answer_us: slow_unanswered when it was not answered).
slow_round_stuck() {  # who path count file
  local pid port report="" threads to_client from_client
  "start_$1" "$slow_folder"
  pid=$(pid_of "$1") port=$(port_of "$1")
  coproc SLOW { "${client_pin[@]}" "$client" stuck "$port" "$2" "$3" "$slow_answer_limit"; }
  from_client=${SLOW[0]} to_client=${SLOW[1]}
  read -r report <&"$from_client" || true
  sleep "$slow_settle"
  threads=$(thread_count "$pid")
  { echo >&"$to_client"; } 2>/dev/null || true
  wait "$SLOW_PID" 2>/dev/null || true
  "stop_$1"
  awk -v t="$threads" -v none="$slow_unanswered" \
    '$1 == "held" { print $2, $4, ($6 < 0 ? none : $6), t; found = 1 }
     END { if (!found) print 0, -1, none, t }' <<<"$report" >>"$4"
}

# Clients at once, one request each. Appends "done errors unfinished p50_us
# p90_us max_us".
slow_round_burst() {  # who clients ms file
  "start_$1" "$slow_folder"
  "${client_pin[@]}" "$client" burst "$(port_of "$1")" "/sleep?ms=$3" "$2" "$slow_burst_limit" |
    awk '{ print $2, $4, $6, $8, $10, $12 }' >>"$4"
  "stop_$1"
}

# A closed loop for $seconds, the server's threads looked at meanwhile.
# Appends "rate p50_us p99_us errors most_threads".
slow_round_loop() {  # who file
  local pid port loop_pid most=0 now errors rate p50 p99
  "start_$1" "$slow_folder"
  pid=$(pid_of "$1") port=$(port_of "$1")
  "${client_pin[@]}" "$client" run "$port" "/sleep?ms=$slow_loop_ms" "$slow_loop_clients" \
    "$seconds" "$client_threads" >"$work/slow.loop" &
  loop_pid=$!
  # Bounded: the client ends after $seconds on its own.
  for _ in $(seq $((seconds * 5 + 50))); do
    kill -0 "$loop_pid" 2>/dev/null || break
    now=$(thread_count "$pid")
    [ "$now" -gt "$most" ] && most=$now
    sleep 0.2
  done
  wait "$loop_pid" || true
  "stop_$1"
  read -r _ errors _ rate p50 p99 _ <"$work/slow.loop" || true
  echo "${rate:-0} ${p50:-0} ${p99:-0} ${errors:--1} $most" >>"$2"
}

# The median, and the largest, of column k; "timeout" for slow_unanswered,
# and microseconds as milliseconds where asked.
slow_median() { awk -v k="$2" '{ print $k }' "$1" | median; }
slow_largest() { awk -v k="$2" '{ print $k }' "$1" | sort -g | tail -n 1; }
slow_smallest() { awk -v k="$2" '{ print $k }' "$1" | sort -g | head -n 1; }
slow_ms() {  # microseconds
  awk -v us="$1" -v none="$slow_unanswered" \
    'BEGIN { if (us + 0 >= none + 0) print "timeout"; else printf "%.1f\n", us / 1000 }'
}
slow_ratio() {  # ours base
  awk -v a="$1" -v b="$2" -v none="$slow_unanswered" \
    'BEGIN { if (a + 0 >= none + 0 || b + 0 >= none + 0 || b + 0 <= 0) print "n/a"
             else printf "%.2fx\n", a / b }'
}

slow_stuck_report() {  # name title; the servers in slow_servers
  local who file
  echo
  echo "$2"
  printf '  %-7s %6s %11s %14s %14s %8s\n' server held "sent in ms" "answer ms" "worst round" threads
  for who in "${slow_servers[@]}"; do
    file=$work/slow.$1.$who
    printf '  %-7s %6s %11s %14s %14s %8s\n' "$who" "$(slow_median "$file" 1)" \
      "$(slow_median "$file" 2)" "$(slow_ms "$(slow_median "$file" 3)")" \
      "$(slow_ms "$(slow_largest "$file" 3)")" "$(slow_median "$file" 4)"
  done
}

measure_slow_handlers() {
  local who file c ms line k ratios=()
  slow_folder=$work/slow
  mkdir -p "$slow_folder"
  head -c $((slow_stuck_mib << 20)) /dev/urandom >"$slow_folder/1.png"
  local slow_servers=(ours)
  [ -n "$baseline_bin" ] && slow_servers+=(base)
  for who in "${slow_servers[@]}"; do
    if ! slow_has_route "$who"; then
      [ "$who" = ours ] && { echo "bench_server: no /sleep route"; exit 1; }
      echo "base: no /sleep route; build it from this tree's bench/bench_server.cpp (bench/README.md)"
      [ "$slow_only" = yes ] && exit 1
      slow_servers=(ours)
    fi
  done
  local slow_started=$SECONDS slow_stolen_start
  slow_stolen_start=$(stolen_ticks)
  echo "handlers that take time: $rounds rounds, each on a server started afresh"
  echo "mode: $mode_line"

  for _ in $(seq "$rounds"); do
    for who in "${slow_servers[@]}"; do
      slow_round_stuck "$who" "/sleep?ms=$slow_busy_ms" "$slow_busy_count" "$work/slow.busy.$who"
    done
  done
  for line in "${slow_bursts[@]}"; do
    read -r c ms <<<"$line"
    for _ in $(seq "$rounds"); do
      for who in "${slow_servers[@]}"; do
        slow_round_burst "$who" "$c" "$ms" "$work/slow.burst$c.$ms.$who"
      done
    done
  done
  for _ in $(seq "$rounds"); do
    for who in "${slow_servers[@]}"; do slow_round_loop "$who" "$work/slow.loop.$who"; done
  done
  for _ in $(seq "$rounds"); do
    for who in "${slow_servers[@]}"; do
      slow_round_stuck "$who" /pic "$slow_stuck_count" "$work/slow.image.$who"
    done
  done

  # --- the report ---------------------------------------------------------
  slow_stuck_report busy "$slow_busy_count requests to a handler that sleeps $((slow_busy_ms / 1000)) s, sent at once, then GET /: the time until it is answered (at most ${slow_answer_limit} s; median of rounds), the server's threads ${slow_settle} s later:"
  if [ "${#slow_servers[@]}" -gt 1 ]; then
    ratios+=("answer after the sleepers $(slow_ratio "$(slow_median "$work/slow.busy.ours" 3)" "$(slow_median "$work/slow.busy.base" 3)")")
  fi

  for line in "${slow_bursts[@]}"; do
    read -r c ms <<<"$line"
    echo
    echo "$c clients at once, handler sleeps $ms ms: latency in ms (median of rounds), the longest of all rounds:"
    printf '  %-7s %6s %7s %11s %9s %9s %9s %12s\n' server "done" errors unfinished p50 p90 max "worst round"
    for who in "${slow_servers[@]}"; do
      file=$work/slow.burst$c.$ms.$who
      printf '  %-7s %6s %7s %11s %9s %9s %9s %12s\n' "$who" "$(slow_median "$file" 1)" \
        "$(slow_median "$file" 2)" "$(slow_median "$file" 3)" "$(slow_ms "$(slow_median "$file" 4)")" \
        "$(slow_ms "$(slow_median "$file" 5)")" "$(slow_ms "$(slow_median "$file" 6)")" \
        "$(slow_ms "$(slow_largest "$file" 6)")"
    done
    if [ "${#slow_servers[@]}" -gt 1 ]; then
      line="$c at ${ms} ms:"
      for k in 4 5 6; do
        line="$line $(slow_ratio "$(slow_median "$work/slow.burst$c.$ms.ours" "$k")" \
          "$(slow_median "$work/slow.burst$c.$ms.base" "$k")")"
      done
      ratios+=("$line (p50 p90 max)")
    fi
  done

  echo
  echo "$slow_loop_clients clients in a closed loop on a handler that sleeps $slow_loop_ms ms, ${seconds} s (at most $((slow_loop_clients * 1000 / slow_loop_ms)) requests/s):"
  printf '  %-7s %10s %17s %9s %9s %7s %8s\n' server "req/s" "(min-max)" "p50 ms" "p99 ms" errors threads
  for who in "${slow_servers[@]}"; do
    file=$work/slow.loop.$who
    printf '  %-7s %10.0f %17s %9s %9s %7s %8s\n' "$who" "$(slow_median "$file" 1)" \
      "($(printf '%.0f' "$(slow_smallest "$file" 1)")-$(printf '%.0f' "$(slow_largest "$file" 1)"))" \
      "$(slow_ms "$(slow_median "$file" 2)")" "$(slow_ms "$(slow_median "$file" 3)")" \
      "$(slow_median "$file" 4)" "$(slow_median "$file" 5)"
  done
  if [ "${#slow_servers[@]}" -gt 1 ]; then
    line="closed loop: rate $(slow_ratio "$(slow_median "$work/slow.loop.ours" 1)" "$(slow_median "$work/slow.loop.base" 1)")"
    line="$line p50 $(slow_ratio "$(slow_median "$work/slow.loop.ours" 2)" "$(slow_median "$work/slow.loop.base" 2)")"
    ratios+=("$line p99 $(slow_ratio "$(slow_median "$work/slow.loop.ours" 3)" "$(slow_median "$work/slow.loop.base" 3)")")
  fi

  slow_stuck_report image "$slow_stuck_count clients ask for the $slow_stuck_mib MiB image and never read, then GET /: the time until it is answered (at most ${slow_answer_limit} s; median of rounds), the server's threads ${slow_settle} s later:"
  if [ "${#slow_servers[@]}" -gt 1 ]; then
    ratios+=("answer beside the unread images $(slow_ratio "$(slow_median "$work/slow.image.ours" 3)" "$(slow_median "$work/slow.image.base" 3)")")
    echo
    echo "ratios, ours / base (below 1: ours is faster):"
    for line in "${ratios[@]}"; do echo "  $line"; done
  fi
  awk -v ticks="$(($(stolen_ticks) - slow_stolen_start))" -v hz="$ticks" \
      -v seconds="$((SECONDS - slow_started))" \
      'BEGIN { printf "taken by the host meanwhile (steal time): %.2f cores on average\n",
               (seconds > 0 ? ticks / hz / seconds : 0) }'
}
