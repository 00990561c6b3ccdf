#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds examples/signals with add_subdirectory of the source tree, under
# strict warnings as errors, and runs it twice on a free loopback port: each
# run must serve its route and a 404, keep both signals blocked in the
# library's threads, answer a connection that is open when the signal comes,
# and end with 0 within 10 s of a SIGTERM, then of a SIGINT; and end so
# with a silent client and one that never closes after its answer, which
# their own limits would keep for 30 s.
# Usage: signals_example_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
source "$(dirname "$0")/support/await_port.sh"
for tool in cmake curl ss; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
source "$(dirname "$0")/support/scratch.sh"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
quiet cmake -S "$source_dir/examples/signals" -B "$work/build" "${generator[@]}" \
  -DBRELLIND_SOURCE="$source_dir" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Wshadow -Werror" &&
  quiet cmake --build "$work/build" || { echo "FAILED: the example did not build"; exit 1; }

# ends_within PID: waits up to 10 s for PID to end; sets code to its exit
# status, or to "timeout" (and kills it).
ends_within() {
  code=timeout
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; code=$?; return; }
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# Starts the example on a free port; sets server and port, or fails the
# check named `what` and returns 1.
start_example() {  # what
  # Started with every signal at its default: a shell starts a background
  # job with SIGINT ignored, which would hide a thread that does not block it.
  env --default-signal "$work/build/signals" 0 >"$work/out" 2>&1 &
  server=$!
  port=$(await_port "$work/out") || {
    fail "$1: no port ($(cat "$work/out"))"
    kill "$server"; wait "$server"; server=
    return 1
  }
}

stops_on() {  # SIGNAL
  local port
  start_example "SIG$1" || return
  local body status
  body=$(curl -s --max-time 5 "http://127.0.0.1:$port/ping")
  status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/other")

  # The library's threads (the accept loops, one per core, and the waiter:
  # two at least) must block both signals, or one sent to the process may
  # end it there. The main thread is left out: while in sigwait it shows
  # them unblocked.
  local threads=0 unblocked=0 mask
  for task in /proc/"$server"/task/*; do
    [ "${task##*/}" = "$server" ] && continue
    mask=$(awk '/^SigBlk:/ {print $2}' "$task/status" 2>/dev/null) || continue
    threads=$((threads + 1))
    (((16#$mask & 0x4002) == 0x4002)) || unblocked=$((unblocked + 1))
  done

  # A connection in flight: open, taken by the server (the listener's accept
  # queue empty again), its request not yet sent.
  exec 4<>"/dev/tcp/127.0.0.1/$port" || fail "SIG$1: no connection for the request in flight"
  local queued=1
  for _ in $(seq 100); do
    queued=$(ss -Hltn "sport = :$port" | awk '{print $2}')
    [ "$queued" = 0 ] && break
    sleep 0.05
  done
  kill -"$1" "$server"
  # Time enough to end, were it not waiting for that connection, and well
  # inside the stop's grace (1 s) for its request.
  sleep 0.3
  local alive=no
  kill -0 "$server" 2>/dev/null && alive=yes
  # In a subshell: were the connection gone, its SIGPIPE ends only that.
  (printf 'GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&4) 2>/dev/null
  local late
  late=$(timeout 5 cat <&4 2>/dev/null | tail -n 1)
  exec 4>&-

  local code
  ends_within "$server"
  server=
  if [ "$body" = "pong 1" ] && [ "$status" = 404 ] && [ "$threads" -ge 2 ] &&
     [ "$unblocked" = 0 ] && [ "$queued" = 0 ] && [ "$alive" = yes ] &&
     [ "$late" = "pong 2" ] && [ "$code" = 0 ] &&
     grep -qx "stopped on SIG$1 after 2 requests" "$work/out"; then echo "ok: SIG$1"; else
    fail "SIG$1 (body '$body', status $status, library threads $threads of which $unblocked" \
      "take the signals, queued $queued, alive after the signal $alive," \
      "in-flight answer '$late', exit $code: $(tr '\n' ' ' <"$work/out"))"
  fi
}

# A client that has sent nothing (as a browser's preconnect) and one that
# has its answer but never closes: the stop's grace ends both, where their
# own limits would hold the exit for 30 s.
stops_despite_waiting_clients() {
  local port
  start_example "waiting clients" || return
  exec 5<>"/dev/tcp/127.0.0.1/$port" || fail "waiting clients: no silent connection"
  exec 6<>"/dev/tcp/127.0.0.1/$port" || fail "waiting clients: no draining connection"
  printf 'GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&6
  local answer
  answer=$(timeout 5 cat <&6 2>/dev/null | tail -n 1)
  local began ended code
  began=$(date +%s%N)
  kill -TERM "$server"
  ends_within "$server"
  ended=$(date +%s%N)
  server=
  exec 5>&- 6>&-
  local took_ms=$(((ended - began) / 1000000))
  if [ "$answer" = "pong 1" ] && [ "$code" = 0 ]; then
    echo "ok: ended ${took_ms} ms after SIGTERM with a silent and a draining client"
  else
    fail "waiting clients (answer '$answer', exit $code after ${took_ms} ms: $(tr '\n' ' ' <"$work/out"))"
  fi
}

stops_on TERM
stops_on INT
stops_despite_waiting_clients

[ "$failures" = 0 ] && echo "all signal checks passed"
exit $((failures > 0))
