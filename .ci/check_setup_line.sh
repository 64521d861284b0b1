#!/usr/bin/env bash
# Checks that the README's set-up line installs exactly the packages of
# debian-packages.txt (the list .ci/run installs): the line runs under dash,
# from the checkout's top folder, with apt-get and sudo replaced by
# stand-ins that print the package names they were given.
set -euo pipefail
cd "$(dirname "$0")/.."
line=$(bash .ci/readme_setup_line.sh)
[[ $line == *debian-packages.txt* ]] ||
  { echo "check_setup_line: the README's set-up line does not read debian-packages.txt: $line" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Stand-ins on PATH: dash allows no "-" in a function's name.
mkdir "$work/bin"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
cat >"$work/bin/apt-get" <<'END'
#!/bin/sh
[ "$1" = install ] || { echo "apt-get $1: expected install" >&2; exit 3; }
shift
for word; do
  case $word in -*) ;; *) echo "$word" ;; esac
done
END
chmod +x "$work/bin/sudo" "$work/bin/apt-get"
PATH=$work/bin:$PATH dash -c "$line" | sort >"$work/readme"
bash .ci/debian_packages.sh | sort >"$work/list"
if ! diff -u "$work/list" "$work/readme" >"$work/diff"; then
  cat "$work/diff" >&2
  echo "check_setup_line: the README's set-up line and debian-packages.txt disagree (- list, + README)" >&2
  exit 1
fi
echo "check_setup_line: the README's line installs the $(wc -l <"$work/list") packages of debian-packages.txt"
