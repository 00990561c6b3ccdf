#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A rolling restart as a site deploys one: three programs built on the
# library (examples/signals, which stops on SIGTERM and waits for its
# connections) behind one nginx, each on port 80 of a host of its own, are
# sent SIGTERM and started again in turn, 2 s apart, while 64 clients loop
# through nginx. A program's stop answers what the system had accepted for
# it and serves every request already in; a connect after it is refused,
# and nginx passes that request to the next host. No client request may
# fail, every program must end with 0 within 10 s of its signal, and each
# must serve again after its restart.
# Usage: rolling_restart_test.sh SIGNALS_PROGRAM
set -uo pipefail
program=$(realpath "$1")
# 64 clients, each at most 40 requests a second for 12 s: the load outlasts
# the three restarts on a fast machine too.
clients=64 per_client=480 rate=40/s
test_limit=150
tag=brellind-rolling-$$
# shellcheck source=tests/support/upstream_hosts.sh disable=SC1091
source "$(dirname "$0")/support/upstream_hosts.sh"

start_program() { start_on_host "$1" "$program" 80 0.0.0.0; }
for i in 1 2 3; do start_program "$i"; done
for i in 1 2 3; do answers "$i" /ping || { echo "FAILED: host $i does not answer"; exit 1; }; done

# The snippet in docs/deployment.md.
start_nginx "$readme_servers" "$readme_proxying"

# Each client keeps one connection to nginx and asks for /ping over and
# over, writing each answer's status.
run_client() {  # client number
  local args=() _
  for _ in $(seq "$per_client"); do args+=(-o /dev/null "$base/ping"); done
  exec ip netns exec "$lb" curl -s --http1.1 --max-time 20 --rate "$rate" \
    -w '%{http_code}\n' "${args[@]}" >"$work/client$1.codes"
}
load=()
for c in $(seq "$clients"); do run_client "$c" & load+=($!); done
pids+=("${load[@]}")

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# ends_within PID SECONDS: sets code to PID's exit status, or to "timeout".
ends_within() {
  code=timeout
  local _
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; code=$?; return; }
    sleep 0.1
  done
}
sleep 1
for i in 1 2 3; do
  began=$(date +%s%N)
  kill -TERM "${program_pid[$i]}"
  ends_within "${program_pid[$i]}" 10
  took=$((($(date +%s%N) - began) / 1000000))
  [ "$code" = 0 ] || fail "host $i: exit $code after SIGTERM"
  grep -q "stopped on SIGTERM after [1-9]" "$work/host$i.out" ||
    fail "host $i served nothing before its stop: $(tr '\n' ' ' <"$work/host$i.out")"
  : >"$work/host$i.out"
  start_program "$i"
  answers "$i" /ping || fail "host $i does not answer after its restart"
  echo "host $i: ended ${took} ms after SIGTERM and was started again"
  sleep 2
done
wait "${load[@]}"

total=$((clients * per_client))
seen=$(cat "$work"/client*.codes | wc -l)
good=$(cat "$work"/client*.codes | grep -cx 200)
[ "$seen" = "$total" ] || fail "clients finished $seen of $total requests"
[ "$good" = "$total" ] || fail "$((total - good)) requests failed: $(sort "$work"/client*.codes | uniq -c | tr '\n' ' ')"
for i in 1 2 3; do
  kill -TERM "${program_pid[$i]}"
  ends_within "${program_pid[$i]}" 10
  grep -q "stopped on SIGTERM after [1-9]" "$work/host$i.out" ||
    fail "host $i served nothing after its restart: $(tr '\n' ' ' <"$work/host$i.out")"
done
retried=$(grep -c ', ' "$work/access.log")
refused=$(grep -c 'Connection refused' "$work/error.log")

echo "summary: $total requests from $clients clients, $((total - good)) failed;" \
  "nginx retried $retried ($refused connects refused)"
[ "$failures" = 0 ] && echo "all rolling restart checks passed"
exit $((failures > 0))
