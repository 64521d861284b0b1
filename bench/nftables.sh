#!/usr/bin/env bash
# The kernel-set firewall beside ufw, in one run inside a private network
# and mount namespace (tests/realfw/netns_run.sh):
#   1. ban latency: one ban to a live kernel element with 0 and with
#      1,000,000 elements in the set, through the backend alone (libnftables
#      in-process, and sudo -n nft -f -) and through the registry (element,
#      store append and sync), beside `sudo ufw prepend` at 0 rules;
#   2. packet cost: a counted UDP burst from a peer namespace (veth) to this
#      one, with no bans, with 100,000 set elements, and with as many ufw deny
#      rules as the run allows (loaded through ufw's own rule file and
#      `ufw reload`, since inserting them one `ufw prepend` at a time takes
#      hours); the peer's address is on none of them, so every datagram walks
#      the whole rule list, or does one set lookup.
#
# Usage: bench/nftables.sh [--bin DIR] [--rounds R] [--packets N] [--ufw-rules "N..."]
#   --bin       where sentrel_bench_nft and sentrel_bench_packet_burst are
#               (default: the bench preset's build/bench/bench)
#   --rounds    bans timed per case (default 200) and bursts per packet case (5)
#   --packets   datagrams per burst (default 200000)
#   --ufw-rules the ufw rule counts to measure (default "1000 10000 100000")
# Needs root, nft, ufw, sudo, iproute2, unshare; takes about 6 minutes with
# the defaults. Nothing outside the namespace is changed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo

usage() {
    echo "usage: nftables.sh [--bin DIR] [--rounds R] [--packets N] [--ufw-rules \"N...\"]" >&2
    exit 2
}

if [[ ${1:-} != --inside ]]; then
    bin=$repo/build/bench/bench
    rounds=200
    packets=200000
    ufw_rules="1000 10000 100000"
    while (($#)); do
        case $1 in
        --bin) bin=${2:?}; shift 2 ;;
        --rounds) rounds=${2:?}; shift 2 ;;
        --packets) packets=${2:?}; shift 2 ;;
        --ufw-rules) ufw_rules=${2:?}; shift 2 ;;
        *) usage ;;
        esac
    done
    [[ $rounds =~ ^[1-9][0-9]*$ && $packets =~ ^[1-9][0-9]*$ && $ufw_rules =~ ^[0-9\ ]+$ ]] || usage
    for program in sentrel_bench_nft sentrel_bench_packet_burst; do
        [[ -x $bin/$program ]] || {
            echo "nftables.sh: $bin/$program not found; build it with: cmake --preset bench && cmake --build --preset bench" >&2
            exit 1
        }
    done
    exec bash "$repo/tests/realfw/netns_run.sh" -- \
        bash "$repo/bench/nftables.sh" --inside "$(realpath "$bin")" "$rounds" "$packets" "$ufw_rules"
fi

# ---- inside the namespace --------------------------------------------------

readonly bin=$2 rounds=$3 packets=$4 ufw_rules=$5
readonly host=198.51.100.1 peer=198.51.100.2 port=9999
work=$(mktemp -d)
peer_pid=

finish() {
    if [[ -n $peer_pid ]]; then
        kill "$peer_pid" 2>/dev/null || true
        wait "$peer_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap finish EXIT

nft_bench() { "$bin/sentrel_bench_nft" "$@"; }

now_us() { echo $((${EPOCHREALTIME/./})); }

echo "== Ban to a live kernel element (ms per ban, $rounds bans per case)"
printf '%-34s %10s %8s %8s %8s\n' "path" "elements" "median" "p90" "max"
ban_case() {
    local label=$1 line
    shift
    if line=$(nft_bench "$@" 2>"$work/err"); then
        if grep -q '^restart ' <<<"$line"; then
            echo "  (registry restart over $2 stored bans: $(awk '/^restart /{print $4}' <<<"$line") s)" >&2
        fi
        line=$(grep '^ban ' <<<"$line")
        read -r _ elements _ median _ p90 _ max <<<"$line"
        printf '%-34s %10s %8s %8s %8s\n' "$label" "$elements" "$median" "$p90" "$max"
    else
        printf '%-34s %10s %s\n' "$label" "$2" "failed: $(tail -1 "$work/err")"
    fi
    nft delete table inet sentrel 2>/dev/null || true
}
for elements in 0 1000000; do
    ban_case "backend, netlink in-process" backend-ban "$elements" "$rounds" netlink
    ban_case "backend, libnftables in-process" backend-ban "$elements" "$rounds" library
    ban_case "backend, sudo -n nft -f -" backend-ban "$elements" "$((rounds / 4 + 1))" sudo
    ban_case "registry ban() (element+append)" registry-ban "$elements" "$rounds"
done
# ufw beside it: `sudo ufw prepend` and its delete at 0 rules of its own.
ufw_times=()
for ((i = 1; i <= 20; i++)); do
    start=$(now_us)
    sudo ufw prepend deny from "192.0.2.$i" to any >/dev/null
    ufw_times+=($(($(now_us) - start)))
done
for ((i = 1; i <= 20; i++)); do
    sudo ufw delete deny from "192.0.2.$i" to any >/dev/null
done
ufw_median=$(printf '%s\n' "${ufw_times[@]}" | sort -n | awk '{v[NR]=$1} END{printf "%.1f", v[int((NR+1)/2)]/1000}')
printf '%-34s %10s %8s\n' "sudo ufw prepend (20 bans)" "0 rules" "$ufw_median"

echo
echo "== Packet cost: UDP datagrams from a peer namespace, median of 5 bursts"
unshare --net sleep 3600 &
peer_pid=$!
for ((i = 0; i < 50; i++)); do
    [[ $(readlink "/proc/$peer_pid/ns/net") != $(readlink /proc/self/ns/net) ]] && break
    sleep 0.1
done
ip link add sentrel-bh type veth peer name sentrel-bp netns "$peer_pid"
ip addr add "$host/24" dev sentrel-bh
ip link set sentrel-bh up
nsenter -t "$peer_pid" -n ip addr add "$peer/24" dev sentrel-bp
nsenter -t "$peer_pid" -n ip link set sentrel-bp up
nsenter -t "$peer_pid" -n ip link set lo up
# The burst's port, allowed after every other rule, so a datagram walks them all.
ufw allow "$port/udp" >/dev/null

burst_rounds=5
# burst_case LABEL [DATAGRAMS]: the median burst of DATAGRAMS (default
# --packets), fewer where each datagram takes long, so a case stays short.
burst_case() {
    local label=$1 burst=${2:-$packets} results=() line
    for ((r = 1; r <= burst_rounds; r++)); do
        line=$("$bin/sentrel_bench_packet_burst" "/proc/$peer_pid/ns/net" "$host" "$port" "$burst")
        results+=("$(awk '{print $8, $4}' <<<"$line")")
    done
    printf '%s\n' "${results[@]}" | sort -n | awk -v label="$label" -v n="$burst" '
        {v[NR]=$1; got[NR]=$2} END{m=int((NR+1)/2); printf "%-40s %10.1f %12s\n", label, v[m], got[m] "/" n}'
}
printf '%-40s %10s %12s\n' "firewall" "ns/packet" "received"
burst_case "ufw, no bans"
nft_bench fill 0 >"$work/fill"
burst_case "nftables set, empty (its chain alone)"
nft_bench fill 100000 >"$work/fill"
burst_case "nftables set, 100,000 elements"
nft delete table inet sentrel
# The same chain over an interval set (flags interval) of 100,000 prefixes,
# built by hand: 10.0.0.0/28, 10.0.0.16/28, ..., none holding the peer.
{
    echo "add table inet sentrel_intervals"
    echo "add set inet sentrel_intervals banned_ipv4 { type ipv4_addr; flags interval, timeout; }"
    echo "add chain inet sentrel_intervals input { type filter hook input priority filter - 10; policy accept; }"
    echo "add rule inet sentrel_intervals input ip saddr @banned_ipv4 drop"
    awk 'BEGIN {
        for (i = 0; i < 100000; i += 1000) {
            printf "add element inet sentrel_intervals banned_ipv4 { "
            for (j = i; j < i + 1000; j++) {
                a = j * 16
                printf "%s10.%d.%d.%d/28", (j > i ? ", " : ""), int(a / 65536) % 256, int(a / 256) % 256, a % 256
            }
            print " }"
        }
    }'
} >"$work/intervals.nft"
start=$(now_us)
nft -f "$work/intervals.nft"
echo "  (100,000 intervals loaded by nft -f in $((($(now_us) - start) / 1000)) ms)" >&2
burst_case "nftables interval set, 100,000 prefixes"
nft delete table inet sentrel_intervals

# ufw deny rules for 10.0.0.0/8 addresses, written into ufw's user rule file
# the way ufw writes them, ahead of the burst's allow rule, then loaded by
# `ufw reload` (which restores the file into the kernel in one go).
cp /etc/ufw/user.rules "$work/user.rules"
for count in $ufw_rules; do
    awk -v n="$count" '
        /^### RULES ###$/ {
            print
            for (i = 0; i < n; i++) {
                a = sprintf("10.%d.%d.%d", int(i / 65536) % 256, int(i / 256) % 256, i % 256)
                printf "\n### tuple ### deny any any 0.0.0.0/0 any %s in\n-A ufw-user-input -s %s -j DROP\n", a, a
            }
            next
        }
        { print }' "$work/user.rules" >/etc/ufw/user.rules
    start=$(now_us)
    if ! timeout 600 ufw reload >/dev/null 2>"$work/err"; then
        printf '%-40s %s\n' "ufw, $count deny rules" "ufw reload failed or took over 10 minutes: $(tail -1 "$work/err")"
        break
    fi
    loaded=$(iptables -S ufw-user-input | grep -c -- '-j DROP' || true)
    echo "  (ufw reload with $count rules: $((($(now_us) - start) / 1000)) ms, $loaded DROP rules live)" >&2
    burst=$((packets * 1000 / (count > 1000 ? count : 1000)))
    burst_case "ufw, $count deny rules" "$((burst > 2000 ? burst : 2000))"
done
cp "$work/user.rules" /etc/ufw/user.rules
ufw reload >/dev/null
