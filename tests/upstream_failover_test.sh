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
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root, to make network namespaces"
for tool in ip curl sha256sum; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian: iproute2, curl)"
done
curl --help all 2>/dev/null | grep -q -- --rate || skip "curl is older than 7.84 (no --rate)"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || skip "nginx is not installed (Debian: apt-get install nginx)"

# Names carry this run's process id, so that runs beside each other (and the
# other tests' namespaces) never meet.
tag=brellind-upstream-$$
lb=$tag-lb
hosts=("$tag-h1" "$tag-h2" "$tag-h3")
made=()  # the namespaces made so far
work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as another user
pids=()
watchdog=
cleanup() {
  trap - EXIT INT TERM
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null
  kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null
  local ns
  for ns in "${made[@]}"; do
    # Nothing started in them may outlive them.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
  done
  for ns in "${made[@]}"; do ip netns del "$ns" 2>/dev/null; done  # their links go with them
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAILED: interrupted"; exit 1' INT
trap 'echo "FAILED: stopped (SIGTERM; the test sends itself one after 120 s)"; exit 1' TERM
# Bounded in time from inside, so that the cleanup still runs before ctest's
# own timeout would kill the script outright.
(
  sleep 120 &
  trap 'kill $! 2>/dev/null; exit' TERM
  wait $!
  kill -TERM $$ 2>/dev/null
) &
watchdog=$!

ip netns add "$lb" 2>/dev/null || skip "this machine does not allow network namespaces (ip netns add)"
made+=("$lb")
in_lb() { ip netns exec "$lb" "$@"; }
in_lb ip link set lo up
for i in 1 2 3; do
  host=${hosts[i - 1]}
  ip netns add "$host" || { echo "FAILED: could not make namespace $host"; exit 1; }
  made+=("$host")
  # Made inside nginx's namespace, with the far end put straight into the
  # host's: no link ever shows in the machine's own namespace.
  ip -n "$lb" link add "brl$$l$i" type veth peer name "brl$$h$i" netns "$host" &&
    ip -n "$lb" addr add "198.18.$i.1/24" dev "brl$$l$i" &&
    ip -n "$lb" link set "brl$$l$i" up &&
    ip -n "$host" addr add "198.18.$i.2/24" dev "brl$$h$i" &&
    ip -n "$host" link set "brl$$h$i" up &&
    ip -n "$host" link set lo up ||
    { echo "FAILED: could not join $host to nginx's namespace"; exit 1; }
done
cp "$image" "$work/1.png"

declare -A demo  # host number -> the program's process id
start_demo() {  # host number; the program serves $work/1.png
  (cd "$work" && exec ip netns exec "${hosts[$1 - 1]}" "$program" >>"$work/demo$1.out" 2>&1) &
  demo[$1]=$!
  pids+=($!)
}
answers() {  # host number: the program there answers nginx's namespace
  local _
  for _ in $(seq 200); do
    in_lb curl -s -o /dev/null --max-time 1 "http://198.18.$1.2/" && return 0
    sleep 0.05
  done
  return 1
}
for i in 1 2 3; do start_demo "$i"; done
for i in 1 2 3; do answers "$i" || { echo "FAILED: the demo on host $i does not answer"; exit 1; }; done

cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    log_format hosts '\$status|\$upstream_addr|\$upstream_status|\$request_uri';
    access_log $work/access.log hosts;

    # The snippet in the README: several machines behind one address.
    upstream brellind {
        zone brellind 64k;
        server 198.18.1.2:80 max_fails=1 fail_timeout=1s;
        server 198.18.2.2:80 max_fails=1 fail_timeout=1s;
        server 198.18.3.2:80 max_fails=1 fail_timeout=1s;
    }
    server {
        listen 127.0.0.1:8080;
        keepalive_requests 10000;
        location / {
            proxy_pass http://brellind;
            proxy_next_upstream error timeout;
            proxy_connect_timeout 1s;
        }
    }
}
CONF
in_lb "$nginx" -c "$work/nginx.conf" -p "$work" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
base=http://127.0.0.1:8080
up=
for _ in $(seq 100); do
  in_lb curl -s -o /dev/null "$base/" && { up=1; break; }
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$up" ] || { echo "FAILED: nginx did not start"; cat "$work/nginx.out" "$work/error.log"; exit 1; }
: >"$work/access.log"  # the probe above is not counted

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
  kill -KILL "${demo[1]}"
  wait "${demo[1]}" 2>/dev/null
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
  [ -s "$work/demo$i.out" ] && { fail "the demo on host $i printed something"; cat "$work/demo$i.out"; }
done

echo "summary: $total requests from $clients clients, $client_failures failures seen by clients," \
  "$retried retried by nginx ($cut_off cut off in flight, $refused refused);" \
  "host 1 took $before before it was killed and $after after its restart; $took ms"
[ "$failures" = 0 ] && echo "all upstream failover checks passed"
exit $((failures > 0))
