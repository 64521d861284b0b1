#!/usr/bin/env bash
# Times the SSH guard reading a whole log from standard input, one reading
# thread, the registry's failure counting included (no ban is reached):
#   flood  1,000,000 lines "Failed password for root from 10.x.y.z port P
#          ssh2", each a new address, under 30,000 sshd process ids;
#   mixed  2,000,000 lines, 1 % failures, a third accepted logins, the rest
#          another program's.
# Prints wall and CPU seconds, lines a second and per CPU-second, and the
# peak resident memory, for ROUNDS runs of each.
#
# Usage: bash bench/guard_throughput.sh [GUARD] [ROUNDS]
#   GUARD   the sentrel_sshd_watch program (default build/bench/guard/...)
#   ROUNDS  runs per log (default 3)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
guard=${1:-$repo/build/bench/guard/sentrel_sshd_watch}
rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk 'BEGIN {
  for (i = 0; i < 1000000; i++)
    printf "Dec 22 13:32:39 web-1 sshd[%d]: Failed password for root from 10.%d.%d.%d port %d ssh2\n",
      1000 + i % 30000, int(i / 65536) % 256, int(i / 256) % 256, i % 256, 1024 + i % 60000
}' >"$work/flood"
awk 'BEGIN {
  for (i = 0; i < 2000000; i++) {
    if (i % 100 == 0)
      printf "Dec 22 13:32:39 web-1 sshd[%d]: Failed password for root from 10.%d.%d.%d port %d ssh2\n",
        1000 + i % 30000, int(i / 65536) % 256, int(i / 256) % 256, i % 256, 1024 + i % 60000
    else if (i % 3 == 1)
      printf "Dec 22 13:32:39 web-1 sshd[%d]: Accepted publickey for alice from 192.0.2.%d port %d ssh2: ED25519 SHA256:Zk4kQ3Pj0wV3sW3uHq+6Xc7bIY2e8b9o0w1a2b3c4d5\n",
        1000 + i % 30000, i % 256, 1024 + i % 60000
    else
      print "Dec 22 13:32:39 web-1 CRON[4242]: (root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)"
  }
}' >"$work/mixed"

run() {  # NAME LINES
  for ((round = 1; round <= rounds; round++)); do
    /usr/bin/time -o "$work/time" -f '%e %U %S %M' \
      "$guard" --config /dev/null --limit 5 <"$work/$1" >/dev/null
    read -r wall user system peak <"$work/time"
    awk -v name="$1" -v lines="$2" -v wall="$wall" -v user="$user" -v sys="$system" \
      -v peak="$peak" 'BEGIN {
        cpu = user + sys
        printf "%-6s wall %.2f s  cpu %.2f s  %.0f k lines/s  %.0f k lines/cpu-s  peak %.0f MB\n",
          name, wall, cpu, lines / wall / 1000, lines / (cpu > 0 ? cpu : 0.01) / 1000, peak / 1024
      }'
  done
}
run flood 1000000
run mixed 2000000
