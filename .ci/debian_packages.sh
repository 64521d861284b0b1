#!/usr/bin/env bash
# Prints the packages debian-packages.txt lists, one a line, as the README's
# set-up line reads them (comments dropped, words split at white space).
set -euo pipefail
cd "$(dirname "$0")/.."
sed 's/#.*//' debian-packages.txt | tr -s ' \t' '\n\n' | sed '/^$/d'
