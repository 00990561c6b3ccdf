#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# tests/linking/clash_link.cpp, a program that defines the private layer's
# old global names itself, linked against the installed static library and
# against the installed shared one: each link must succeed, and each
# program must get the library's own functions and serve.
# Usage: clash_link_test.sh SOURCE_DIR PREFIX CXX
set -uo pipefail
source_dir=$1 prefix=$2 cxx=$3
source "$(dirname "$0")/support/scratch.sh"
flags=(-std=c++17 -O2 -Wall -Wextra -Werror -I"$prefix/include" -I"$source_dir/tests/linking")
source=$source_dir/tests/linking/clash_link.cpp

run() {  # name program
  local output
  if output=$(timeout 60 "$2" 2>&1); then echo "ok: $1 serves"; else fail "$1 (exit $?)"; fi
  sed 's/^/  /' <<<"$output"
}
if quiet "$cxx" "${flags[@]}" "$source" "$prefix/lib/libbrellind.a" -pthread -o "$work/static"; then
  run "linked against libbrellind.a" "$work/static"
else fail "the program did not link against libbrellind.a"; fi
if quiet "$cxx" "${flags[@]}" "$source" -L"$prefix/lib" -lbrellind -Wl,-rpath,"$prefix/lib" \
     -o "$work/shared"; then
  readelf -d "$work/shared" | grep '(NEEDED).*\[libbrellind\.so\.1\]' >/dev/null ||
    fail "the program linked against the shared library does not need libbrellind.so.1"
  run "linked against libbrellind.so" "$work/shared"
else fail "the program did not link against libbrellind.so"; fi

[ "$failures" = 0 ] && echo "all clash checks passed"
exit $((failures > 0))
