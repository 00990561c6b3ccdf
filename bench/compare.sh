#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo site next to nginx, and next to cpp-httplib where it was built,
# on loopback, in one run: alternating rounds at concurrency 1, 8, 64 and 256
# of one request per connection (nginx with keepalive_timeout 0, access_log
# off, worker_processes auto, the same 87-byte page), the image route with a
# 1 MiB and a 10 MiB file, 10,000 idle connections, and resident memory
# after a burst of image requests. Prints connections per second,
# p50/p99/p999 latency, errors, server CPU seconds per 10,000 connections
# and, where perf can count them, system calls and context switches per
# connection for each, with the ratios; for the idle connections, memory per
# connection, resident and in all (from a cgroup of the server's own, where
# one can be made), and the server's threads. Writes a plot (gnuplot) of
# connections per second.
#
# Usage: bench/compare.sh [--smoke] [--two-cores | --both] [--slow-handlers | --reference] [ROUNDS] [SECONDS]
#   defaults: 3 rounds of 5 s each; --smoke: 1 round of 1 s, small counts,
#   for CI (it checks that the benchmark runs, never how fast), and the
#   slow-handler measurements at the same scale after it.
#   --two-cores: every server pinned to the same two cores (nginx with two
#   workers), the client to the others; --both: the whole machine, then
#   two cores. --slow-handlers: only handlers that take time, ours and the
#   baseline (bench/slow_handlers.sh); no nginx needed. --reference: only
#   the page at concurrency 1 to 1,024, for ours, nginx and the reference
#   server (reference_server.cpp: what the workload needs and nothing
#   more), with ours / reference.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/support/await_port.sh disable=SC1091
source tests/support/await_port.sh

usage() { echo "usage: bench/compare.sh [--smoke] [--two-cores | --both] [--slow-handlers | --reference] [ROUNDS] [SECONDS]" >&2; exit 2; }
smoke=no mode=machine slow_only=no reference_only=no
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=yes ;;
    --slow-handlers) slow_only=yes ;;
    --reference) reference_only=yes ;;
    --two-cores) mode=two-cores ;;
    --both) mode=both ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
[ $# -le 2 ] || usage
[ "$slow_only" = yes ] && [ "$reference_only" = yes ] && usage
rounds=${1:-3} seconds=${2:-5}
[[ $rounds =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ ]] || usage
client_threads=${CLIENT_THREADS:-8}
idle_count=10000 concurrencies=(1 8 64 256) image_cs=(8 64)
loris_count=500 loris_seconds=35 loris_look=5
[ "$reference_only" = yes ] && concurrencies=(1 8 64 256 1024)
if [ "$smoke" = yes ]; then
  rounds=1 seconds=1 idle_count=200 concurrencies=(8) image_cs=(8)
  loris_count=20 loris_seconds=2 loris_look=1
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
if [ "$slow_only" = no ] && [ ! -x "$nginx" ]; then
  echo "nginx is not installed (Debian: apt-get install nginx)"; exit 1
fi

build=${BRELLIND_BENCH_BUILD:-build/release}
if [ -z "${BRELLIND_BENCH_BUILD:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target bench_server reference_server load_client >/dev/null
  # Configured only where cpp-httplib is installed (Debian: libcpp-httplib-dev).
  cmake --build --preset release --target httplib_server >/dev/null 2>&1 || true
fi
build=$(cd "$build" && pwd)
if [ "$mode" = both ]; then
  # Two runs of this script on the one build, rather than a loop in it:
  # each mode gets its own report, read the same way.
  flags=()
  [ "$smoke" = yes ] && flags+=(--smoke)
  [ "$slow_only" = yes ] && flags+=(--slow-handlers)
  [ "$reference_only" = yes ] && flags+=(--reference)
  export BRELLIND_BENCH_BUILD=$build
  bench/compare.sh "${flags[@]}" "$@"
  echo
  exec bench/compare.sh "${flags[@]}" --two-cores "$@"
fi
server_bin=$build/bench/bench_server client=$build/bench/load_client
httplib_bin=$build/bench/httplib_server
reference_bin=$build/bench/reference_server
servers=(ours nginx)
# Another build of the demo site (an earlier commit's, say), measured in the
# same rounds as "base": the ratio ours / base is then a change's own cost.
baseline_bin=${BRELLIND_BENCH_BASELINE:-}
if [ -n "$baseline_bin" ]; then
  [ -x "$baseline_bin" ] || { echo "BRELLIND_BENCH_BASELINE: no program at $baseline_bin"; exit 1; }
  servers=(ours base nginx)
fi
if [ "$reference_only" = yes ]; then
  servers=(ours reference "${servers[@]:1}")
elif [ -x "$httplib_bin" ]; then
  servers+=(httplib)
elif [ "$slow_only" = no ]; then
  echo "cpp-httplib: left out (no $httplib_bin; install libcpp-httplib-dev and build again)"
fi
# System calls and context switches are counted with perf where it may
# count them (root, or a low perf_event_paranoid); the figures barely move
# with the machine's noise. Switches counted in user mode only (the ":u"
# perf falls back to) would read 0, so those count as not counted.
# The slow-handler measurements count neither.
perf_events=()
if [ "$slow_only" = no ]; then
  if perf stat -e raw_syscalls:sys_enter -x, true >/dev/null 2>&1; then
    perf_events+=(-e raw_syscalls:sys_enter)
  else
    echo "system calls: not counted (needs linux-perf and the right to trace)"
  fi
  if perf stat -e context-switches -x, true 2>&1 >/dev/null | grep -q '^[0-9]*,[^,]*,context-switches,'; then
    perf_events+=(-e context-switches)
  else
    echo "context switches: not counted (needs linux-perf and the right to count the kernel's events)"
  fi
fi

# The mode: the whole machine shared by the servers and the client, or every
# server on the same two cores and the client on the rest, so that a server
# that spreads over all cores gains nothing from them and the client never
# takes a server's core.
server_pin=() client_pin=() nginx_workers=auto
mode_line="whole machine, $(nproc) cores shared by the servers and the client"
allowed_cpus() {  # the cores this script may use, one a line
  local part parts
  IFS=, read -r -a parts < <(sed -n 's/^Cpus_allowed_list:\s*//p' /proc/self/status)
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
if [ "$mode" = two-cores ]; then
  command -v taskset >/dev/null || { echo "two cores: needs taskset (Debian: util-linux)"; exit 1; }
  mapfile -t cpus < <(allowed_cpus)
  if [ "${#cpus[@]}" -lt 3 ]; then
    echo "two cores: needs 3 cores or more, two for the servers and one for the client; this machine lets us use ${#cpus[@]}"
    exit 1
  fi
  server_cpus=${cpus[0]},${cpus[1]}
  client_cpus=$(IFS=,; echo "${cpus[*]:2}")
  server_pin=(taskset -c "$server_cpus") client_pin=(taskset -c "$client_cpus")
  nginx_workers=2  # auto would start one per core of the machine
  mode_line="two cores, servers on cores $server_cpus, the client on $client_cpus"
  if [ "${#cpus[@]}" -lt 4 ]; then
    echo "two cores: only ${#cpus[@]} cores, so the client has one and may be the limit"
  fi
fi

# Memory in all, the kernel's included (socket buffers, thread stacks, page
# tables), is what a cgroup counts: each server of the idle test runs in one
# of its own, made here and removed at the end. cgroup v2's root, with the
# memory controller enabled for its children; else, where the memory
# controller is still on cgroup v1, a group nested in ours, so that any
# limit on this script still holds (v1 leaves socket buffers out). Neither:
# "n/a".
no_cgroup="n/a, no cgroup with the memory controller could be made: needs root"
cgroup_parent="" cgroup_file="" cgroup_note=$no_cgroup server_cgroup="" cgroups=()
find_cgroup_parent() {
  local v2 v1
  v2=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
  if [ -n "$v2" ] && grep -qw memory "$v2/cgroup.controllers" 2>/dev/null; then
    grep -qw memory "$v2/cgroup.subtree_control" ||
      { echo +memory >"$v2/cgroup.subtree_control"; } 2>/dev/null || return 0
    cgroup_parent=$v2 cgroup_file=memory.current
    cgroup_note="cgroup v2, memory.current"
    return 0
  fi
  v1=$(awk '$3 == "cgroup" && $4 ~ /(^|,)memory(,|$)/ { print $2; exit }' /proc/mounts)
  [ -n "$v1" ] || return 0
  cgroup_parent=$v1$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3; exit }' /proc/self/cgroup)
  cgroup_file=memory.usage_in_bytes
  cgroup_note="cgroup v1, memory.usage_in_bytes, socket buffers left out"
}
[ "$slow_only" = yes ] || find_cgroup_parent
make_cgroup() {  # name; sets server_cgroup, empty where none can be made
  server_cgroup=""
  [ -n "$cgroup_parent" ] || return 0
  local dir=$cgroup_parent/brellind-bench.$$.$1
  if ! mkdir "$dir" 2>/dev/null; then cgroup_note=$no_cgroup; return 0; fi
  cgroups+=("$dir")
  if [ -f "$dir/$cgroup_file" ]; then server_cgroup=$dir; else cgroup_note=$no_cgroup; fi
}
remove_cgroups() {  # once their processes have ended (nginx's workers just after it)
  local dir
  for dir in "${cgroups[@]}"; do
    for _ in $(seq 20); do
      [ -d "$dir" ] || break
      rmdir "$dir" 2>/dev/null && break
      sleep 0.1
    done
    if [ -d "$dir" ]; then echo "could not remove the cgroup $dir" >&2; fi
  done
  cgroups=()
}

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  # The script's own shell only: a subshell that ran this trap would end
  # the servers and remove the folder under the rounds still running.
  [ "$BASHPID" = "$$" ] || return 0
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  remove_cgroups || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ticks=$(getconf CLK_TCK)
page="<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>"

# --- the servers ----------------------------------------------------------
# Runs a server, in a subshell: it enters the server's cgroup, where one is
# set, before the server starts (nginx's workers are then in it too), and
# pins it where the mode does. exec keeps the pid, so $! is the server.
launch() {  # program arguments...
  if [ -n "$server_cgroup" ]; then echo "$BASHPID" 2>/dev/null >"$server_cgroup/cgroup.procs" || true; fi
  exec "${server_pin[@]}" "$@"
}

# A server program that prints the port it listens on, run from `folder`.
start_program() {  # name program folder; sets NAME_pid, NAME_port
  (cd "$3" && launch "$2" 0 >"$3/$1.out" 2>&1) &
  printf -v "${1}_pid" '%s' "$!"
  pids+=("$!")
  local port
  port=$(await_port "$3/$1.out") || { echo "$1 did not start"; exit 1; }
  printf -v "${1}_port" '%s' "$port"
}
# Drops the server from pids too: the slow-handler rounds start hundreds,
# and the cleanup must not signal an ended one's number, which the system
# may by then have given to another process.
stop_program() {
  local name="${1}_pid" pid kept=()
  kill "${!name}"; wait "${!name}" 2>/dev/null || true
  for pid in "${pids[@]}"; do [ "$pid" = "${!name}" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

start_ours() { start_program ours "$server_bin" "$1"; }  # folder holding 1.png
stop_ours() { stop_program ours; }

start_nginx() {  # folder holding 1.png; sets nginx_pid, nginx_port
  mkdir -p "$1/html"
  printf '%s' "$page" >"$1/html/index.html"
  for _ in 1 2 3 4 5; do
    nginx_port=$((20000 + RANDOM % 40000))
    cat >"$1/nginx.conf" <<CONF
worker_processes $nginx_workers;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
worker_rlimit_nofile 65536;
events { worker_connections 20000; }
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $1/body;
    proxy_temp_path $1/proxy;
    fastcgi_temp_path $1/fastcgi;
    uwsgi_temp_path $1/uwsgi;
    scgi_temp_path $1/scgi;
    sendfile on;
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        root $1/html;
        location = /pic { default_type image/png; alias $1/1.png; }
    }
}
CONF
    (launch "$nginx" -c "$1/nginx.conf" -p "$1" >"$1/nginx.out" 2>&1) &
    nginx_pid=$!
    for _ in $(seq 50); do
      curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && { pids+=("$nginx_pid"); return; }
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true
  done
  echo "nginx did not start"; cat "$1/error.log"; exit 1
}
stop_nginx() { stop_program nginx; }

start_base() { start_program base "$baseline_bin" "$1"; }
stop_base() { stop_program base; }

start_httplib() { start_program httplib "$httplib_bin" "$1"; }
stop_httplib() { stop_program httplib; }

start_reference() { start_program reference "$reference_bin" "$1"; }
stop_reference() { stop_program reference; }

# The reference stands for ours only while it answers "/" as ours does,
# byte for byte.
check_reference() {  # folder holding 1.png
  local ours_answer reference_answer
  start_ours "$1"
  start_reference "$1"
  ours_answer=$(curl -s -i --raw "http://127.0.0.1:$(port_of ours)/" | od -An -c)
  reference_answer=$(curl -s -i --raw "http://127.0.0.1:$(port_of reference)/" | od -An -c)
  stop_reference
  stop_ours
  if [ "$ours_answer" != "$reference_answer" ]; then
    echo "reference_server: its answer for / is not the demo's; mend kAnswer in bench/reference_server.cpp"
    exit 1
  fi
}

start_all() { for who in "${servers[@]}"; do "start_$who" "$1"; done; }
stop_all() { for who in "${servers[@]}"; do "stop_$who"; done; }
pid_of() { local name="${1}_pid"; echo "${!name}"; }
port_of() { local name="${1}_port"; echo "${!name}"; }

# CPU ticks of a process and all its children (nginx's workers).
cpu_ticks() {
  local total=0
  for pid in "$1" $(pgrep -P "$1" || true); do
    read -r -a stat <"/proc/$pid/stat"
    total=$((total + stat[13] + stat[14]))
  done
  echo "$total"
}
# A number from /proc/PID/status, summed over a process and its children
# (nginx's workers).
status_total() {  # field pid
  local total=0 value
  for pid in "$2" $(pgrep -P "$2" || true); do
    value=$(sed -n "s/^$1:\s*\([0-9]*\).*/\1/p" "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}
resident_kib() { status_total VmRSS "$1"; }
thread_count() { status_total Threads "$1"; }
# A process and its children, for perf -p; perf counts all their threads,
# those started after it attached too.
process_list() { { echo "$1"; pgrep -P "$1" || true; } | paste -sd, -; }

# One round: prints "rate p50 p99 p999 errors cpu_per_10k syscalls_per_conn
# switches_per_conn threads" (-1 for what perf did not count; threads: the
# server's at the end).
round() {  # pid port path concurrency
  local before after perf_pid="" syscalls=-1 switches=-1 threads
  if [ "${#perf_events[@]}" -gt 0 ]; then
    perf stat "${perf_events[@]}" -x, -o "$work/perf.out" -p "$(process_list "$1")" &
    perf_pid=$!
    sleep 0.2  # attached before the first connection
  fi
  before=$(cpu_ticks "$1")
  read -r count errors _ rate p50 p99 p999 _ < <("${client_pin[@]}" "$client" run "$2" "$3" "$4" "$seconds" "$client_threads")
  after=$(cpu_ticks "$1")
  threads=$(thread_count "$1")
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
    syscalls=$(awk -F, '$3 == "raw_syscalls:sys_enter" && $1 ~ /^[0-9]+$/ { print $1 }' "$work/perf.out")
    switches=$(awk -F, '$3 == "context-switches" && $1 ~ /^[0-9]+$/ { print $1 }' "$work/perf.out")
  fi
  awk -v r="$rate" -v a="$p50" -v b="$p99" -v c="$p999" -v e="$errors" -v n="$count" \
      -v t=$((after - before)) -v hz="$ticks" -v s="${syscalls:--1}" -v w="${switches:--1}" -v th="$threads" \
      'BEGIN { printf "%s %s %s %s %s %.3f %.2f %.2f %s\n", r, a, b, c, e,
               (n > 0 ? t / hz / n * 10000 : 0), (s >= 0 && n > 0 ? s / n : -1),
               (w >= 0 && n > 0 ? w / n : -1), th }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
column_median() { awk -v k="$2" '{ print $k }' "$1" | median; }

results=$work/results
: >"$results"
measure() {  # label path concurrency folder
  start_all "$4"
  for who in "${servers[@]}"; do : >"$work/$who.rounds"; done
  for _ in $(seq "$rounds"); do
    for who in "${servers[@]}"; do
      round "$(pid_of "$who")" "$(port_of "$who")" "$2" "$3" >>"$work/$who.rounds"
    done
  done
  for who in "${servers[@]}"; do
    local line="$1 $3 $who"
    for k in 1 2 3 4 5 6 7 8 9; do line="$line $(column_median "$work/$who.rounds" "$k")"; done
    # The spread of the rate: its lowest and highest round.
    line="$line $(awk '{ print $1 }' "$work/$who.rounds" | sort -g | head -n 1)"
    line="$line $(awk '{ print $1 }' "$work/$who.rounds" | sort -g | tail -n 1)"
    echo "$line" >>"$results"
  done
  stop_all
}

# The rates' table and the ratios of ours to each other server.
report_rates() {
  # Each line of $results: label c who rate p50 p99 p999 errors cpu syscalls
  # switches threads rate_min rate_max.
  echo
  printf '%-11s %5s %-9s %10s %17s %8s %8s %8s %7s %10s %9s %13s %8s\n' route c server "conn/s" \
    "(min-max)" "p50 us" "p99 us" "p999 us" errors "cpu s/10k" "sys/conn" "switches/conn" threads
  while read -r label c who rate p50 p99 p999 errors cpu syscalls switches threads low high; do
    [ "$syscalls" = "-1.00" ] && syscalls=n/a
    [ "$switches" = "-1.00" ] && switches=n/a
    printf '%-11s %5s %-9s %10.0f %17s %8s %8s %8s %7s %10s %9s %13s %8s\n' "$label" "$c" "$who" "$rate" \
      "($(printf '%.0f' "$low")-$(printf '%.0f' "$high"))" "$p50" "$p99" "$p999" "$errors" "$cpu" \
      "$syscalls" "$switches" "$threads"
  done <"$results"
  for peer in "${servers[@]:1}"; do
    echo
    echo "ratios, ours / $peer (connections per second, its spread; p99; CPU per connection; system calls per connection);"
    echo "context switches per connection, ours and $peer's (theirs may be near 0, so no ratio):"
    awk -v peer="$peer" '
      $3 == "ours" { key = $1 " " $2; rate[key] = $4; low[key] = $13; high[key] = $14
                     p99[key] = $6; cpu[key] = $9; sys[key] = $10; sw[key] = $11; order[++n] = key }
      $3 == peer   { key = $1 " " $2; prate[key] = $4; plow[key] = $13; phigh[key] = $14
                     pp99[key] = $6; pcpu[key] = $9; psys[key] = $10; psw[key] = $11 }
      END {
        for (i = 1; i <= n; ++i) {
          k = order[i]; split(k, part, " ")
          syscalls = (sys[k] >= 0 && psys[k] > 0) ? sprintf("%.2fx", sys[k] / psys[k]) : "n/a"
          switches = (sw[k] >= 0 && psw[k] >= 0) ? sprintf("%.2f vs %.2f", sw[k], psw[k]) : "n/a"
          printf "  %-11s c=%-4s %.2fx (%.2f-%.2f)  p99 %.2fx  cpu %.2fx  syscalls %s  switches %s\n", part[1], part[2],
                 rate[k] / prate[k], low[k] / phigh[k], high[k] / plow[k], p99[k] / pp99[k],
                 (pcpu[k] > 0 ? cpu[k] / pcpu[k] : 0), syscalls, switches
        }
      }' "$results"
  done
}

# On a virtual machine the host may give this machine's cores to other
# guests meanwhile: the time it took (steal time) tells how far the figures
# can be trusted. Zero where the kernel does not count it.
stolen_ticks() { awk '$1 == "cpu" { print ($9 == "" ? 0 : $9) }' /proc/stat; }
report_steal() {
  awk -v ticks="$(($(stolen_ticks) - stolen_at_start))" -v hz="$ticks" \
      -v seconds="$((SECONDS - started_at))" \
      'BEGIN { printf "taken by the host meanwhile (steal time): %.2f cores on average\n",
               (seconds > 0 ? ticks / hz / seconds : 0) }'
}
stolen_at_start=$(stolen_ticks) started_at=$SECONDS
# shellcheck source=bench/slow_handlers.sh
source bench/slow_handlers.sh
if [ "$slow_only" = yes ]; then
  measure_slow_handlers
  exit 0
fi
echo "benchmark: $(nproc) cores, $(date -u +%Y-%m-%d), $rounds rounds of ${seconds}s"
echo "mode: $mode_line"
small=$work/small
mkdir -p "$small"
cp test_app/1.png "$small/1.png"
if [ "$reference_only" = yes ]; then check_reference "$small"; fi
for c in "${concurrencies[@]}"; do measure page / "$c" "$small"; done
if [ "$reference_only" = yes ]; then
  report_rates
  report_steal
  exit 0
fi

for mib in 1 10; do
  folder=$work/image$mib
  mkdir -p "$folder"
  head -c $((mib << 20)) /dev/urandom >"$folder/1.png"
  for c in "${image_cs[@]}"; do measure "image${mib}MiB" /pic "$c" "$folder"; done
done

# The load generator is not the bottleneck: nginx's rate with more client
# threads does not rise.
start_nginx "$small"
client_check=""
for threads in 4 8 12; do
  rate=$("${client_pin[@]}" "$client" run "$nginx_port" / 64 "$seconds" "$threads" | awk '{ print $4 }')
  client_check="$client_check $threads:$rate"
done
stop_nginx

# Idle connections: memory per connection, resident and in all (where the
# server runs in a cgroup of its own), the server's threads while they
# wait, then every one answered.
idle() {  # name -> "resident_kib_each all_kib_each threads answered/held"
  local pid port cgroup=$server_cgroup rss_before all_before=-1 held rss_during all_during=-1 threads answered
  pid=$(pid_of "$1") port=$(port_of "$1")
  rss_before=$(resident_kib "$pid")
  [ -n "$cgroup" ] && all_before=$(cat "$cgroup/$cgroup_file")
  coproc HOLD { "${client_pin[@]}" "$client" idle "$port" "$idle_count"; }
  read -r _ held <&"${HOLD[0]}"
  sleep 1
  rss_during=$(resident_kib "$pid")
  [ -n "$cgroup" ] && all_during=$(cat "$cgroup/$cgroup_file")
  threads=$(thread_count "$pid")
  echo >&"${HOLD[1]}"
  read -r _ answered <&"${HOLD[0]}"
  wait "$HOLD_PID" 2>/dev/null || true
  awk -v b="$rss_before" -v d="$rss_during" -v ab="$all_before" -v ad="$all_during" \
      -v n="$held" -v t="$threads" -v a="$answered" \
      'BEGIN { all = (ab >= 0 && n > 0) ? sprintf("%.1f", (ad - ab) / 1024 / n) : "n/a"
               printf "%.1f %s %d %d/%d\n", (n > 0 ? (d - b) / n : 0), all, t, a, n }'
}
in_cgroup() {  # name: keeps server_cgroup only if the server went in
  if [ -n "$server_cgroup" ] && ! grep -qx "$(pid_of "$1")" "$server_cgroup/cgroup.procs" 2>/dev/null; then
    server_cgroup="" cgroup_note="n/a, the server could not enter its cgroup"
  fi
}
declare -A idle_of
idle_servers=(ours nginx)
[ -n "$baseline_bin" ] && idle_servers=(ours base nginx)
for who in "${idle_servers[@]}"; do
  make_cgroup "$who"
  "start_$who" "$small"
  in_cgroup "$who"
  idle_of[$who]=$(idle "$who")
  "stop_$who"
done
server_cgroup=""
remove_cgroups

# Slow-loris clients: each sends one more byte of its request line every
# second and never its end. Every one is held without a thread of its own
# until the intake limit (ours: 30 s; nginx: client_header_timeout, 60 s),
# while an ordinary client is answered every 100 ms.
loris() {  # name -> "threads held cut cut_after_s ordinary failed p50_us p99_us max_us first_us"
  local pid port threads report
  pid=$(pid_of "$1") port=$(port_of "$1")
  coproc LORIS { "${client_pin[@]}" "$client" loris "$port" "$loris_count" "$loris_seconds"; }
  sleep "$loris_look"
  threads=$(thread_count "$pid")
  read -r report <&"${LORIS[0]}"
  wait "$LORIS_PID" 2>/dev/null || true
  awk -v t="$threads" '{ print t, $2, $4, $6, $8, $10, $12, $14, $16, $18 }' <<<"$report"
}
declare -A loris_of
for who in "${idle_servers[@]}"; do
  "start_$who" "$small"
  loris_of[$who]=$(loris "$who")
  "stop_$who"
done

# Resident memory after a burst of 3 MiB image requests, once parked
# threads have retired.
burst_folder=$work/burst
mkdir -p "$burst_folder"
head -c $((3 << 20)) /dev/urandom >"$burst_folder/1.png"
start_ours "$burst_folder"
ours_pid=$(pid_of ours)
rss_start=$(resident_kib "$ours_pid")
burst_seconds=10
[ "$smoke" = yes ] && burst_seconds=1
"${client_pin[@]}" "$client" run "$(port_of ours)" /pic 64 "$burst_seconds" >/dev/null
rss_peak=$(resident_kib "$ours_pid")
sleep 7
rss_after=$(resident_kib "$ours_pid")
threads_after=$(thread_count "$ours_pid")
stop_ours

# --- the report -----------------------------------------------------------
report_rates
echo
echo "nginx at c=64 by client threads (rate should not rise with more):$client_check"
echo
echo "$idle_count idle connections, KiB each, resident and in all ($cgroup_note);"
echo "the server's threads while they wait; answered when they finally send their request:"
printf '  %-7s %9s %9s %8s %13s\n' server resident "in all" threads answered
for who in "${idle_servers[@]}"; do
  read -r idle_rss idle_all idle_threads idle_answered <<<"${idle_of[$who]}"
  printf '  %-7s %9s %9s %8s %13s\n' "$who" "$idle_rss" "$idle_all" "$idle_threads" "$idle_answered"
done
echo
echo "$loris_count slow-loris clients for ${loris_seconds} s (one byte a second, never a line feed), and an"
echo "ordinary client every 100 ms meanwhile: the server's threads while they are held, how many"
echo "were cut and after how long (median), the ordinary client's latency (max: all but the first,"
echo "which meets the server still taking the connects and their first bytes):"
printf '  %-7s %8s %6s %6s %10s %9s %7s %8s %8s %8s %8s\n' server threads held cut "cut after" ordinary failed \
  "p50 us" "p99 us" "max us" "first us"
for who in "${idle_servers[@]}"; do
  read -r l_threads l_held l_cut l_after l_ordinary l_failed l_p50 l_p99 l_max l_first <<<"${loris_of[$who]}"
  printf '  %-7s %8s %6s %6s %9ss %9s %7s %8s %8s %8s %8s\n' "$who" "$l_threads" "$l_held" "$l_cut" "$l_after" \
    "$l_ordinary" "$l_failed" "$l_p50" "$l_p99" "$l_max" "$l_first"
done
echo "3 MiB image burst: resident ${rss_start} KiB before, ${rss_peak} KiB at the end, ${rss_after} KiB 7 s later ($threads_after threads)"
report_steal

if [ "$mode" = two-cores ]; then
  if [ "$smoke" = no ]; then echo "no plot: docs/benchmark.png shows the whole machine"; fi
elif command -v gnuplot >/dev/null && [ "$smoke" = no ]; then
  # One row per concurrency: ours, nginx and (where measured) cpp-httplib.
  awk '$1 == "page" { rate[$2 " " $3] = $4; if (!seen[$2]++) cs[++n] = $2 }
       END { for (i = 1; i <= n; ++i) print cs[i], rate[cs[i] " ours"], rate[cs[i] " nginx"],
                                            ((cs[i] " httplib") in rate ? rate[cs[i] " httplib"] : 0) }' \
    "$results" >"$work/plot.dat"
  httplib_plot=""
  [ "${#servers[@]}" -gt 2 ] && httplib_plot=', "" using 4 title "cpp-httplib"'
  gnuplot <<PLOT
set terminal pngcairo size 800,480
set output "docs/benchmark.png"
set title "Connections per second, one request each ($(nproc) cores, $(date -u +%Y-%m-%d))"
set xlabel "concurrent clients"
set ylabel "connections per second"
set style data histograms
set style fill solid 0.8
set boxwidth 0.9
set key top left
set yrange [0:*]
plot "$work/plot.dat" using 2:xtic(1) title "Brellind demo", "" using 3 title "nginx"$httplib_plot
PLOT
  echo "plot: docs/benchmark.png"
elif [ "$smoke" = no ]; then
  echo "no plot: gnuplot is not installed (Debian: apt-get install gnuplot-nox)"
fi

# The slow-handler measurements at the smoke's scale, so that CI runs them too.
if [ "$smoke" = yes ]; then
  echo
  measure_slow_handlers
fi
