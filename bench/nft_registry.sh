#!/usr/bin/env bash
# The registry's batched paths with the kernel-set firewall, in one run inside
# a private network and mount namespace (tests/realfw/netns_run.sh):
#   1. 1,000 bans of new addresses from 32 threads, connection cutting off
#      and on (the cutter's thread runs conntrack after the bans return);
#   2. a restart over 100,000 stored bans: construction and the reconcile
#      into the live set;
#   3. a sweeper pass lifting 10,000 expired bans;
#   4. fail for counted addresses under 16 threads while another thread
#      keeps a ban in flight.
#
# Usage: bench/nft_registry.sh [--bin DIR]
#   --bin  where sentrel_bench_nft_registry is (default: the bench preset's
#          build/bench/bench)
# Needs root, nft, conntrack, ufw, sudo, unshare; takes about a minute.
# Nothing outside the namespace is changed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo

if [[ ${1:-} != --inside ]]; then
    bin=$repo/build/bench/bench
    while (($#)); do
        case $1 in
        --bin) bin=${2:?}; shift 2 ;;
        *) echo "usage: nft_registry.sh [--bin DIR]" >&2; exit 2 ;;
        esac
    done
    [[ -x $bin/sentrel_bench_nft_registry ]] || {
        echo "nft_registry.sh: $bin/sentrel_bench_nft_registry not found; build it with: cmake --preset bench && cmake --build --preset bench" >&2
        exit 1
    }
    exec bash "$repo/tests/realfw/netns_run.sh" -- \
        bash "$repo/bench/nft_registry.sh" --inside "$(realpath "$bin")"
fi

# ---- inside the namespace --------------------------------------------------

readonly bin=$2
status=0
run_case() {
    if ! "$bin/sentrel_bench_nft_registry" "$@"; then
        echo "failed: $*" >&2
        status=1
    fi
    nft delete table inet sentrel 2>/dev/null || true
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
run_case threads-ban 1000 32 off
run_case threads-ban 1000 32 on
run_case restart 100000 empty
run_case restart 1000000 empty
run_case restart 1000000 full
run_case sweep 10000
run_case fail-beside-ban 16
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
