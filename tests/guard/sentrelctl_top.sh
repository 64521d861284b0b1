#!/usr/bin/env bash
# `sentrelctl top` in a real terminal: a tmux pane of 80x24 runs it against
# a guard fed a log, and the pane is read back. The screen shows the bans in
# force, the latest bans with their reason and origin, the most active /24
# and /64, and refreshes; `q` and Ctrl-C each leave the terminal as it was
# (the same stty settings, the main screen, the cursor shown) with exit
# status 0 and 130. Piped, it prints one plain screen without escapes.
#
# Usage (inside tests/realfw/netns_run.sh: the guard bans through a kernel
# set of this test's own namespace):
#   sentrelctl_top.sh SENTREL_SSHD_WATCH SENTRELCTL
# Exits 77 (skipped) when tmux is missing.
set -euo pipefail
guard=${1:?usage: sentrelctl_top.sh SENTREL_SSHD_WATCH SENTRELCTL}
ctl=${2:?usage: sentrelctl_top.sh SENTREL_SSHD_WATCH SENTRELCTL}

fail() {
  echo "sentrelctl_top: $*" >&2
  [[ -z ${pane:-} ]] || tmux_ capture-pane -p -t "$pane" >&2 || true
  exit 1
}
command -v tmux >/dev/null || {
  echo "sentrelctl_top: skipped: needs tmux" >&2
  exit 77
}

work=$(mktemp -d)
export TMUX_TMPDIR=$work
tmux_() { tmux -L sentrel-top "$@"; }
guard_pid=
cleanup() {
  tmux_ kill-server 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  [[ -z $guard_pid ]] || kill "$guard_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

socket=$work/sshd.sock
mkfifo "$work/log"
"$guard" --config /dev/null --store "$work/bans.db" --limit 2 --firewall nftables \
  --nft-table top_test --cut-connections no --control-socket "$socket" <"$work/log" \
  >"$work/guard.out" 2>&1 &
guard_pid=$!
exec 3>"$work/log"
fails() {
  local address=$1 times=$2 i
  for ((i = 0; i < times; i++)); do
    echo "Failed password for root from $address port $((40000 + i)) ssh2" >&3
  done
}
fails 198.51.100.2 2
fails 198.51.100.3 1
fails 2001:db8:51::2 2
for _ in $(seq 100); do
  [[ -S $socket ]] && "$ctl" --socket "$socket" list 2>/dev/null | grep -q '^2001:db8:51::2 ' && break
  sleep 0.1
done
"$ctl" --socket "$socket" ban 192.0.2.40 >/dev/null || fail "sentrelctl ban failed"

# Piped: one plain screen.
"$ctl" --socket "$socket" top >"$work/plain" || fail "sentrelctl top | ... exited with $?"
grep -q $'\x1b' "$work/plain" && fail "the plain screen holds escape sequences"
(($(wc -l <"$work/plain") <= 24)) || fail "the plain screen has more than 24 lines"
(($(wc -L <"$work/plain") <= 80)) || fail "the plain screen is wider than 80 columns"
expect_plain() {
  grep -qE "$1" "$work/plain" || { cat "$work/plain" >&2; fail "the plain screen lacks /$1/"; }
}
expect_plain '^Bans in force 3 +failures a minute 5 +bans a minute 3$'
expect_plain '^Fleet: none$'
expect_plain '^192\.0\.2\.40 +sentrelctl +local +(59m[0-9]{2}s|1h00m)$'
expect_plain '^198\.51\.100\.2 +failures +local +(59m[0-9]{2}s|1h00m)$'
expect_plain '^2001:db8:51::2 +failures +local +'
expect_plain '^198\.51\.100\.0/24 +3 +2001:db8:51::/64 +2$'
# Newest first: the request came last.
[[ $(grep -m1 -E '^(192|198|2001)' "$work/plain" | cut -d' ' -f1) == 192.0.2.40 ]] ||
  fail "the latest ban is not listed first"

# In a terminal.
tmux_ -f /dev/null new-session -d -s top -x 80 -y 24 "env PS1='$ ' bash --norc --noprofile"
pane=top
tmux_ send-keys -t "$pane" "stty -g >$work/stty.before; clear" Enter
sleep 0.3
screen() { tmux_ capture-pane -p -t "$pane"; }
wait_screen() {
  local _
  for _ in $(seq 50); do
    screen | grep -qE "$1" && return 0
    sleep 0.1
  done
  fail "the pane never showed /$1/"
}
# Runs top in the pane, checks the live screen, ends it with key $1 and
# expects exit status $2.
run_in_pane() {
  local key=$1 status=$2
  tmux_ send-keys -t "$pane" "clear; $ctl --socket $socket top; echo \"status \$?\"" Enter
  wait_screen '^LATEST BANS'
  [[ $(tmux_ display-message -p -t "$pane" '#{alternate_on}') == 1 ]] ||
    fail "top does not use the alternate screen"
  [[ $(tmux_ display-message -p -t "$pane" '#{cursor_flag}') == 0 ]] || fail "the cursor is shown"
  screen | grep -qE '^sentrel top +[0-9]{2}:[0-9]{2}:[0-9]{2} UTC +guard up [0-9]+s? *.*q: quit$' ||
    fail "no title line"
  screen | grep -qE '^198\.51\.100\.0/24 +3 +2001:db8:51::/64 +2$' || fail "no busiest prefixes"
  # A new failure shows within the next refreshes.
  fails "203.0.113.$((++failure_count))" 1
  wait_screen "^Bans in force 3 +failures a minute $failure_count "
  wait_screen '^203\.0\.113\.0/24 +[0-9]'
  tmux_ send-keys -t "$pane" "$key"
  wait_screen "^status $status$"
  [[ $(tmux_ display-message -p -t "$pane" '#{alternate_on}') == 0 ]] ||
    fail "after $key the pane is still on the alternate screen"
  [[ $(tmux_ display-message -p -t "$pane" '#{cursor_flag}') == 1 ]] ||
    fail "after $key the cursor is hidden"
  ! screen | grep -q 'LATEST BANS' || fail "after $key the view is still on the main screen"
  tmux_ send-keys -t "$pane" "stty -g >$work/stty.after" Enter
  sleep 0.3
  cmp -s "$work/stty.before" "$work/stty.after" || fail "after $key the terminal settings differ"
}
failure_count=5
run_in_pane q 0
run_in_pane C-c 130
echo "sentrelctl_top: the view fits 80x24, refreshes, and q and Ctrl-C leave the terminal as it was"
