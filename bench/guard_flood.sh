#!/usr/bin/env bash
# Times the SSH guard following a log file, in a private network namespace
# (tests/realfw/netns_run.sh): the ban's lag after the line that reaches the
# limit, and a flood of distinct attackers written as fast as possible, with
# the kernel set (--firewall nftables, in process) and with ufw.
#
# Usage: bash bench/guard_flood.sh [BUILD] [ROUNDS] [ATTACKERS] [LIMIT]
#   BUILD      the bench build folder (default build/bench)
#   ROUNDS     bans timed one at a time (default 20)
#   ATTACKERS  distinct addresses in the flood (default 100000)
#   LIMIT      failures that ban (default 5)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/bench}
rounds=${2:-20}
attackers=${3:-100000}
limit=${4:-5}
if [[ -z ${NETNS_RUN_NET_NAMESPACE:-} ]]; then
  exec bash "$repo/tests/realfw/netns_run.sh" -- bash "$0" "$build" "$rounds" "$attackers" "$limit"
fi
guard=$build/guard/sentrel_sshd_watch
timer=$build/bench/sentrel_bench_guard_flood

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {  # NAME ATTACKERS OPTION...
  local name=$1 count=$2
  shift 2
  rm -rf "$work/run" && mkdir "$work/run"
  echo "== $name"
  "$timer" "$guard" "$work/run" "$rounds" "$count" "$limit" "$@"
}

run "kernel set (nftables, in process), cutting off" "$attackers" \
  --firewall nftables --nft-table sentrel_bench --cut-connections no
echo "elements in the kernel sets: $(nft list table inet sentrel_bench | grep -o '10\.[0-9.]*' | sort -u | wc -l)"
nft delete table inet sentrel_bench 2>/dev/null || true
run "kernel set (nftables, in process), cutting on" "$attackers" \
  --firewall nftables --nft-table sentrel_bench
nft delete table inet sentrel_bench 2>/dev/null || true
# ufw runs one command per rule (about a third of a second each here): the
# lag alone.
run "ufw (real, one command per ban), cutting off" 0 --cut-connections no
