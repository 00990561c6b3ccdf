#!/usr/bin/env bash
# Load benchmark: bench_server (the demo site), nginx and, where it was
# built, httplib_server (the same routes with cpp-httplib), all serving the
# same bytes on loopback and closing after every response, each driven by
# ApacheBench (ab) for the routes / and /pic at a few connection counts.
# Prints one table.
#
# Usage: bench/load.sh            (after building the bench targets)
# Settings, from the environment:
#   BENCH_SERVER    the bench_server program    (default: build/release/bench/bench_server)
#   HTTPLIB_SERVER  the httplib_server program  (default: build/release/bench/httplib_server;
#                   left out, with a note, when it does not exist)
#   DURATION        seconds per run, 1-60       (default: 5)
#   CONNECTIONS     connection counts           (default: "1 16 64 256")
#   PROCESSES       ab processes, at most       (default: 4)
#   SERVER_PORT     bench_server's port         (default: 18080)
#   NGINX_PORT      nginx's port                (default: 18081)
#   HTTPLIB_PORT    httplib_server's port       (default: 18082)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
site="$root/test_app"  # holds 1.png, which /pic serves
server_program="${BENCH_SERVER:-$root/build/release/bench/bench_server}"
httplib_program="${HTTPLIB_SERVER:-$root/build/release/bench/httplib_server}"
duration="${DURATION:-5}"
read -r -a connection_counts <<<"${CONNECTIONS:-1 16 64 256}"
max_processes="${PROCESSES:-4}"
server_port="${SERVER_PORT:-18080}"
nginx_port="${NGINX_PORT:-18081}"
httplib_port="${HTTPLIB_PORT:-18082}"
routes=(/ /pic)
host=127.0.0.1  # all traffic stays on loopback
ab_timeout=10   # seconds ab waits on one socket (-s)
# ab's request cap per process: far more than one process can make in the
# time, so that -t is the bound. (ab reserves room for this many results, but
# the pages are only touched as requests complete.)
requests_cap=$((duration * 200000))

# The demo site's page of links, byte for byte (checked against every server).
links_page="<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>"

fail() { echo "load.sh: $*" >&2; exit 1; }
in_range() { [[ "$1" =~ ^[0-9]+$ ]] && (($1 >= $2 && $1 <= $3)); }  # value low high

# --- Checks: tools, programs, settings -----------------------------------
for tool in ab nginx curl timeout; do
  command -v "$tool" >/dev/null ||
    fail "$tool is not installed (Debian: apt-get install -y apache2-utils nginx curl coreutils)"
done
[ -x "$server_program" ] ||
  fail "no bench_server at $server_program: build it first with" \
    "cmake --preset release && cmake --build --preset release"
[ -r "$site/1.png" ] || fail "cannot read $site/1.png"
in_range "$duration" 1 60 || fail "DURATION must be 1 to 60 seconds"
in_range "$max_processes" 1 16 || fail "PROCESSES must be 1 to 16"
((${#connection_counts[@]} >= 1 && ${#connection_counts[@]} <= 8)) ||
  fail "CONNECTIONS must list 1 to 8 counts"
for count in "${connection_counts[@]}"; do
  in_range "$count" 1 4096 || fail "each connection count must be 1 to 4096"
done
for port in "$server_port" "$nginx_port" "$httplib_port"; do
  in_range "$port" 1 65535 || fail "ports must be 1 to 65535"
done

with_httplib=0
if [ -x "$httplib_program" ]; then
  with_httplib=1
else
  echo "cpp-httplib: skipped (no httplib_server at $httplib_program; install" \
    "libcpp-httplib-dev, then configure and build again)"
fi

# --- Servers and their cleanup --------------------------------------------
work="$(mktemp -d)"
server_pid=""
nginx_pid=""
httplib_pid=""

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
  [ -n "$httplib_pid" ] && stop "$httplib_pid"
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

# Both C++ servers run from test_app/, so that /pic finds 1.png.
(cd "$site" && exec "$server_program" "$server_port" >"$work/server.out" 2>&1) &
server_pid=$!
nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
if ((with_httplib)); then
  (cd "$site" && exec "$httplib_program" "$httplib_port" >"$work/httplib.out" 2>&1) &
  httplib_pid=$!
fi

wait_for() {  # name port: at most 5 s until / answers
  for _ in $(seq 50); do
    curl -s -o /dev/null --max-time 1 "http://$host:$2/" && return 0
    sleep 0.1
  done
  cat "$work"/*.out >&2
  fail "$1 does not answer on $host:$2"
}

# The servers to measure: name and port, in the order of the table.
names=(bench_server nginx)
ports=("$server_port" "$nginx_port")
if ((with_httplib)); then
  names+=(cpp-httplib)
  ports+=("$httplib_port")
fi

# All must serve the same bodies before their speeds mean anything.
printf '%s' "$links_page" >"$work/page.want"
for i in "${!names[@]}"; do
  wait_for "${names[$i]}" "${ports[$i]}"
  curl -s --max-time 5 -o "$work/page.got" "http://$host:${ports[$i]}/"
  curl -s --max-time 5 -o "$work/pic.got" "http://$host:${ports[$i]}/pic"
  cmp -s "$work/page.want" "$work/page.got" || fail "${names[$i]}: / differs from the page of links"
  cmp -s "$site/1.png" "$work/pic.got" || fail "${names[$i]}: /pic differs from 1.png"
done

# --- Measuring -------------------------------------------------------------
pids_of() {  # name: the processes of that server
  case "$1" in
    bench_server) echo "$server_pid" ;;
    cpp-httplib) echo "$httplib_pid" ;;
    nginx) echo "$nginx_pid" "$(ps -o pid= --ppid "$nginx_pid" | tr -s ' \n' ' ')" ;;
  esac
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

# Samples the largest thread count of a process while ab runs; bounded in
# count, and stopped by the caller as soon as ab ends. Each new largest count
# replaces the file whole (a rename), so that a read never sees it half written.
sample_threads() {  # pid file
  local pid=$1 file=$2 most=0 now
  for _ in $(seq $(((duration + ab_timeout + 20) * 20))); do
    now=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    if ((now > most)); then
      most=$now
      echo "$most" >"$file.new" && mv -f "$file.new" "$file"
    fi
    sleep 0.05
  done
}

row() {
  printf '%-12s %-5s %5s %9s %7s %7s %7s %7s %7s %8s %s\n' "$@"
}

# One measurement: P = min(PROCESSES, connections) ab processes at once,
# the connections shared out among them, each bounded by -t and by timeout.
run_one() {  # name port route connections
  local name=$1 port=$2 route=$3 conns=$4
  local processes=$((conns < max_processes ? conns : max_processes))
  local tag="$name-${route//\//_}-$conns" pids peak most i share
  local ab_pids=() outs=()
  read -r -a pids <<<"$(pids_of "$name")"
  reset_peaks "${pids[@]}"
  rm -f "$work/threads" "$work/threads.new"
  sample_threads "${pids[0]}" "$work/threads" &
  local sampler=$!
  for ((i = 0; i < processes; i++)); do
    share=$((conns / processes + (i < conns % processes ? 1 : 0)))
    outs+=("$work/ab-$tag-$i")
    timeout $((duration + ab_timeout + 20)) ab -q -r -t "$duration" -n "$requests_cap" \
      -c "$share" -s "$ab_timeout" -H 'Connection: close' "http://$host:$port$route" \
      >"${outs[$i]}.txt" 2>"${outs[$i]}.err" &
    ab_pids+=($!)
  done
  local rcs=()
  for i in "${!ab_pids[@]}"; do
    if wait "${ab_pids[$i]}"; then rcs+=(0); else rcs+=($?); fi
  done
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(peak_kib "${pids[@]}")
  most=$(cat "$work/threads" 2>/dev/null || true)
  most=${most:--}
  [ "$name" = nginx ] && most="${#pids[@]} procs"  # a fixed set of processes

  # Per process: req/s, failed, non-2xx, 50%, 99%, 100%, complete requests.
  local stats
  stats=$(for i in "${!outs[@]}"; do
    awk '
      /^Requests per second:/ { rps = $4 }
      /^Failed requests:/ { failed = $3 }
      /^Non-2xx responses:/ { non2xx = $3 }
      /^Complete requests:/ { done_ = $3 }
      $1 == "50%" { p50 = $2 }
      $1 == "99%" { p99 = $2 }
      $1 == "100%" { p100 = $2 }
      END { if (rps != "") print rps, failed + 0, non2xx + 0, p50, p99, p100, done_ + 0 }
    ' "${outs[$i]}.txt"
  done)

  local rps="-" p50="-" p99="-" max="-" failed="-" non2xx="-" complete=0 measured=0
  if [ -n "$stats" ]; then
    measured=$(wc -l <<<"$stats")
    read -r rps failed non2xx p99 max complete < <(awk '
      { rps += $1; if ($2 > f) f = $2; if ($3 > n) n = $3
        if ($5 > p99) p99 = $5; if ($6 > mx) mx = $6; c += $7 }
      END { printf "%.0f %d %d %d %d %d\n", rps, f, n, p99, mx, c }' <<<"$stats")
    p50=$(awk '{print $4}' <<<"$stats" | sort -n | awk '{ v[NR] = $1 }
      END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  fi
  row "$name" "$route" "$conns" "$rps" "$p50" "$p99" "$max" "$failed" "$non2xx" \
    "$(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}')" "$most"

  # Anything off is shown under its line: a process that said nothing
  # usable or failed, the kinds of failed requests, a cap that was reached.
  for i in "${!outs[@]}"; do
    if [ "${rcs[$i]}" != 0 ] || ! grep -q '^Requests per second:' "${outs[$i]}.txt"; then
      echo "  ab $((i + 1))/$processes ended with status ${rcs[$i]}:"
      cat "${outs[$i]}.err" "${outs[$i]}.txt" | grep -v '^Finished [0-9]* requests' |
        tail -n 8 | sed 's/^/    /'
    fi
    if grep -q '^   (Connect:' "${outs[$i]}.txt"; then
      echo "  ab $((i + 1))/$processes failed requests:" \
        "$(sed -n 's/^ *(\(Connect:.*\))$/\1/p' "${outs[$i]}.txt")"
    fi
  done
  ((measured == processes)) || echo "  only $measured of $processes ab processes reported"
  grep -l "^Complete requests: *$requests_cap\$" "${outs[@]/%/.txt}" >/dev/null 2>&1 &&
    echo "  an ab process reached its cap of $requests_cap requests before ${duration}s"
  [ "$complete" -gt 0 ] || echo "  no request completed"
  return 0
}

echo "ab, ${duration}s per run, up to $max_processes processes sharing the connections," \
  "a new connection per request with 'Connection: close', on $(nproc) cores"
row server route conns "req/s" "p50 ms" "p99 ms" "max ms" failed non-2xx "peak MiB" threads
for route in "${routes[@]}"; do
  for conns in "${connection_counts[@]}"; do
    for i in "${!names[@]}"; do
      run_one "${names[$i]}" "${ports[$i]}" "$route" "$conns"
      sleep 1
    done
  done
done
cat <<EOF

req/s: the sum over the ab processes of their "Requests per second". p50/p99/max:
from ab's table of the time to serve a request, connection included, in whole
milliseconds: the median of the processes' medians, and the largest 99th
percentile and maximum. failed and non-2xx: the most that one ab process
counted (ab runs with -r, so a receive error counts as failed instead of
ending the run; -s $ab_timeout gives up on a socket after $ab_timeout s). peak MiB: the
resident-set peak (VmHWM) during the run, for nginx summed over its processes
(so shared pages count once per process). threads: the most threads seen in
bench_server or httplib_server; for nginx, its number of processes.
EOF
