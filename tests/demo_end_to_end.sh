#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real demo program on port 80, in a network namespace of its own, from
# a working directory that holds the image; checked with curl.
# Usage: demo_end_to_end.sh MYHTTPD HOLD_PORT IMAGE [WINE_RUNNER]
# With WINE_RUNNER, both programs are Windows ones, run under Wine.
set -uo pipefail

program=$1 holder=$2 image=$3 runner=${4:-}
skip() { echo "SKIPPED: $*"; exit 77; }

if [ -z "${DEMO_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" = 0 ] || skip "needs root, to make a network namespace and bind port 80 in it"
  for tool in unshare ip curl cmp timeout; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  unshare --net true 2>/dev/null || skip "this machine does not allow new network namespaces"
  DEMO_IN_NAMESPACE=1 exec timeout 100 unshare --net bash "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d)
pids=()
stop_wine() { :; }
if [ -n "$runner" ]; then
  # Wine's sockets live in its server process, so this test needs a
  # wineserver of its own, started here inside the namespace: a prefix of its
  # own, whose server (if one was left running outside) is stopped first.
  export BRELLIND_WINEPREFIX
  BRELLIND_WINEPREFIX="$(dirname "$runner")/wineprefix-end-to-end"
  stop_wine() { WINEPREFIX=$BRELLIND_WINEPREFIX wineserver -k 2>/dev/null; }
  stop_wine
  "$runner" cmd /c exit </dev/null >/dev/null 2>&1
fi
cleanup() { kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; stop_wine; rm -rf "$work"; }
trap cleanup EXIT
cp "$image" "$work/1.png"

failures=0
expect_same() {  # name expected-file actual-file
  if cmp -s "$2" "$3"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
start_demo() {  # starts the program in $work, its output kept in $work/out
  (cd "$work" && exec $runner "$program" >"$work/out" 2>&1) &
  pids+=($!)
  demo=$!
}

# 1. The three routes and a 404, byte for byte.
start_demo
for _ in $(seq 600); do curl -s -o /dev/null http://127.0.0.1/ && break; sleep 0.05; done
head=$'HTTP/1.1 200 OK\r\nConnection:Close\r\nServer:Varnetick\r\n\r\n'
page="<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>"
printf '%s%s' "$head" "$page" >"$work/page.want"
printf '%s%s' "$head" "Hello World!" >"$work/hello.want"
printf '%s%s' "$head" "Varnetick" >"$work/plain.want"
printf 'HTTP/1.1 404 Not Found\r\n\r\n' >"$work/404.want"
curl -s -i --max-time 10 http://127.0.0.1/ >"$work/page.got"
curl -s -i --max-time 10 'http://127.0.0.1/varnetick?hello=1' >"$work/hello.got"
curl -s -i --max-time 10 http://127.0.0.1/varnetick >"$work/plain.got"
curl -s -i --max-time 10 http://127.0.0.1/index.html >"$work/404.got"
curl -s --max-time 10 -o "$work/pic.got" -D "$work/pic.head" http://127.0.0.1/pic
expect_same "page of links" "$work/page.want" "$work/page.got"
expect_same "greeting with hello" "$work/hello.want" "$work/hello.got"
expect_same "greeting without hello" "$work/plain.want" "$work/plain.got"
expect_same "404 reply" "$work/404.want" "$work/404.got"
expect_same "image, byte for byte" "$image" "$work/pic.got"
grep -q $'^Content-Type:image/png\r$' "$work/pic.head" && echo "ok: image type" ||
  { echo "FAILED: image type"; failures=$((failures + 1)); }
[ -s "$work/out" ] && { echo "FAILED: the program printed something"; failures=$((failures + 1)); }
kill "$demo"; wait "$demo" 2>/dev/null

# 2. With port 80 taken, the program keeps running, silent, and answers nobody.
$runner "$holder" 80 </dev/null >/dev/null 2>&1 &
holder_pid=$!
pids+=("$holder_pid")
for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 http://127.0.0.1/; [ $? = 28 ] && break; sleep 0.05; done
kill -0 "$holder_pid" 2>/dev/null || { echo "FAILED: could not take port 80 first"; exit 1; }
start_demo
sleep 1
if kill -0 "$demo" 2>/dev/null; then echo "ok: still running"; else
  echo "FAILED: the program ended"; failures=$((failures + 1)); fi
if curl -s --max-time 1 -o /dev/null http://127.0.0.1/; then
  echo "FAILED: somebody answered on the taken port"; failures=$((failures + 1))
else echo "ok: nobody answers"; fi
[ -s "$work/out" ] && { echo "FAILED: the program printed something"; failures=$((failures + 1)); }

[ "$failures" = 0 ] && echo "all end-to-end checks passed"
exit $((failures > 0))
