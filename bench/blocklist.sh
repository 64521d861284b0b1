#!/usr/bin/env bash
# A blocklist of 1,000,000 entries (addresses and prefixes of both families)
# imported into the kernel sets through the registry, then imported again
# with 1 % of it changed, inside a private network and mount namespace
# (tests/realfw/netns_run.sh); then the same with addresses only (both go
# over netlink where the process holds CAP_NET_ADMIN, as root does, the
# prefixes as intervals). Prints sentrel_bench_import's
# lines.
#
# Usage: bench/blocklist.sh [--bin DIR] [ENTRIES [CHANGED]]
#   --bin  where sentrel_bench_import is (default: the bench preset's
#          build/bench/bench)
# Needs root, nft, unshare. Nothing outside the namespace is changed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo

if [[ ${1:-} != --inside ]]; then
    bin=$repo/build/bench/bench
    if [[ ${1:-} == --bin ]]; then
        bin=${2:?}
        shift 2
    fi
    entries=${1:-1000000}
    changed=${2:-$((entries / 100))}
    [[ -x $bin/sentrel_bench_import ]] || {
        echo "blocklist.sh: $bin/sentrel_bench_import not found; build it with: cmake --preset bench && cmake --build --preset bench" >&2
        exit 1
    }
    exec bash "$repo/tests/realfw/netns_run.sh" -- \
        bash "$repo/bench/blocklist.sh" --inside "$(realpath "$bin")" "$entries" "$changed"
fi

"$2/sentrel_bench_import" "$3" "$4"
# The same list of addresses only: the hash sets alone, no interval set.
"$2/sentrel_bench_import" "$3" "$4" addresses
