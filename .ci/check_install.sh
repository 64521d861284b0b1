#!/usr/bin/env bash
# Checks what a user of the installed library gets: builds the library
# (Release, static, no tests), installs it into a temporary prefix, builds
# examples/consumer against that prefix once through the CMake package and
# once through pkg-config, and once more from source inside a parent project
# through add_subdirectory, as the README offers; runs all three. The Debian packages have their own
# check, .ci/check_packages.sh.
# Needs cmake, a C++ compiler, make and pkg-config (or pkgconf).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build=$work/build
prefix=$work/prefix
jobs=$(nproc)
strict_flags="-Wall -Wextra -Wpedantic -Werror"
if command -v pkg-config >/dev/null; then
  pkg_config=pkg-config
else
  pkg_config=pkgconf
fi

fail() {
  echo "check_install: $*" >&2
  exit 1
}

# Stand-ins for sudo and ufw that only log their calls: the consumer must run
# no firewall command, and this shows it did not.
guard=$work/guard
mkdir -p "$guard"
for tool in sudo ufw; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$guard" >"$guard/$tool"
  chmod +x "$guard/$tool"
done

# Runs `$@`, a consumer and its arguments.
run_consumer() {
  local program=$1 output
  output=$(PATH="$guard:$PATH" "$@") || fail "$program exited with status $?"
  [[ $output == "consumer ok" ]] || fail "$program printed: $output"
  [[ ! -e $guard/calls ]] || fail "$program ran a firewall command: $(cat "$guard/calls")"
  echo "check_install: $program: $output"
}

echo "check_install: build and install into $prefix"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DSENTREL_BUILD_TESTS=OFF -DSENTREL_BUILD_BENCHMARKS=OFF -DSENTREL_BUILD_GUARD=OFF
cmake --build "$build" -j "$jobs"
cmake --install "$build" --prefix "$prefix"

# Exactly the public headers are installed, none of the internal ones.
header_dirs=("$repo/registry/include/vekdor" "$repo/exec/include/vekdor" "$repo/common/include/vekdor")
if grep -q '^SENTREL_BUILD_FLEET:BOOL=ON' "$build/CMakeCache.txt"; then
  header_dirs+=("$repo/fleet/include/vekdor")
fi
expected_headers=$(find "${header_dirs[@]}" -name '*.hpp' -printf '%f\n' | sort)
installed_headers=$(find "$prefix/include/vekdor" -type f -printf '%f\n' | sort)
[[ $installed_headers == "$expected_headers" ]] ||
  fail "installed headers: $installed_headers; expected: $expected_headers"

pc_file=$(find "$prefix" -name sentrel.pc -path '*/pkgconfig/*')
[[ -n $pc_file ]] || fail "no sentrel.pc under $prefix"

echo "check_install: consumer through find_package"
cmake -S "$repo/examples/consumer" -B "$work/consumer-cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$strict_flags"
grep -q "^sentrel_DIR:PATH=$prefix/" "$work/consumer-cmake/CMakeCache.txt" ||
  fail "find_package found a sentrel outside $prefix"
cmake --build "$work/consumer-cmake"
run_consumer "$work/consumer-cmake/consumer"

# Builds the consumer through pkg-config with sentrel.pc from directory $2,
# into directory $1.
build_with_pkg_config() {
  mkdir -p "$1"
  PKG_CONFIG_PATH="$2" PKG_CONFIG="$pkg_config" \
    make -C "$1" -f "$repo/examples/consumer/Makefile" CXXFLAGS="-O2 $strict_flags"
}

echo "check_install: consumer through pkg-config"
build_with_pkg_config "$work/consumer-pc" "$(dirname "$pc_file")"
run_consumer "$work/consumer-pc/consumer"

# A parent project that builds sentrel from source beside its own program:
# nothing but the library is built there (no tests, demo or examples), and
# the parent's own strict flags must hold for it too.
echo "check_install: consumer through add_subdirectory"
mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.21)
project(sentrel_parent LANGUAGES CXX)
add_subdirectory("$repo" sentrel)
add_executable(consumer "$repo/examples/consumer/main.cpp")
target_link_libraries(consumer PRIVATE vekdor::sentrel)
EOF
cmake -S "$work/parent" -B "$work/parent-build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$strict_flags"
cmake --build "$work/parent-build" -j "$jobs"
[[ ! -e $work/parent-build/sentrel/tests && ! -e $work/parent-build/sentrel/demo ]] ||
  fail "add_subdirectory built more than the library"
run_consumer "$work/parent-build/consumer"

# The fleet library, where this build has it: installed with the rest (here
# the static one, which needs libnats through pkg-config), found as a
# component of the CMake package.
if grep -q '^SENTREL_BUILD_FLEET:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "check_install: fleet component through find_package"
  cmake -S "$repo/examples/fleet_consumer" -B "$work/fleet-consumer-build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$strict_flags"
  cmake --build "$work/fleet-consumer-build"
  run_consumer "$work/fleet-consumer-build/fleet_consumer" "$work/fleet.db"
fi

echo "check_install: ok"
