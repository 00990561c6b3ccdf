#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Serving through exhaustion: a server process capped at 64 open files is
# held full by slow-loris connections that never send their request line
# and come back as soon as they are cut. Ordinary clients must still be
# served meanwhile, their median wait within 2 s, or the test fails
# (without the cut under pressure, a client waited until a held connection
# reached the 30 s intake limit).
# Usage: stress_exhaustion.sh LIMITED_SERVER SLOW_LORIS
set -uo pipefail
server=$1
loris=$2
for tool in curl timeout; do command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }; done
ulimit -n 4096 2>/dev/null

open_files=64
attackers=100   # more than the server can hold, so it stays full
attack_seconds=25
clients=10
median_bound=2     # seconds: what the median wait may reach
client_cut=10      # seconds: a client waiting longer fails on its own

out=$(mktemp)
"$server" "$open_files" >"$out" &
pid=$!
loris_pid=
trap 'kill $pid $loris_pid 2>/dev/null; wait 2>/dev/null; rm -f "$out" "$out.loris"' EXIT
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
port=$(head -n 1 "$out")
[ -n "$port" ] || { echo "FAILED: the server did not start"; exit 1; }

timeout $((attack_seconds + 10)) "$loris" "$port" "$attackers" "$attack_seconds" >"$out.loris" &
loris_pid=$!
sleep 2  # the attack fills every descriptor the server has

failures=0
served=0
waits=()
for i in $(seq "$clients"); do
  # Bounded far below the intake limit, so that a client left waiting for
  # a held connection to time out fails here.
  if wait=$(curl -s -o /dev/null -w '%{time_total}' --max-time "$client_cut" "http://127.0.0.1:$port/ordinary$i"); then
    waits+=("$wait")
    served=$((served + 1))
  else
    echo "FAILED: ordinary client $i was not served within $client_cut s"
    failures=$((failures + 1))
    waits+=("$client_cut")  # it waited that long at least
  fi
  sleep 0.5
done
kill -0 "$pid" 2>/dev/null || { echo "FAILED: the server ended under the attack"; exit 1; }
wait "$loris_pid"
cat "$out.loris"
grep -q ' [1-9][0-9]* cut and renewed' "$out.loris" ||
  { echo "FAILED: the attack was never cut, so it never held the server full"; failures=$((failures + 1)); }

# The median of every client's wait, those cut counted at their cut.
printf '%s\n' "${waits[@]}" | LC_ALL=C sort -n | LC_ALL=C awk -v served="$served" -v bound="$median_bound" '
  { wait[NR] = $1 }
  END { median = wait[int((NR + 1) / 2)]
        printf "ordinary clients under the attack: %d of %d served, waits median %.2f s, longest %.2f s (bound: median within %s s)\n",
               served, NR, median, wait[NR], bound
        if (median > bound) { printf "FAILED: the median wait %.2f s is past %s s\n", median, bound; exit 1 } }' ||
  failures=$((failures + 1))
exit $((failures > 0))
