#!/usr/bin/env bash
# Fails on an include that runs up the floors of docs/architecture.md.
#
# Floors, bottom first; a file may include its own floor's headers and any
# lower floor's, never a higher one's:
#   common < exec < firewall < registry < fleet < guard
# The build enforces the lower four as well: common/, exec/ and firewall/
# are targets of their own that see only their own include folders and
# those below (CMakeLists.txt of each), so such an include fails to compile
# there; this check also covers fleet/ and guard/, which share the
# registry's include path, and says which floor was reached.
# Every `#include "..."` in each floor's sources is resolved the way the
# build finds it (the including file's folder, then its own floor's include
# folders, then the other floors' from the bottom up) and the floor of the
# header it names is compared with the includer's. Includes in <...> are
# system and outside headers and are not read. tests/, bench/, fuzz/, demo/
# and examples/ stand outside the floors and may include anything.
#
# Usage: .ci/check_floors.sh [repo top]   (default: this script's repo)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

floors=(common exec firewall registry fleet guard)

# Where each floor's headers are found by a quoted include.
declare -A roots=(
  [common]="common/include"
  [exec]="exec/include"
  [firewall]="firewall/include firewall/src"
  [registry]="registry/include registry/src"
  [fleet]="fleet/include fleet/src"
  [guard]="guard guard/sshd"
)

# Known upward arrows of today's tree, as "includer -> included" with the
# reason each is still there. The list may only shrink: a new upward include
# fails, and so does a line here that no longer matches one (delete it).
known_debts=(
)

declare -A rank=()
for i in "${!floors[@]}"; do rank[${floors[$i]}]=$i; done

# Sets `target` to the repo-relative file a quoted include names, or to ""
# when no floor holds it (a generated or an outside header). No subshell:
# the check reads a few hundred includes.
resolve() {
  local includer=$1 name=$2 own=$3 floor root
  local dir=${includer%/*}
  target=""
  if [[ -f $dir/$name ]]; then
    target=$dir/$name
    if [[ $name == *..* ]]; then target=$(realpath -m --relative-to=. "$target"); fi
    return
  fi
  for root in ${roots[$own]}; do
    if [[ -f $root/$name ]]; then target=$root/$name; return; fi
  done
  for floor in "${floors[@]}"; do
    for root in ${roots[$floor]}; do
      if [[ -f $root/$name ]]; then target=$root/$name; return; fi
    done
  done
}

declare -A debt_used=()
declare -A debt_known=()
for debt in "${known_debts[@]}"; do debt_known[$debt]=1; done

files=0 includes=0 unresolved=0 upward=0 failures=0
declare -A per_floor=()
for own in "${floors[@]}"; do
  [[ -d $own ]] || continue
  while IFS= read -r file; do
    files=$((files + 1))
    per_floor[$own]=$((${per_floor[$own]:-0} + 1))
    while IFS= read -r name; do
      includes=$((includes + 1))
      resolve "$file" "$name" "$own"
      if [[ -z $target ]]; then
        unresolved=$((unresolved + 1))
        continue
      fi
      to=${target%%/*}
      [[ -n ${rank[$to]:-} ]] || continue
      if [[ ${rank[$to]} -gt ${rank[$own]} ]]; then
        upward=$((upward + 1))
        key="$file -> $name"
        if [[ -n ${debt_known[$key]:-} ]]; then
          debt_used[$key]=1
        else
          echo "check_floors: $file ($own) includes \"$name\" from $to, a higher floor;" \
            "move what it needs down to $own or below, or the including code up" >&2
          failures=$((failures + 1))
        fi
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$own" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort)
done

for debt in "${known_debts[@]}"; do
  if [[ -z ${debt_used[$debt]:-} ]]; then
    echo "check_floors: known debt \"$debt\" is paid; delete its line from .ci/check_floors.sh" >&2
    failures=$((failures + 1))
  fi
done

summary=""
for own in "${floors[@]}"; do summary+=" $own:${per_floor[$own]:-0}"; done
echo "check_floors: $files files (${summary# }), $includes quoted includes" \
  "($unresolved outside the floors), $upward upward of which ${#debt_used[@]} known debts" \
  "of ${#known_debts[@]} listed"
if [[ $failures -gt 0 ]]; then
  echo "check_floors: $failures failure(s)" >&2
  exit 1
fi
echo "check_floors: clean"
