#!/usr/bin/env bash
# Load benchmark: bench_server (the demo site) and nginx serving the same
# bytes, both on loopback, both closing after every response, each driven by
# wrk for the routes / and /pic at a few connection counts. Prints one table.
#
# Usage: bench/load.sh            (after building the bench_server target)
# Settings, from the environment:
#   BENCH_SERVER  the bench_server program   (default: build/release/bench/bench_server)
#   DURATION      seconds per wrk run, 1-60  (default: 5)
#   CONNECTIONS   connection counts          (default: "1 16 64 256")
#   THREADS       wrk threads, at most       (default: 4)
#   SERVER_PORT   bench_server's port        (default: 18080)
#   NGINX_PORT    nginx's port               (default: 18081)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
site="$root/test_app"  # holds 1.png, which /pic serves
server_program="${BENCH_SERVER:-$root/build/release/bench/bench_server}"
duration="${DURATION:-5}"
read -r -a connection_counts <<<"${CONNECTIONS:-1 16 64 256}"
max_threads="${THREADS:-4}"
server_port="${SERVER_PORT:-18080}"
nginx_port="${NGINX_PORT:-18081}"
routes=(/ /pic)
host=127.0.0.1  # all traffic stays on loopback

# The demo site's page of links, byte for byte (checked against bench_server).
links_page="<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>"

fail() { echo "load.sh: $*" >&2; exit 1; }
in_range() { [[ "$1" =~ ^[0-9]+$ ]] && (($1 >= $2 && $1 <= $3)); }  # value low high

# --- Checks: tools, program, settings ------------------------------------
for tool in wrk nginx curl timeout; do
  command -v "$tool" >/dev/null ||
    fail "$tool is not installed (Debian: apt-get install -y wrk nginx curl coreutils)"
done
[ -x "$server_program" ] ||
  fail "no bench_server at $server_program: build it first with" \
    "cmake --preset release && cmake --build --preset release"
[ -r "$site/1.png" ] || fail "cannot read $site/1.png"
in_range "$duration" 1 60 || fail "DURATION must be 1 to 60 seconds"
in_range "$max_threads" 1 64 || fail "THREADS must be 1 to 64"
((${#connection_counts[@]} >= 1 && ${#connection_counts[@]} <= 8)) ||
  fail "CONNECTIONS must list 1 to 8 counts"
for count in "${connection_counts[@]}"; do
  in_range "$count" 1 4096 || fail "each connection count must be 1 to 4096"
done

# --- Servers and their cleanup --------------------------------------------
work="$(mktemp -d)"
server_pid=""
nginx_pid=""

stop() {  # pid: TERM, at most 5 s of waiting, then KILL
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  [ -n "$server_pid" ] && stop "$server_pid"
  [ -n "$nginx_pid" ] && stop "$nginx_pid"  # the master stops its workers
  if [ -s "$work/error.log" ] && grep -qv '\[notice\]' "$work/error.log"; then
    echo "nginx error log:" >&2
    grep -v '\[notice\]' "$work/error.log" | tail -n 20 >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cat >"$work/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log notice;

events {
    worker_connections 4096;
}

http {
    access_log off;
    keepalive_timeout 0;  # close after every response, as bench_server does
    server_tokens off;
    client_body_temp_path $work/client_body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;

    server {
        listen $host:$nginx_port;

        location = / {
            default_type text/html;
            return 200 "$links_page";
        }
        location = /pic {
            default_type image/png;
            alias $site/1.png;
        }
        location / {
            return 404;
        }
    }
}
EOF

(cd "$site" && exec "$server_program" "$server_port" >"$work/server.out" 2>&1) &
server_pid=$!
nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" >"$work/nginx.out" 2>&1 &
nginx_pid=$!

wait_for() {  # name port: at most 5 s until / answers
  for _ in $(seq 50); do
    curl -s -o /dev/null --max-time 1 "http://$host:$2/" && return 0
    sleep 0.1
  done
  cat "$work/server.out" "$work/nginx.out" >&2
  fail "$1 does not answer on $host:$2"
}
wait_for bench_server "$server_port"
wait_for nginx "$nginx_port"

# Both must serve the same bodies before their speeds mean anything.
printf '%s' "$links_page" >"$work/page.want"
for port in "$server_port" "$nginx_port"; do
  curl -s --max-time 5 -o "$work/page.got" "http://$host:$port/"
  curl -s --max-time 5 -o "$work/pic.got" "http://$host:$port/pic"
  cmp -s "$work/page.want" "$work/page.got" || fail "port $port: / differs from the page of links"
  cmp -s "$site/1.png" "$work/pic.got" || fail "port $port: /pic differs from 1.png"
done

# --- Measuring -------------------------------------------------------------
pids_of() {  # name: the processes of that server
  if [ "$1" = bench_server ]; then
    echo "$server_pid"
  else
    echo "$nginx_pid" "$(ps -o pid= --ppid "$nginx_pid" | tr -s ' \n' ' ')"
  fi
}

reset_peaks() {  # pids: start a new resident-set peak (VmHWM) for each
  local pid
  for pid in "$@"; do echo 5 >"/proc/$pid/clear_refs" 2>/dev/null || true; done
}

peak_kib() {  # pids: the sum of their VmHWM in KiB
  local pid total=0 value
  for pid in "$@"; do
    value=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# Samples the largest thread count of a process while wrk runs; bounded in
# count, and stopped by the caller as soon as wrk ends.
sample_threads() {  # pid file
  local pid=$1 file=$2 most=0 now
  for _ in $(seq $(((duration + 10) * 20))); do
    now=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    ((now > most)) && most=$now
    echo "$most" >"$file"
    sleep 0.05
  done
}

# wrk's latencies (us, ms, s) as milliseconds.
to_ms() {
  awk -v t="$1" 'BEGIN {
    if (t ~ /us$/) printf "%.2f", t / 1000; else if (t ~ /ms$/) printf "%.2f", t + 0;
    else if (t ~ /s$/) printf "%.2f", t * 1000; else printf "-"; }'
}

header() {
  printf '%-12s %-5s %5s %10s %9s %9s %9s %10s %11s %8s %s\n' \
    server route conns "req/s" "p50 ms" "p99 ms" "max ms" "timeouts" "other errs" \
    "peak MiB" "threads"
}

run_one() {  # name port route connections
  local name=$1 port=$2 route=$3 conns=$4 threads out pids peak most
  threads=$((conns < max_threads ? conns : max_threads))
  out="$work/wrk.txt"
  read -r -a pids <<<"$(pids_of "$name")"
  reset_peaks "${pids[@]}"
  sample_threads "${pids[0]}" "$work/threads" &
  local sampler=$!
  timeout $((duration + 20)) wrk -t"$threads" -c"$conns" -d"${duration}s" --latency \
    -H 'Connection: close' "http://$host:$port$route" >"$out" 2>&1 || true
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(peak_kib "${pids[@]}")
  most=$(cat "$work/threads" 2>/dev/null || echo "-")
  [ "$name" = nginx ] && most="${#pids[@]} procs"  # a fixed set of processes

  local rps p50 p99 max errors timeouts other non2xx
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$out")
  p50=$(to_ms "$(awk '$1 == "50%" {print $2}' "$out")")
  p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$out")")
  max=$(to_ms "$(awk '$1 == "Latency" {print $4; exit}' "$out")")
  # "Socket errors: connect C, read R, write W, timeout T"; absent when all are 0.
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4, $6, $8, $10}' "$out")
  read -r e_connect e_read e_write timeouts <<<"${errors:-0 0 0 0}"
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$out")
  # wrk counts a read error for every response whose body ends at the close
  # (bench_server's), so read errors are left out of "other errs" for it.
  [ "$name" = bench_server ] && e_read=0
  other="c$e_connect/r$e_read/w$e_write/n${non2xx:-0}"
  printf '%-12s %-5s %5s %10s %9s %9s %9s %10s %11s %8s %s\n' \
    "$name" "$route" "$conns" "${rps:--}" "$p50" "$p99" "$max" "$timeouts" "$other" \
    "$(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}')" "$most"
  [ -n "$rps" ] || { echo "  wrk said:"; sed 's/^/    /' "$out"; }
  cp "$out" "$work/wrk-$name-${route//\//_}-$conns.txt"
}

echo "wrk ${duration}s per run, up to $max_threads threads, 'Connection: close', on $(nproc) cores"
header
for route in "${routes[@]}"; do
  for conns in "${connection_counts[@]}"; do
    run_one bench_server "$server_port" "$route" "$conns"
    sleep 1
    run_one nginx "$nginx_port" "$route" "$conns"
    sleep 1
  done
done
cat <<'EOF'

p50/p99/max: wrk's latency median, 99th percentile and maximum. timeouts: requests
wrk gave up on after 2 s. other errs: connect/read/write socket errors and non-2xx
answers (read errors are not counted for bench_server: wrk reports one for every
response that ends at the close instead of a Content-Length, and opens a spare
connection each time). peak MiB: the resident-set peak (VmHWM) during the run,
for nginx summed over its processes (so shared pages count once per process).
threads: bench_server's most threads seen; for nginx, its number of processes.
EOF
