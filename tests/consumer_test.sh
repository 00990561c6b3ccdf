#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Uses the library as its users do, built each way BUILD_SHARED_LIBS allows
# (not set: both libraries; ON: the shared one alone; OFF: the static one
# alone): installs it into a temporary prefix and builds the example from
# there through its CMake package and through pkg-config, then once more
# with add_subdirectory of the source tree, each as the table below says.
# Each build of the example must serve its route on loopback; a shared one
# must need libbrellind.so.1 and run with the prefix's (or the guest
# build's), a static one must need none; a name the build does not install
# must fail the example's configure, not stand for the other library. The
# guest build must build only the library it links and pass none of the
# project's warning flags to the example. With a toolchain file and a
# runner, the static cases are cross-built (Windows has no DLL of it), the
# package found through CMAKE_PREFIX_PATH, and the programs run through the
# runner (Wine).
# Usage: consumer_test.sh SOURCE_DIR [TOOLCHAIN_FILE RUNNER]
set -uo pipefail
source_dir=$1 toolchain=${2:-} runner=${3:-}
emulator=$runner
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
example=$source_dir/examples/hello

# The cases: the library's BUILD_SHARED_LIBS (- for not set), the way the
# example finds it, the example's HELLO_SHARED (which names
# Brellind::brellind_shared and pkg-config's brellind instead of
# Brellind::brellind and brellind-static), and the library the program
# must link, or "missing NAME": the configure must fail over NAME.
cases="
-   package      OFF static
-   package      ON  shared
-   pkgconfig    OFF static
-   pkgconfig    ON  shared
-   subdirectory OFF static
-   subdirectory ON  shared
ON  package      OFF shared
ON  package      ON  shared
ON  pkgconfig    ON  shared
ON  pkgconfig    OFF missing:brellind-static
ON  subdirectory OFF shared
ON  subdirectory ON  shared
OFF package      OFF static
OFF package      ON  missing:Brellind::brellind_shared
OFF pkgconfig    OFF static
OFF pkgconfig    ON  static
OFF subdirectory OFF static
OFF subdirectory ON  missing:Brellind::brellind_shared"

# What each build installs, and what it must not.
static_files="lib/libbrellind.a lib/pkgconfig/brellind-static.pc"
shared_files="lib/libbrellind.so lib/libbrellind.so.1 lib/libbrellind.so.1.1.0"
common_files="include/brellind.h include/brellind/export.h lib/cmake/Brellind/BrellindConfig.cmake
              lib/cmake/Brellind/BrellindConfigVersion.cmake lib/pkgconfig/brellind.pc
              share/doc/brellind/LICENSE"

# choose MODE: the configure's BUILD_SHARED_LIBS argument, if any, in choice.
choose() { choice=(); [ "$1" = - ] || choice=(-DBUILD_SHARED_LIBS="$1"); }

# install_library MODE: builds the library with BUILD_SHARED_LIBS as MODE says and
# installs it into $work/MODE/prefix, checking its files.
install_library() {
  local mode=$1 prefix=$work/$1/prefix file present absent
  choose "$mode"
  quiet cmake -S "$source_dir" -B "$work/$mode/library" "${generator[@]}" "${cross[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DBRELLIND_BUILD_TESTS=OFF -DBRELLIND_BUILD_DEMO=OFF \
    -DBRELLIND_BUILD_BENCH=OFF "${choice[@]}" &&
    quiet cmake --build "$work/$mode/library" &&
    quiet cmake --install "$work/$mode/library" --prefix "$prefix" ||
    { fail "could not build and install the library (BUILD_SHARED_LIBS $mode)"; return 1; }
  present="$common_files" absent=""
  case $mode in
    -) present+=" $static_files"; [ -z "$toolchain" ] && present+=" $shared_files" ;;
    ON) present+=" $shared_files" absent="$static_files" ;;
    OFF) present+=" $static_files" absent="$shared_files" ;;
  esac
  for file in $present; do [ -e "$prefix/$file" ] || fail "BUILD_SHARED_LIBS $mode: not installed: $file"; done
  for file in $absent include/platform.h; do
    [ -e "$prefix/$file" ] && fail "BUILD_SHARED_LIBS $mode: installed $file"
  done
  if [[ " $present " = *" lib/libbrellind.so "* ]]; then
    [ "$(readlink "$prefix/lib/libbrellind.so")" = libbrellind.so.1 ] &&
      [ "$(readlink "$prefix/lib/libbrellind.so.1")" = libbrellind.so.1.1.0 ] ||
      fail "the shared library's links are not libbrellind.so -> .so.1 -> .so.1.1.0"
    readelf -d "$prefix/lib/libbrellind.so.1.1.0" | grep 'SONAME.*\[libbrellind\.so\.1\]' >/dev/null ||
      fail "libbrellind.so.1.1.0 is not named libbrellind.so.1"
  fi
  return 0
}

# links NAME PROGRAM shared|static LIBRARY: whether the program needs the
# shared library, and when it does, that the loader finds LIBRARY (through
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
  [ "$(realpath -m "$found")" = "$(realpath -m "$4")" ] || fail "$1 runs with '$found', not $4"
}

# guest NAME BUILD: what only a guest build must hold to: none of the
# project's other targets, and none of its warning flags on the example.
guest() {
  local built target
  built=$(cmake --build "$2" --target help 2>/dev/null)
  for target in MyHttpd my_httpd bench_server listener_test; do
    grep -q "^$target:" <<<"$built" && fail "$1: the guest build has the target $target"
  done
  grep '"command"' "$2/compile_commands.json" | grep 'hello\.cpp' |
    grep -q -e '-Werror' -e '-Wpedantic' && fail "$1: the project's warning flags reached the example"
}

installed=" "
while read -r mode way hello_shared expected; do
  [ -n "$mode" ] || continue
  # Windows has no DLL, and pkg-config would look libraries up in the
  # toolchain's root.
  [ -n "$toolchain" ] && { [ "$mode" = ON ] || [ "$way" = pkgconfig ] || [ "$expected" = shared ]; } &&
    continue
  prefix=$work/$mode/prefix build=$work/$mode/$way-$hello_shared
  name="BUILD_SHARED_LIBS $mode, $way, HELLO_SHARED=$hello_shared"
  args=("${generator[@]}" -DHELLO_SHARED="$hello_shared" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
  pc_path=
  case $way in
    # As the README says, for the cross builds too.
    package) args+=("${cross[@]}" -DCMAKE_PREFIX_PATH="$prefix") ;;
    pkgconfig) args+=(-DHELLO_WITH_PKG_CONFIG=ON) pc_path=$prefix/lib/pkgconfig ;;
    subdirectory) choose "$mode"; args+=("${cross[@]}" -DBRELLIND_SOURCE="$source_dir" "${choice[@]}") ;;
  esac
  if [ "$way" != subdirectory ] && [[ $installed != *" $mode "* ]]; then
    install_library "$mode" || continue
    installed+="$mode "
  fi

  if [[ $expected = missing:* ]]; then
    if PKG_CONFIG_PATH=$pc_path cmake -S "$example" -B "$build" "${args[@]}" >"$build.log" 2>&1; then
      fail "$name: the configure passed without ${expected#missing:}"
    elif ! grep -qF "${expected#missing:}" "$build.log"; then
      fail "$name: the configure failed, but not over ${expected#missing:}: $(cat "$build.log")"
    else echo "ok: $name: no ${expected#missing:}"; fi
    continue
  fi
  PKG_CONFIG_PATH=$pc_path quiet cmake -S "$example" -B "$build" "${args[@]}" && quiet cmake --build "$build" ||
    { fail "$name: the example did not build"; continue; }
  # pkg-config's flags give the program no RPATH: the loader is told.
  [ "$way" = pkgconfig ] && [ "$expected" = shared ] && runner="env LD_LIBRARY_PATH=$prefix/lib"
  serves "$name" "$build/hello$exe"
  if [ -z "$toolchain" ]; then
    library=$prefix/lib/libbrellind.so.1.1.0
    [ "$way" = subdirectory ] && library=$build/brellind/server/libbrellind.so.1.1.0
    links "$name" "$build/hello" "$expected" "$library"
  fi
  runner=$emulator
  if [ "$way" = subdirectory ]; then
    guest "$name" "$build"
    # Where both are there, the static library is built as it always was.
    other=
    [ "$expected" = static ] && other='libbrellind.so*'
    [ "$mode" = ON ] && other='libbrellind.a'
    [ -n "$other" ] && [ -n "$(find "$build" -name "$other")" ] &&
      fail "$name: the guest build made $other, which the example does not link"
  fi
done <<<"$cases"

[ "$failures" = 0 ] && echo "all consumer checks passed"
exit $((failures > 0))
