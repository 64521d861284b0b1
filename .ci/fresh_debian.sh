#!/usr/bin/env bash
# The README's commands on a fresh minimal Debian, as a newcomer runs them.
#
# Makes a bare Debian root (mmdebstrap --variant=minbase: Essential packages
# and apt, like a minimal container), copies this checkout into it twice (to
# /root/sentrel for root, a folder of mode 0700, and to /home/newcomer/sentrel
# for an ordinary user), runs the README's set-up line in it, then in each
# copy the README's test command and package command, inside a private
# network, mount and PID namespace where only loopback exists, and checks
# each result: every test passed or reported itself skipped, as root the
# real-firewall tests ran, the three packages were made.
#
# The commands are read from README.md (.ci/readme_setup_line.sh and the sh
# blocks holding `cmake --workflow --preset test|package`), never copied here.
#
# Caches, under $SENTREL_CI_CACHE (default /var/cache/sentrel-ci):
#   root-KEY.tar  the pristine root, KEY from the mirror lines and the suite;
#                 remade when older than a week
#   debs-KEY/     the .deb files the set-up line downloaded, KEY from
#                 debian-packages.txt; apt still checks the mirror
# Older entries of either kind are removed. A route that fails leaves its log
# there too, as last-failure-ROUTE.test.log (or .package.log).
#
# Needs root, mmdebstrap, unshare, and the package mirror that this machine's
# apt sources name (apt-get indextargets). Set SENTREL_FRESH_KEEP=1 to keep the
# root afterwards (its path is printed).
# Exit status: 0 when every check held; 1 otherwise; 77 when it cannot run here.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

say() { echo "fresh_debian: $*"; }
fail() {
  echo "fresh_debian: $*" >&2
  exit 1
}
cannot_run() {
  echo "fresh_debian: cannot run here: $*" >&2
  exit 77
}

[[ $(id -u) == 0 ]] || cannot_run "needs root"
for tool in mmdebstrap unshare chroot tar sha256sum; do
  command -v "$tool" >/dev/null || cannot_run "$tool is not installed (debian-packages.txt lists it)"
done

readonly suite=bookworm
readonly user=newcomer
cache=${SENTREL_CI_CACHE:-/var/cache/sentrel-ci}
mkdir -p "$cache"

# The README's commands.
setup_line=$(bash .ci/readme_setup_line.sh)
readme_command() {
  awk -v want="$1" '/^```/ { inside = ($0 == "```sh"); next } inside && $0 == want { print; exit }' README.md
}
test_command=$(readme_command "cmake --workflow --preset test")
package_command=$(readme_command "cmake --workflow --preset package")
[[ -n $test_command ]] || fail "README.md has no sh block with cmake --workflow --preset test"
[[ -n $package_command ]] || fail "README.md has no sh block with cmake --workflow --preset package"

# The mirror lines this machine's apt sources name, for the suite.
mapfile -t mirrors < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Identifier: Packages' 2>/dev/null | awk -v suite="$suite" '$2 ~ "^" suite { print "deb " $0 }' | sort -u)
((${#mirrors[@]} > 0)) || cannot_run "this machine's apt sources name no $suite mirror"

key() { sha256sum | cut -c 1-16; }
root_key=$(printf '%s\n' "$suite" minbase "${mirrors[@]}" | key)
debs_key=$(key <debian-packages.txt)
root_tar=$cache/root-$root_key.tar
debs=$cache/debs-$debs_key
find "$cache" -maxdepth 1 -name 'root-*.tar' ! -name "root-$root_key.tar" -delete
find "$cache" -maxdepth 1 -name 'debs-*' ! -name "debs-$debs_key" -exec rm -rf {} +
find "$cache" -maxdepth 1 -name "root-$root_key.tar" -mtime +7 -delete

SECONDS=0
if [[ ! -s $root_tar ]]; then
  say "mmdebstrap --variant=minbase $suite (${mirrors[*]})"
  mmdebstrap --quiet --variant=minbase --format=tar "$suite" "$root_tar.tmp" "${mirrors[@]}"
  mv "$root_tar.tmp" "$root_tar"
fi
mkdir -p "$debs/partial"

work=$(mktemp -d /var/tmp/sentrel-fresh.XXXXXX)
root=$work/root
cleanup() {
  # Mounts live in the namespaces that made them; none is left on the host.
  if [[ ${SENTREL_FRESH_KEEP:-} == 1 ]]; then
    say "kept $root"
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
mkdir "$root"
tar -xf "$root_tar" -C "$root"
say "fresh root unpacked (${SECONDS}s)"

# apt answers yes without a tty and starts no service inside the root: a
# daemon's postinst (sshd, nats-server, prometheus) must not run it here.
cat >"$root/etc/apt/apt.conf.d/90fresh-debian" <<'EOF'
APT::Get::Assume-Yes "true";
APT::Keep-Downloaded-Packages "true";
Binary::apt::APT::Keep-Downloaded-Packages "true";
EOF
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The host name the root runs under resolves, as a container runtime sees to
# (sudo looks it up).
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
  "$(hostname)" >"$root/etc/hosts"

# An ordinary user with a home of its own.
echo "$user:x:1000:1000:A newcomer:/home/$user:/bin/bash" >>"$root/etc/passwd"
echo "$user:!:19000:0:99999:7:::" >>"$root/etc/shadow"
echo "$user:x:1000:" >>"$root/etc/group"
install -d -m 0700 -o 1000 -g 1000 "$root/home/$user"
[[ $(stat -c %a "$root/root") == 700 ]] || fail "the fresh root's /root is not mode 0700"

# This checkout as it is (tracked and new files, not what .gitignore names).
copy_checkout() {  # DESTINATION OWNER
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$1"
  chown -R "$2" "$1"
}
copy_checkout "$root/root/sentrel" 0:0
copy_checkout "$root/home/$user/sentrel" 1000:1000

# Runs `env -i VARIABLE=VALUE... COMMAND...` in the root, in a mount and PID
# namespace of its own with /proc, /dev, /sys and a private /run and /tmp.
# The first argument says where: "online" keeps this machine's network and
# mounts the .deb cache (for apt); "offline" adds a network namespace of its
# own, where only loopback exists; "offline-user" is that as the ordinary user.
in_root() {  # WHERE VARIABLE=VALUE... -- COMMAND...
  local where=$1 namespaces=(--mount --pid --fork) as=()
  shift
  [[ $where == online ]] || namespaces+=(--net)
  [[ $where != offline-user ]] || as=(setpriv --reuid=1000 --regid=1000 --init-groups)
  local variables=(PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
  while [[ $1 != -- ]]; do variables+=("$1"); shift; done
  shift
  unshare "${namespaces[@]}" -- bash -c '
    root=$1 where=$2 debs=$3
    shift 3
    mount --make-rprivate /
    # The root a mount point of its own, so that `unshare --mount` inside it
    # (tests/realfw/netns_run.sh) can change the propagation of its "/".
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=0755 run "$root/run"
    # /run as a booted system has it: the unit loader of systemd-analyze
    # (the unit-file check) makes /run/systemd when it is missing, which
    # only root can do.
    mkdir "$root/run/systemd"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    if [[ $where == online ]]; then
      mount --bind "$debs" "$root/var/cache/apt/archives"
    else
      ip link set lo up 2>/dev/null || chroot "$root" ip link set lo up 2>/dev/null || true
    fi
    exec chroot "$root" "$@"' bash "$root" "$where" "$debs" "${as[@]}" env -i "${variables[@]}" "$@"
}

say "apt-get update, then the README's set-up line: $setup_line"
SECONDS=0
in_root online HOME=/root DEBIAN_FRONTEND=noninteractive -- \
  sh -c "apt-get -qq update && cd /root/sentrel && $setup_line" >"$work/setup.log" 2>&1 ||
  { tail -n 40 "$work/setup.log" >&2; fail "the README's set-up line failed"; }
say "set-up line done (${SECONDS}s); $(grep -c '^Setting up ' "$work/setup.log" || true) packages set up"

# Runs command line $2 in checkout folder $1 of the root, offline, as root or
# (with $3 = user) as the ordinary user; further arguments are variables.
offline() {  # FOLDER COMMAND [user] [VARIABLE=VALUE...]
  local folder=$1 command=$2 where=offline
  [[ ${3:-} != user ]] || where=offline-user
  in_root "$where" "HOME=$(dirname "$folder")" "${@:4}" -- bash -c "cd '$folder' && $command"
}

# One newcomer's route: the test command, then the package command.
route() {  # NAME FOLDER [user]
  local name=$1 folder=$2 who=${3:-} log=$work/$1
  local extra=()
  # As root every real-firewall test must run: under CI=true a skipped one
  # fails (tests/realfw/netns_run.sh).
  [[ $who == user ]] || extra=(CI=true)
  local started=$SECONDS
  if ! offline "$folder" "$test_command" "$who" ${extra[@]+"${extra[@]}"} >"$log.test.log" 2>&1; then
    grep -E 'Failed|\*\*\*|tests passed' "$log.test.log" | tail -n 40 >&2
    # The root goes at the end; its log stays in the cache.
    cp "$log.test.log" "$cache/last-failure-$name.test.log"
    echo "$name: the test command failed (log: $cache/last-failure-$name.test.log)" >"$log.result"
    return 1
  fi
  local summary skipped
  summary=$(grep -E '^[0-9]+% tests passed' "$log.test.log" | tail -n 1)
  skipped=$(grep -c '\*\*\*Skipped' "$log.test.log" || true)
  echo "$name: test command: $summary, $skipped skipped ($((SECONDS - started))s)" >"$log.result"
  if [[ $who == user ]]; then
    grep -q 'realfw\..*\*\*\*Skipped' "$log.test.log" ||
      { echo "$name: the real-firewall tests did not report themselves skipped" >>"$log.result"; return 1; }
  else
    ! grep -q 'realfw\..*\*\*\*Skipped' "$log.test.log" ||
      { echo "$name: real-firewall tests were skipped as root" >>"$log.result"; return 1; }
  fi
  started=$SECONDS
  if ! offline "$folder" "$package_command" "$who" >"$log.package.log" 2>&1; then
    tail -n 30 "$log.package.log" >&2
    cp "$log.package.log" "$cache/last-failure-$name.package.log"
    echo "$name: the package command failed (log: $cache/last-failure-$name.package.log)" >>"$log.result"
    return 1
  fi
  local made
  made=$(cd "$root$folder/build/package" && ls libsentrel1_*.deb libsentrel-dev_*.deb sentrel_*.deb 2>/dev/null | wc -l)
  [[ $made == 3 ]] ||
    { echo "$name: the package command made $made of the three packages" >>"$log.result"; return 1; }
  [[ -n $(dpkg-deb -f "$root$folder"/build/package/libsentrel1_*.deb Depends) ]] ||
    { echo "$name: libsentrel1 has no Depends" >>"$log.result"; return 1; }
  echo "$name: package command: 3 packages ($((SECONDS - started))s)" >>"$log.result"
}

say "the test and package commands as root (/root/sentrel) and as $user (/home/$user/sentrel), side by side"
SECONDS=0
route root /root/sentrel &
root_pid=$!
route "$user" "/home/$user/sentrel" user &
user_pid=$!
status=0
wait "$root_pid" || status=1
wait "$user_pid" || status=1
cat "$work/root.result" "$work/$user.result" 2>/dev/null || true
say "both routes took ${SECONDS}s"
((status == 0)) || fail "a route failed (see above)"
say "ok"
