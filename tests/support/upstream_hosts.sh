# SPDX-License-Identifier: MIT
# What the tests of servers behind one nginx share: three "hosts" (network
# namespaces) and a fourth for nginx, joined to each host by a veth pair,
# with addresses from the benchmarking range 198.18.0.0/15 that exist only
# in these namespaces (host i is 198.18.i.2, seen from nginx's side); the
# cleanup, which kills whatever was started in them; a watchdog that ends
# the test after `test_limit` seconds; and nginx started in its namespace
# with an upstream block of the test's own. Sourced after the test sets
# `test_limit` and `tag`; it skips (exit 77) where root, the tools or
# namespaces are missing.
# shellcheck shell=bash disable=SC2154,SC2034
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
trap 'echo "FAILED: stopped (SIGTERM; the test sends itself one after $test_limit s)"; exit 1' TERM
# Bounded in time from inside, so that the cleanup still runs before ctest's
# own timeout would kill the script outright.
(
  sleep "$test_limit" &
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

declare -A program_pid  # host number -> the process id of what runs there
start_on_host() {  # host number, command...: run from $work, its output in $work/hostN.out
  local host=$1
  shift
  (cd "$work" && exec ip netns exec "${hosts[$host - 1]}" "$@" >>"$work/host$host.out" 2>&1) &
  program_pid[$host]=$!
  pids+=($!)
}
answers() {  # host number [path]: the program there answers nginx's namespace
  local _
  for _ in $(seq 200); do
    in_lb curl -s -o /dev/null --max-time 1 "http://198.18.$1.2${2:-/}" && return 0
    sleep 0.05
  done
  return 1
}

# The snippet in docs/deployment.md for several machines behind one address: the
# upstream's servers and the location's proxy settings.
readme_servers="        zone brellind 64k;
        server 198.18.1.2:80 max_fails=1 fail_timeout=1s;
        server 198.18.2.2:80 max_fails=1 fail_timeout=1s;
        server 198.18.3.2:80 max_fails=1 fail_timeout=1s;"
readme_proxying="            proxy_next_upstream error timeout;
            proxy_connect_timeout 1s;"

# nginx in its namespace on 127.0.0.1:8080, passing every path to the
# upstream `brellind`, whose block (and the location's proxy settings)
# the test gives; each request's line of the access log reads
# status|the hosts tried|their statuses|the path.
start_nginx() {  # upstream servers block, location settings
  cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    log_format hosts '\$status|\$upstream_addr|\$upstream_status|\$request_uri';
    access_log $work/access.log hosts;

    upstream brellind {
$1
    }
    server {
        listen 127.0.0.1:8080;
        keepalive_requests 10000;
        location / {
            proxy_pass http://brellind;
$2
        }
    }
}
CONF
  in_lb "$nginx" -c "$work/nginx.conf" -p "$work" >"$work/nginx.out" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  base=http://127.0.0.1:8080
  local up='' _
  for _ in $(seq 100); do
    in_lb curl -s -o /dev/null "$base/" && { up=1; break; }
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$up" ] || { echo "FAILED: nginx did not start"; cat "$work/nginx.out" "$work/error.log"; exit 1; }
  : >"$work/access.log"  # the probe above is not counted
}
