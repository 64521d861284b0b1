#!/usr/bin/env bash
# Makes, or finds in the machine's cache, a tarball of a pristine Debian 12
# root made by mmdebstrap, and prints its path. A test unpacks a fresh copy
# of it per run, so that the mirror is needed only when the tarball is made.
#
# Usage: .ci/debian_root.sh VARIANT [PACKAGE,PACKAGE...]
#   VARIANT   mmdebstrap's --variant (minbase, important, ...)
#   PACKAGE   packages added with --include
#
# The cache folder is $SENTREL_CI_CACHE (default /var/cache/sentrel-ci); a
# tarball is named bookworm-VARIANT-HASH.tar, HASH standing for the sorted
# package list, so that tests asking for the same root share one tarball.
# The mirror lines are those of this machine's apt sources for bookworm.
# A tarball is written under a temporary name and renamed when complete.
set -euo pipefail

variant=${1:?usage: debian_root.sh VARIANT [PACKAGE,PACKAGE...]}
include=$(tr ', ' '\n\n' <<<"${2:-}" | sed '/^$/d' | sort -u | paste -sd, -)
cache=${SENTREL_CI_CACHE:-/var/cache/sentrel-ci}
hash=$(printf '%s\n%s\n' "$variant" "$include" | sha256sum | cut -c1-12)
tarball=$cache/bookworm-$variant-$hash.tar

if [[ -s $tarball ]]; then
  echo "$tarball"
  exit 0
fi
command -v mmdebstrap >/dev/null || {
  echo "debian_root: needs mmdebstrap" >&2
  exit 1
}

# "deb URI SUITE main" for each Debian archive the apt sources name.
mirror_lines() {
  local uri suites
  {
    grep -hE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
      2>/dev/null | awk '{ print $2, $3 }'
    for file in /etc/apt/sources.list.d/*.sources; do
      [[ -r $file ]] || continue
      awk '/^URIs:/ { uri = $2 } /^Suites:/ { $1 = ""; suites = $0 }
           /^$/ { if (uri != "") print uri, suites; uri = "" }
           END { if (uri != "") print uri, suites }' "$file"
    done
  } | while read -r uri suites; do
    for suite in $suites; do
      case $suite in
      bookworm | bookworm-updates | bookworm-security) echo "deb $uri $suite main" ;;
      esac
    done
  done | sort -u
}
mapfile -t mirrors < <(mirror_lines)
((${#mirrors[@]} > 0)) || mirrors=("deb http://deb.debian.org/debian bookworm main")

mkdir -p "$cache"
partial=$tarball.partial.$$
trap 'rm -f "$partial"' EXIT
echo "debian_root: making $tarball (variant $variant, packages: ${include:-none})" >&2
mmdebstrap --quiet --variant="$variant" ${include:+--include="$include"} --format=tar \
  bookworm "$partial" "${mirrors[@]}" >&2
mv "$partial" "$tarball"
trap - EXIT
echo "$tarball"
