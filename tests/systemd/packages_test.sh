#!/usr/bin/env bash
# The Debian packages under a real systemd: a fresh Debian 12 root boots
# with systemd-nspawn -b in a network namespace of this test's own, joined
# by veth pairs to an attacker's namespace and a user's. Inside it the
# packages are installed with apt, and everything is checked through the
# real ssh.service and real sshd logins: the service enabled and running
# under the unit's hardening, bans in the firewall (ufw rules, or the
# kernel set of the guard's nftables table) and in force against the
# attacker's traffic, the user never banned, sentrelctl, restart (no journal
# line counted twice), stop, reboot (bans back), apt remove (bans lifted,
# table gone) and apt purge (nothing of the packages left). The metrics file
# is written where the sample configuration puts it.
#
# Usage: tests/systemd/packages_test.sh [PACKAGE_DIR [FIREWALL...]]
#   PACKAGE_DIR  where libsentrel1_*.deb, libsentrel-fleet1_*.deb and
#                sentrel_*.deb are (build/package)
#   FIREWALL     ufw, nftables or both (the default)
#
# The Debian root comes from .ci/debian_root.sh (a cached tarball; making it
# needs the package mirror once). Everything else runs inside
# `unshare --net --mount --fork`: the namespaces are children of a private
# one, so nothing reaches the host's network namespace, and that private
# namespace's own ruleset is checked to be still empty at the end. The
# host's interfaces and the files the packages would touch are compared
# before and after. Exits 77 (skipped) where a tool is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

fail() {
  echo "systemd test: FAIL: $*" >&2
  if [[ -n ${leader:-} ]]; then
    echo "--- the guard's journal:" >&2
    nsenter -t "$leader" -a journalctl -u sentrel-sshd.service --no-pager -n 30 >&2 || true
  fi
  exit 1
}
say() { echo "systemd test: $*"; }
skip() {
  echo "systemd test: skipped: $*"
  exit 77
}

# The packages the root holds besides apt: systemd, sshd, both firewalls,
# and what the sentrel packages depend on (read from the packages, so that
# apt installs them with no mirror).
root_packages() {
  local deb
  echo systemd systemd-sysv dbus openssh-server nftables ufw sudo conntrack iproute2
  for deb in "$@"; do
    dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' |
      grep -v '^libsentrel'
  done
}

# ---------------------------------------------------------------- inside --
# Runs in the private network and mount namespace.

work=
leader=
nspawn_pid=
declare -A holder

in_box() { nsenter -t "$leader" -a -- "$@"; }
from() {
  local who=$1
  shift
  nsenter --net="/proc/${holder[$who]}/ns/net" -- "$@"
}

# Seconds since the phase began, for the cost of each.
phase_start=$SECONDS
phase() {
  say "$* (t=$((SECONDS - phase_start)) s)"
}

cleanup() {
  set +e
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [[ -n $leader ]] && kill -s SIGRTMIN+4 "$leader" 2>/dev/null # poweroff
    for _ in $(seq 100); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null
  fi
  for pid in "${holder[@]}"; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
}

namespaces() {
  for who in box attacker user; do
    unshare --net sleep 3600 &
    holder[$who]=$!
  done
  sleep 0.2
  ip link add sa type veth peer name sb
  ip link set sa netns "${holder[box]}"
  ip link set sb netns "${holder[attacker]}"
  ip link add ua type veth peer name ub
  ip link set ua netns "${holder[box]}"
  ip link set ub netns "${holder[user]}"
  from box ip link set lo up
  from box ip link set sa address 02:00:00:51:00:01 up
  from box ip addr add 198.51.100.1/24 dev sa
  from box ip addr add 2001:db8:51::1/64 dev sa nodad
  from box ip link set ua address 02:00:00:52:00:01 up
  from box ip addr add 203.0.113.1/24 dev ua
  from box ip addr add 2001:db8:52::1/64 dev ua nodad
  from attacker ip link set lo up
  from attacker ip link set sb up
  from attacker ip addr add 198.51.100.2/24 dev sb
  from attacker ip addr add 2001:db8:51::2/64 dev sb nodad
  from user ip link set lo up
  from user ip link set ub up
  from user ip addr add 203.0.113.2/24 dev ub
  from user ip addr add 2001:db8:52::2/64 dev ub nodad
}

# Whether process $1 descends from process $2.
descends() {
  local pid=$1
  while [[ $pid -gt 1 ]]; do
    pid=$(awk '$1 == "PPid:" { print $2 }' "/proc/$pid/status" 2>/dev/null) || return 1
    [[ -n $pid ]] || return 1
    [[ $pid == "$2" ]] && return 0
  done
  return 1
}

# Boots the container on $work/root and waits for its systemd to be up.
boot() {
  systemd-nspawn -D "$work/root" -b --register=no --keep-unit -q --console=read-only \
    --machine=sentrel-box --network-namespace-path="/proc/${holder[box]}/ns/net" \
    --capability=CAP_NET_ADMIN </dev/null >>"$work/console.log" 2>&1 &
  nspawn_pid=$!
  leader=
  local pid
  for _ in $(seq 200); do
    for pid in $(pgrep -x systemd); do
      if [[ $(awk '$1 == "NSpid:" { print $NF }' "/proc/$pid/status" 2>/dev/null) == 1 ]] &&
        descends "$pid" "$nspawn_pid"; then
        leader=$pid
      fi
    done
    [[ -n $leader ]] && break
    kill -0 "$nspawn_pid" 2>/dev/null || { tail -n 20 "$work/console.log" >&2; fail "systemd-nspawn exited"; }
    sleep 0.1
  done
  [[ -n $leader ]] || { tail -n 30 "$work/console.log" >&2; fail "the container's systemd did not start"; }
  # Until its manager answers, systemctl fails at once; then it waits.
  local state= deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)); do
    state=$(timeout 90 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null) || true
    [[ $state == running || $state == degraded ]] && break
    sleep 0.2
  done
  [[ $state == running || $state == degraded ]] || fail "the container did not boot: '$state'"
  if [[ $state == degraded ]]; then
    say "booted degraded; failed units: $(in_box systemctl --failed --plain --no-legend | awk '{print $1}' | paste -sd' ')"
  fi
}

poweroff() {
  in_box systemctl poweroff >/dev/null 2>&1 || true
  for _ in $(seq 300); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$nspawn_pid" 2>/dev/null || fail "the container did not power off in 30 s"
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=
  leader=
}

ssh_options=(-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=no
  -o NumberOfPasswordPrompts=1 -o ConnectTimeout=3 -o PubkeyAuthentication=no -o LogLevel=ERROR)
# A login by user $1 ("alice") from namespace $2 to address $3 with password $4.
login() {
  echo "--- $1@$3 from $2" >>"$work/ssh.log"
  from "$2" timeout 10 sshpass -p "$4" ssh "${ssh_options[@]}" "$1@$3" true 2>>"$work/ssh.log"
}
# Whether namespace $1 can open a TCP connection to the container's sshd at $2.
reaches() {
  from "$1" timeout 3 bash -c "exec 3<>/dev/tcp/$2/22" 2>/dev/null
}

table=
firewall=
metrics=/var/lib/prometheus/node-exporter/sentrel_sshd.prom
# Whether the firewall holds a ban of address $1.
in_firewall() {
  if [[ $firewall == ufw ]]; then
    in_box ufw status | grep -qE "^Anywhere( \(v6\))? +DENY +$1( |$)|DENY +$1( |$)"
  else
    in_box nft list table inet "$table" 2>/dev/null | grep -qE "(^|[ {,])$1([ ,}]|$)"
  fi
}
guard_listed() { in_box sentrelctl list | grep -q "^$1 until "; }
status_value() { in_box sentrelctl status | awk -v k="$1" '$1 == k { print $2 }'; }

# Fails five logins from $2 as alice and waits until the guard bans $2
# ($1 the attacker's namespace).
attack() {
  local who=$1 address=$2 target=$3
  for _ in 1 2 3 4 5; do
    login alice "$who" "$target" wrong-password &
  done
  wait_for_children_but_holders
  for _ in $(seq 100); do
    guard_listed "$address" && break
    sleep 0.1
  done
  guard_listed "$address" || fail "five failed logins from $address did not ban it"
}
wait_for_children_but_holders() {
  local pid
  for pid in $(jobs -p); do
    [[ " ${holder[*]} $nspawn_pid " == *" $pid "* ]] || wait "$pid" 2>/dev/null || true
  done
}

# Runs "$@" until it succeeds, for up to five seconds.
within_5s() {
  local _
  for _ in $(seq 50); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

check_banned() {
  local address=$1 who=$2 target=$3
  guard_listed "$address" || fail "$4: sentrelctl list lacks $address"
  within_5s in_firewall "$address" || fail "$4: the $firewall firewall holds no ban of $address"
  ! reaches "$who" "$target" || fail "$4: $address still reaches sshd at $target"
}

check_user() {
  login alice user 203.0.113.1 right-password ||
    fail "$1: the user could not log in over IPv4: $(tail -n 3 "$work/ssh.log")"
  login alice user 2001:db8:52::1 right-password ||
    fail "$1: the user could not log in over IPv6: $(tail -n 3 "$work/ssh.log")"
  ! in_box sentrelctl list | grep -q '^203\.0\.113\.2 \|^2001:db8:52::2 ' ||
    fail "$1: the user was banned"
}

run_firewall() {
  firewall=$1
  phase_start=$SECONDS
  say "=== firewall $firewall"
  rm -rf "$work/root"
  mkdir "$work/root"
  tar -C "$work/root" -xf "$tarball"
  mkdir -p "$work/root/root/debs"
  local library_debs
  IFS=: read -ra library_debs <<<"$deb_library"  # the library packages, joined by ':'
  cp "${library_debs[@]}" "$deb_guard" "$work/root/root/debs/"
  # The user, and an sshd that takes passwords (Debian's default) with
  # keyboard-interactive off, so that one wrong password is one failure.
  # On the kernel set a banned attacker's last packets are dropped, so its
  # unauthenticated sessions stay open in sshd until LoginGraceTime; past
  # MaxStartups' default of 10 sshd would refuse some of the user's logins
  # at random ("kex_exchange_identification: Connection closed").
  chroot "$work/root" useradd -m -s /bin/sh alice
  echo 'alice:right-password' | chroot "$work/root" chpasswd
  printf 'KbdInteractiveAuthentication no\nPasswordAuthentication yes\nMaxStartups 100\n' \
    >"$work/root/etc/ssh/sshd_config.d/test.conf"
  echo sentrel-box >"$work/root/etc/hostname"
  phase "root unpacked"

  boot
  in_box systemctl is-active --quiet ssh.service || fail "ssh.service is not running"
  phase "booted"
  if [[ $firewall == ufw ]]; then
    in_box ufw allow 22/tcp >/dev/null
    in_box ufw --force enable >/dev/null
  fi
  login alice user 203.0.113.1 right-password || fail "the user cannot log in before the install"

  in_box sh -c 'cd /root/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      ./libsentrel1_*.deb ./libsentrel-fleet1_*.deb ./sentrel_*.deb' >"$work/apt-install.log" 2>&1 ||
    { tail -n 20 "$work/apt-install.log" >&2; fail "apt install of the packages failed"; }
  [[ $(in_box systemctl is-enabled sentrel-sshd.service) == enabled ]] || fail "the unit is not enabled"
  table=$(in_box sed -n 's/^[[:space:]]*nft-table[[:space:]]*=[[:space:]]*\([A-Za-z0-9_]*\).*/\1/p' \
    /etc/sentrel/sshd.conf | tail -n 1)
  [[ -n $table ]] || fail "/etc/sentrel/sshd.conf names no nft-table"
  wait_active
  # The metrics file where the sample configuration puts it, in the folder
  # prometheus-node-exporter makes.
  in_box mkdir -p "$(dirname "$metrics")"
  in_box sed -i "s|^# metrics-file = .*|metrics-file = $metrics|" /etc/sentrel/sshd.conf
  if [[ $firewall == nftables ]]; then
    # As the unit's own comment says: the firewall in sshd.conf and the
    # capability line in a drop-in.
    in_box sed -i -e 's/^firewall = ufw$/firewall = nftables/' \
      -e 's/^cut-connections = yes$/cut-connections = no/' /etc/sentrel/sshd.conf
    in_box mkdir -p /etc/systemd/system/sentrel-sshd.service.d
    # The drop-in the package ships, which empties the unit's set first.
    in_box ln -s /usr/share/sentrel/nftables-capabilities.conf \
      /etc/systemd/system/sentrel-sshd.service.d/nftables-capabilities.conf
    in_box systemctl daemon-reload
  fi
  in_box systemctl restart sentrel-sshd.service
  wait_active
  in_box test -s "$metrics" || fail "the guard wrote no metrics file at $metrics"
  phase "installed"

  check_hardening
  phase "hardening checked"

  attack attacker 198.51.100.2 198.51.100.1
  check_banned 198.51.100.2 attacker 198.51.100.1 "IPv4 attack"
  attack attacker 2001:db8:51::2 2001:db8:51::1
  check_banned 2001:db8:51::2 attacker 2001:db8:51::1 "IPv6 attack"
  # One wrong password, then the right one: the user stays unbanned.
  login alice user 203.0.113.1 wrong-password || true
  check_user "after the attacks"
  ! in_box journalctl -u sentrel-sshd.service --no-pager | grep -F 'are not cut' >&2 ||
    fail "the guard could not cut connections under the unit's capabilities"
  # sudo runs the firewall's commands without a PAM session
  # (/etc/sudoers.d/sentrel), so pam_limits logs nothing per ban.
  ! in_box journalctl --no-pager | grep -F 'pam_limits(sudo:session)' >&2 ||
    fail "sudo's PAM session logged a limit it could not set"
  phase "bans in force"

  in_box sentrelctl ban 192.0.2.40 >/dev/null || fail "sentrelctl ban failed"
  in_firewall 192.0.2.40 || fail "sentrelctl ban: not in the firewall"
  in_box sentrelctl unban 192.0.2.40 >/dev/null || fail "sentrelctl unban failed"
  ! in_firewall 192.0.2.40 || fail "sentrelctl unban: still in the firewall"
  ! in_box sentrelctl unban 192.0.2.40 >/dev/null 2>&1 || fail "sentrelctl unban of no ban succeeded"
  [[ $(status_value banned_now) == 2 ]] || fail "sentrelctl status: banned_now $(status_value banned_now)"
  phase "sentrelctl"

  in_box systemctl restart sentrel-sshd.service
  wait_active
  check_banned 198.51.100.2 attacker 198.51.100.1 "after restart"
  check_banned 2001:db8:51::2 attacker 2001:db8:51::1 "after restart"
  sleep 1
  [[ $(status_value failures) == 0 ]] || fail "after restart the journal's lines were counted again"
  [[ $(status_value bans) == 0 ]] || fail "after restart bans were made again"
  phase "restart"

  in_box systemctl stop sentrel-sshd.service
  ! in_box systemctl is-active --quiet sentrel-sshd.service || fail "the service did not stop"
  in_firewall 198.51.100.2 || fail "stopping the service lifted a ban"
  in_box grep -qx 'sentrel_sshd_active_bans 2' "$metrics" ||
    fail "the metrics file written at stop does not show the two bans"
  [[ $(in_box stat -c %a "$metrics") == 644 ]] || fail "the metrics file is not mode 0644"
  phase "stop"

  poweroff
  boot
  wait_active
  check_banned 198.51.100.2 attacker 198.51.100.1 "after reboot"
  check_banned 2001:db8:51::2 attacker 2001:db8:51::1 "after reboot"
  sleep 1
  [[ $(status_value failures) == 0 ]] || fail "after reboot the journal's lines were counted again"
  check_user "after reboot"
  phase "reboot"

  in_box env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q sentrel >"$work/apt-remove.log" 2>&1 ||
    { tail -n 20 "$work/apt-remove.log" >&2; fail "apt remove failed"; }
  for address in 198.51.100.2 2001:db8:51::2; do
    ! in_firewall "$address" || fail "apt remove left the ban of $address"
  done
  reaches attacker 198.51.100.1 || fail "after apt remove the attacker still cannot reach sshd"
  ! in_box nft list table inet "$table" >/dev/null 2>&1 || fail "apt remove left table inet $table"
  ! in_box systemctl is-active --quiet sentrel-sshd.service || fail "the service runs after apt remove"
  if [[ $firewall == ufw ]]; then
    in_box ufw status | grep -q '^22/tcp ' || fail "apt remove deleted the administrator's ufw rule"
  fi
  phase "remove"

  in_box env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q sentrel libsentrel-fleet1 libsentrel1 \
    >"$work/apt-purge.log" 2>&1 || { tail -n 20 "$work/apt-purge.log" >&2; fail "apt purge failed"; }
  local left
  left=$(in_box sh -c 'dpkg -l "*sentrel*" 2>/dev/null | grep "^[a-z][a-z] "; \
    ls -d /etc/sentrel /var/lib/sentrel /run/sentrel /etc/systemd/system/sentrel-sshd.service \
      /etc/systemd/system/multi-user.target.wants/sentrel-sshd.service 2>/dev/null; \
    find / -xdev -name "*sentrel*" -not -path "/root/debs/*" -not -path /root/debs -print 2>/dev/null' |
    grep -v '^$' | grep -v '/etc/systemd/system/sentrel-sshd.service.d' || true)
  [[ -z $left ]] || fail "apt purge left: $left"
  in_box nft list ruleset 2>/dev/null | grep -q "table inet $table" && fail "apt purge left table inet $table"
  phase "purge"

  poweroff
  say "=== firewall $firewall: every check passed in $((SECONDS - phase_start)) s"
}

wait_active() {
  for _ in $(seq 100); do
    in_box systemctl is-active --quiet sentrel-sshd.service && in_box test -S /run/sentrel/sshd.sock &&
      return 0
    sleep 0.1
  done
  in_box journalctl -u sentrel-sshd.service --no-pager -n 20 >&2 || true
  fail "sentrel-sshd.service is not running"
}

# The unit's hardening as the kernel sees it on the running guard.
check_hardening() {
  local pid status mask want
  pid=$(in_box systemctl show -p MainPID --value sentrel-sshd.service)
  [[ $pid =~ ^[1-9][0-9]*$ ]] || fail "no main process: '$pid'"
  status=$(in_box cat "/proc/$pid/status")
  grep -q '^NoNewPrivs:[[:space:]]*1$' <<<"$status" || fail "NoNewPrivileges is not in force"
  grep -q '^Seccomp:[[:space:]]*2$' <<<"$status" || fail "no seccomp filter (SystemCallArchitectures, MemoryDenyWriteExecute)"
  mask=$(awk '$1 == "CapBnd:" { print $2 }' <<<"$status")
  # CAP_NET_ADMIN 12; ufw also CAP_NET_RAW 13, CAP_SETUID 7, CAP_SETGID 6,
  # CAP_AUDIT_WRITE 29.
  if [[ $firewall == ufw ]]; then
    want=$(printf '%016x' $(((1 << 12) | (1 << 13) | (1 << 7) | (1 << 6) | (1 << 29))))
  else
    want=$(printf '%016x' $((1 << 12)))
  fi
  [[ $mask == "$want" ]] || fail "capability bounding set $mask, the unit says $want"
  # ProtectSystem=strict, ProtectHome, PrivateTmp: in the guard's own mount
  # namespace /usr and /etc are read-only, /home is empty, /tmp is its own.
  in_box nsenter -t "$pid" -m sh -c '! touch /usr/sentrel-probe 2>/dev/null && ! touch /etc/sentrel-probe 2>/dev/null' ||
    fail "ProtectSystem=strict is not in force"
  [[ -z $(in_box nsenter -t "$pid" -m ls -A /home) ]] || fail "ProtectHome is not in force"
  in_box touch /tmp/sentrel-host-tmp
  in_box nsenter -t "$pid" -m test ! -e /tmp/sentrel-host-tmp || fail "PrivateTmp is not in force"
  in_box rm /tmp/sentrel-host-tmp
  in_box nsenter -t "$pid" -m test -w /var/lib/sentrel || fail "the state directory is not writable"
  [[ $(in_box stat -c %a /var/lib/sentrel) == 700 && $(in_box stat -c %a /run/sentrel) == 700 ]] ||
    fail "the state and runtime directories are not mode 0700"
}

inside() {
  work=$1 tarball=$2 deb_library=$3 deb_guard=$4
  shift 4
  trap cleanup EXIT
  ip link set lo up
  local outer_before
  outer_before=$(nft list ruleset)
  namespaces
  for firewall in "$@"; do
    run_firewall "$firewall"
  done
  [[ $(nft list ruleset) == "$outer_before" ]] ||
    fail "the ruleset of the namespace around the container changed"
  say "the namespace around the container has the ruleset it had"
}

if [[ ${1:-} == --inside ]]; then
  shift
  inside "$@"
  exit 0
fi

# ----------------------------------------------------------------- outside --
package_dir=${1:-$repo/build/package}
shift || true
firewalls=("$@")
((${#firewalls[@]} > 0)) || firewalls=(ufw nftables)
[[ ${firewalls[*]} == both ]] && firewalls=(ufw nftables)
for fw in "${firewalls[@]}"; do
  [[ $fw == ufw || $fw == nftables ]] || fail "unknown firewall '$fw' (ufw, nftables, both)"
done
[[ $(id -u) == 0 ]] || skip "needs root"
for tool in systemd-nspawn mmdebstrap unshare nsenter sshpass ssh nft ip; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done
shopt -s nullglob
libraries=("$package_dir"/libsentrel1_*.deb "$package_dir"/libsentrel-fleet1_*.deb)
guards=("$package_dir"/sentrel_*.deb)
shopt -u nullglob
((${#libraries[@]} == 2 && ${#guards[@]} == 1)) ||
  fail "expected one libsentrel1_*.deb, one libsentrel-fleet1_*.deb and one sentrel_*.deb in $package_dir (cmake --workflow --preset package)"

started=$SECONDS
tarball=$(bash "$repo/.ci/debian_root.sh" important \
  "$(root_packages "${libraries[@]}" "${guards[0]}" | sort -u | paste -sd, -)") ||
  fail "could not make the Debian root"
say "Debian root: $tarball ($((SECONDS - started)) s)"

# What the test could change on the host if a namespace leaked.
fingerprint() {
  ls /sys/class/net
  ip -o addr 2>/dev/null | awk '{ print $2, $4 }'
  ls -ld /etc/sentrel /var/lib/sentrel /run/sentrel 2>&1
  find /etc/ufw /etc/systemd/system -printf '%p %s %T@\n' 2>/dev/null | sort
}
before=$(fingerprint)
work=$(mktemp -d /var/tmp/sentrel-systemd.XXXXXX)
trap '[[ -n ${SENTREL_KEEP_WORK:-} ]] || rm -rf "$work"' EXIT
status=0
unshare --net --mount --fork -- bash "$here/packages_test.sh" --inside "$work" "$tarball" \
  "$(realpath "${libraries[0]}"):$(realpath "${libraries[1]}")" "$(realpath "${guards[0]}")" \
  "${firewalls[@]}" || status=$?
after=$(fingerprint)
if [[ $before != "$after" ]]; then
  diff <(echo "$before") <(echo "$after") >&2 || true
  fail "the host changed"
fi
((status == 0)) || fail "see above (console log of the last boot: kept in no file)"
say "ok: ${firewalls[*]} in $((SECONDS - started)) s; the host's interfaces and files are unchanged"
