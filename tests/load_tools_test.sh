#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The load tools users reach for first, against a route whose handler sets
# Content-Length and one whose body the close delimits. wrk and h2load find
# the end of a response only from a length (or chunks): with one, wrk must
# count no error of any kind and h2load must see every request succeed.
# ab reads to the close and must succeed on both. That wrk counts a read
# error for each response delimited by the close is pinned too: it is why
# a handler sets Content-Length for wrk.
# Usage: load_tools_test.sh LOAD_TOOLS_SERVER
# The cleanup runs from the trap, the judges from the table of cases:
# shellcheck disable=SC2317
set -uo pipefail
server_program=$1

# Debian packages: the tool, then its package.
tools=(wrk wrk h2load nghttp2-client ab apache2-utils timeout coreutils)
missing=()
for ((i = 0; i < ${#tools[@]}; i += 2)); do
  command -v "${tools[i]}" >/dev/null || missing+=("${tools[i + 1]}")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "SKIPPED: missing load tools (Debian: apt-get install ${missing[*]})"
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
# shellcheck source=tests/support/await_port.sh disable=SC1091
source "$(dirname "$0")/support/await_port.sh"

# Each run is bounded by its count or duration, and by run_limit in all.
# wrk counts a response slower than its timeout (2 s unless given) as an
# error; a loaded machine may be that slow, and speed is not what is
# checked here.
run_limit=30
wrk_seconds=1
wrk_timeout=10s
requests=200
connections=4

work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
"$server_program" >"$work/server.out" 2>&1 &
server=$!
port=$(await_port "$work/server.out") || { echo "FAILED: the server did not start"; exit 1; }
base=http://127.0.0.1:$port

# The number that group 1 of `regex` matches in `file`'s first matching line.
field() {  # file, regex
  sed -nE "s/$2/\1/p" "$1" | head -n 1
}

# Each judge gets the tool's output file and its exit status, prints what
# it saw, and succeeds when that is what its row expects.

# wrk prints its error line only when it counted one, and its non-2xx line
# only when it saw one: absent is 0.
wrk_counts() {  # output; prints: requests, read errors, other socket errors, non-2xx
  local served errors non2xx
  served=$(field "$1" '^ *([0-9]+) requests in .*')
  errors=$(field "$1" '.*Socket errors: connect ([0-9]+, read [0-9]+, write [0-9]+, timeout [0-9]+).*')
  non2xx=$(field "$1" '.*Non-2xx or 3xx responses: ([0-9]+).*')
  echo "${errors:-0, read 0, write 0, timeout 0}" |
    awk -v served="${served:-0}" -v non2xx="${non2xx:-0}" -F'[^0-9]+' \
      '{ print served, $2, $1 + $3 + $4, non2xx }'
}
wrk_judge() {  # output, status, "clean" or "read errors"
  local served reads others non2xx
  read -r served reads others non2xx < <(wrk_counts "$1")
  echo "$served requests, $reads read errors, $others other socket errors, $non2xx non-2xx"
  [ "$2" = 0 ] && [ "$served" -gt 0 ] && [ "$others" = 0 ] && [ "$non2xx" = 0 ] || return 1
  if [ "$3" = clean ]; then [ "$reads" = 0 ]; else [ "$reads" -gt 0 ]; fi
}
wrk_clean() { wrk_judge "$1" "$2" clean; }
wrk_read_errors() { wrk_judge "$1" "$2" "read errors"; }
h2load_all() {  # output, status
  local line succeeded failed errored timeouts ok2xx
  line=$(grep -E '^requests: ' "$1")
  succeeded=$(echo "$line" | sed -nE 's/.* ([0-9]+) succeeded.*/\1/p')
  failed=$(echo "$line" | sed -nE 's/.* ([0-9]+) failed.*/\1/p')
  errored=$(echo "$line" | sed -nE 's/.* ([0-9]+) errored.*/\1/p')
  timeouts=$(echo "$line" | sed -nE 's/.* ([0-9]+) timeout.*/\1/p')
  ok2xx=$(field "$1" '^status codes: ([0-9]+) 2xx.*')
  echo "${line:-no summary}; ${ok2xx:-no} 2xx"
  [ "$2" = 0 ] && [ "$succeeded" = "$requests" ] && [ "$failed" = 0 ] && [ "$errored" = 0 ] &&
    [ "$timeouts" = 0 ] && [ "$ok2xx" = "$requests" ]
}
ab_all() {  # output, status
  local complete failed non2xx
  complete=$(field "$1" '^Complete requests: +([0-9]+).*')
  failed=$(field "$1" '^Failed requests: +([0-9]+).*')
  non2xx=$(field "$1" '^Non-2xx responses: +([0-9]+).*')
  echo "${complete:-no} complete, ${failed:-no} failed, ${non2xx:-0} non-2xx"
  [ "$2" = 0 ] && [ "$complete" = "$requests" ] && [ "$failed" = 0 ] && [ -z "$non2xx" ]
}

run_tool() {  # tool, url
  case $1 in
    wrk) timeout "$run_limit" wrk -t1 -c"$connections" -d"${wrk_seconds}s" --timeout "$wrk_timeout" "$2" ;;
    h2load) timeout "$run_limit" h2load --h1 -n "$requests" -c "$connections" "$2" ;;
    ab) timeout "$run_limit" ab -n "$requests" -c "$connections" "$2" ;;
  esac
}

# tool, route, judge
cases=(
  "wrk    /sized   wrk_clean"
  "h2load /sized   h2load_all"
  "ab     /sized   ab_all"
  "ab     /unsized ab_all"
  "wrk    /unsized wrk_read_errors"
)
failures=0
for row in "${cases[@]}"; do
  read -r tool route judge <<<"$row"
  output=$work/$tool${route//\//_}.out
  run_tool "$tool" "$base$route" >"$output" 2>&1
  status=$?
  if seen=$("$judge" "$output" "$status"); then
    echo "ok: $tool $route ($judge): $seen"
  else
    echo "FAILED: $tool $route ($judge), exit $status: $seen"
    sed 's/^/    /' "$output"
    failures=$((failures + 1))
  fi
done
kill -0 "$server" 2>/dev/null || { echo "FAILED: the server ended"; failures=$((failures + 1)); }

[ "$failures" = 0 ] && echo "all load-tool checks passed"
exit $((failures > 0))
