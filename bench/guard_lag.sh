#!/usr/bin/env bash
# Times the SSH guard from the log line that reaches the limit to the ufw
# rule in force, with the real ufw in a private namespace
# (tests/realfw/netns_run.sh), for a followed log file and for standard input.
#
# Usage: bash bench/guard_lag.sh [GUARD] [ROUNDS]
#   GUARD   the sentrel_sshd_watch program (default build/bench/guard/...)
#   ROUNDS  bans timed per source (default 10)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
guard=${1:-$repo/build/bench/guard/sentrel_sshd_watch}
rounds=${2:-10}
if [[ -z ${NETNS_RUN_NET_NAMESPACE:-} ]]; then
  exec bash "$repo/tests/realfw/netns_run.sh" -- bash "$0" "$guard" "$rounds"
fi

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Waits until the guard has said "ban ADDR" and the rule is in iptables.
wait_for_rule() {
  for _ in $(seq 1 3000); do
    if grep -qx "ban $1" "$work/out" && iptables -S | grep -q -- "-s $1/32"; then return 0; fi
    sleep 0.001
  done
  echo "no rule for $1" >&2
  return 1
}

line() { echo "Dec 22 13:32:39 web-1 sshd[7]: Failed password for root from $1 port $2 ssh2"; }

measure() {  # SOURCE
  local lags=()
  for ((i = 1; i <= rounds; i++)); do
    local address="198.51.$2.$i"
    line "$address" 1 >>"$work/log"
    sleep 0.3  # the first failure counted; the timed one bans
    local start
    start=$(now_ms)
    line "$address" 2 >>"$work/log"
    wait_for_rule "$address"
    lags+=($(($(now_ms) - start)))
  done
  printf '%s\n' "${lags[@]}" | sort -n >"$work/lags"
  echo "$1: median $(sed -n "$(((rounds + 1) / 2))p" "$work/lags") ms," \
    "min $(head -n 1 "$work/lags") ms, max $(tail -n 1 "$work/lags") ms over $rounds bans"
}

: >"$work/log"
"$guard" --config /dev/null --log-file "$work/log" --limit 2 --store "$work/file.db" \
  >"$work/out" 2>&1 &
sleep 0.5
measure "followed log file (--log-file)" 100
kill %1; wait %1 || true

mkfifo "$work/fifo"
: >"$work/log"
tail -n 0 -F "$work/log" 2>/dev/null >"$work/fifo" &
"$guard" --config /dev/null --limit 2 --store "$work/stdin.db" <"$work/fifo" >"$work/out" 2>&1 &
sleep 0.5
measure "standard input (tail -F | guard)" 101
