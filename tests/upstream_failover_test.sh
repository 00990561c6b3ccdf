#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Three demo programs behind one nginx, as a site that outgrew one machine
# runs them: each program on port 80 of a "host" of its own (a network
# namespace), nginx in a fourth, joined to each host by a veth pair, with
# addresses from the benchmarking range 198.18.0.0/15 that exist only in
# these namespaces. Clients in nginx's namespace ask for every route and a
# path the demo declines, and every status and body must come through byte
# for byte. A quarter of the way in, the first host's program is killed
# (SIGKILL); half way, it is started again on the same address. No client
# may see a failure (nginx retries the GETs on another host), nginx must
# have retried some, and the restarted program must serve again, as nginx's
# access log tells.
# Usage: upstream_failover_test.sh MYHTTPD IMAGE
set -uo pipefail
program=$(realpath "$1") image=$(realpath "$2")
# 3,000 requests in all. Each client starts at most 100 a second, so that
# on a fast machine too the load outlasts nginx's one-second rest for the
# restarted host (fail_timeout) by more than a second.
clients=6 per_client=500 rate=100/s
test_limit=120
tag=brellind-upstream-$$
# shellcheck source=tests/support/upstream_hosts.sh disable=SC1091
source "$(dirname "$0")/support/upstream_hosts.sh"
cp "$image" "$work/1.png"

start_demo() { start_on_host "$1" "$program"; }  # the program serves $work/1.png
for i in 1 2 3; do start_demo "$i"; done
for i in 1 2 3; do answers "$i" || { echo "FAILED: the demo on host $i does not answer"; exit 1; }; done

# The snippet in docs/deployment.md: several machines behind one address.
start_nginx "$readme_servers" "$readme_proxying"

# Each route: its name, its path, the status and the body it must answer with.
page="<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>"
printf '%s' "$page" >"$work/page.want"
printf '%s' "Hello World!" >"$work/hello.want"
printf '%s' "Varnetick" >"$work/plain.want"
: >"$work/missing.want"
routes=(
  "page / 200 $work/page.want"
  "hello /varnetick?hello=1 200 $work/hello.want"
  "plain /varnetick 200 $work/plain.want"
  "pic /pic 200 $image"
  "missing /nope 404 $work/missing.want"
)
expected="$work/expected"  # name status checksum
for route in "${routes[@]}"; do
  read -r name _ status file <<<"$route"
  echo "$name $status $(sha256sum <"$file" | cut -d' ' -f1)"
done >"$expected"

# Each client keeps one connection to nginx and asks for the routes in turn,
# each body into a file of its own, named after its route.
run_client() {  # client number
  local dir=$work/client$1 args=() n route name path
  mkdir "$dir"
  for n in $(seq "$per_client"); do
    route=${routes[(n + $1) % ${#routes[@]}]}
    read -r name path _ <<<"$route"
    args+=(-o "$dir/$n.$name" "$base$path")
  done
  exec ip netns exec "$lb" curl -s --http1.1 --max-time 20 --rate "$rate" \
    -w '%{http_code} %{filename_effective}\n' "${args[@]}" >"$dir.codes"
}
served() { wc -l <"$work/access.log"; }
await_served() {  # count: until nginx has logged that many, while clients run
  local _
  for _ in $(seq 1200); do
    [ "$(served)" -ge "$1" ] && return 0
    kill -0 "${load[@]}" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

total=$((clients * per_client))
began=$(now_ms)
load=()
for c in $(seq "$clients"); do run_client "$c" & load+=($!); done
pids+=("${load[@]}")

failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
if await_served $((total / 4)); then
  kill -KILL "${program_pid[1]}"
  wait "${program_pid[1]}" 2>/dev/null
  killed_at=$(served)
  echo "killed host 1 after $killed_at requests"
else
  fail "the clients stopped before a quarter of the requests"; killed_at=0
fi
if await_served $((total / 2)); then
  start_demo 1
  answers 1 || fail "the demo on host 1 does not answer after its restart"
  back_at=$(served)
  echo "host 1 answers again after $back_at requests"
else
  fail "the clients stopped before half of the requests"; back_at=$total
fi
wait "${load[@]}"
took=$(($(now_ms) - began))

# Every transfer, its status and its body's checksum against its route's.
(cd "$work" && sha256sum client*/*) >"$work/got"
awk '
  FILENAME == ARGV[1] { status[$1] = $2; sum[$1] = $3; next }
  FILENAME == ARGV[2] { got[$2] = $1; next }
  {
    n = split($2, step, "/"); file = step[n - 1] "/" step[n]
    name = step[n]; sub(/^[0-9]+\./, "", name)
    if ($1 != status[name] || got[file] != sum[name]) print file, $1
  }' "$expected" "$work/got" "$work"/client*.codes >"$work/wrong"
sed -n 's/^/wrong answer: /;1,5p' "$work/wrong"
wrong=$(wc -l <"$work/wrong")
seen=$(cat "$work"/client*.codes | wc -l)
client_failures=$((wrong + total - seen))
[ "$seen" = "$total" ] || fail "clients finished $seen of $total requests"
[ "$wrong" = 0 ] || fail "$wrong answers with a wrong status or body"

# What nginx did: the last host it tried answered; a request with more than
# one host in its line was retried.
host1=198.18.1.2:80
before=$(head -n "$killed_at" "$work/access.log" | awk -F'|' -v h="$host1" '
  { n = split($2, tried, ", "); if (tried[n] == h) k++ } END { print k + 0 }')
after=$(tail -n +$((back_at + 1)) "$work/access.log" | awk -F'|' -v h="$host1" '
  { n = split($2, tried, ", "); if (tried[n] == h) k++ } END { print k + 0 }')
retried=$(grep -c ', ' "$work/access.log")
cut_off=$(grep -c -e 'reset by peer' -e 'prematurely closed' "$work/error.log")
refused=$(grep -c 'Connection refused' "$work/error.log")
logged=$(served)
[ "$logged" = "$total" ] || fail "nginx logged $logged of $total requests"
[ "$retried" -gt 0 ] || fail "nginx retried nothing: the kill was not seen"
[ "$before" -gt 0 ] || fail "host 1 took nothing before it was killed"
[ "$after" -gt 0 ] || fail "host 1 took nothing after its restart"
for i in 1 2 3; do
  [ -s "$work/host$i.out" ] && { fail "the demo on host $i printed something"; cat "$work/host$i.out"; }
done

echo "summary: $total requests from $clients clients, $client_failures failures seen by clients," \
  "$retried retried by nginx ($cut_off cut off in flight, $refused refused);" \
  "host 1 took $before before it was killed and $after after its restart; $took ms"
[ "$failures" = 0 ] && echo "all upstream failover checks passed"
exit $((failures > 0))
