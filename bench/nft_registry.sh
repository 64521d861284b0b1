#!/usr/bin/env bash
# The registry's batched paths with the kernel-set firewall, in one run inside
# a private network and mount namespace (tests/realfw/netns_run.sh):
#   1. 1,000 bans of new addresses from 32 threads, connection cutting off
#      and on (the cutter's thread runs conntrack after the bans return);
#   2. restarts: construction and the reconcile into the live set, over
#      100,000 and 1,000,000 stored bans into an empty set (a reboot), and
#      over 1,000,000 into a set that holds them already (a process
#      restart), trusting the record of the sets and, with the record
#      deleted, reading them back; with the resident memory;
#   3. 1,000,000 elements added in one batch: over netlink, through
#      libnftables, and `nft -f` of the same elements as a file, beside it;
#   4. a ban to a live element with 1,000,000 in the set, over netlink;
#   5. one cut of the connections of 1,000 addresses with 100,000 tracking
#      entries in the table, in process (and of 100 through the conntrack
#      program, which reads the table once per address);
#   6. a sweeper pass lifting 10,000 expired bans;
#   7. fail for counted addresses under 16 threads while another thread
#      keeps a ban in flight.
#
# Usage: bench/nft_registry.sh [--bin DIR]
#   --bin  where sentrel_bench_nft_registry is (default: the bench preset's
#          build/bench/bench)
# Needs root, nft, conntrack, ufw, sudo, unshare; takes about five minutes.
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
    for program in sentrel_bench_nft_registry sentrel_bench_nft; do
        [[ -x $bin/$program ]] || {
            echo "nft_registry.sh: $bin/$program not found; build it with: cmake --preset bench && cmake --build --preset bench" >&2
            exit 1
        }
    done
    exec bash "$repo/tests/realfw/netns_run.sh" -- \
        bash "$repo/bench/nft_registry.sh" --inside "$(realpath "$bin")"
fi

# ---- inside the namespace --------------------------------------------------

readonly bin=$2
status=0
run_case() {
    local program=sentrel_bench_nft_registry
    if [[ $1 == nft: ]]; then
        program=sentrel_bench_nft
        shift
    fi
    if ! "$bin/$program" "$@"; then
        echo "failed: $*" >&2
        status=1
    fi
    nft delete table inet sentrel 2>/dev/null || true
    conntrack -F >/dev/null 2>&1 || true
}

# nft -f of COUNT elements into the empty IPv4 set, as one file: the text
# path's floor, timed with its peak resident memory.
nft_file_case() {
    local count=$1 file start peak
    file=$(mktemp)
    {
        echo "add table inet sentrel"
        echo "add set inet sentrel banned_ipv4 { type ipv4_addr; flags timeout; }"
        awk -v n="$count" 'BEGIN {
            printf "add element inet sentrel banned_ipv4 { "
            for (i = 0; i < n; i++) {
                printf "%s10.%d.%d.%d timeout 86400s", (i ? ", " : ""), int(i / 65536) % 256, int(i / 256) % 256, i % 256
            }
            print " }"
        }'
    } >"$file"
    start=${EPOCHREALTIME/./}
    if [[ -x /usr/bin/time ]]; then
        peak=$(/usr/bin/time -f %M nft -f "$file" 2>&1 >/dev/null | tail -1)
    else
        nft -f "$file" >/dev/null
        peak=0  # GNU time (Debian: time) measures it
    fi
    printf 'nft -f %s elements seconds %.3f peak_mb %d\n' "$count" \
        "$(((${EPOCHREALTIME/./} - start) / 1000))e-3" "$((peak / 1024))"
    rm -f "$file"
    nft delete table inet sentrel 2>/dev/null || true
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
run_case threads-ban 1000 32 off
run_case threads-ban 1000 32 on
run_case restart 100000 empty
run_case restart 1000000 empty
run_case restart 1000000 full
run_case restart 1000000 read-back
run_case nft: batch 1000000 netlink
run_case nft: batch 1000000 library
nft_file_case 1000000
run_case nft: backend-ban 1000000 200 netlink
run_case cut 100000 1000 in-process
run_case cut 100000 100 command
run_case sweep 10000
run_case fail-beside-ban 16
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
