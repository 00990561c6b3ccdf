#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A clean program is clean under valgrind with no suppression file: the
# example, built as a user builds it (add_subdirectory, optimised with
# debug information), serves its route and a 404, then ends on the end of
# its input with no error and no block left, lost or still reachable.
# Every thread of the library has been joined by then, so none of their
# stacks is left behind, and the last server has freed all the thread
# facility held. tests/linking/successive_servers.cpp, linked to the same
# library, ends as cleanly after servers one after another, two at once
# and one with static storage.
# Usage: valgrind_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
source "$(dirname "$0")/support/await_port.sh"
source "$(dirname "$0")/support/hello_serves.sh"
for tool in cmake curl valgrind; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; [ -n "${CI:-}" ] && exit 1; exit 77; }
done
source "$(dirname "$0")/support/scratch.sh"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
quiet cmake -S "$source_dir/examples/hello" -B "$work/build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELLIND_SOURCE="$source_dir" &&
  quiet cmake --build "$work/build" || { echo "FAILED: could not build the example"; exit 1; }

# valgrind's own exit code stands in for the program's: 1 on any error or
# leak it reports, the program's own 0 otherwise.
valgrind=(valgrind --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all
          --error-exitcode=1)
runner="${valgrind[*]} --log-file=$work/valgrind.log"
serves "under valgrind" "$work/build/hello"
if [ "$failures" != 0 ]; then cat "$work/valgrind.log"; fi

# The same compiler and library as the example's.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$work/build/CMakeCache.txt")
library=$(find "$work/build" -name libbrellind.a -print -quit)
if quiet "$cxx" -std=c++17 -O2 -g -Wall -Wextra -Werror -pthread \
    -I"$source_dir/server/include" -I"$source_dir/server/include_posix" \
    -I"$source_dir/tests/linking" "$source_dir/tests/linking/successive_servers.cpp" \
    "$library" -o "$work/successive"; then
  # Bounded: every wait of its client is, and the whole run as well.
  if timeout 300 "${valgrind[@]}" --log-file="$work/successive.log" "$work/successive" \
      >"$work/successive.out" 2>&1; then
    echo "ok: servers one after another under valgrind"
  else
    fail "servers one after another under valgrind: $(tr '\n' ' ' <"$work/successive.out")"
    cat "$work/successive.log"
  fi
else
  fail "could not build the program of successive servers"
fi
[ "$failures" = 0 ] && echo "valgrind found nothing"
exit $((failures > 0))
