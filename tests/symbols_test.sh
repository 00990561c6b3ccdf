#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed libraries hold no name at link time but their own: of the
# shared library's exported symbols (nm -D) and of the static library's
# global ones (nm -g), every strong one (T, D, B, R) must belong to Brellind
# or to the namespace brellind, and every weak one (W, V, u) to those or to
# the standard library's templates (std::, __gnu_cxx::). The shared library
# exports the class Brellind's members, vtable and typeinfo and nothing
# else: nothing of brellind::detail, nor of Brellind's private Core, which
# the hidden visibility keeps inside. Each offender is printed, demangled.
# Usage: symbols_test.sh LIBDIR (holding libbrellind.so and libbrellind.a)
set -uo pipefail
libdir=$1
for tool in nm c++filt; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
source "$(dirname "$0")/support/symbols.sh"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# check FILE WHICH nm-arguments...: the rules above for one library.
check() {
  local file=$1 which=$2 symbols type scope name offenders
  shift 2
  [ -f "$file" ] || { fail "no $file"; return; }
  symbols=$(nm "$@" "$file") || { fail "nm could not read $file"; return; }
  offenders=$(symbol_scopes <<<"$symbols" | while IFS=$'\t' read -r type scope name; do
    case $type:$scope in
      [TDBR]:Brellind | [TDBR]:brellind) ;;
      [WVu]:Brellind | [WVu]:brellind | [WVu]:std | [WVu]:__gnu_cxx) ;;
      # What the compiler makes in objects with exception tables, always
      # hidden: GCC's pointers to the C++ personality routine and to the
      # standard exceptions' typeinfo that a catch names, Clang's call of
      # std::terminate for an exception that leaves a noexcept function.
      V:DW.ref.__gxx_personality_v0 | V:DW.ref._ZTISt* | W:__clang_call_terminate) ;;
      *) echo "$type $(c++filt "$name")" ;;
    esac
  done)
  [ -z "$offenders" ] || fail "$which defines names that are not the library's:"$'\n'"$offenders"
  # An empty list would pass for nothing: the API's start must be there.
  grep -q ' T _ZN8Brellind5startEtPKc$' <<<"$symbols" || fail "$which does not define Brellind::start"
}
check "$libdir/libbrellind.so" "the shared library (nm -D --defined-only)" -D --defined-only
check "$libdir/libbrellind.a" "the static library (nm -g --defined-only)" -g --defined-only
inner=$(nm -D --defined-only "$libdir/libbrellind.so" | symbol_scopes | cut -f3 |
        grep -E '^_Z(T[VIS])?N?K?(8brellind|8Brellind4Core)' | c++filt)
[ -z "$inner" ] || fail "the shared library exports its inner names:"$'\n'"$inner"

[ "$failures" = 0 ] && echo "ok: both libraries define only their own names, the shared one exports only Brellind"
exit $((failures > 0))
