#!/usr/bin/env bash
# Runs one table of ufw command sequences through the real ufw (in a private
# namespace, see netns_run.sh) and through the stand-in firewall, and compares
# what each command printed on standard output and its exit status, byte for
# byte. Every sequence starts from a fresh firewall and ends with
# `ufw status numbered`, so the rule lists are compared too.
#
# Usage: compare_fakefw.sh [--with-stderr] FAKE_BIN_DIR
#   FAKE_BIN_DIR   the directory holding the stand-in's ufw and sudo
#   --with-stderr  compare standard error as well
#
# Exit status: 0 all agree; 1 a difference (a diff per sequence is printed);
# 77 the real firewall cannot run here (the reason is printed); 2 usage.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Internal: prints the transcript of running each argument as `sudo -n ufw ARGS`
# through /bin/sh, as the registry runs its commands.
if [[ ${1:-} == --transcript ]]; then
  shift
  with_stderr=$1
  shift
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  for arguments in "$@"; do
    printf '$ sudo -n ufw %s\n' "$arguments"
    status=0
    sh -c "sudo -n ufw $arguments" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
    cat "$scratch/out"
    if [[ $with_stderr == yes ]]; then
      sed 's/^/stderr: /' "$scratch/err"
    fi
    printf '[exit %d]\n' "$status"
  done
  exit 0
fi

usage() {
  echo "usage: compare_fakefw.sh [--with-stderr] FAKE_BIN_DIR" >&2
  exit 2
}

with_stderr=no
if [[ ${1:-} == --with-stderr ]]; then
  with_stderr=yes
  shift
fi
(($# == 1)) || usage
fake_bin_argument=$1

# The table. Each sequence: a name, the starting firewall (typical: enabled
# with allow 22/tcp in both lists; empty: enabled, no rules; disabled: allow
# 22/tcp stored, not enforced), then the ufw arguments to run in turn.
names=()
starts=()
sequences=()
sequence() {
  local name=$1 start=$2
  shift 2
  local joined
  joined=$(printf '%s\n' "$@")
  names+=("$name")
  starts+=("$start")
  sequences+=("$joined")
}

v4=192.168.2.74
v6=2001:db8::1
sequence prepend_v4_and_v6 typical "prepend deny from $v4 to any" "prepend deny from $v6 to any"
sequence prepend_existing typical "prepend deny from $v4 to any" "prepend deny from $v4 to any" \
  "prepend deny from $v6 to any" "prepend deny from $v6 to any"
sequence prepend_goes_first typical "prepend deny from 10.0.0.1 to any" \
  "prepend deny from $v4 to any" "prepend deny from 2001:db8::2 to any" \
  "prepend deny from $v6 to any"
sequence prepend_on_empty_lists empty "prepend deny from $v4 to any" \
  "prepend deny from $v6 to any" "status"
sequence insert_1 typical "insert 1 deny from $v4 to any" "insert 1 deny from $v4 to any"
sequence insert_1_on_empty_list empty "insert 1 deny from $v4 to any"
sequence insert_1_v6_with_v4_rule typical "insert 1 deny from $v6 to any" \
  "insert 2 deny from $v6 to any" "insert 0 deny from $v4 to any" \
  "insert 9 deny from $v4 to any"
sequence insert_1_v6_without_v4_rules empty "prepend deny from 2001:db8::2 to any" \
  "insert 1 deny from $v6 to any"
sequence delete_present_and_absent typical "prepend deny from $v4 to any" \
  "prepend deny from $v6 to any" "delete deny from $v4 to any" \
  "delete deny from $v4 to any" "delete deny from $v6 to any" "delete deny from $v6 to any"
sequence ban_lift_ban typical "prepend deny from $v4 to any" "delete deny from $v4 to any" \
  "prepend deny from $v4 to any"
sequence invalid_address_text typical "prepend deny from '1.2.3.4;' to any" \
  "prepend deny from ::g to any" "prepend deny from '' to any" \
  "delete deny from 256.1.1.1 to any" "prepend deny from 010.1.1.1 to any" \
  "prepend deny from '1.2.3.4 ' to any" "prepend deny from 1.2.3 to any"
sequence address_forms typical "prepend deny from 2001:0DB8:0:0::1 to any" \
  "prepend deny from 2001:DB8::1 to any" "prepend deny from ::ffff:1.2.3.4 to any" \
  "prepend deny from $v4/32 to any" "prepend deny from 1.2.3.4/24 to any" \
  "delete deny from 2001:db8:0::1 to any"
sequence port_rules typical "allow 22/tcp" "allow 80/tcp" "deny 80/tcp" "allow 53" \
  "allow 99999/tcp" "delete deny 80/tcp" "status"
sequence disabled disabled "prepend deny from $v4 to any" "prepend deny from $v4 to any" \
  "prepend deny from $v6 to any" "delete deny from $v6 to any" \
  "delete deny from $v6 to any" "allow 80/tcp" "insert 1 deny from 10.0.0.1 to any"
sequence disabled_empty disabled_empty "prepend deny from $v4 to any"
sequence enable_disable typical "disable" "prepend deny from $v4 to any" "status" \
  "--force enable" "--force enable" "disable"

netns_options() {
  case $1 in
  typical) ;;
  empty) echo --empty ;;
  disabled) echo --disabled ;;
  disabled_empty) echo --empty --disabled ;;
  esac
}

# The stand-in starts enabled with allow 22/tcp in both lists; the other
# starting points are reached through the commands it imitates.
fake_setup() {
  case $1 in
  typical) ;;
  empty) ufw delete allow 22/tcp ;;
  disabled) ufw disable ;;
  disabled_empty) ufw delete allow 22/tcp && ufw disable ;;
  esac
}

# One cheap run first, so that a machine that cannot run the real firewall
# skips with the runner's reason instead of failing every sequence.
probe_status=0
probe_output=$("$here/netns_run.sh" --empty -- true 2>&1) || probe_status=$?
if ((probe_status == 77)); then
  echo "$probe_output" >&2
  exit 77
elif ((probe_status != 0)); then
  echo "compare_fakefw.sh: netns_run.sh failed ($probe_status): $probe_output" >&2
  exit 1
fi

fake_bin=$(cd "$fake_bin_argument" && pwd) || usage
for program in ufw sudo; do
  [[ -x $fake_bin/$program ]] || {
    echo "compare_fakefw.sh: no stand-in $program in $fake_bin" >&2
    exit 2
  }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
differences=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  mapfile -t commands <<<"${sequences[$i]}"
  commands+=("status numbered")

  # shellcheck disable=SC2046  # the options are single words
  "$here/netns_run.sh" $(netns_options "${starts[$i]}") -- \
    bash "$here/compare_fakefw.sh" --transcript "$with_stderr" "${commands[@]}" \
    >"$work/real" 2>"$work/real.err" || {
    echo "FAIL $name: the real firewall's run failed:" >&2
    cat "$work/real.err" >&2
    differences=$((differences + 1))
    continue
  }

  state=$(mktemp -d "$work/fakefw.XXXXXX")
  (
    export PATH="$fake_bin:$PATH" SENTREL_FAKEFW_DIR="$state"
    fake_setup "${starts[$i]}" >/dev/null
    bash "$here/compare_fakefw.sh" --transcript "$with_stderr" "${commands[@]}"
  ) >"$work/fake"

  if diff -u --label "real ufw: $name" --label "stand-in: $name" \
    "$work/real" "$work/fake" >"$work/diff"; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    cat "$work/diff"
    differences=$((differences + 1))
  fi
done

if ((differences > 0)); then
  echo "$differences of ${#names[@]} sequences differ between real ufw and the stand-in"
  exit 1
fi
echo "all ${#names[@]} sequences agree between real ufw and the stand-in"
