#!/usr/bin/env bash
# Times bans and unbans against the real ufw, inside a private network and
# mount namespace (tests/realfw/netns_run.sh), three ways for the same
# addresses:
#   registry   sentrel_bench_real_ban: the registry's ban and unban(0), each a
#              shell, `sudo ufw ...` and a durable store rewrite
#   bare       `sudo ufw prepend deny from ADDR to any` and
#              `sudo ufw delete deny from ADDR to any`, run straight from bash
#   fail2ban   `fail2ban-client set JAIL banip|unbanip ADDR` against a
#              fail2ban server with a private configuration whose jail uses
#              banaction = ufw (deny rules), each timed until the DROP rule is
#              live (or gone) in `iptables -S ufw-user-input`
# and three with a kernel set instead of ufw rules:
#   nft        sentrel_bench_real_ban --nftables: the registry with the
#              nftables backend (one element per ban, store append and sync)
#   nft-bare   `nft add element` / `nft delete element` into a table of the
#              same shape, run straight from bash
#   f2b-nft    fail2ban as above, in a second jail with banaction =
#              nftables-allports, timed until the element is in (or out of)
#              fail2ban's own set
# at 10 and at 300 existing ufw rules, and prints milliseconds per operation
# and the registry's overhead over the bare ufw commands.
#
# Usage: bench/real_firewall.sh [--program PATH] [--count N] [--rounds R]
#   --program  sentrel_bench_real_ban (default: the bench preset's build)
#   --count    addresses banned and unbanned per phase (default 5)
#   --rounds   rounds per rule count; the three ways take turns each round
#              (default 12)
# Needs root, ufw, sudo, iptables, nft and, for its columns, fail2ban
# (apt-get install fail2ban; without it those columns are left out). Takes
# about ten minutes with the defaults. Nothing outside the namespace is changed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
readonly repo
readonly jail=sentrel-peer
readonly nft_jail=sentrel-peer-nft

usage() {
    echo "usage: real_firewall.sh [--program PATH] [--count N] [--rounds R]" >&2
    exit 2
}

# ---- outside: check the options and enter the namespace -------------------

if [[ ${1:-} != --inside ]]; then
    program=$repo/build/bench/bench/sentrel_bench_real_ban
    count=5
    rounds=12
    while (($#)); do
        case $1 in
        --program) program=${2:?}; shift 2 ;;
        --count) count=${2:?}; shift 2 ;;
        --rounds) rounds=${2:?}; shift 2 ;;
        *) usage ;;
        esac
    done
    [[ $count =~ ^[1-9][0-9]*$ && $count -le 250 && $rounds =~ ^[1-9][0-9]*$ ]] || usage
    [[ -x $program ]] || {
        echo "real_firewall.sh: $program not found; build it with: cmake --preset bench && cmake --build --preset bench" >&2
        exit 1
    }
    exec bash "$repo/tests/realfw/netns_run.sh" -- \
        bash "$repo/bench/real_firewall.sh" --inside "$(realpath "$program")" "$count" "$rounds"
fi

# ---- inside the namespace --------------------------------------------------

readonly program=$2 count=$3 rounds=$4
work=$(mktemp -d)
fail2ban_pid=

# Stops the fail2ban server this script started (by its pid) and waits for
# it to be gone before its scratch directory is removed.
finish() {
    if [[ -n $fail2ban_pid ]]; then
        fail2ban-client -c "$work/fail2ban" -s "$work/fail2ban.sock" stop >/dev/null 2>&1 ||
            kill "$fail2ban_pid" 2>/dev/null || true
        local waited=0
        while kill -0 "$fail2ban_pid" 2>/dev/null && ((waited < 100)); do
            sleep 0.1
            waited=$((waited + 1))
        done
        if kill -0 "$fail2ban_pid" 2>/dev/null; then
            kill -KILL "$fail2ban_pid" 2>/dev/null || true
        fi
    fi
    rm -rf "$work"
}
trap finish EXIT

# The addresses banned: 198.51.100.1 ... (a documentation range).
addresses=()
for ((i = 1; i <= count; i++)); do
    addresses+=("198.51.100.$i")
done

now_us() { echo $((${EPOCHREALTIME/./})); }

rule_count() {
    sudo ufw status numbered | grep -c '^\[' || true
}

# Adds filler rules "allow from 203.0.113.X to any port P proto tcp" (one
# IPv4 rule each) until there are $1 rules in all, IPv4 and IPv6 lists
# together, as `ufw status numbered` counts them.
fill_rules_to() {
    local target=$1 have
    have=$(rule_count)
    while ((have < target)); do
        sudo ufw allow from "203.0.113.$((have % 250 + 1))" to any \
            port "$((8000 + have / 250))" proto tcp >/dev/null
        have=$((have + 1))
    done
}

# Each way prints "BAN_US UNBAN_US": the microseconds of its two phases.

way_registry() {
    local out
    out=$("$program" "${addresses[@]}")
    awk '/^ban /{b=$2} /^unban /{u=$2} END{printf "%d %d\n", b*1e6, u*1e6}' <<<"$out"
}

way_bare() {
    local address start middle end answer
    start=$(now_us)
    for address in "${addresses[@]}"; do
        answer=$(sudo ufw prepend deny from "$address" to any)
        [[ $answer == "Rule inserted" || $answer == "Rule added" ]] || {
            echo "real_firewall.sh: bare ban of $address answered: $answer" >&2
            exit 1
        }
    done
    middle=$(now_us)
    for address in "${addresses[@]}"; do
        answer=$(sudo ufw delete deny from "$address" to any)
        [[ $answer == "Rule deleted" ]] || {
            echo "real_firewall.sh: bare unban of $address answered: $answer" >&2
            exit 1
        }
    done
    end=$(now_us)
    echo "$((middle - start)) $((end - middle))"
}

way_nft() {
    local out
    out=$("$program" --nftables "${addresses[@]}")
    awk '/^ban /{b=$2} /^unban /{u=$2} END{printf "%d %d\n", b*1e6, u*1e6}' <<<"$out"
}

# The bare commands' own table: an IPv4 set and an input chain dropping its
# sources at priority filter - 10, as the registry's table has them.
nft -f - <<'EOF'
add table inet sentrel_bare
add set inet sentrel_bare banned { type ipv4_addr; }
add chain inet sentrel_bare input { type filter hook input priority filter - 10; policy accept; }
add rule inet sentrel_bare input ip saddr @banned drop
EOF

way_nft_bare() {
    local address start middle end
    start=$(now_us)
    for address in "${addresses[@]}"; do
        nft add element inet sentrel_bare banned "{ $address }"
    done
    middle=$(now_us)
    for address in "${addresses[@]}"; do
        nft delete element inet sentrel_bare banned "{ $address }"
    done
    end=$(now_us)
    echo "$((middle - start)) $((end - middle))"
}

# Waits until the DROP rule for $1 is live (present=yes) or gone (no).
wait_for_drop_rule() {
    local address=$1 present=$2 tries=0
    while :; do
        if iptables -w -S ufw-user-input | grep -q -- "-s $address/32 -j DROP"; then
            [[ $present == yes ]] && return 0
        else
            [[ $present == no ]] && return 0
        fi
        tries=$((tries + 1))
        if ((tries > 5000)); then
            echo "real_firewall.sh: fail2ban did not $([[ $present == yes ]] && echo ban || echo unban) $address" >&2
            exit 1
        fi
    done
}

fail2ban_client() {
    fail2ban-client -c "$work/fail2ban" -s "$work/fail2ban.sock" "$@"
}

# fail2ban's ufw runs on after it has changed iptables (it still rewrites its
# rule files); waits until the server has no child process left, so that the
# next phase does not start beside it.
wait_for_fail2ban_idle() {
    while pgrep -P "$fail2ban_pid" >/dev/null; do
        sleep 0.01
    done
}

# Waits until $1 is in (present=yes) or out of (no) fail2ban's nftables set.
wait_for_f2b_element() {
    local address=$1 present=$2 tries=0
    while :; do
        if nft get element inet f2b-table "addr-set-$nft_jail" "{ $address }" >/dev/null 2>&1; then
            [[ $present == yes ]] && return 0
        else
            [[ $present == no ]] && return 0
        fi
        tries=$((tries + 1))
        if ((tries > 5000)); then
            echo "real_firewall.sh: fail2ban (nftables) did not $([[ $present == yes ]] && echo ban || echo unban) $address" >&2
            exit 1
        fi
    done
}

way_f2b_nft() {
    local address start middle end
    start=$(now_us)
    for address in "${addresses[@]}"; do
        fail2ban_client set "$nft_jail" banip "$address" >/dev/null
        wait_for_f2b_element "$address" yes
    done
    middle=$(now_us)
    for address in "${addresses[@]}"; do
        fail2ban_client set "$nft_jail" unbanip "$address" >/dev/null
        wait_for_f2b_element "$address" no
    done
    end=$(now_us)
    wait_for_fail2ban_idle
    echo "$((middle - start)) $((end - middle))"
}

way_fail2ban() {
    local address start middle end
    start=$(now_us)
    for address in "${addresses[@]}"; do
        fail2ban_client set "$jail" banip "$address" >/dev/null
        wait_for_drop_rule "$address" yes
    done
    middle=$(now_us)
    for address in "${addresses[@]}"; do
        fail2ban_client set "$jail" unbanip "$address" >/dev/null
        wait_for_drop_rule "$address" no
    done
    end=$(now_us)
    wait_for_fail2ban_idle
    echo "$((middle - start)) $((end - middle))"
}

# A fail2ban server of our own: a copy of the packaged configuration with no
# jail of its own enabled, one jail whose log never matches (bans come only
# from banip) and whose action is ufw with deny rules, state kept in memory,
# socket, pid file and log in the scratch directory.
start_fail2ban() {
    command -v fail2ban-client >/dev/null && [[ -d /etc/fail2ban ]] || return 1
    cp -a /etc/fail2ban "$work/fail2ban"
    rm -f "$work/fail2ban/jail.d/"* "$work/fail2ban/jail.local"
    : >"$work/never.log"
    cat >"$work/fail2ban/fail2ban.local" <<EOF
[DEFAULT]
logtarget = $work/fail2ban.log
socket = $work/fail2ban.sock
pidfile = $work/fail2ban.pid
dbfile = :memory:
EOF
    cat >"$work/fail2ban/filter.d/$jail.conf" <<'EOF'
[Definition]
failregex = ^never matches <HOST>$
ignoreregex =
EOF
    cat >"$work/fail2ban/jail.local" <<EOF
[DEFAULT]
enabled = false

[$jail]
enabled = true
filter = $jail
backend = polling
logpath = $work/never.log
banaction = ufw
action = %(banaction)s[blocktype=deny]
bantime = 1d
maxretry = 3

[$nft_jail]
enabled = true
filter = $jail
backend = polling
logpath = $work/never.log
banaction = nftables-allports
action = %(banaction)s
bantime = 1d
maxretry = 3
EOF
    fail2ban_client -x start >"$work/fail2ban.start" 2>&1 || {
        cat "$work/fail2ban.start" >&2
        echo "real_firewall.sh: fail2ban did not start; its log:" >&2
        cat "$work/fail2ban.log" >&2 || true
        exit 1
    }
    fail2ban_pid=$(cat "$work/fail2ban.pid")
}

ways=(registry bare nft_bare)
if "$program" --nftables 192.0.2.200 >/dev/null 2>"$work/nft.err"; then
    ways+=(nft)
else
    echo "real_firewall.sh: the registry's nftables backend failed, its column is left out: $(tail -1 "$work/nft.err")" >&2
fi
if start_fail2ban; then
    ways+=(fail2ban f2b_nft)
else
    echo "real_firewall.sh: fail2ban is not installed; its columns are left out" >&2
fi

# One line per round and way: "RULES WAY BAN_US UNBAN_US".
times_file=$work/times
for rules in 10 300; do
    fill_rules_to "$rules"
    baseline=$(rule_count)
    for ((round = 1; round <= rounds; round++)); do
        # The ways take turns at going first, so slow drift falls on each.
        shift_by=$((round % ${#ways[@]}))
        order=("${ways[@]:shift_by}" "${ways[@]:0:shift_by}")
        for way in "${order[@]}"; do
            times=$("way_$way")
            read -r ban unban <<<"$times"
            echo "$rules $way $ban $unban" >>"$times_file"
            now=$(rule_count)
            if ((now != baseline)); then
                echo "real_firewall.sh: $way left $now rules, expected $baseline" >&2
                exit 1
            fi
            echo "  $rules rules, round $round: $way ban $((ban / count / 1000)) ms," \
                "unban $((unban / count / 1000)) ms per address" >&2
        done
    done
done

echo
echo "Milliseconds per operation: $count addresses x $rounds rounds at each rule count"
echo "($(ufw version | head -1), $(nft --version)$([[ " ${ways[*]} " == *" fail2ban "* ]] && echo ", fail2ban $(fail2ban-client -V)"))."
echo "Overhead: registry over bare, all rounds together; +- is twice the standard"
echo "error of the per-round overheads."
# Per round, the registry's overhead is compared with the bare commands of the
# same round; the spread of those per-round figures gives the +- column.
awk -v n="$count" '
    { total[$1, $2, "ban"] += $3; total[$1, $2, "unban"] += $4
      if (!($1 in seen)) { seen[$1] = 1; order[++rule_counts] = $1 }
      rounds[$1, $2]++; value[$1, $2, "ban", rounds[$1, $2]] = $3
      value[$1, $2, "unban", rounds[$1, $2]] = $4 }
    END {
        printf "%-6s %-6s %10s %10s %10s %8s %10s %8s %9s %8s\n", "rules", "op", "registry",
            "bare", "overhead", "+-", "fail2ban", "nft", "nft-bare", "f2b-nft"
        for (i = 1; i <= rule_counts; i++) {
            r = order[i]; k = rounds[r, "registry"]
            split("ban unban", ops, " ")
            for (j = 1; j <= 2; j++) {
                op = ops[j]; sum = 0; squares = 0
                for (x = 1; x <= k; x++) {
                    o = (value[r, "registry", op, x] - value[r, "bare", op, x]) * 100 / value[r, "bare", op, x]
                    sum += o; squares += o * o
                }
                mean = sum / k
                spread = k > 1 ? 2 * sqrt((squares - k * mean * mean) / (k - 1) / k) : 0
                ms = n * k * 1000
                peer = ((r, "fail2ban", op) in total) ? sprintf("%.1f", total[r, "fail2ban", op] / ms) : "-"
                nft = ((r, "nft", op) in total) ? sprintf("%.2f", total[r, "nft", op] / ms) : "-"
                bare_nft = sprintf("%.2f", total[r, "nft_bare", op] / ms)
                f2b_nft = ((r, "f2b_nft", op) in total) ? sprintf("%.1f", total[r, "f2b_nft", op] / ms) : "-"
                printf "%-6s %-6s %10.1f %10.1f %9.2f%% %7.2f%% %10s %8s %9s %8s\n", r, op,
                    total[r, "registry", op] / ms, total[r, "bare", op] / ms,
                    (total[r, "registry", op] - total[r, "bare", op]) * 100 / total[r, "bare", op],
                    spread, peer, nft, bare_nft, f2b_nft
            }
        }
    }' "$times_file"
