#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's Debian package, as a Debian user takes it: built with the
# package preset and CPack, its control fields and files checked, then
# unpacked into a temporary root (the machine's own packages stay as they
# are), against which the example is built through find_package and through
# pkg-config; each build must use the root's library and headers and serve
# its route on loopback. Every file those builds used that a package of the
# machine owns (compiler, headers, libraries) must belong to a package that
# the package's Depends reach, cmake and pkg-config to one its Recommends
# reach: dpkg-shlibdeps finds nothing in a static library, so those fields
# are written by hand, and this is what holds them to the truth.
# Usage: deb_package_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(realpath "$1") runner=
source "$(dirname "$0")/support/await_port.sh"
source "$(dirname "$0")/support/hello_serves.sh"
for tool in cmake cpack dpkg dpkg-deb dpkg-query ninja curl pkg-config; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
source "$(dirname "$0")/support/scratch.sh"

quiet cmake -S "$source_dir" --preset package -B "$work/build" && quiet cmake --build "$work/build" &&
  quiet cpack --config "$work/build/CPackConfig.cmake" -G DEB -B "$work/deb" ||
  { echo "FAILED: could not build the package"; exit 1; }
version=$(sed -n 's/^project(Brellind VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
arch=$(dpkg --print-architecture)
deb=$work/deb/libbrellind-dev_$version-1_$arch.deb
[ -f "$deb" ] || { echo "FAILED: no $(basename "$deb"), only: $(ls "$work/deb")"; exit 1; }
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$work/build/CMakeCache.txt")
lib=usr/lib/$("$cxx" -print-multiarch)

# Each control field, and the pattern its whole value must match.
while read -r field pattern; do
  value=$(dpkg-deb -f "$deb" "$field")
  [[ $value =~ ^($pattern)$ ]] || fail "control field $field is '$value'"
done <<FIELDS
Package libbrellind-dev
Version ${version//./\\.}-1
Architecture $arch
Section libdevel
Maintainer [^<>]+ <[^<>@ ]+@[^<>@ ]+>
Depends .+
Description .+
FIELDS

# Besides the headers (compared with the source below) only the library's
# own files, all root's; these four must be there.
required=("$lib/libbrellind.a" "$lib/cmake/Brellind/BrellindConfig.cmake"
          "$lib/cmake/Brellind/BrellindTargets.cmake" "$lib/pkgconfig/brellind.pc")
allowed="usr/include/.+|$lib/libbrellind\.a|$lib/cmake/Brellind/Brellind[A-Za-z-]*\.cmake|$lib/pkgconfig/brellind\.pc"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $2, substr($6, 3) }' >"$work/files"
while read -r owner path; do
  [[ $path =~ ^($allowed)$ ]] || fail "the package holds $path"
  [ "$owner" = root/root ] || fail "$path belongs to $owner"
done <"$work/files"
for path in "${required[@]}"; do grep -qx "root/root $path" "$work/files" || fail "$path is missing"; done

root=$work/root
dpkg-deb -x "$deb" "$root" || { echo "FAILED: could not unpack the package"; exit 1; }
# The public headers, the POSIX socket type among them, and nothing private.
mkdir "$work/headers"
cp -r "$source_dir/server/include/." "$source_dir/server/include_posix/." "$work/headers"
diff -r "$work/headers" "$root/usr/include" >"$work/last.log" ||
  fail "the headers differ from the source's public ones: $(cat "$work/last.log")"

pc_path=$root/$lib/pkgconfig
for variable in includedir:usr/include libdir:$lib; do
  dir=$(PKG_CONFIG_PATH=$pc_path pkg-config --variable="${variable%%:*}" brellind)
  [ "$(realpath -m "$dir")" = "$root/${variable#*:}" ] ||
    fail "brellind.pc's ${variable%%:*} is $dir, not the root's ${variable#*:}"
done

# Builds the example against the root with the linker naming every file it
# reads, and runs it. The library and header it used must be the root's.
example() {  # name build-folder [cmake arguments]
  local name=$1 dir=$2 file
  shift 2
  if quiet cmake -S "$source_dir/examples/hello" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
       -DCMAKE_EXE_LINKER_FLAGS=-Wl,--trace "$@" &&
     { cmake --build "$dir" -v >"$dir.log" 2>&1 || { cat "$dir.log"; false; }; }; then
    for file in "$lib/libbrellind.a" usr/include/brellind.h; do
      local found
      found=$(used "$dir" | grep "/${file##*/}$" | sort -u)
      [ "$found" = "$root/$file" ] || fail "$name used '$found', not the root's $file"
    done
    serves "$name" "$dir/hello"
  else fail "the example did not build with $name"; fi
}
used() {  # build-folder: the files its build read, from ninja's header list and the log
  { ninja -C "$1" -t deps; grep -o '/[^ ():]*' "$1.log"; } | sed -n 's/^ *\(\/.*\)/\1/p' |
    xargs -r realpath -m -s
}
example "find_package(Brellind)" "$work/package" -DCMAKE_PREFIX_PATH="$root/usr"
PKG_CONFIG_PATH=$pc_path example "pkg-config brellind" "$work/pkgconfig" -DHELLO_WITH_PKG_CONFIG=ON

# The installed packages that a dependency field reaches through the
# Depends and Pre-Depends of installed packages; of alternatives and
# virtual packages, whichever are installed.
reach() {  # field
  dpkg-query -W -f='${db:Status-Status}\t${Package}\t${Provides}\t${Depends}, ${Pre-Depends}\n' |
    awk -F'\t' -v field="$1" '
      function names(text) { gsub(/\([^)]*\)|:[a-z0-9]+/, "", text); gsub(/[,|]/, " ", text); return text }
      $1 == "installed" {
        installed[$2] = 1; needs[$2] = needs[$2] " " names($4)
        n = split(names($3), virtual, " ")
        for (i = 1; i <= n; i++) providers[virtual[i]] = providers[virtual[i]] " " $2
      }
      END {
        tail = split(names(field), queue, " ")
        for (head = 1; head <= tail; head++) {
          n = split(queue[head] " " providers[queue[head]], found, " ")
          for (i = 1; i <= n; i++) {
            if (!(found[i] in installed) || (found[i] in seen)) continue
            seen[found[i]] = 1; print found[i]
            m = split(needs[found[i]], more, " ")
            for (j = 1; j <= m; j++) queue[++tail] = more[j]
          }
        }
      }'
}
# For each file in a list that a package owns: "file<TAB>its packages".
# Asked of dpkg as given, without /usr (dpkg still lists /lib of a merged
# /usr) and with its links followed (it owns none of the alternatives').
owners() {  # list
  local files=$1.owned
  sort -u "$1" | while read -r file; do
    [ -f "$file" ] && [[ $file != "$work"/* && $file != "$source_dir"/* ]] && echo "$file"
  done >"$files"
  xargs -r -d '\n' realpath <"$files" | paste "$files" - | awk -F'\t' '{
    for (i = 1; i <= 2; i++) { print $1 "\t" $i; path = $i; if (sub(/^\/usr\//, "/", path)) print $1 "\t" path }
  }' >"$files.asked"
  cut -f2 "$files.asked" | sort -u | xargs -r -d '\n' dpkg-query -S 2>/dev/null | grep -v '^diversion' |
    awk -F'\t' 'NR == FNR { at = index($0, ": /"); owner[substr($0, at + 2)] = substr($0, 1, at - 1); next }
                !($1 in done) && ($2 in owner) {
                  done[$1] = 1; packages = owner[$2]; gsub(/:[a-z0-9]+|,/, "", packages); print $1 "\t" packages }' \
      - "$files.asked"
}
checked=0
covered() {  # list field: each owned file of the list must be reached from the field
  local -A reached=() missed=()
  local file packages package
  while read -r package; do reached[$package]=1; done < <(reach "$2")
  while IFS=$'\t' read -r file packages; do
    checked=$((checked + 1))
    for package in $packages; do [ -n "${reached[$package]:-}" ] && continue 2; done
    missed[$packages]=${missed[$packages]:-$file}
  done < <(owners "$1")
  for packages in "${!missed[@]}"; do
    fail "the builds used files of $packages (${missed[$packages]}), which '$2' does not reach"
  done
}
# What the builds read, the compiler's own programs, and the two programs
# that read the package's files.
for program in cc1plus collect2 as ld; do
  path=$("$cxx" -print-prog-name="$program")
  [[ $path = /* ]] || path=$(command -v "$path")
  [ -n "$path" ] && echo "$path"
done >"$work/needs"
{ used "$work/package"; used "$work/pkgconfig"; } >>"$work/needs"
{ command -v cmake; command -v pkg-config; } >"$work/tools"
control_depends=$(dpkg-deb -f "$deb" Depends)
covered "$work/needs" "$control_depends"
covered "$work/tools" "$control_depends, $(dpkg-deb -f "$deb" Recommends)"
# Too few would mean the lists above came out empty, not that all is well.
[ "$checked" -gt 50 ] || fail "only $checked used files were found to check"
echo "ok: the $checked files of the machine's packages that the builds used are covered"

[ "$failures" = 0 ] && echo "all Debian package checks passed"
exit $((failures > 0))
