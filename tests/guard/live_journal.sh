#!/usr/bin/env bash
# The guard following a live systemd journal, run by tests/realfw/netns_run.sh
# in a private network and mount namespace: a journald of its own on tmpfs,
# sshd's lines written through it, the guard reading with --journal (waiting
# for new entries) and banning through the real ufw, and a restart in the
# middle that must neither miss nor count again an entry.
#
# journald sets _SYSTEMD_UNIT itself from the writer's control group, and the
# guard reads only ssh.service and sshd.service. So the lines that count are
# written from a control group named ssh.service (created for the test on the
# machine's cgroup2 hierarchy and removed at the end); the same lines written
# from elsewhere under the identifier "sshd" must not count.
#
# Usage: netns_run.sh live_journal.sh GUARD (a guard built with libsystemd)
set -euo pipefail

guard=$1
[[ -n ${NETNS_RUN_NET_NAMESPACE:-} ]] || { echo "run me through netns_run.sh" >&2; exit 2; }
journald=/lib/systemd/systemd-journald
for program in "$journald" systemd-cat; do
  command -v "$program" >/dev/null || { echo "live_journal: missing $program" >&2; exit 77; }
done
cgroup_root=/sys/fs/cgroup/unified
[[ $(stat -f -c %T "$cgroup_root" 2>/dev/null) == cgroup2fs ]] || cgroup_root=/sys/fs/cgroup
[[ $(stat -f -c %T "$cgroup_root" 2>/dev/null) == cgroup2fs ]] ||
  { echo "live_journal: no cgroup2 hierarchy to place a writer in ssh.service" >&2; exit 77; }
slice=$cgroup_root/sentrel_live_journal_$$.slice
unit_group=$slice/ssh.service

work=$(mktemp -d)
journald_pid=
guard_pid=
writer_pid=
cleanup() {
  exec 3>&-
  [[ -z $writer_pid ]] || kill "$writer_pid" 2>/dev/null || true
  [[ -z $guard_pid ]] || kill "$guard_pid" 2>/dev/null || true
  [[ -z $journald_pid ]] || kill "$journald_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rmdir "$unit_group" "$slice" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "live_journal: $*" >&2
  for out in "$work"/guard*.out "$work"/guard*.err; do
    [[ -e $out ]] && { echo "--- $(basename "$out"):" >&2; cat "$out" >&2; }
  done
  exit 1
}

# Waits up to $1 tenths of a second for the command after it to succeed.
eventually() {
  local tenths=$1
  shift
  for ((i = 0; i < tenths; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# How many lines of file $1 are exactly $2.
lines_of() { grep -cxF -- "$2" "$1" || true; }
has_lines() { [[ $(lines_of "$1" "$2") -ge $3 ]]; }

# Writes the lines $@ as sshd.service would: through one systemd-cat that
# lives in its control group for the whole test (journald reads a writer's
# control group when its lines arrive, so a writer that has already exited
# would lose the unit).
sshd_says() { printf '%s\n' "$@" >&3; }

# Writes the lines $@ as any local user can: identifier "sshd", no unit.
forger_says() { printf '%s\n' "$@" | systemd-cat -t sshd; }

failed() { echo "Failed password for root from $1 port 40000 ssh2"; }

start_guard() {  # OUTPUT_NAME
  "$guard" --config /dev/null --journal --cursor-file "$work/cursor" --limit 3 \
    --whitelist 192.0.2.99 --store "$work/bans.db" >"$work/$1.out" 2>"$work/$1.err" &
  guard_pid=$!
}

stop_guard() {
  kill -TERM "$guard_pid"
  local status=0
  wait "$guard_pid" || status=$?
  guard_pid=
  [[ $status -eq 0 ]] || fail "the guard exited $status at SIGTERM"
}

# A journald of its own: sockets in /run/systemd, files in /run/log/journal
# (never flushed to /var/log/journal, which is shadowed too).
mkdir -p /run/systemd /var/log/journal
mount -n -t tmpfs -o mode=0755 sentrel_run_systemd /run/systemd
mount -n -t tmpfs -o mode=0755 sentrel_journal /var/log/journal
"$journald" </dev/null >"$work/journald.log" 2>&1 &
journald_pid=$!
eventually 50 test -S /run/systemd/journal/stdout || fail "journald did not start"
mkdir -p "$unit_group"
mkfifo "$work/sshd.fifo"
(
  echo "$BASHPID" >"$unit_group/cgroup.procs"
  exec systemd-cat -t sshd <"$work/sshd.fifo"
) &
writer_pid=$!
exec 3>"$work/sshd.fifo"

sshd_says "$(failed 192.0.2.10)"
eventually 30 bash -c "journalctl -u ssh.service -o cat | grep -qF 192.0.2.10" ||
  fail "journald did not give the entry the unit ssh.service"

# Without a cursor the guard starts at the journal's end: 192.0.2.10, already
# there, is never counted. A whitelisted probe shows that it is waiting.
start_guard guard1
ready=no
for ((probe = 0; probe < 10; probe++)); do
  sshd_says "$(failed 192.0.2.99)"
  if eventually 10 has_lines "$work/guard1.out" "whitelisted 192.0.2.99" 1; then
    ready=yes
    break
  fi
done
[[ $ready == yes ]] || fail "the guard never saw a new journal entry"

forger_says "$(failed 192.0.2.66)" "$(failed 192.0.2.66)" "$(failed 192.0.2.66)"
sshd_says "$(failed 192.0.2.7)"
sshd_says "$(failed 192.0.2.7)"
eventually 50 has_lines "$work/guard1.out" "fail 192.0.2.7" 2 || fail "the guard missed a new entry"
stop_guard
[[ -s $work/cursor ]] || fail "the guard kept no cursor"

# Written while the guard is stopped: the restart reads it, and nothing before.
sshd_says "$(failed 192.0.2.7)"
start_guard guard2
eventually 50 has_lines "$work/guard2.out" "fail 192.0.2.7" 1 ||
  fail "the restarted guard missed the entry written while it was stopped"
sshd_says "$(failed 192.0.2.7)" "$(failed 192.0.2.7)"
eventually 100 has_lines "$work/guard2.out" "ban 192.0.2.7" 1 || fail "the guard did not ban 192.0.2.7"
ufw status | grep -qE "DENY +192\.0\.2\.7( |$)" || fail "no ufw rule denies 192.0.2.7"
stop_guard

[[ $(lines_of "$work/guard1.out" "fail 192.0.2.7") -eq 2 ]] || fail "the first run counted a line twice"
[[ $(lines_of "$work/guard2.out" "fail 192.0.2.7") -eq 3 ]] ||
  fail "the restart counted again an entry before its cursor, or missed one"
! grep -qF 192.0.2.10 "$work"/guard*.out || fail "an entry from before the first start was counted"
! grep -qF 192.0.2.66 "$work"/guard*.out || fail "a line of no sshd unit was counted"
echo "live_journal: ok"
