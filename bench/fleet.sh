#!/usr/bin/env bash
# The fleet between two hosts on one nats-server, inside a private network
# and mount namespace (tests/realfw/netns_run.sh): propagation from ban() on
# A to the ban held on B (p50, p99), throughput of a burst converged on B,
# and the local cost of a ban with the fleet joined. Once with the kernel
# set (each host its own nftables table) and once with the stand-in ufw.
#
# Usage: bench/fleet.sh [--build DIR] [--count N] [--burst N]
#   --build  the bench preset's build directory (default build/bench)
#   --count  bans timed one at a time (default 500)
#   --burst  bans in the throughput burst (default 5000)
# Needs root, nats-server, nft, iproute2, unshare. Nothing outside the
# namespace is changed; the server listens on the namespace's loopback.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo

if [[ ${1:-} != --inside ]]; then
    build=$repo/build/bench
    count=500
    burst=5000
    while (($#)); do
        case $1 in
        --build) build=${2:?}; shift 2 ;;
        --count) count=${2:?}; shift 2 ;;
        --burst) burst=${2:?}; shift 2 ;;
        *) echo "usage: fleet.sh [--build DIR] [--count N] [--burst N]" >&2; exit 2 ;;
        esac
    done
    exec bash "$repo/tests/realfw/netns_run.sh" -- \
        bash "$repo/bench/fleet.sh" --inside "$(realpath "$build")" "$count" "$burst"
fi

# ---- inside the namespace --------------------------------------------------
build=$2
count=$3
burst=$4
ip link set lo up
work=$(mktemp -d)
server=
cleanup() {
    if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

run() {  # run NAME FIREWALL
    rm -rf "$work/$1" "$work/store"
    mkdir -p "$work/$1/fakefw_a" "$work/$1/fakefw_b"
    nats-server -js -a 127.0.0.1 -p 4222 -sd "$work/store" 2>"$work/server.log" &
    server=$!
    for _ in $(seq 100); do grep -q "Server is ready" "$work/server.log" && break; sleep 0.05; done
    echo "== $1"
    PATH=$build/fakefw/bin:$PATH "$build/bench/sentrel_bench_fleet" --url nats://127.0.0.1:4222 \
        --dir "$work/$1" --firewall "$2" --count "$count" --burst "$burst"
    kill "$server"; wait "$server" 2>/dev/null || true
    server=
}

run kernel-set nftables
run stand-in ufw
