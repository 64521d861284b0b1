#!/usr/bin/env bash
# Runs a command next to a real, private ufw firewall.
#
# Usage: netns_run.sh [--empty] [--disabled] [--] COMMAND [ARG...]
#
# The command runs as root inside `unshare --net --mount --fork`: a network
# namespace of its own (its iptables tables are not the host's) and a mount
# namespace in which every place ufw writes to is a private copy on a tmpfs:
# /etc/ufw, /etc/default/ufw, /lib/ufw and /run (ufw's and xtables' locks,
# sudo's time stamps). Nothing of the host changes; the runner checks that
# afterwards by checksum and fails with exit status 70 if it did.
#
# Firewall state the command starts from (a fresh reset each run):
#   default      enabled, rules "allow 22/tcp" for IPv4 and IPv6, as on a
#                typical host
#   --empty      no rules at all
#   --disabled   ufw disabled (rules stored but not enforced); combines
#                with --empty
#
# Exit status: the command's own, or
#   77  cannot run here (not root, unshare refused, ufw/sudo/iptables missing,
#       the kernel refuses iptables in a namespace); the reason is on stderr.
#       Tests map it to SKIPPED. Under CI (CI=true) this is exit status 1
#       instead, so the real-firewall tests cannot be skipped there.
#   70  the host's ufw files changed (must never happen)
#   2   usage error
#
# The command finds in its environment:
#   NETNS_RUN_NET_NAMESPACE  the network namespace it runs in, as
#                            /proc/self/ns/net names it ("net:[4026532...]"),
#                            so a test can check it is inside this private one
#   NETNS_RUN_START          the state it starts from: typical, empty,
#                            disabled or disabled_empty
#
# `sudo -n ufw ...` works inside: as root sudo asks nothing.
set -euo pipefail

readonly cannot_run_here=77
readonly host_changed=70

skip() {
  echo "netns_run.sh: cannot run here: $*" >&2
  # Under CI the real-firewall proof must never vanish as a skip.
  if [[ ${CI:-} == true ]]; then
    echo "netns_run.sh: CI=true, so this is a failure" >&2
    exit 1
  fi
  exit "$cannot_run_here"
}

usage() {
  echo "usage: netns_run.sh [--empty] [--disabled] [--] COMMAND [ARG...]" >&2
  exit 2
}

# The places ufw (and iptables, sudo) write to, shadowed inside the namespace.
readonly private_dirs=(/etc/ufw /lib/ufw)
readonly private_files=(/etc/default/ufw)

host_fingerprint() {
  find "${private_dirs[@]}" "${private_files[@]}" -type f -print0 2>/dev/null |
    sort -z | xargs -0 sha256sum
}

# The name of a starting state, from "with rules?" and "enabled?".
start_name() {
  case $1,$2 in
  yes,yes) echo typical ;;
  no,yes) echo empty ;;
  yes,no) echo disabled ;;
  no,no) echo disabled_empty ;;
  esac
}

# Second stage: runs inside the fresh namespaces.
inside_namespace() {
  local with_rules=$1 enabled=$2
  shift 2

  mount -n --make-rprivate /
  # -n: mount(8) would otherwise keep records under the host's /run/mount.
  mount -n -t tmpfs -o mode=0755 netns_run_run /run
  mkdir -p /run/lock /run/sudo

  local scratch=$NETNS_RUN_SCRATCH
  mount -n -t tmpfs -o mode=0700 netns_run "$scratch"

  local dir file
  for dir in "${private_dirs[@]}"; do
    mkdir -p "$scratch$dir"
    cp -a "$dir/." "$scratch$dir/"
    mount -n --bind "$scratch$dir" "$dir"
  done
  for file in "${private_files[@]}"; do
    mkdir -p "$scratch$(dirname "$file")"
    cp -a "$file" "$scratch$file"
  done
  # Kernel modules and most sysctl settings are not per namespace: the
  # private ufw loads no module and applies no sysctl file.
  sed -i -e 's|^IPT_MODULES=.*|IPT_MODULES=""|' \
    -e 's|^IPT_SYSCTL=.*|IPT_SYSCTL=/etc/ufw/sysctl.conf|' "$scratch/etc/default/ufw"
  : >"$scratch/etc/ufw/sysctl.conf"
  for file in "${private_files[@]}"; do
    mount -n --bind "$scratch$file" "$file"
  done
  if command -v ip >/dev/null; then
    ip link set lo up 2>/dev/null || true
  fi

  ufw --force reset >/dev/null 2>&1 || skip "ufw --force reset failed in the namespace"
  # The reset leaves backup copies beside the rules; remove them so the
  # command sees the directory ufw would have on a fresh host.
  find /etc/ufw -maxdepth 1 -name '*.rules.[0-9]*' -delete

  if [[ $enabled == yes ]]; then
    local out
    if ! out=$(ufw --force enable 2>&1); then
      skip "ufw --force enable failed in a network namespace: $out"
    fi
  fi
  if [[ $with_rules == yes ]]; then
    ufw allow 22/tcp >/dev/null || skip "ufw allow 22/tcp failed in the namespace"
  fi
  if [[ $enabled == yes ]]; then
    # Right after a reset and enable, ufw has loaded its IPv6 limit chains
    # only in part, and completes them at its next rule change. A reload
    # loads the tables whole from ufw's files, as a host's boot does, so the
    # command's own changes are all that differ from here on.
    ufw reload >/dev/null || skip "ufw reload failed in the namespace"
  fi

  unset NETNS_RUN_SCRATCH
  NETNS_RUN_NET_NAMESPACE=$(readlink /proc/self/ns/net)
  NETNS_RUN_START=$(start_name "$with_rules" "$enabled")
  export NETNS_RUN_NET_NAMESPACE NETNS_RUN_START
  exec "$@"
}

if [[ ${NETNS_RUN_STAGE:-} == inside ]]; then
  unset NETNS_RUN_STAGE
  inside_namespace "$@"
fi

with_rules=yes
enabled=yes
while (($#)); do
  case $1 in
  --empty) with_rules=no; shift ;;
  --disabled) enabled=no; shift ;;
  --) shift; break ;;
  -*) usage ;;
  *) break ;;
  esac
done
(($#)) || usage

[[ $(id -u) == 0 ]] || skip "must run as root (a private network namespace needs it)"
for tool in unshare ufw sudo iptables ip6tables mount; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
unshare --net --mount --fork true 2>/dev/null || skip "unshare --net --mount refused"

before=$(host_fingerprint)
# Mount point of the private tmpfs; on the host it stays an empty directory.
scratch=$(mktemp -d)
status=0
NETNS_RUN_STAGE=inside NETNS_RUN_SCRATCH=$scratch unshare --net --mount --fork -- \
  bash "${BASH_SOURCE[0]}" "$with_rules" "$enabled" "$@" || status=$?
rmdir "$scratch"
after=$(host_fingerprint)
if [[ $before != "$after" ]]; then
  echo "netns_run.sh: the host's ufw files changed during the run (by it or by something else on the host)" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit "$host_changed"
fi
exit "$status"
