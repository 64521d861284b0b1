#!/usr/bin/env bash
# Prints the README's set-up line: the one line of a ```sh block in
# README.md that starts with `apt-get install` or `sudo apt-get install`.
# Fails unless there is exactly one.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t lines < <(awk '
  /^```/ { inside = ($0 == "```sh"); next }
  inside && /^(sudo )?apt-get install / { print }' README.md)
if ((${#lines[@]} != 1)); then
  echo "readme_setup_line: README.md has ${#lines[@]} lines starting with apt-get install in sh blocks; it needs exactly one" >&2
  exit 1
fi
printf '%s\n' "${lines[0]}"
