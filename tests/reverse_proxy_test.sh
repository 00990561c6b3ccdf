#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo site behind nginx, as a site owner runs it: clients speak
# keep-alive HTTP/1.1 to nginx, which passes each request to the demo on
# loopback. Every route's body must come through byte for byte, and 1,000
# requests over four keep-alive connections must all succeed.
# Usage: reverse_proxy_test.sh DEMO_SERVER IMAGE
set -uo pipefail
server=$1 image=$2
source "$(dirname "$0")/support/await_port.sh"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "SKIPPED: nginx is not installed (Debian: apt-get install nginx)"; exit 77; }
command -v curl >/dev/null || { echo "SKIPPED: no curl"; exit 77; }

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cp "$image" "$work/1.png"

(cd "$work" && exec "$server" 0 >"$work/demo.out" 2>&1) &
pids+=($!)
demo_port=$(await_port "$work/demo.out") || { echo "FAILED: the demo server did not start"; exit 1; }

# nginx in the foreground, everything it writes inside $work; a few tries
# at a free port.
proxy_port=""
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;

    # The snippet in docs/deployment.md: the demo behind nginx.
    upstream brellind { server 127.0.0.1:$demo_port; }
    server {
        listen 127.0.0.1:$port;
        keepalive_requests 10000;
        location / { proxy_pass http://brellind; }
    }
}
CONF
  "$nginx" -c "$work/nginx.conf" -p "$work" >"$work/nginx.out" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && { proxy_port=$port; break; }
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$proxy_port" ]; then pids+=("$nginx_pid"); break; fi
  kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null
done
[ -n "$proxy_port" ] || { echo "FAILED: nginx did not start"; cat "$work/nginx.out" "$work/error.log"; exit 1; }
base=http://127.0.0.1:$proxy_port

failures=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
page="<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>"
check "page of links" test "$(curl -s --http1.1 "$base/")" = "$page"
check "greeting with hello" test "$(curl -s --http1.1 "$base/varnetick?hello=1")" = "Hello World!"
check "greeting without hello" test "$(curl -s --http1.1 "$base/varnetick")" = "Varnetick"
curl -s --http1.1 -o "$work/pic.got" "$base/pic"
check "image, byte for byte" cmp -s "$image" "$work/pic.got"
check "another path is not found" test "$(curl -s -o /dev/null -w '%{http_code}' "$base/nope")" = 404

# 1,000 requests: four clients at once, each 250 over one kept-alive connection.
urls=()
for _ in $(seq 250); do urls+=(-o /dev/null "$base/varnetick?hello=1"); done
clients=()
for client in 1 2 3 4; do
  curl -s --http1.1 --max-time 60 -w '%{http_code} %{num_connects}\n' "${urls[@]}" \
    >"$work/load.$client" &
  clients+=($!)
done
wait "${clients[@]}"
ok=$(cat "$work"/load.* | grep -c '^200 ')
connects=$(cat "$work"/load.* | awk '{ sum += $2 } END { print sum }')
check "1000 requests through the proxy all succeed ($ok)" test "$ok" = 1000
check "over four keep-alive connections ($connects opened)" test "$connects" -le 8

[ "$failures" = 0 ] && echo "all reverse-proxy checks passed"
exit $((failures > 0))
