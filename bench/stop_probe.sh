#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a stop loses. CONCURRENCY clients loop (connect, send one request,
# read to the close) against a server that is told to stop one second in;
# an exchange whose connect succeeded but that got no answer is lost, while
# a connect refused after the stop loses nothing (its client knows no
# request was taken). Ours is examples/signals, built here from this tree
# (SIGTERM: stop, then waitForConnections); beside it nginx, two workers,
# sent SIGQUIT, its graceful stop. On loopback; the client's open-files
# limit is raised for the largest counts.
#
# Usage: bench/stop_probe.sh [RUNS] [CONCURRENCY...]
#   defaults: 5 runs at 256, 1024 and 4096 clients
#   prints, for each server, count and run: answered, lost, refused
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/support/await_port.sh disable=SC1091
source tests/support/await_port.sh

runs=${1:-5}
shift || true
concurrencies=("$@")
[ "${#concurrencies[@]}" -gt 0 ] || concurrencies=(256 1024 4096)
client_seconds=3 stop_after=1

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as another user
server=
cleanup() {
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S examples/signals -B "$work/signals" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DBRELLIND_SOURCE="$PWD" >/dev/null
cmake --build "$work/signals" >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target load_client >/dev/null
client=build/release/bench/load_client

nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || nginx=
if [ -z "$nginx" ]; then echo "nginx is not installed (Debian: apt-get install nginx): ours alone"; fi

start_ours() {  # sets server, port
  "$work/signals/signals" 0 >"$work/ours.out" 2>&1 &
  server=$!
  port=$(await_port "$work/ours.out")
  path=/ping
}

start_nginx() {  # sets server, port; a port another took is tried again
  mkdir -p "$work/nginx/html"
  echo pong >"$work/nginx/html/ping"
  path=/ping
  local _ try
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
worker_rlimit_nofile 65536;
events { worker_connections 20000; }
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server { listen 127.0.0.1:$port backlog=4096; root $work/nginx/html; }
}
CONF
    "$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" >"$work/nginx.out" 2>&1 &
    server=$!
    for _ in $(seq 50); do
      [ "$(curl -s --max-time 1 "http://127.0.0.1:$port/ping")" = pong ] && return
      kill -0 "$server" 2>/dev/null || break
      sleep 0.1
    done
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  done
  echo "nginx did not start (try $try)"; tail -n 5 "$work/nginx/error.log"; exit 1
}

# One run: the clients, the stop signal a second in, and the server's end
# (within 30 s, or it is killed and the run says so).
probe() {  # who concurrency run
  "start_$1"
  "$client" stop "$port" "$path" "$2" "$client_seconds" >"$work/result" &
  local clients=$!
  sleep "$stop_after"
  kill -"$([ "$1" = ours ] && echo TERM || echo QUIT)" "$server"
  local ended=no
  for _ in $(seq 300); do
    kill -0 "$server" 2>/dev/null || { ended=yes; break; }
    sleep 0.1
  done
  [ "$ended" = yes ] || kill -KILL "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
  wait "$clients"
  printf '%-6s %5d clients  run %d: %s%s\n' "$1" "$2" "$3" "$(cat "$work/result")" \
    "$([ "$ended" = yes ] || echo ' (did not end within 30 s)')"
}

for concurrency in "${concurrencies[@]}"; do
  for run in $(seq "$runs"); do
    probe ours "$concurrency" "$run"
    [ -z "$nginx" ] || probe nginx "$concurrency" "$run"
  done
done
