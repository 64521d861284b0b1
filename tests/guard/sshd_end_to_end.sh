#!/usr/bin/env bash
# The whole chain with the real programs, run by tests/realfw/netns_run.sh in
# a private network and mount namespace: a real sshd, an attacking peer whose
# ssh client fails its logins (sshpass), a peer that logs in, the guard
# reading sshd's log under the capability set of its systemd unit, and the
# real ufw. After the limit the attacker's next TCP connection to sshd fails;
# the peer that logged in is never banned.
#
# Usage: netns_run.sh sshd_end_to_end.sh GUARD UNIT_FILE NFTABLES_DROP_IN
# Environment: SSHD_KBD_INTERACTIVE=yes for keyboard-interactive logins
# through PAM (default: password through PAM); GUARD_FIREWALL=nftables for
# the kernel sets, with the set the shipped drop-in leaves (its last
# CapabilityBoundingSet= line, after the one that empties the unit's)
# (default: ufw, with the unit's CapabilityBoundingSet); GUARD_WITH_LIBNFTABLES=OFF
# when the guard is built without libnftables (the nftables run then skips).
set -euo pipefail

guard=$1
unit=$2
drop_in=$3
[[ -n ${NETNS_RUN_NET_NAMESPACE:-} ]] || { echo "run me through netns_run.sh" >&2; exit 2; }
for program in /usr/sbin/sshd sshpass ssh ssh-keygen openssl setpriv nsenter ip; do
  command -v "$program" >/dev/null || { echo "sshd_end_to_end: needs $program, which this machine lacks" >&2; exit 77; }
done
if [[ ${GUARD_FIREWALL:-ufw} == nftables ]]; then
  command -v nft >/dev/null || { echo "sshd_end_to_end: needs nft, which this machine lacks" >&2; exit 77; }
  [[ ${GUARD_WITH_LIBNFTABLES:-ON} != OFF ]] ||
    { echo "sshd_end_to_end: needs libnftables: the guard is built without it (Debian: libnftables-dev)" >&2; exit 77; }
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "sshd_end_to_end: $*" >&2; echo "--- guard:" >&2; cat "$work/guard.out" >&2 || true
  echo "--- sshd:" >&2; tail -n 30 "$work/sshd.log" >&2 || true; exit 1; }

# Waits up to $1 tenths of a second for the command after it to succeed.
eventually() {
  local tenths=$1; shift
  for ((i = 0; i < tenths; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Two peers, each a network namespace of its own joined by a veth pair.
ip link set lo up
make_peer() {  # NAME HOST_ADDRESS PEER_ADDRESS
  unshare --net sleep 300 </dev/null >/dev/null 2>&1 &
  local pid=$!
  eventually 50 test -e "/proc/$pid/ns/net"
  sleep 0.1
  ip link add "h$1" type veth peer name "p$1" netns "$pid"
  ip addr add "$2/24" dev "h$1"
  ip link set "h$1" up
  nsenter -t "$pid" -n ip addr add "$3/24" dev "p$1"
  nsenter -t "$pid" -n ip link set "p$1" up
  nsenter -t "$pid" -n ip link set lo up
  echo "$pid"
}
attacker=$(make_peer a 198.51.100.1 198.51.100.2)
pids+=("$attacker")
user=$(make_peer u 203.0.113.1 203.0.113.2)
pids+=("$user")

# A test user that exists only in this mount namespace.
password=right-$RANDOM
for file in passwd shadow group; do cp "/etc/$file" "$work/$file"; done
echo "probeuser:x:4242:4242::/:/bin/sh" >>"$work/passwd"
echo "probeuser:$(openssl passwd -6 "$password"):19000:0:99999:7:::" >>"$work/shadow"
echo "probeuser:x:4242:" >>"$work/group"
for file in passwd shadow group; do mount --bind "$work/$file" "/etc/$file"; done

# sshd on port 22 (the port this firewall allows), password logins through PAM.
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey"
cat >"$work/sshd_config" <<CONFIG
Port 22
ListenAddress 0.0.0.0
HostKey $work/hostkey
PidFile $work/sshd.pid
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication ${SSHD_KBD_INTERACTIVE:-no}
PermitRootLogin no
MaxStartups 100
CONFIG
: >"$work/sshd.log"
/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>>"$work/sshd.log" &
pids+=($!)

# The guard, with exactly the capabilities its unit grants.
firewall=${GUARD_FIREWALL:-ufw}
if [[ $firewall == nftables ]]; then
  caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$drop_in" | tail -n 1)
else
  caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")
fi
caps=$(echo "$caps" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
[[ -n $caps ]] || fail "no capability set for $firewall in $unit"
setpriv --no-new-privs --bounding-set "-all,$caps" --inh-caps "-all" \
  "$guard" --config /dev/null --firewall "$firewall" --log-file "$work/sshd.log" --limit 3 --store "$work/bans.db" \
  --control-socket "$work/sshd.sock" >"$work/guard.out" 2>"$work/guard.err" &
guard_pid=$!
pids+=("$guard_pid")
eventually 50 test -S "$work/sshd.sock" || fail "the guard did not start: $(cat "$work/guard.err")"
eventually 50 bash -c "echo >/dev/tcp/127.0.0.1/22" 2>/dev/null || fail "sshd did not start"

ssh_as() {  # PEER_PID PASSWORD ADDRESS
  nsenter -t "$1" -n timeout 20 sshpass -p "$2" ssh -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o NumberOfPasswordPrompts=1 -o ConnectTimeout=5 \
    -o PubkeyAuthentication=no -o LogLevel=ERROR probeuser@"$3" true
}

# The user logs in, three times; never banned.
for _ in 1 2 3; do
  ssh_as "$user" "$password" 203.0.113.1 || fail "the user could not log in"
done
# The attacker fails three times: one failure each, the third bans.
for _ in 1 2 3; do
  if ssh_as "$attacker" wrong 198.51.100.1; then fail "a wrong password logged in"; fi
done
eventually 200 grep -qx "ban 198.51.100.2" "$work/guard.out" || fail "the attacker was not banned"
rules() {
  if [[ $firewall == nftables ]]; then nft list table inet sentrel_sshd 2>/dev/null; else ufw status; fi
}
rules | grep -q "198.51.100.2" || fail "no $firewall rule for the attacker"

# The attacker's next TCP connection fails; the user's still works.
if nsenter -t "$attacker" -n timeout 3 bash -c "echo >/dev/tcp/198.51.100.1/22" 2>/dev/null; then
  fail "the banned attacker still reaches sshd"
fi
ssh_as "$user" "$password" 203.0.113.1 || fail "the user could not log in after the ban"
grep -q "203.0.113.2" "$work/guard.out" && grep -q "ban 203.0.113.2" "$work/guard.out" &&
  fail "the user who logged in was banned"
rules | grep -q "203.0.113.2" && fail "a rule names the user who logged in"

# A stop signal ends the guard cleanly.
kill -TERM "$guard_pid"
wait "$guard_pid" || fail "the guard did not exit 0 at SIGTERM"
grep -c "^fail 198.51.100.2$" "$work/guard.out" | grep -qx 3 || fail "not three failures counted"
[[ -z ${SSHD_LOG_COPY:-} ]] || cp "$work/sshd.log" "$SSHD_LOG_COPY"
echo "sshd_end_to_end ($firewall): the attacker was banned after 3 failures; the user was not"
