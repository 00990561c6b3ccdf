#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Descriptor exhaustion: a server process capped at 64 open files is flooded
# with 200 connections at once. It must not end or stop accepting: once the
# flood is gone it serves again, and its threads return to their idle count.
# Usage: stress_descriptors.sh LIMITED_SERVER
set -uo pipefail
server=$1
for tool in curl timeout; do command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }; done
ulimit -n 4096 2>/dev/null

out=$(mktemp)
"$server" 64 >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null; wait 2>/dev/null; rm -f "$out" "$out.want" "$out.got"' EXIT
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
port=$(head -n 1 "$out")
[ -n "$port" ] || { echo "FAILED: the server did not start"; exit 1; }
threads() { sed -n 's/^Threads:\s*//p' "/proc/$pid/status"; }
idle=$(threads)
request=$'GET /flood HTTP/1.1\r\n\r\n'

# The flood: 200 connections held open at once, each with its request.
fds=()
for _ in $(seq 200); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || break
  printf '%s' "$request" >&"$fd" 2>/dev/null
  fds+=("$fd")
done
echo "flood: ${#fds[@]} connections open, server threads $(threads) (idle $idle)"
kill -0 "$pid" 2>/dev/null || { echo "FAILED: the server ended under the flood"; exit 1; }
for fd in "${fds[@]}"; do exec {fd}>&-; done

failures=0
printf 'HTTP/1.1 404 Not Found\r\n\r\n' >"$out.want"
served=no
for _ in $(seq 100); do
  curl -s -i --max-time 5 -o "$out.got" "http://127.0.0.1:$port/after" &&
    cmp -s "$out.want" "$out.got" && { served=yes; break; }
  sleep 0.1
done
if [ "$served" = yes ]; then echo "ok: serves again after the flood"; else
  echo "FAILED: no answer after the flood"; failures=$((failures + 1)); fi
settled=no
for _ in $(seq 200); do [ "$(threads)" -le "$idle" ] && { settled=yes; break; }; sleep 0.05; done
if [ "$settled" = yes ]; then echo "ok: threads back to $idle"; else
  echo "FAILED: threads stay at $(threads), idle was $idle"; failures=$((failures + 1)); fi
exit $((failures > 0))
