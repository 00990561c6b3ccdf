#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two plugins built from tests/linking/plugin.cpp against the installed
# static library (-fPIC -shared, so two copies of the library), loaded by
# tests/linking/plugin_host.cpp, which serves through both, unloads them
# one after the other and lives on with no library thread left. Each
# plugin must export its two functions and no name of the library's.
# Usage: plugin_test.sh SOURCE_DIR PREFIX CXX
set -uo pipefail
source_dir=$1 prefix=$2 cxx=$3
for tool in nm timeout; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
source "$(dirname "$0")/support/scratch.sh"
source "$(dirname "$0")/support/symbols.sh"
flags=(-std=c++17 -O2 -Wall -Wextra -Werror -I"$prefix/include" -I"$source_dir/tests/linking")

for name in a b; do
  plugin=$work/plugin_$name.so
  quiet "$cxx" "${flags[@]}" -fPIC -shared -Wl,--no-undefined -DPLUGIN_NAME="\"$name\"" \
    "$source_dir/tests/linking/plugin.cpp" "$prefix/lib/libbrellind.a" -pthread -o "$plugin" ||
    { echo "FAILED: plugin $name did not build against libbrellind.a"; exit 1; }
  exported=$(nm -D --defined-only "$plugin" | symbol_scopes)
  leaked=$(awk -F'\t' '$2 == "Brellind" || $2 == "brellind" { print $3 }' <<<"$exported" | c++filt)
  [ -z "$leaked" ] || fail "plugin $name exports the library's names:"$'\n'"$leaked"
  for function in plugin_open plugin_close; do
    grep -q "^T"$'\t'"$function"$'\t' <<<"$exported" || fail "plugin $name does not export $function"
  done
done
quiet "$cxx" "${flags[@]}" "$source_dir/tests/linking/plugin_host.cpp" -ldl -o "$work/host" ||
  { echo "FAILED: the host did not build"; exit 1; }

timeout 30 "$work/host" "$work/plugin_a.so" a "$work/plugin_b.so" b
code=$?
if [ "$code" -gt 128 ]; then fail "the host was killed by SIG$(kill -l $((code - 128)))"
elif [ "$code" != 0 ]; then fail "the host ended with $code"; fi

[ "$failures" = 0 ] && echo "all plugin checks passed"
exit $((failures > 0))
