#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo site next to nginx, and next to cpp-httplib where it was built,
# on loopback, in one run: alternating rounds at concurrency 1, 8, 64 and 256
# of one request per connection (nginx with keepalive_timeout 0, access_log
# off, worker_processes auto, the same 87-byte page), the image route with a
# 1 MiB and a 10 MiB file, 10,000 idle connections, and resident memory
# after a burst of image requests. Prints connections per second,
# p50/p99/p999 latency, errors, server CPU seconds per 10,000 connections
# and, where perf can count them, system calls per connection for each, with
# the ratios, and writes a plot (gnuplot) of connections per second.
#
# Usage: bench/compare.sh [--smoke] [ROUNDS] [SECONDS]
#   defaults: 3 rounds of 5 s each; --smoke: 1 round of 1 s, small counts,
#   for CI (it checks that the benchmark runs, never how fast).
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/support/await_port.sh

smoke=no
[ "${1:-}" = --smoke ] && { smoke=yes; shift; }
rounds=${1:-3} seconds=${2:-5}
client_threads=${CLIENT_THREADS:-8}
idle_count=10000 burst=5000 concurrencies=(1 8 64 256) image_cs=(8 64)
if [ "$smoke" = yes ]; then
  rounds=1 seconds=1 idle_count=200 burst=100 concurrencies=(8) image_cs=(8)
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is not installed (Debian: apt-get install nginx)"; exit 1; }

build=${BRELLIND_BENCH_BUILD:-build/release}
if [ -z "${BRELLIND_BENCH_BUILD:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target bench_server load_client >/dev/null
  # Configured only where cpp-httplib is installed (Debian: libcpp-httplib-dev).
  cmake --build --preset release --target httplib_server >/dev/null 2>&1 || true
fi
build=$(cd "$build" && pwd)
server_bin=$build/bench/bench_server client=$build/bench/load_client
httplib_bin=$build/bench/httplib_server
servers=(ours nginx)
if [ -x "$httplib_bin" ]; then
  servers+=(httplib)
else
  echo "cpp-httplib: left out (no $httplib_bin; install libcpp-httplib-dev and build again)"
fi
# System calls are counted with perf where it may trace them (root, or a
# low perf_event_paranoid); the figure barely moves with the machine's noise.
if perf stat -e raw_syscalls:sys_enter -x, true >/dev/null 2>&1; then count_syscalls=yes; else
  count_syscalls=no
  echo "system calls: not counted (needs linux-perf and the right to trace)"
fi
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
ticks=$(getconf CLK_TCK)
page="<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>"

# --- the servers ----------------------------------------------------------
# A server program that prints the port it listens on, run from `folder`.
start_program() {  # name program folder; sets NAME_pid, NAME_port
  (cd "$3" && exec "$2" 0 >"$3/$1.out" 2>&1) &
  printf -v "${1}_pid" '%s' "$!"
  pids+=("$!")
  local port
  port=$(await_port "$3/$1.out") || { echo "$1 did not start"; exit 1; }
  printf -v "${1}_port" '%s' "$port"
}
stop_program() { local pid="${1}_pid"; kill "${!pid}"; wait "${!pid}" 2>/dev/null || true; }

start_ours() { start_program ours "$server_bin" "$1"; }  # folder holding 1.png
stop_ours() { stop_program ours; }

start_nginx() {  # folder holding 1.png; sets nginx_pid, nginx_port
  mkdir -p "$1/html"
  printf '%s' "$page" >"$1/html/index.html"
  for _ in 1 2 3 4 5; do
    nginx_port=$((20000 + RANDOM % 40000))
    cat >"$1/nginx.conf" <<CONF
worker_processes auto;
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
    "$nginx" -c "$1/nginx.conf" -p "$1" >"$1/nginx.out" 2>&1 &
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

start_httplib() { start_program httplib "$httplib_bin" "$1"; }
stop_httplib() { stop_program httplib; }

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
resident_kib() {
  local total=0
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(sed -n 's/^VmRSS:\s*\([0-9]*\).*/\1/p' "/proc/$pid/status")))
  done
  echo "$total"
}

# One round: prints "rate p50 p99 p999 errors cpu_per_10k syscalls_per_conn
# threads" (syscalls -1 where not counted; threads: the server's at the end).
round() {  # pid port path concurrency
  local before after perf_pid="" syscalls=-1 threads
  if [ "$count_syscalls" = yes ]; then
    perf stat -e raw_syscalls:sys_enter -x, -o "$work/perf.out" \
      -p "$(echo "$1" $(pgrep -P "$1" || true) | tr ' ' ,)" &
    perf_pid=$!
    sleep 0.2  # attached before the first connection
  fi
  before=$(cpu_ticks "$1")
  read -r count errors _ rate p50 p99 p999 _ < <("$client" run "$2" "$3" "$4" "$seconds" "$client_threads")
  after=$(cpu_ticks "$1")
  threads=$(sed -n 's/^Threads:\s*//p' "/proc/$1/status")
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
    syscalls=$(awk -F, '/raw_syscalls/ { print $1 }' "$work/perf.out")
  fi
  awk -v r="$rate" -v a="$p50" -v b="$p99" -v c="$p999" -v e="$errors" -v n="$count" \
      -v t=$((after - before)) -v hz="$ticks" -v s="${syscalls:--1}" -v th="$threads" \
      'BEGIN { printf "%s %s %s %s %s %.3f %.2f %s\n", r, a, b, c, e,
               (n > 0 ? t / hz / n * 10000 : 0), (s >= 0 && n > 0 ? s / n : -1), th }'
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
    for k in 1 2 3 4 5 6 7 8; do line="$line $(column_median "$work/$who.rounds" "$k")"; done
    # The spread of the rate: its lowest and highest round.
    line="$line $(awk '{ print $1 }' "$work/$who.rounds" | sort -g | head -n 1)"
    line="$line $(awk '{ print $1 }' "$work/$who.rounds" | sort -g | tail -n 1)"
    echo "$line" >>"$results"
  done
  stop_all
}

echo "benchmark: $(nproc) cores, $(date -u +%Y-%m-%d), $rounds rounds of ${seconds}s"
small=$work/small
mkdir -p "$small"
cp test_app/1.png "$small/1.png"
for c in "${concurrencies[@]}"; do measure page / "$c" "$small"; done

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
  rate=$("$client" run "$nginx_port" / 64 "$seconds" "$threads" | awk '{ print $4 }')
  client_check="$client_check $threads:$rate"
done
stop_nginx

# Idle connections: resident memory per connection, then every one answered.
idle() {  # pid port -> "kib_per_connection answered"
  local before held answered
  before=$(resident_kib "$1")
  coproc HOLD { "$client" idle "$2" "$idle_count"; }
  read -r _ held <&"${HOLD[0]}"
  sleep 1
  local during
  during=$(resident_kib "$1")
  echo >&"${HOLD[1]}"
  read -r _ answered <&"${HOLD[0]}"
  wait "$HOLD_PID" 2>/dev/null || true
  awk -v b="$before" -v d="$during" -v n="$held" -v a="$answered" \
      'BEGIN { printf "%.2f %d/%d\n", (n > 0 ? (d - b) / n : 0), a, n }'
}
start_ours "$small"
ours_idle=$(idle "$ours_pid" "$ours_port")
stop_ours
start_nginx "$small"
nginx_idle=$(idle "$nginx_pid" "$nginx_port")
stop_nginx

# Resident memory after a burst of 3 MiB image requests, once parked
# threads have retired.
burst_folder=$work/burst
mkdir -p "$burst_folder"
head -c $((3 << 20)) /dev/urandom >"$burst_folder/1.png"
start_ours "$burst_folder"
rss_start=$(resident_kib "$ours_pid")
burst_seconds=10
[ "$smoke" = yes ] && burst_seconds=1
"$client" run "$ours_port" /pic 64 "$burst_seconds" >/dev/null
rss_peak=$(resident_kib "$ours_pid")
sleep 7
rss_after=$(resident_kib "$ours_pid")
threads_after=$(sed -n 's/^Threads:\s*//p' "/proc/$ours_pid/status")
stop_ours

# --- the report -----------------------------------------------------------
# Each line of $results: label c who rate p50 p99 p999 errors cpu syscalls
# threads rate_min rate_max.
echo
printf '%-11s %5s %-7s %10s %17s %8s %8s %8s %7s %10s %9s %8s\n' route c server "conn/s" \
  "(min-max)" "p50 us" "p99 us" "p999 us" errors "cpu s/10k" "sys/conn" threads
while read -r label c who rate p50 p99 p999 errors cpu syscalls threads low high; do
  [ "$syscalls" = "-1.00" ] && syscalls=n/a
  printf '%-11s %5s %-7s %10.0f %17s %8s %8s %8s %7s %10s %9s %8s\n' "$label" "$c" "$who" "$rate" \
    "($(printf '%.0f' "$low")-$(printf '%.0f' "$high"))" "$p50" "$p99" "$p999" "$errors" "$cpu" \
    "$syscalls" "$threads"
done <"$results"
for peer in "${servers[@]:1}"; do
  echo
  echo "ratios, ours / $peer (connections per second, its spread; p99; CPU per connection; system calls per connection):"
  awk -v peer="$peer" '
    $3 == "ours" { key = $1 " " $2; rate[key] = $4; low[key] = $12; high[key] = $13
                   p99[key] = $6; cpu[key] = $9; sys[key] = $10; order[++n] = key }
    $3 == peer   { key = $1 " " $2; prate[key] = $4; plow[key] = $12; phigh[key] = $13
                   pp99[key] = $6; pcpu[key] = $9; psys[key] = $10 }
    END {
      for (i = 1; i <= n; ++i) {
        k = order[i]; split(k, part, " ")
        syscalls = (sys[k] >= 0 && psys[k] > 0) ? sprintf("%.2fx", sys[k] / psys[k]) : "n/a"
        printf "  %-11s c=%-4s %.2fx (%.2f-%.2f)  p99 %.2fx  cpu %.2fx  syscalls %s\n", part[1], part[2],
               rate[k] / prate[k], low[k] / phigh[k], high[k] / plow[k], p99[k] / pp99[k],
               (pcpu[k] > 0 ? cpu[k] / pcpu[k] : 0), syscalls
      }
    }' "$results"
done
echo
echo "nginx at c=64 by client threads (rate should not rise with more):$client_check"
echo "idle connections: ours ${ours_idle% *} KiB each, ${ours_idle#* } answered; nginx ${nginx_idle% *} KiB each, ${nginx_idle#* } answered"
echo "3 MiB image burst: resident ${rss_start} KiB before, ${rss_peak} KiB at the end, ${rss_after} KiB 7 s later ($threads_after threads)"

if command -v gnuplot >/dev/null && [ "$smoke" = no ]; then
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
