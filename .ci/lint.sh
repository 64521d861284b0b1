#!/usr/bin/env bash
# Layering, formatting and static analysis over the project's C++ sources, with zero
# findings allowed. Needs a configured build/default (for its compile
# commands); `cmake --preset default` makes one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Include arrows first: it needs no build and names the file to fix.
bash .ci/check_floors.sh

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')

echo "lint: clang-format over ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

database=build/default/compile_commands.json
[[ -f $database ]] || { echo "lint: $database missing; run cmake --preset default" >&2; exit 1; }

# clang-tidy reads the headers through the files that include them; fuzz
# targets are built only by the fuzz preset and are left to it.
mapfile -t units < <(git ls-files '*.cpp' | grep -v '^fuzz/' |
  while read -r unit; do grep -qF "\"$PWD/$unit\"" "$database" && echo "$unit"; done)

echo "lint: clang-tidy over ${#units[@]} translation units"
printf '%s\0' "${units[@]}" |
  xargs -0 -n 4 -P "$(nproc)" clang-tidy -p build/default --quiet --extra-arg=-std=c++17
echo "lint: clean"
