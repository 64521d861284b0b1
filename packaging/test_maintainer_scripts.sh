#!/usr/bin/env bash
# Runs the maintainer scripts of a sentrel .deb where systemd is not running
# and checks that each exits 0 and does its part: postinst enables the unit,
# prerm upgrade keeps the bans, prerm remove lifts them and postrm purge
# removes the state directory. prerm remove is run on both of its routes:
# without the guard it deletes the ufw rules of the stored addresses and the
# guard's nftables table itself, never letting a stored text reach a command
# as anything but one address; with the packaged guard on PATH (its library
# from the library packages) the guard lifts the bans it made, rules and
# records, and the script drops the nftables table after it.
#
# Usage: packaging/test_maintainer_scripts.sh SENTREL_DEB LIBRARY_DEB...
# (the library packages the guard links: libsentrel1, libsentrel-fleet1)
#
# Everything runs as root in the private network and mount namespace of
# tests/realfw/netns_run.sh (its own ufw and nftables, a fresh /run without
# systemd), with tmpfs over every other place the scripts write to:
# /var/lib, /etc/systemd/system and the unit directory. The host's copies of
# those are compared before and after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
unit=sentrel-sshd.service

fail() {
  echo "test_maintainer_scripts: $*" >&2
  exit 1
}
say() { echo "test_maintainer_scripts: $*"; }

# The stored ban lines: three real bans, then texts that must reach no
# command. $1 is a path that must never come to exist.
store_lines() {
  cat <<LINES
192.0.2.7-@1766410359,1766424759
2001:db8::9-1766410359
::ffff:198.51.100.4-1766410359
\$(touch $1)-1766410359
;touch $1;-1766410359
\`touch $1\`-1766410359
192.0.2.8 to any port 22-1766410359
LINES
}

# Runs maintainer script $1 with arguments $2... as dpkg runs it.
run_script() {
  local script=$1
  shift
  DPKG_MAINTSCRIPT_PACKAGE=sentrel DPKG_MAINTSCRIPT_NAME=$script \
    sh "$control/$script" "$@" || fail "$script $* exited with $?"
}

control=
banned() {
  ufw status | grep -qF "$1"
}

inside() {
  local work=$1 root=$1/root marker=$1/injected
  control=$1/control
  [[ ! -d /run/systemd/system ]] || fail "systemd counts as running in the namespace"
  mount -n -t tmpfs -o mode=0755 sentrel_var_lib /var/lib
  mount -n -t tmpfs -o mode=0755 sentrel_units /etc/systemd/system
  mount -n -t tmpfs -o mode=0755 sentrel_unit_dir /usr/lib/systemd/system
  cp -a "$work/targets/." /usr/lib/systemd/system/
  if [[ -f $root/usr/lib/systemd/system/$unit ]]; then
    cp "$root/usr/lib/systemd/system/$unit" /usr/lib/systemd/system/
  else
    # A package without the unit yet: a stand-in shows the enabling.
    printf '[Service]\nExecStart=/bin/true\n\n[Install]\nWantedBy=multi-user.target\n' \
      >/usr/lib/systemd/system/$unit
  fi
  local plain_path=$PATH

  say "postinst configure"
  run_script postinst configure
  [[ -L /etc/systemd/system/multi-user.target.wants/$unit ]] || fail "postinst did not enable $unit"

  mkdir -p /var/lib/sentrel
  store_lines "$marker" >/var/lib/sentrel/bans.db
  for address in 192.0.2.7 2001:db8::9 198.51.100.4; do
    ufw prepend deny from "$address" to any >/dev/null
    banned "$address" || fail "could not set up the ban of $address"
  done
  nft add table inet sentrel_sshd
  nft add set inet sentrel_sshd banned4 '{ type ipv4_addr; }'
  nft add element inet sentrel_sshd banned4 '{ 192.0.2.7 }'

  say "prerm upgrade keeps the bans"
  run_script prerm upgrade 0.1.0-1
  banned 192.0.2.7 || fail "prerm upgrade lifted a ban"
  nft list table inet sentrel_sshd >/dev/null || fail "prerm upgrade dropped the nftables table"

  say "prerm remove without the guard lifts the stored bans"
  ! command -v sentrel_sshd_watch >/dev/null || fail "a guard is on PATH: $(command -v sentrel_sshd_watch)"
  run_script prerm remove
  for address in 192.0.2.7 2001:db8::9 198.51.100.4; do
    ! banned "$address" || fail "prerm remove left the ban of $address"
  done
  banned "22/tcp" || fail "prerm remove deleted a rule that is not the guard's"
  ! nft list table inet sentrel_sshd >/dev/null 2>&1 || fail "prerm remove left the nftables table"
  [[ ! -e $marker ]] || fail "a stored text reached a shell"

  say "prerm remove with the guard on PATH: the guard lifts its bans"
  export PATH=$root/usr/sbin:$plain_path
  LD_LIBRARY_PATH=$(dirname "$(find "$root/usr/lib" -name 'libsentrel.so.1' | head -n 1)")
  export LD_LIBRARY_PATH
  rm /var/lib/sentrel/bans.db
  local address
  for address in 192.0.2.7 2001:db8::9; do
    printf 'Failed password for root from %s port 40000 ssh2\n' "$address" "$address"
  done | sentrel_sshd_watch --config /dev/null --store /var/lib/sentrel/bans.db --limit 2 \
    --cut-connections no >"$work/guard.out" || fail "the packaged guard did not run"
  for address in 192.0.2.7 2001:db8::9; do
    banned "$address" || fail "the packaged guard did not ban $address"
  done
  # The table an earlier run with "firewall = nftables" left: it goes even
  # when the guard's own lifting succeeds.
  nft add table inet sentrel_sshd
  nft add set inet sentrel_sshd banned4 '{ type ipv4_addr; }'
  run_script prerm remove >"$work/prerm.out"
  for address in 192.0.2.7 2001:db8::9; do
    grep -qxF "lifted $address" "$work/prerm.out" || fail "the guard did not lift $address"
    ! banned "$address" || fail "prerm remove left the guard's ban of $address"
  done
  banned "22/tcp" || fail "the guard deleted a rule that is not its own"
  ! nft list table inet sentrel_sshd >/dev/null 2>&1 ||
    fail "prerm remove left the nftables table after the guard lifted its bans"
  sentrel_sshd_watch --config /dev/null --store /var/lib/sentrel/bans.db --lift-all </dev/null \
    >"$work/again.out" || fail "the guard could not read its store after prerm remove"
  [[ ! -s $work/again.out ]] || fail "prerm remove left the guard's records: $(cat "$work/again.out")"

  say "prerm remove while a guard runs outside systemd: it is stopped, then its bans lifted"
  mkfifo "$work/log"
  sentrel_sshd_watch --config /dev/null --store /var/lib/sentrel/bans.db --limit 2 \
    --cut-connections no <"$work/log" >"$work/running.out" 2>&1 &
  local guard=$!
  exec 3>"$work/log"
  printf 'Failed password for root from 192.0.2.20 port %s ssh2\n' 40000 40001 >&3
  local tries=0
  until banned 192.0.2.20; do
    ((++tries < 100)) || fail "the running guard did not ban 192.0.2.20: $(cat "$work/running.out")"
    sleep 0.1
  done
  run_script prerm remove >"$work/prerm.out" 2>&1
  ! kill -0 "$guard" 2>/dev/null || fail "prerm remove left the running guard running"
  wait "$guard" || true
  exec 3>&-
  grep -qxF "lifted 192.0.2.20" "$work/prerm.out" || fail "prerm remove did not lift the running guard's ban"
  ! banned 192.0.2.20 || fail "prerm remove left the running guard's ban"

  say "prerm remove while another program holds the store: it fails, and changes nothing"
  ufw prepend deny from 192.0.2.21 to any >/dev/null
  echo "192.0.2.21-$(date +%s)" >/var/lib/sentrel/bans.db
  # A program of its own holding the lock: the subshell takes it and becomes
  # sleep, so killing it frees the lock.
  (
    exec 9>>/var/lib/sentrel/bans.db.lock
    flock 9
    exec sleep 60
  ) &
  local holder=$!
  tries=0
  while flock -n /var/lib/sentrel/bans.db.lock true; do
    ((++tries < 100)) || fail "flock did not take the store's lock"
    sleep 0.1
  done
  if DPKG_MAINTSCRIPT_PACKAGE=sentrel DPKG_MAINTSCRIPT_NAME=prerm \
    sh "$control/prerm" remove 2>"$work/refused.err"; then
    fail "prerm remove succeeded while another program held the store"
  fi
  grep -qF "is in use by process" "$work/refused.err" ||
    fail "prerm remove did not say which process holds the store: $(cat "$work/refused.err")"
  banned 192.0.2.21 || fail "a refused prerm remove lifted a ban"
  grep -q '^192.0.2.21-' /var/lib/sentrel/bans.db || fail "a refused prerm remove changed the store"
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  run_script prerm remove >/dev/null 2>&1
  ! banned 192.0.2.21 || fail "prerm remove, once the store was free, left its ban"
  export PATH=$plain_path
  unset LD_LIBRARY_PATH

  say "postrm remove, postrm purge"
  run_script postrm remove
  [[ $(readlink "/etc/systemd/system/$unit") == /dev/null ]] || fail "postrm remove did not mask $unit"
  run_script postrm purge
  [[ ! -e /var/lib/sentrel ]] || fail "postrm purge left /var/lib/sentrel"
  [[ ! -e /etc/systemd/system/$unit && ! -e /etc/systemd/system/multi-user.target.wants/$unit ]] ||
    fail "postrm purge left $unit enabled or masked"
  say "every script exited 0"
}

if [[ ${1:-} == --inside ]]; then
  inside "$2"
  exit 0
fi

usage="usage: test_maintainer_scripts.sh SENTREL_DEB LIBRARY_DEB..."
deb=${1:?$usage}
: "${2:?$usage}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -x "$deb" "$work/root"
for library_deb in "${@:2}"; do
  dpkg-deb -x "$library_deb" "$work/root"
done
# The target the unit is wanted by, so that enabling it finds that target.
mkdir -p "$work/targets"
cp -a /usr/lib/systemd/system/multi-user.target "$work/targets/" 2>/dev/null || true
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$(basename "$deb") has no $script"
done

# What the scripts could change on the host if the namespace leaked.
fingerprint() {
  find /etc/systemd/system /var/lib/systemd /usr/lib/systemd/system -print0 2>/dev/null |
    sort -z | xargs -0 ls -ld --time-style=+%s 2>/dev/null
  ls -ld /var/lib/sentrel /etc/sentrel 2>&1 || true
}
before=$(fingerprint)
bash "$here/../tests/realfw/netns_run.sh" -- bash "$here/test_maintainer_scripts.sh" --inside "$work"
after=$(fingerprint)
if [[ $before != "$after" ]]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
  fail "the host's files changed"
fi
say "ok; the host's files are unchanged"
