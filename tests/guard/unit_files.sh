#!/usr/bin/env bash
# The installed unit names the paths of its install, and the shipped drop-in
# narrows its capabilities to CAP_NET_ADMIN, as systemd's own unit loader
# (systemd-analyze security --offline) merges them; the sudoers file parses.
#
# Usage: unit_files.sh BUILD_DIR
set -euo pipefail
build=$1
fail() {
  echo "unit_files: $*" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The value of the unit's line KEY=.
unit_line() { sed -n "s/^$1=//p" "$2"; }

# An install under a prefix of its own names that prefix.
cmake --install "$build" --component guard --prefix "$work/local" >/dev/null
unit=$work/local/lib/systemd/system/sentrel-sshd.service
[[ -f $unit ]] || fail "no unit under the prefix"
[[ $(unit_line ExecStart "$unit") == \
  "$work/local/sbin/sentrel_sshd_watch --config $work/local/etc/sentrel/sshd.conf" ]] ||
  fail "the unit names other paths than its install's: $(unit_line ExecStart "$unit")"
[[ $(unit_line ConditionPathExists "$unit") == "$work/local/etc/sentrel/sshd.conf" ]] ||
  fail "the unit's condition names another configuration file"
[[ -x $work/local/sbin/sentrel_sshd_watch && -f $work/local/etc/sentrel/sshd.conf ]] ||
  fail "the program or the configuration file is not where the unit says"
! grep -q '@' "$unit" || fail "the unit keeps a placeholder: $(grep '@' "$unit")"

# The packages' install: /usr, with the configuration in /etc.
DESTDIR=$work/root cmake --install "$build" --component guard --prefix /usr >/dev/null
unit=$work/root/usr/lib/systemd/system/sentrel-sshd.service
[[ $(unit_line ExecStart "$unit") == "/usr/sbin/sentrel_sshd_watch --config /etc/sentrel/sshd.conf" ]] ||
  fail "the /usr unit names $(unit_line ExecStart "$unit")"
[[ -f $work/root/etc/sentrel/sshd.conf ]] || fail "no /etc/sentrel/sshd.conf in the /usr install"
[[ $(stat -c %a "$work/root/etc/sudoers.d/sentrel") == 440 ]] || fail "sudoers.d/sentrel is not mode 0440"
if command -v visudo >/dev/null; then
  visudo -cqf "$work/root/etc/sudoers.d/sentrel" || fail "sudoers.d/sentrel does not parse"
fi

command -v systemd-analyze >/dev/null || { echo "needs systemd-analyze" >&2; exit 77; }
# systemd-analyze starts systemd's unit loader, which makes /run/systemd on
# this machine's own /run (whatever --root says) when it is missing, and
# fails when it cannot. A booted system has it; a bare container or chroot
# may not, and there an ordinary user cannot make it: the loader then runs
# in a user namespace of its own, over a private /run.
analyze=(systemd-analyze)
if [[ ! -d /run/systemd && ! -w /run ]]; then
  # shellcheck disable=SC2016 # expanded by the inner shell
  private_run='mount -t tmpfs run /run && exec systemd-analyze "$@"'
  unshare --user --map-root-user --mount sh -c "$private_run" - --version >/dev/null 2>&1 || {
    echo "needs /run/systemd, which systemd-analyze makes when it is missing: this user" \
      "can neither make it nor mount a private /run in a user namespace" >&2
    exit 77
  }
  analyze=(unshare --user --map-root-user --mount sh -c "$private_run" -)
fi
# The capabilities the unit keeps, as systemd merges the unit and its
# drop-ins: the names of the failed CapabilityBoundingSet checks.
kept() {
  "${analyze[@]}" security --offline=true --root="$work/root" sentrel-sshd.service \
    2>"$work/analyze.err" | sed -n 's/^✗ CapabilityBoundingSet=~\([^ ]*\).*/\1/p' | sort | tr '\n' ' '
}
without=$(kept)
[[ $without == *CAP_NET_ADMIN* && $without == *"CAP_SET(UID|GID|PCAP)"* ]] ||
  fail "systemd did not read the unit's capabilities: '$without'; systemd-analyze said:" \
    "$(cat "$work/analyze.err")"
drop_ins=$work/root/etc/systemd/system/sentrel-sshd.service.d
mkdir -p "$drop_ins"
ln -s "$work/root/usr/share/sentrel/nftables-capabilities.conf" "$drop_ins/"
with=$(kept)
[[ $with == "CAP_NET_ADMIN " ]] || fail "with the drop-in the unit keeps: $with"
# The drop-in's first line is what makes it narrow: without it systemd
# joins the two sets, and nothing is taken away.
sed '/^CapabilityBoundingSet=$/d' "$work/root/usr/share/sentrel/nftables-capabilities.conf" \
  >"$drop_ins/joined.conf"
rm "$drop_ins/nftables-capabilities.conf"
[[ $(kept) == "$without" ]] || fail "a drop-in without the reset line narrowed the set: $(kept)"
echo "unit_files: ok"
