#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library's Debian packages, libbrellind1 and libbrellind-dev, as a
# Debian user takes them: built with the package preset and CPack, their
# control fields, control files and files checked, their Maintainer (the
# project's own by default, the packager's where BRELLIND_PACKAGE_MAINTAINER
# names one), lintian's view of them (no error), then both unpacked into a
# temporary root (the machine's own packages stay as they are), against
# which the example is built through find_package (the static and the
# shared target) and through pkg-config (brellind-static and brellind);
# each build must use the root's library
# and headers, and serve its route on loopback, a shared one with the
# root's libbrellind.so.1. Every file those builds used that a package of
# the machine owns (compiler, headers, libraries) must belong to a package
# that libbrellind-dev's Depends reach, cmake and pkg-config to one its
# Recommends reach, and every library the shared library needs to one that
# libbrellind1's Depends reach: dpkg-shlibdeps finds nothing in a static
# library, so the development package's fields are written by hand, and
# this is what holds them to the truth.
# Usage: deb_package_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(realpath "$1") runner=
source "$(dirname "$0")/support/await_port.sh"
source "$(dirname "$0")/support/hello_serves.sh"
for tool in cmake cpack dpkg dpkg-deb dpkg-query dpkg-shlibdeps ninja curl pkg-config readelf ldd gzip od; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
# lintian judges the packages; CI must have it (.ci/run installs it).
if ! command -v lintian >/dev/null; then
  [ -n "${CI:-}" ] && { echo "FAILED: no lintian (Debian: apt-get install lintian)"; exit 1; }
  echo "SKIPPED: no lintian (Debian: apt-get install lintian)"; exit 77
fi
source "$(dirname "$0")/support/scratch.sh"

# The package preset builds the library alone: GoogleTest is not asked for.
quiet cmake -S "$source_dir" --preset package -B "$work/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON &&
  quiet cmake --build "$work/build" &&
  quiet cpack --config "$work/build/CPackConfig.cmake" -G DEB -B "$work/deb" ||
  { echo "FAILED: could not build the packages"; exit 1; }
version=$(sed -n 's/^project(Brellind VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
major=${version%%.*}
arch=$(dpkg --print-architecture)
runtime=$work/deb/libbrellind${major}_$version-1_$arch.deb
dev=$work/deb/libbrellind-dev_$version-1_$arch.deb
for deb in "$runtime" "$dev"; do
  [ -f "$deb" ] || { echo "FAILED: no $(basename "$deb"), only: $(ls "$work/deb")"; exit 1; }
done
# The same build packed again for a packager who names themselves; lintian
# and the maintainer checks below judge both sets.
packager="Pat Packager <pat@packager.example.org>"
quiet cmake "$work/build" -DBRELLIND_PACKAGE_MAINTAINER="$packager" &&
  quiet cpack --config "$work/build/CPackConfig.cmake" -G DEB -B "$work/deb-packager" ||
  fail "could not pack with BRELLIND_PACKAGE_MAINTAINER set"
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$work/build/CMakeCache.txt")
lib=usr/lib/$("$cxx" -print-multiarch)

# Each control field of a package, and the pattern its whole value must match.
fields() {  # deb, then "field pattern" lines on standard input
  local field pattern value
  while read -r field pattern; do
    value=$(dpkg-deb -f "$1" "$field")
    [[ $value =~ ^($pattern)$ ]] || fail "$(basename "$1"): control field $field is '$value'"
  done
}
fields "$runtime" <<FIELDS
Package libbrellind$major
Version ${version//./\\.}-1
Architecture $arch
Section libs
Source brellind
Depends (.+, )?libc6 \(>= [0-9.]+\)(, .+)?
Description .+
FIELDS
fields "$dev" <<FIELDS
Package libbrellind-dev
Version ${version//./\\.}-1
Architecture $arch
Section libdevel
Source brellind
Depends libbrellind$major \(= ${version//./\\.}-1\), .+
Description .+
FIELDS
dpkg-deb -f "$runtime" Depends | grep -E '(^|, )libstdc\+\+6( |,|$)' >/dev/null ||
  fail "libbrellind$major does not depend on libstdc++6"

# Who made the packages, in their Maintainer field and their changelog's
# last line: the project's own build by default, or the packager who says
# so. A value that is not one name and one address fails the configure.
upstream="The Brellind developers <developers@brellind.invalid>"
maintained() {  # deb folder, the maintainer its packages must name
  local deb package named
  for deb in "$1"/*.deb; do
    package=$(dpkg-deb -f "$deb" Package)
    named=$(dpkg-deb -f "$deb" Maintainer)
    [ "$named" = "$2" ] || fail "$package's Maintainer is '$named', not '$2'"
    named=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/changelog.Debian.gz" |
            zcat | sed -n 's/^ -- \(.*\)  [A-Z][a-z][a-z], .*$/\1/p')
    [ "$named" = "$2" ] || fail "$package's changelog is signed '$named', not '$2'"
  done
}
maintained "$work/deb" "$upstream"
maintained "$work/deb-packager" "$packager"
bad=0
while IFS= read -r value; do
  [ -n "$value" ] || continue
  value=${value//\\n/$'\n'}  # a written \n stands for a line break
  bad=$((bad + 1))
  if cmake -S "$source_dir" --preset package -B "$work/bad-$bad" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
       -DBRELLIND_PACKAGE_MAINTAINER="$value" >"$work/bad-$bad.log" 2>&1; then
    fail "BRELLIND_PACKAGE_MAINTAINER '$value' was taken"
  else
    grep -q 'BRELLIND_PACKAGE_MAINTAINER must be one name and one address' "$work/bad-$bad.log" ||
      fail "BRELLIND_PACKAGE_MAINTAINER '$value' failed otherwise: $(cat "$work/bad-$bad.log")"
  fi
done <<'VALUES'
Pat Packager
pat@packager.example.org
<pat@packager.example.org>
Pat Packager <pat@packager.example.org>, Sam <sam@packager.example.org>
Pat Packager <pat@packager.example.org>\nEssential: yes
VALUES

# The control files: the runtime package's shlibs file and ldconfig
# trigger, which are what Debian asks of a shared library's package, and
# no maintainer script in either (dpkg runs ldconfig through the trigger).
control() {  # deb
  dpkg-deb --ctrl-tarfile "$1" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' '
}
[ "$(control "$runtime")" = "control md5sums shlibs triggers " ] ||
  fail "libbrellind$major's control files are: $(control "$runtime")"
[ "$(control "$dev")" = "control md5sums " ] || fail "libbrellind-dev's control files are: $(control "$dev")"
mkdir "$work/control"
dpkg-deb -e "$runtime" "$work/control"
[ "$(cat "$work/control/shlibs")" = "libbrellind $major libbrellind$major (>= $version)" ] ||
  fail "the shlibs file reads '$(cat "$work/control/shlibs")'"
[ "$(cat "$work/control/triggers")" = "activate-noawait ldconfig" ] ||
  fail "the triggers file reads '$(cat "$work/control/triggers")'"

# Besides the headers (compared with the source below) only the library's
# own files, all root's; these must be there.
files() {  # deb required allowed: checks the package's files, writes them to deb.files
  local path owner
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $2, substr($6, 3) }' >"$1.files"
  while read -r owner path; do
    [[ $path =~ ^($3)$ ]] || fail "$(basename "$1") holds $path"
    [ "$owner" = root/root ] || fail "$path belongs to $owner"
  done <"$1.files"
  for path in $2; do grep -qx "root/root $path" "$1.files" || fail "$path is missing from $(basename "$1")"; done
}
runtime_doc=usr/share/doc/libbrellind$major dev_doc=usr/share/doc/libbrellind-dev
files "$runtime" "$lib/libbrellind.so.$major $lib/libbrellind.so.$version $runtime_doc/copyright
                  $runtime_doc/changelog.Debian.gz" \
  "$lib/libbrellind\.so\.$major|$lib/libbrellind\.so\.${version//./\\.}|$runtime_doc/(copyright|changelog\.Debian\.gz)"
files "$dev" "$lib/libbrellind.a $lib/libbrellind.so $lib/cmake/Brellind/BrellindConfig.cmake
              $lib/cmake/Brellind/BrellindTargets.cmake $lib/pkgconfig/brellind.pc
              $lib/pkgconfig/brellind-static.pc $dev_doc/copyright $dev_doc/changelog.Debian.gz" \
  "usr/include/.+|$lib/libbrellind\.(a|so)|$lib/cmake/Brellind/Brellind[A-Za-z-]*\.cmake|$lib/pkgconfig/brellind(-static)?\.pc|$dev_doc/(copyright|changelog\.Debian\.gz)"

# lintian: no error in either set, each judged in a run of its own (one
# run takes a package of the same name and version once); what it says
# besides is printed.
for set in deb deb-packager; do
  lintian --display-info "$work/$set"/*.deb >"$work/lintian.log" 2>&1
  grep -E '^[EWIP]: ' "$work/lintian.log" | sed "s/^/  lintian ($set): /"
  grep -E '^E: ' "$work/lintian.log" >/dev/null && fail "lintian reports errors in $set"
  grep -E '^[EWIPXON]: |^running with root' -v "$work/lintian.log" | grep . >/dev/null &&
    fail "lintian did not run on $set: $(cat "$work/lintian.log")"
done

# Debian's documents in each: the machine-readable copyright file, made
# from LICENSE, and the changelog, compressed with gzip -9n (no name, no
# time: the same sources make the same package).
for deb in "$runtime" "$dev"; do
  package=$(dpkg-deb -f "$deb" Package)
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "./usr/share/doc/$package" ||
    { fail "could not read $package's documents"; continue; }
  copyright=$work/usr/share/doc/$package/copyright
  head -n 1 "$copyright" | grep -x 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    >/dev/null || fail "$package's copyright file is not in the machine-readable format"
  for line in 'Upstream-Contact: The Brellind developers <developers@brellind\.invalid>' 'Files: \*' 'Copyright: Copyright \(c\) 2026 The Brellind developers' 'License: MIT' \
              ' Permission is hereby granted, free of charge, .*'; do
    grep -Ex "$line" "$copyright" >/dev/null || fail "$package's copyright file has no line '$line'"
  done
  changelog=$work/usr/share/doc/$package/changelog.Debian.gz
  [ "$(od -A n -t x1 -N 9 "$changelog" | tr -d ' \n')" = 1f8b08000000000002 ] ||
    fail "$package's changelog.Debian.gz is not compressed as gzip -9n does it"
  zcat "$changelog" | head -n 1 | grep -x "brellind ($version-1) [a-z]*; urgency=[a-z]*" >/dev/null ||
    fail "$package's changelog does not begin with version $version-1"
done

root=$work/root
for deb in "$runtime" "$dev"; do
  dpkg-deb -x "$deb" "$root" || { echo "FAILED: could not unpack $(basename "$deb")"; exit 1; }
done
[ "$(readlink "$root/$lib/libbrellind.so")" = "libbrellind.so.$major" ] &&
  [ "$(readlink "$root/$lib/libbrellind.so.$major")" = "libbrellind.so.$version" ] ||
  fail "the shared library's links are not libbrellind.so -> .so.$major -> .so.$version"
# The public headers, the POSIX socket type among them, and nothing private.
mkdir "$work/headers"
cp -r "$source_dir/server/include/." "$source_dir/server/include_posix/." "$work/headers"
diff -r "$work/headers" "$root/usr/include" >"$work/last.log" ||
  fail "the headers differ from the source's public ones: $(cat "$work/last.log")"

pc_path=$root/$lib/pkgconfig
for module in brellind brellind-static; do
  for variable in includedir:usr/include libdir:$lib; do
    dir=$(PKG_CONFIG_PATH=$pc_path pkg-config --variable="${variable%%:*}" $module)
    [ "$(realpath -m "$dir")" = "$root/${variable#*:}" ] ||
      fail "$module.pc's ${variable%%:*} is $dir, not the root's ${variable#*:}"
  done
done

# Builds the example against the root with the linker naming every file it
# reads, and runs it. The library and header it used must be the root's; a
# shared build must need libbrellind.so.1 and run with the root's.
example() {  # name build-folder static|shared [cmake arguments]
  local name=$1 dir=$2 kind=$3 file found library=libbrellind.a needed
  shift 3
  [ "$kind" = shared ] && library=libbrellind.so
  if quiet cmake -S "$source_dir/examples/hello" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
       -DCMAKE_EXE_LINKER_FLAGS=-Wl,--trace "$@" &&
     { cmake --build "$dir" -v >"$dir.log" 2>&1 || { cat "$dir.log"; false; }; }; then
    for file in "$lib/$library" usr/include/brellind.h; do
      # CMake's target names the file the link leads to, -lbrellind the link.
      found=$(used "$dir" | grep -E "/${file##*/}(\.$major\.[0-9.]+)?$" | sort -u)
      [[ $found =~ ^$root/$file(\.$major\.[0-9.]+)?$ ]] || fail "$name used '$found', not the root's $file"
    done
    needed=$(readelf -d "$dir/hello" | sed -n 's/.*(NEEDED).*\[\(libbrellind[^]]*\)\].*/\1/p')
    if [ "$kind" = static ]; then
      [ -z "$needed" ] || fail "$name needs $needed, not the static library"
    else
      [ "$needed" = "libbrellind.so.$major" ] || fail "$name needs '$needed', not libbrellind.so.$major"
      # pkg-config gives no RPATH: the loader is told where the root's is.
      runner="env LD_LIBRARY_PATH=$root/$lib"
      found=$($runner ldd "$dir/hello" | sed -n 's/^[[:space:]]*libbrellind\.so\.[0-9]* => \([^ ]*\).*/\1/p')
      [ "$(realpath -m "$found")" = "$root/$lib/libbrellind.so.$version" ] ||
        fail "$name runs with '$found', not the root's libbrellind.so.$major"
    fi
    serves "$name" "$dir/hello"
    runner=
  else fail "the example did not build with $name"; fi
}
used() {  # build-folder: the files its build read, from ninja's header list and the log
  { ninja -C "$1" -t deps; grep -o '/[^ ():]*' "$1.log"; } | sed -n 's/^ *\(\/.*\)/\1/p' |
    xargs -r realpath -m -s
}
example "find_package(Brellind), Brellind::brellind" "$work/package-static" static \
  -DCMAKE_PREFIX_PATH="$root/usr"
example "find_package(Brellind), Brellind::brellind_shared" "$work/package-shared" shared \
  -DCMAKE_PREFIX_PATH="$root/usr" -DHELLO_SHARED=ON
PKG_CONFIG_PATH=$pc_path example "pkg-config brellind-static" "$work/pkgconfig-static" static \
  -DHELLO_WITH_PKG_CONFIG=ON
PKG_CONFIG_PATH=$pc_path example "pkg-config brellind" "$work/pkgconfig-shared" shared \
  -DHELLO_WITH_PKG_CONFIG=ON -DHELLO_SHARED=ON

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
for dir in package-static package-shared pkgconfig-static pkgconfig-shared; do
  used "$work/$dir"
done >>"$work/needs"
{ command -v cmake; command -v pkg-config; } >"$work/tools"
dev_depends=$(dpkg-deb -f "$dev" Depends)
covered "$work/needs" "$dev_depends"
covered "$work/tools" "$dev_depends, $(dpkg-deb -f "$dev" Recommends)"
# What the shared library needs at run time, from libbrellind1's Depends.
ldd "$root/$lib/libbrellind.so.$version" | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p' >"$work/runtime_needs"
[ -s "$work/runtime_needs" ] || fail "ldd found nothing that the shared library needs"
covered "$work/runtime_needs" "$(dpkg-deb -f "$runtime" Depends)"
# Too few would mean the lists above came out empty, not that all is well.
[ "$checked" -gt 50 ] || fail "only $checked used files were found to check"
echo "ok: the $checked files of the machine's packages that the builds used are covered"

[ "$failures" = 0 ] && echo "all Debian package checks passed"
exit $((failures > 0))
