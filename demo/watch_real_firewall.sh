#!/usr/bin/env bash
# Watches the demo change a real firewall. Runs the built demo in a temporary
# directory inside a private network and mount namespace
# (tests/realfw/netns_run.sh: ufw enabled with "allow 22/tcp", nothing of the
# host's firewall or files changes) and shows `ufw status numbered` before the
# ban, a few seconds after it, and once the demo has ended, by when its
# sweeper has lifted the one-minute ban again.
#
# Usage: sudo demo/watch_real_firewall.sh [DEMO_PROGRAM]
#   DEMO_PROGRAM  the built demo; default build/default/demo/sentrel_demo in
#                 this repository. Nothing is built here.
#
# Needs root, ufw, sudo and iptables; takes about 100 seconds.
# Exit status: 0 when the demo printed 1 and its rule and stored ban were gone
# at its end; 1 otherwise; 77 when the namespace cannot be made here (the
# reason is printed); 2 usage.
set -euo pipefail

readonly address=192.168.2.74

# Second stage: runs inside the namespace.
if [[ ${1:-} == --inside ]]; then
  demo=$2
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cd "$work"

  show() {
    echo
    echo "== ${SECONDS}s: $1"
    ufw status numbered
  }

  SECONDS=0
  show "before the ban"
  "$demo" >demo.out 2>demo.err &
  demo_pid=$!
  # The demo prints its result right after the ban.
  for ((waited = 0; waited < 30; waited++)); do
    [[ -s demo.out ]] && break
    sleep 1
  done
  echo
  echo "== ${SECONDS}s: the demo printed: $(cat demo.out)"
  sleep 3
  show "a few seconds after the ban (the demo now waits until 100 s)"
  echo "sentrel.db: $(cat sentrel.db 2>/dev/null)"

  demo_status=0
  wait "$demo_pid" || demo_status=$?
  show "after the demo ended (exit status $demo_status)"
  echo "sentrel.db: $(cat sentrel.db 2>/dev/null)"
  cat demo.err >&2

  echo
  if [[ $demo_status == 0 && $(cat demo.out) == 1 && ! -s sentrel.db ]] &&
    ! ufw status | grep -qF "$address"; then
    echo "ok: the demo banned $address, and the ban was lifted by the time it ended"
    exit 0
  fi
  echo "unexpected: the demo's result, its rule or its store is not as it should be (see above)"
  exit 1
fi

usage() {
  echo "usage: watch_real_firewall.sh [DEMO_PROGRAM]" >&2
  exit 2
}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
(($# <= 1)) || usage
program=${1:-$repo/build/default/demo/sentrel_demo}
if [[ ! -x $program || -d $program ]]; then
  echo "watch_real_firewall.sh: no demo program at $program" >&2
  echo "build it first: cmake --preset default && cmake --build --preset default" >&2
  exit 2
fi
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")

exec bash "$repo/tests/realfw/netns_run.sh" -- bash "$repo/demo/watch_real_firewall.sh" --inside "$program"
