#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Uses the library as its users do: installs it into a temporary prefix and
# builds the example from there, once through its CMake package and once
# through pkg-config, then once more with add_subdirectory of the source
# tree; each build of the example must serve its route on loopback. The
# guest build must build only the library and pass none of the project's
# warning flags to the example. With a toolchain file and a runner, all of
# it is cross-built and the programs run through the runner (Wine).
# Usage: consumer_test.sh SOURCE_DIR [TOOLCHAIN_FILE RUNNER]
set -uo pipefail
source_dir=$1 toolchain=${2:-} runner=${3:-}
source "$(dirname "$0")/support/await_port.sh"
source "$(dirname "$0")/support/hello_serves.sh"
cross=() exe=""
if [ -n "$toolchain" ]; then cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain"); exe=.exe; fi
for tool in cmake curl pkg-config; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
source "$(dirname "$0")/support/scratch.sh"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
prefix=$work/prefix
quiet cmake -S "$source_dir" -B "$work/library" "${generator[@]}" "${cross[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DBRELLIND_BUILD_TESTS=OFF -DBRELLIND_BUILD_DEMO=OFF -DBRELLIND_BUILD_BENCH=OFF &&
  quiet cmake --build "$work/library" && quiet cmake --install "$work/library" --prefix "$prefix" ||
  { echo "FAILED: could not build and install the library"; exit 1; }
for file in include/brellind.h lib/libbrellind.a lib/cmake/Brellind/BrellindConfig.cmake \
            lib/cmake/Brellind/BrellindConfigVersion.cmake lib/pkgconfig/brellind.pc; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
[ -e "$prefix/include/platform.h" ] && fail "the private platform header was installed"

example=$source_dir/examples/hello
# A cross toolchain searches only its own root, so the package's folder is
# named outright there.
if [ -n "$toolchain" ]; then find_it=(-DBrellind_DIR="$prefix/lib/cmake/Brellind"); else
  find_it=(-DCMAKE_PREFIX_PATH="$prefix"); fi
if quiet cmake -S "$example" -B "$work/package" "${generator[@]}" "${cross[@]}" "${find_it[@]}" &&
   quiet cmake --build "$work/package"; then
  serves "find_package(Brellind)" "$work/package/hello$exe"
else fail "the example did not build against the CMake package"; fi

if [ -n "$toolchain" ]; then
  echo "SKIPPED: pkg-config under a cross toolchain (its libraries are looked up in the toolchain's root)"
elif PKG_CONFIG_PATH=$prefix/lib/pkgconfig quiet cmake -S "$example" -B "$work/pkgconfig" \
     "${generator[@]}" -DHELLO_WITH_PKG_CONFIG=ON && quiet cmake --build "$work/pkgconfig"; then
  serves "pkg-config brellind" "$work/pkgconfig/hello"
else fail "the example did not build through pkg-config"; fi

if quiet cmake -S "$example" -B "$work/subdirectory" "${generator[@]}" "${cross[@]}" \
     -DBRELLIND_SOURCE="$source_dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON &&
   quiet cmake --build "$work/subdirectory"; then
  serves "add_subdirectory" "$work/subdirectory/hello$exe"
  built=$(cmake --build "$work/subdirectory" --target help 2>/dev/null)
  for target in MyHttpd my_httpd bench_server listener_test; do
    grep -q "^$target:" <<<"$built" && fail "the guest build has the target $target"
  done
  grep '"command"' "$work/subdirectory/compile_commands.json" | grep 'hello\.cpp' |
    grep -q -e '-Werror' -e '-Wpedantic' && fail "the project's warning flags reached the example"
else fail "the example did not build with add_subdirectory"; fi

[ "$failures" = 0 ] && echo "all consumer checks passed"
exit $((failures > 0))
