#!/usr/bin/env bash
# Checks the Debian packages: builds them with the package preset, runs
# lintian on each (no error, no warning; every override gives its reason in
# a comment), unpacks them with dpkg-deb -x into a temporary root (never
# dpkg -i: installed headers would shadow the tree's own), builds
# examples/consumer against the unpacked libsentrel-dev through its CMake
# package and through pkg-config, links it against libsentrel1's shared
# library and runs it, checks that the shared library exports only names of
# namespace vekdor and that the headers mark every function the library
# defines (.ci/check_exports.py), compares each package's file list with the
# README's, and runs the maintainer scripts where systemd is not running
# (packaging/test_maintainer_scripts.sh). First, that the package
# configuration refuses a machine that lacks a piece the packages promise.
# The fleet library's packages (libsentrel-fleet1, libsentrel-fleet-dev)
# get the same checks, and a fleet
# consumer is built against the unpacked libsentrel-fleet-dev.
# The package build needs libnats-dev, which the fleet and the guard link.
# Needs cmake, a C++ compiler, clang, python3, dpkg-dev, lintian, binutils,
# pkg-config.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check_packages: $*" >&2
  exit 1
}
say() { echo "check_packages: $*"; }

packages=(libsentrel1 libsentrel-dev libsentrel-fleet1 libsentrel-fleet-dev sentrel)
out=build/package
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
strict_flags="-Wall -Wextra -Wpedantic -Werror"

say "the package configuration refuses a build that lacks what the packages promise"
# libnftables and libsystemd hidden from pkg-config, dpkg-shlibdeps and file
# named where none is: one refusal names all four Debian packages.
hidden=$work/pkgconfig
mkdir "$hidden"
for folder in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
  for pc in "$folder"/*.pc; do
    case $(basename "$pc") in libnftables.pc | libsystemd.pc) ;; *) ln -sf "$pc" "$hidden/" ;; esac
  done
done
if PKG_CONFIG_LIBDIR=$hidden cmake --preset package -B "$work/refused" \
  -DSENTREL_DPKG_SHLIBDEPS=/nonexistent/dpkg-shlibdeps -DSENTREL_FILE_PROGRAM=/nonexistent/file \
  >"$work/refused.log" 2>&1; then
  fail "the package configuration went ahead without libnftables, libsystemd, dpkg-shlibdeps and file"
fi
for needed in libsystemd-dev libnftables-dev dpkg-dev file; do
  grep -q "apt-get install $needed\$" "$work/refused.log" ||
    { cat "$work/refused.log" >&2; fail "the refusal does not name $needed"; }
done
rm -rf "$work/refused"

say "cmake --workflow --preset package"
rm -f "$out"/*.deb
cmake --workflow --preset package >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  fail "the package workflow failed"
}

declare -A deb
for package in "${packages[@]}"; do
  files=("$out/${package}"_*.deb)
  [[ ${#files[@]} -eq 1 && -f ${files[0]} ]] || fail "expected one ${package}_*.deb in $out"
  deb[$package]=${files[0]}
  say "$package: Depends: $(dpkg-deb -f "${files[0]}" Depends)"
done

# The dependencies the packages promise each other and the firewall.
version=$(dpkg-deb -f "${deb[libsentrel1]}" Version)
depends_dev=$(dpkg-deb -f "${deb[libsentrel-dev]}" Depends)
depends_guard=$(dpkg-deb -f "${deb[sentrel]}" Depends)
[[ $depends_dev == *"libsentrel1 (= $version)"* ]] || fail "libsentrel-dev Depends: $depends_dev"
[[ $depends_dev == *"pkg-config"* ]] || fail "libsentrel-dev Depends lacks pkg-config: $depends_dev"
[[ $depends_guard == *"libsentrel1 (= $version)"* ]] || fail "sentrel Depends: $depends_guard"
for tool in "ufw | nftables" conntrack sudo; do
  [[ $depends_guard == *"$tool"* ]] || fail "sentrel Depends lacks $tool: $depends_guard"
done
[[ $depends_guard == *"libc6"* ]] || fail "sentrel Depends lacks what dpkg-shlibdeps finds"
for library in libsentrel1 libsentrel-fleet1; do
  [[ $(dpkg-deb -f "${deb[$library]}" Multi-Arch) == same ]] || fail "$library is not Multi-Arch: same"
done
depends_fleet=$(dpkg-deb -f "${deb[libsentrel-fleet1]}" Depends)
depends_fleet_dev=$(dpkg-deb -f "${deb[libsentrel-fleet-dev]}" Depends)
[[ $depends_fleet == *"libsentrel1 (= $version)"* && $depends_fleet == *libnats* ]] ||
  fail "libsentrel-fleet1 Depends: $depends_fleet"
[[ $depends_fleet_dev == *"libsentrel-fleet1 (= $version)"* &&
  $depends_fleet_dev == *"libsentrel-dev (= $version)"* ]] ||
  fail "libsentrel-fleet-dev Depends: $depends_fleet_dev"
[[ $depends_guard == *"libsentrel-fleet1 (= $version)"* ]] || fail "sentrel Depends: $depends_guard"

say "lintian"
# An override must say why: each override line follows a comment.
for overrides in packaging/lintian/*; do
  [[ -e $overrides ]] || continue  # no package has overrides
  awk '/^#/ { reason = 1; next } /^[^[:space:]]/ && !reason { bad = 1; print FILENAME ": " $0 }
       /^$/ { reason = 0 }' "$overrides" >"$work/bare"
  [[ ! -s $work/bare ]] || fail "lintian override without a reason: $(cat "$work/bare")"
done
if ! lintian --no-cfg --fail-on error,warning "${deb[@]}" >"$work/lintian" 2>&1; then
  cat "$work/lintian" >&2
  fail "lintian found errors or warnings"
fi
grep -E '^[EW]: ' "$work/lintian" && fail "lintian found errors or warnings"
say "lintian: 0 errors, 0 warnings"

root=$work/root
for package in "${packages[@]}"; do
  dpkg-deb -x "${deb[$package]}" "$root"
done

say "exported symbols"
library=$root/$libdir/libsentrel.so.1
[[ $(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p') == libsentrel.so.1 ]] ||
  fail "libsentrel.so.1 has another SONAME"
nm -D --defined-only -C "$library" | cut -d ' ' -f 3- >"$work/symbols"
grep -q '^vekdor::sentrel::ban(' "$work/symbols" || fail "the shared library does not export the API"
if grep -v '^vekdor::' "$work/symbols" >"$work/foreign"; then
  cat "$work/foreign" >&2
  fail "the shared library exports names outside namespace vekdor"
fi
say "$(wc -l <"$work/symbols") symbols, all in namespace vekdor"
# Each function the installed headers declare and the library defines is
# marked for export (a check of the headers that needs no caller).
mapfile -t headers < <(cd "$root/usr/include" && find vekdor -name '*.hpp' | sort)
python3 .ci/check_exports.py clang++ "$root/usr/include" -- "${headers[@]}" ||
  fail "a public declaration lacks VEKDOR_EXPORT"
say "every function the ${#headers[@]} installed headers declare is marked for export"
fleet_library=$root/$libdir/libsentrel_fleet.so.1
[[ $(readelf -d "$fleet_library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p') == libsentrel_fleet.so.1 ]] ||
  fail "libsentrel_fleet.so.1 has another SONAME"
nm -D --defined-only -C "$fleet_library" | cut -d ' ' -f 3- >"$work/fleet-symbols"
grep -q '^vekdor::fleet::fleet(' "$work/fleet-symbols" || fail "the fleet library does not export the API"
if grep -v '^vekdor::fleet::' "$work/fleet-symbols" >"$work/foreign"; then
  cat "$work/foreign" >&2
  fail "the fleet library exports names outside vekdor::fleet"
fi
say "fleet: $(wc -l <"$work/fleet-symbols") symbols, all of vekdor::fleet"
# The guard uses the shared libraries and holds no copy of the registry.
watcher=$root/usr/sbin/sentrel_sshd_watch
readelf -d "$watcher" | grep -q 'NEEDED.*\[libsentrel.so.1\]' ||
  fail "sentrel_sshd_watch is not linked against libsentrel.so.1"
readelf -d "$watcher" | grep -q 'NEEDED.*\[libsentrel_fleet.so.1\]' ||
  fail "sentrel_sshd_watch is not linked against libsentrel_fleet.so.1"
if nm -C --defined-only "$out/guard/sentrel_sshd_watch" | grep -q ' vekdor::sentrel::sentrel('; then
  fail "sentrel_sshd_watch holds its own copy of the registry"
fi

# The consumer must run no firewall command: stand-ins log any call.
guard=$work/guard
mkdir -p "$guard"
for tool in sudo ufw nft conntrack; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$guard" >"$guard/$tool"
  chmod +x "$guard/$tool"
done

# Runs the consumer $1 and checks it took libsentrel.so.1 from the unpacked
# libsentrel1, or with $2 = static, that it needs no libsentrel.so at all.
run_consumer() {
  local program=$1 output
  if [[ ${2:-} == static ]]; then
    ! readelf -d "$program" | grep -q 'NEEDED.*\[libsentrel' ||
      fail "$program is linked against the shared library"
  else
    readelf -d "$program" | grep -q 'NEEDED.*\[libsentrel.so.1\]' ||
      fail "$program is not linked against libsentrel.so.1"
    LD_LIBRARY_PATH=$root/$libdir ldd "$program" | grep -q "=> $root/$libdir/libsentrel.so.1 " ||
      fail "$program does not load the unpacked libsentrel.so.1"
  fi
  output=$(PATH="$guard:$PATH" LD_LIBRARY_PATH=$root/$libdir "$program") ||
    fail "$program exited with status $?"
  [[ $output == "consumer ok" ]] || fail "$program printed: $output"
  [[ ! -e $guard/calls ]] || fail "$program ran a firewall command: $(cat "$guard/calls")"
  say "$program: $output"
}

# Builds the consumer through find_package into directory $1, linking the
# target $2, and runs it.
build_with_cmake() {
  cmake -S examples/consumer -B "$1" -DCMAKE_BUILD_TYPE=Release -DSENTREL_TARGET="$2" \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
    -DCMAKE_CXX_FLAGS="$strict_flags" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log" >&2; fail "consumer configure failed"; }
  grep -q "^sentrel_DIR:PATH=$root/$libdir/cmake/sentrel" "$1/CMakeCache.txt" ||
    fail "find_package found a sentrel outside the unpacked libsentrel-dev"
  cmake --build "$1" >"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log" >&2; fail "consumer build failed"; }
}

say "consumer through find_package, shared library"
build_with_cmake "$work/consumer-cmake" vekdor::sentrel
run_consumer "$work/consumer-cmake/consumer"
say "consumer through find_package, static library"
build_with_cmake "$work/consumer-static" vekdor::sentrel_static
run_consumer "$work/consumer-static/consumer" static

say "consumer through pkg-config"
mkdir -p "$work/consumer-pc"
PKG_CONFIG_PATH=$root/$libdir/pkgconfig PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig \
  make -s -C "$work/consumer-pc" -f "$repo/examples/consumer/Makefile" CXXFLAGS="-O2 $strict_flags"
run_consumer "$work/consumer-pc/consumer"

# An embedder of the fleet (examples/fleet_consumer): vekdor/fleet.hpp and the shared fleet library
# from the unpacked libsentrel-fleet-dev and libsentrel-fleet1, through the
# CMake package's component and through pkg-config; no NATS headers needed.
say "fleet consumer through find_package"
cmake -S examples/fleet_consumer -B "$work/fleet-cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF \
  -DCMAKE_CXX_FLAGS="$strict_flags" >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "fleet consumer configure failed"; }
cmake --build "$work/fleet-cmake" >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "fleet consumer build failed"; }
readelf -d "$work/fleet-cmake/fleet_consumer" | grep -q 'NEEDED.*\[libsentrel_fleet.so.1\]' ||
  fail "the fleet consumer is not linked against libsentrel_fleet.so.1"
(cd "$work" && run_consumer "$work/fleet-cmake/fleet_consumer")
say "fleet consumer through pkg-config"
flags=$(PKG_CONFIG_PATH=$root/$libdir/pkgconfig PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig \
  pkg-config --cflags --libs sentrel-fleet) || fail "pkg-config does not know sentrel-fleet"
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++17 -O2 $strict_flags examples/fleet_consumer/main.cpp -o "$work/fleet-pc" $flags ||
  fail "the fleet consumer does not build through pkg-config"
(cd "$work" && run_consumer "$work/fleet-pc")

say "every install rule belongs to a package"
cmake --install "$out" --component Unspecified --prefix "$work/unspecified" >/dev/null
[[ ! -e $work/unspecified ]] || fail "installed in no package: $(find "$work/unspecified" -type f)"

say "file lists against the README"
# The README lists each package's files under "PACKAGE:" lines, one indented
# path a line, with <multiarch> for the multiarch directory.
for package in "${packages[@]}"; do
  awk -v want="$package:" '
    /^### / { inside = ($0 ~ /^### What each package holds/) }
    inside && $0 == want { listing = 1; next }
    inside && listing && /^ +\// { print $1; next }
    { listing = 0 }' README.md | sed "s|<multiarch>|$multiarch|" | sort >"$work/documented"
  [[ -s $work/documented ]] || fail "README lists no files for $package"
  dpkg-deb -c "${deb[$package]}" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' |
    sort >"$work/packaged"
  if ! diff -u "$work/documented" "$work/packaged" >"$work/diff"; then
    cat "$work/diff" >&2
    fail "$package holds other files than the README lists (- README, + package)"
  fi
  say "$package: $(wc -l <"$work/packaged") files, as documented"
done

say "maintainer scripts where systemd is not running"
bash packaging/test_maintainer_scripts.sh "${deb[sentrel]}" "${deb[libsentrel1]}" \
  "${deb[libsentrel-fleet1]}"

say "ok"
