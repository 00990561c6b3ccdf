#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two plugins built from tests/linking/plugin.cpp against the installed
# static library (-fPIC -shared, so two copies of the library), loaded by
# tests/linking/plugin_host.cpp, which serves through both, unloads them
# one after the other and lives on with no library thread left. Each
# plugin must export its two functions and no name of the library's, and
# define no GNU-unique symbol (nm's type u), which would keep it loaded
# after dlclose. It is built as a user builds one: with g++, whose debug
# builds make such a symbol of what StringMap's operator[] passes on,
# -fno-gnu-unique on its own source; with Clang, which makes none, nothing.
# One plugin is built unoptimised, where g++ makes it, the other optimised.
# Usage: plugin_test.sh SOURCE_DIR PREFIX CXX
set -uo pipefail
source_dir=$1 prefix=$2 cxx=$3
for tool in nm timeout; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
source "$(dirname "$0")/support/scratch.sh"
source "$(dirname "$0")/support/symbols.sh"
flags=(-std=c++17 -Wall -Wextra -Werror -I"$prefix/include" -I"$source_dir/tests/linking")
# GCC proper: Clang defines __GNUC__ too.
macros=$("$cxx" -dM -E -x c++ /dev/null) || { echo "FAILED: $cxx cannot preprocess"; exit 1; }
if grep -q '^#define __GNUC__ ' <<<"$macros" && ! grep -q '^#define __clang__ ' <<<"$macros"; then
  plugin_flags=(-fno-gnu-unique)
else
  plugin_flags=()
fi

# name and optimisation of each plugin
for build in "a -O0" "b -O2"; do
  read -r name level <<<"$build"
  own=$work/plugin_$name.o plugin=$work/plugin_$name.so
  { quiet "$cxx" "${flags[@]}" "$level" "${plugin_flags[@]}" -fPIC -DPLUGIN_NAME="\"$name\"" \
      -c "$source_dir/tests/linking/plugin.cpp" -o "$own" &&
    quiet "$cxx" -shared -Wl,--no-undefined "$own" "$prefix/lib/libbrellind.a" -pthread \
      -o "$plugin"; } ||
    { echo "FAILED: plugin $name did not build against libbrellind.a"; exit 1; }
  unique=$(gnu_unique "$plugin")
  [ -z "$unique" ] || fail "plugin $name ($level) defines GNU-unique symbols:"$'\n'"$unique"
  exported=$(nm -D --defined-only "$plugin" | symbol_scopes)
  # Unoptimised, the plugin's own code keeps the public header's inline
  # functions (StringMap's comparison) out of line, and exports them as
  # all its code; a name of the library's that the plugin's object does
  # not define came from the library.
  leaked=$(awk -F'\t' 'NR == FNR { own[$3]; next }
                       ($2 == "Brellind" || $2 == "brellind") && !($3 in own) { print $3 }' \
             <(nm --defined-only "$own" | symbol_scopes) - <<<"$exported" | c++filt)
  [ -z "$leaked" ] || fail "plugin $name exports the library's names:"$'\n'"$leaked"
  for function in plugin_open plugin_close; do
    grep -q "^T"$'\t'"$function"$'\t' <<<"$exported" || fail "plugin $name does not export $function"
  done
done
quiet "$cxx" "${flags[@]}" -O2 "$source_dir/tests/linking/plugin_host.cpp" -ldl -o "$work/host" ||
  { echo "FAILED: the host did not build"; exit 1; }

timeout 30 "$work/host" "$work/plugin_a.so" a "$work/plugin_b.so" b
code=$?
if [ "$code" -gt 128 ]; then fail "the host was killed by SIG$(kill -l $((code - 128)))"
elif [ "$code" != 0 ]; then fail "the host ended with $code"; fi

[ "$failures" = 0 ] && echo "all plugin checks passed"
exit $((failures > 0))
