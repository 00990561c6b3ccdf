#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A clean program is clean under valgrind with no suppression file: the
# example, built as a user builds it (add_subdirectory, optimised with
# debug information), serves its route and a 404, then ends on the end of
# its input with no error and no block lost, definitely or possibly. Every
# thread of the library has been joined by then, so none of their stacks
# is left behind.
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
runner="valgrind --leak-check=full --errors-for-leak-kinds=definite,possible --error-exitcode=1"
runner+=" --log-file=$work/valgrind.log"
serves "under valgrind" "$work/build/hello"
if [ "$failures" != 0 ]; then cat "$work/valgrind.log"; fi
[ "$failures" = 0 ] && echo "valgrind found nothing"
exit $((failures > 0))
