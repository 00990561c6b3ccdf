#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Uses the library as its users do: installs it into a temporary prefix and
# builds the example from there through its CMake package and through
# pkg-config, each with the static library and with the shared one, then
# once more with add_subdirectory of the source tree; each build of the
# example must serve its route on loopback. A shared build must need
# libbrellind.so.1 and run with the prefix's, a static one must need none.
# The guest build must build only the library and pass none of the
# project's warning flags to the example. With a toolchain file and a
# runner, all of it is cross-built (no shared library: Windows has no DLL of
# it) and the programs run through the runner (Wine).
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
installed=(include/brellind.h include/brellind/export.h lib/libbrellind.a
           lib/cmake/Brellind/BrellindConfig.cmake lib/cmake/Brellind/BrellindConfigVersion.cmake
           lib/pkgconfig/brellind.pc lib/pkgconfig/brellind-static.pc share/doc/brellind/LICENSE)
[ -z "$toolchain" ] && installed+=(lib/libbrellind.so lib/libbrellind.so.1 lib/libbrellind.so.1.1.0)
for file in "${installed[@]}"; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
[ -e "$prefix/include/platform.h" ] && fail "the private platform header was installed"
if [ -z "$toolchain" ]; then
  [ "$(readlink "$prefix/lib/libbrellind.so")" = libbrellind.so.1 ] &&
    [ "$(readlink "$prefix/lib/libbrellind.so.1")" = libbrellind.so.1.1.0 ] ||
    fail "the shared library's links are not libbrellind.so -> .so.1 -> .so.1.1.0"
  readelf -d "$prefix/lib/libbrellind.so.1.1.0" | grep 'SONAME.*\[libbrellind\.so\.1\]' >/dev/null ||
    fail "libbrellind.so.1.1.0 is not named libbrellind.so.1"
fi

# links NAME PROGRAM shared|static: whether the program needs the shared
# library, and when it does, that the loader finds the prefix's (through
# the RPATH CMake gave it, or LD_LIBRARY_PATH).
links() {
  local needed found
  needed=$(readelf -d "$2" | sed -n 's/.*(NEEDED).*\[\(libbrellind[^]]*\)\].*/\1/p')
  if [ "$3" = static ]; then
    [ -z "$needed" ] || fail "$1 needs $needed, not the static library"
    return
  fi
  [ "$needed" = libbrellind.so.1 ] || fail "$1 needs '$needed', not libbrellind.so.1"
  found=$($runner ldd "$2" | sed -n 's/^[[:space:]]*libbrellind\.so\.1 => \([^ ]*\).*/\1/p')
  [ "$(realpath -m "$found")" = "$(realpath "$prefix/lib/libbrellind.so.1.1.0")" ] ||
    fail "$1 runs with '$found', not the prefix's libbrellind.so.1"
}

example=$source_dir/examples/hello
# A cross toolchain searches only its own root, so the package's folder is
# named outright there.
if [ -n "$toolchain" ]; then find_it=(-DBrellind_DIR="$prefix/lib/cmake/Brellind"); else
  find_it=(-DCMAKE_PREFIX_PATH="$prefix"); fi
kinds=(static)
[ -z "$toolchain" ] && kinds+=(shared)
for kind in "${kinds[@]}"; do
  shared=OFF target=Brellind::brellind module=brellind-static
  [ "$kind" = shared ] && shared=ON target=Brellind::brellind_shared module=brellind
  if quiet cmake -S "$example" -B "$work/package-$kind" "${generator[@]}" "${cross[@]}" "${find_it[@]}" \
       -DHELLO_SHARED=$shared && quiet cmake --build "$work/package-$kind"; then
    serves "find_package(Brellind), $target" "$work/package-$kind/hello$exe"
    [ -z "$toolchain" ] && links "$target" "$work/package-$kind/hello" "$kind"
  else fail "the example did not build against the CMake package's $target"; fi

  if [ -n "$toolchain" ]; then
    echo "SKIPPED: pkg-config under a cross toolchain (its libraries are looked up in the toolchain's root)"
  elif PKG_CONFIG_PATH=$prefix/lib/pkgconfig quiet cmake -S "$example" -B "$work/pkgconfig-$kind" \
       "${generator[@]}" -DHELLO_WITH_PKG_CONFIG=ON -DHELLO_SHARED=$shared &&
       quiet cmake --build "$work/pkgconfig-$kind"; then
    # pkg-config's flags give the program no RPATH: the loader is told.
    [ "$kind" = shared ] && runner="env LD_LIBRARY_PATH=$prefix/lib"
    serves "pkg-config $module" "$work/pkgconfig-$kind/hello"
    links "pkg-config $module" "$work/pkgconfig-$kind/hello" "$kind"
    runner=
  else fail "the example did not build through pkg-config $module"; fi
done

if quiet cmake -S "$example" -B "$work/subdirectory" "${generator[@]}" "${cross[@]}" \
     -DBRELLIND_SOURCE="$source_dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON &&
   quiet cmake --build "$work/subdirectory"; then
  serves "add_subdirectory" "$work/subdirectory/hello$exe"
  [ -n "$(find "$work/subdirectory" -name 'libbrellind.so*')" ] &&
    fail "the guest build made the shared library, which the example does not link"
  built=$(cmake --build "$work/subdirectory" --target help 2>/dev/null)
  for target in MyHttpd my_httpd bench_server listener_test; do
    grep -q "^$target:" <<<"$built" && fail "the guest build has the target $target"
  done
  grep '"command"' "$work/subdirectory/compile_commands.json" | grep 'hello\.cpp' |
    grep -q -e '-Werror' -e '-Wpedantic' && fail "the project's warning flags reached the example"
else fail "the example did not build with add_subdirectory"; fi

[ "$failures" = 0 ] && echo "all consumer checks passed"
exit $((failures > 0))
