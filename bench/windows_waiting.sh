#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What connections that only wait cost the others on Windows, under Wine:
# the demo, cross-built for Release, holds N connections that sent nothing
# while 8 clients run a closed loop of ordinary requests; the figure is
# their rate and median latency, and the rate's ratio to the run with none
# waiting. Then the same with none waiting on one core (one accept loop)
# and on four (four loops).
#
#   bench/windows_waiting.sh           # 64- and 32-bit, 0, 1,000 and 5,000 waiting
#   bench/windows_waiting.sh --smoke   # a few seconds, to check that it runs
#
# BRELLIND_WINDOWS_BASELINE=folder adds the demo built from another source
# tree (an earlier commit's worktree) to the same rounds as "base", so that
# ours / base is the change's own effect, measured side by side. WAITING,
# ARCHES, ROUNDS, SECONDS_PER_RUN and CLIENTS override the defaults below;
# FOUR_LOOPS=no leaves out the one loop against four.
#
# It needs root (a network namespace of its own, so that thousands of
# connections and port 80 touch nothing outside), mingw-w64, Wine and
# curl. Each arch gets a Wine prefix of its own in a temporary folder, made
# once (a minute or two), whose wineserver runs inside the namespace.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/.." && pwd)

if [ -z "${WINDOWS_WAITING_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root, for a network namespace of its own" >&2; exit 2; }
  WINDOWS_WAITING_IN_NAMESPACE=1 exec unshare --net bash "$0" "$@"
fi
ip link set lo up

smoke=0
[ "${1:-}" = "--smoke" ] && smoke=1
read -r -a waiting <<<"${WAITING:-0 1000 5000}"
read -r -a arches <<<"${ARCHES:-x64 x86}"
rounds=${ROUNDS:-2}
seconds=${SECONDS_PER_RUN:-6}
clients=${CLIENTS:-8}
if [ "$smoke" -eq 1 ]; then
  waiting=(0 50) arches=(x64) rounds=1 seconds=1
fi
server_cores=${SERVER_CORES:-0,1}
client_cores=${CLIENT_CORES:-4-7}
port=80
# Longest wait for a server to answer its first request: a new Wine prefix
# and a cold start take seconds.
start_limit_s=60

work=$(mktemp -d)
cleanup() {
  for prefix in "$work"/prefix-*; do
    if [ -d "$prefix" ]; then WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

loader_for() {  # arch -> the Wine loader that runs its programs
  if [ "$1" = x64 ]; then
    command -v wine64 || echo /usr/lib/wine/wine64
  else
    command -v wine
  fi
}

toolchain_for() {
  if [ "$1" = x64 ]; then echo "$source_dir/cmake/mingw-w64-x86_64.cmake"; else echo "$source_dir/cmake/mingw-w64-i686.cmake"; fi
}

# The demo, Release, from a source tree, for one arch.
build_demo() {  # source arch out -> path of MyHttpd.exe
  cmake -S "$1" -B "$3" -DCMAKE_TOOLCHAIN_FILE="$(toolchain_for "$2")" \
    -DCMAKE_BUILD_TYPE=Release -DBRELLIND_BUILD_TESTS=OFF >/dev/null
  cmake --build "$3" --target MyHttpd -j "$(nproc)" >/dev/null
  find "$3" -name MyHttpd.exe -print -quit
}

# A prefix per arch: a copy of a test build's, where there is one, else new.
make_prefix() {  # arch -> prefix
  local prefix="$work/prefix-$1" winearch=win64
  [ "$1" = x86 ] && winearch=win32
  if [ -f "$source_dir/build/windows-$1/wineprefix/system.reg" ]; then
    cp -a "$source_dir/build/windows-$1/wineprefix" "$prefix"
  else
    WINEPREFIX=$prefix WINEARCH=$winearch WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' \
      "$(loader_for "$1")" wineboot -i >/dev/null 2>&1
  fi
  WINEPREFIX=$prefix wineserver -w
  echo "$prefix"
}

(cd "$source_dir" && cmake --preset release >/dev/null && cmake --build --preset release --target load_client >/dev/null)
client="$source_dir/build/release/bench/load_client"

declare -A demo_of prefix_of
whos=(ours)
[ -n "${BRELLIND_WINDOWS_BASELINE:-}" ] && whos=(ours base)
for arch in "${arches[@]}"; do
  demo_of[ours-$arch]=$(build_demo "$source_dir" "$arch" "$work/ours-$arch")
  if [ -n "${BRELLIND_WINDOWS_BASELINE:-}" ]; then
    demo_of[base-$arch]=$(build_demo "$BRELLIND_WINDOWS_BASELINE" "$arch" "$work/base-$arch")
  fi
  prefix_of[$arch]=$(make_prefix "$arch")
done

# One run: "rate p50_us held" for a demo on `cores` with `count` waiting.
run_once() {  # who arch count cores
  local arch=$2 count=$3 cores=$4 prefix=${prefix_of[$2]} loader
  loader=$(loader_for "$arch")
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  taskset -c "$cores" wineserver -p >/dev/null 2>&1
  (cd "$source_dir/test_app" && exec taskset -c "$cores" "$loader" "${demo_of[$1-$arch]}") \
    </dev/null >/dev/null 2>&1 &
  local demo=$! tries=0
  until curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; do
    tries=$((tries + 1))
    if [ "$tries" -gt "$start_limit_s" ]; then
      echo "the $1 $arch demo did not answer" >&2
      kill "$demo" 2>/dev/null; wineserver -k; return 1
    fi
    sleep 1
  done
  local held=0
  if [ "$count" -gt 0 ]; then
    coproc IDLE { exec taskset -c "$client_cores" "$client" idle "$port" "$count"; }
    read -r _ held <&"${IDLE[0]}" || held=0
    # The connects complete in the system's queue long before the demo
    # has taken them all: an ordinary request queued behind them is
    # answered once it has.
    curl -s -o /dev/null --max-time "$start_limit_s" "http://127.0.0.1:$port/" || true
  fi
  local figures
  figures=$(taskset -c "$client_cores" "$client" run "$port" / "$clients" "$seconds" 2>/dev/null |
    awk '{ printf "%.0f %s", $4, $5 }')
  if [ "$count" -gt 0 ]; then kill "$IDLE_PID" 2>/dev/null || true; wait "$IDLE_PID" 2>/dev/null || true; fi
  kill "$demo" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  wait "$demo" 2>/dev/null || true
  echo "${figures:-0 0} $held"
}

# Median of the numbers on stdin.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print v[int((NR + 1) / 2)] }'; }

printf 'arch  %-5s %8s %7s %10s %10s %13s\n' who waiting held "answers/s" "p50_ms" "vs_none"
for arch in "${arches[@]}"; do
  # Each round runs every count and every demo in turn, so that a change in
  # the shared machine's load falls on all of them alike.
  declare -A rates=() p50s=() helds=() rate_none=()
  for ((round = 1; round <= rounds; round++)); do
    for count in "${waiting[@]}"; do
      for who in "${whos[@]}"; do
        read -r rate p50 held < <(run_once "$who" "$arch" "$count" "$server_cores")
        rates[$who-$count]+="$rate "
        p50s[$who-$count]+="$p50 "
        helds[$who-$count]=$held
      done
    done
  done
  for count in "${waiting[@]}"; do
    for who in "${whos[@]}"; do
      rate=$(tr ' ' '\n' <<<"${rates[$who-$count]}" | grep . | median)
      p50=$(tr ' ' '\n' <<<"${p50s[$who-$count]}" | grep . | median)
      [ "$count" -eq 0 ] && rate_none[$who]=$rate
      printf '%-5s %-5s %8d %7s %10d %10.1f %13s   (rounds: %s)\n' "$arch" "$who" "$count" \
        "${helds[$who-$count]}" "$rate" "$(awk -v p="$p50" 'BEGIN { print p / 1000 }')" \
        "$(awk -v r="$rate" -v n="${rate_none[$who]:-0}" 'BEGIN { if (n > 0) printf "%.2fx", r / n; else print "-" }')" \
        "${rates[$who-$count]% }"
    done
  done
  # One accept loop (one core) against four (four cores), none waiting.
  [ "${FOUR_LOOPS:-yes}" = no ] && continue
  one_core=${server_cores%%[,-]*}
  for who in "${whos[@]}"; do
    one="" four=""
    for ((round = 1; round <= rounds; round++)); do
      read -r rate _ _ < <(run_once "$who" "$arch" 0 "$one_core")
      one+="$rate "
      read -r rate _ _ < <(run_once "$who" "$arch" 0 "$one_core-$((one_core + 3))")
      four+="$rate "
    done
    one=$(tr ' ' '\n' <<<"$one" | grep . | median)
    four=$(tr ' ' '\n' <<<"$four" | grep . | median)
    printf '%-5s %-5s one loop %d/s, four loops %d/s: %s\n' "$arch" "$who" "$one" "$four" \
      "$(awk -v a="$four" -v b="$one" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }')"
  done
done
