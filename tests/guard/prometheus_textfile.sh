#!/usr/bin/env bash
# The metrics file through the real Prometheus stack: the guard writes it
# into a textfile folder while it runs, Debian's prometheus-node-exporter
# reads that folder, a prometheus server scrapes the exporter every second
# on loopback, and its query API returns the guard's counters with the
# types the file declares. promtool's own lint of the file finds nothing.
#
# Usage (inside tests/realfw/netns_run.sh, so that loopback and the
# kernel set are this test's own):
#   prometheus_textfile.sh SENTREL_SSHD_WATCH
# Exits 77 (skipped) when prometheus, prometheus-node-exporter or promtool
# is missing.
set -euo pipefail
guard=${1:?usage: prometheus_textfile.sh SENTREL_SSHD_WATCH}

fail() {
  echo "prometheus_textfile: $*" >&2
  exit 1
}
for tool in prometheus prometheus-node-exporter promtool python3; do
  command -v "$tool" >/dev/null || {
    echo "prometheus_textfile: skipped: needs $tool" >&2
    exit 77
  }
done

work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up
mkdir "$work/textfile"
metrics=$work/textfile/sentrel_sshd.prom

# The guard runs on a log it is fed line by line.
mkfifo "$work/log"
"$guard" --config /dev/null --store "$work/bans.db" --limit 2 --firewall nftables \
  --nft-table prom_test --cut-connections no --metrics-file "$metrics" <"$work/log" \
  >"$work/guard.out" 2>&1 &
pids+=($!)
exec 3>"$work/log"

# The namespace is this test's own: the usual ports are free.
prometheus-node-exporter --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$work/textfile" --web.listen-address=127.0.0.1:9100 \
  >"$work/exporter.log" 2>&1 &
pids+=($!)
cat >"$work/prometheus.yml" <<'YAML'
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: sentrel
    static_configs:
      - targets: ['127.0.0.1:9100']
YAML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address=127.0.0.1:9090 >"$work/prometheus.log" 2>&1 &
pids+=($!)

for line in "Failed password for root from 192.0.2.5 port 1 ssh2" \
  "Failed password for root from 192.0.2.5 port 2 ssh2" \
  "Failed password for root from 2001:db8::7 port 3 ssh2" \
  "Accepted password for bob from 198.51.100.1 port 4 ssh2"; do
  echo "$line" >&3
done

# The file is rewritten every 10 s.
for _ in $(seq 150); do
  grep -qx 'sentrel_sshd_active_bans 1' "$metrics" 2>/dev/null && break
  sleep 0.1
done
grep -qx 'sentrel_sshd_active_bans 1' "$metrics" || fail "the guard's file does not show the ban"
[[ $(stat -c %a "$metrics") == 644 ]] || fail "the file is mode $(stat -c %a "$metrics"), not 0644"
lint=$(promtool check metrics <"$metrics" 2>&1) || fail "promtool check metrics: $lint"
[[ -z $lint ]] || fail "promtool check metrics: $lint"

# Prometheus's answer to one query, as "VALUE" of its single series.
query() {
  python3 - "$1" <<'PY'
import json, sys, urllib.parse, urllib.request
url = "http://127.0.0.1:9090/api/v1/query?query=" + urllib.parse.quote(sys.argv[1])
try:
    with urllib.request.urlopen(url, timeout=2) as answer:
        result = json.load(answer)["data"]["result"]
except Exception:
    sys.exit(0)
if len(result) == 1:
    print(result[0]["value"][1])
PY
}
metadata() {
  python3 - "$1" <<'PY'
import json, sys, urllib.parse, urllib.request
url = "http://127.0.0.1:9090/api/v1/metadata?metric=" + urllib.parse.quote(sys.argv[1])
with urllib.request.urlopen(url, timeout=2) as answer:
    entries = json.load(answer)["data"].get(sys.argv[1], [])
print(" ".join(sorted(entry["type"] for entry in entries)))
PY
}

for _ in $(seq 300); do
  [[ $(query 'sentrel_sshd_bans_total{job="sentrel"}') == 1 ]] && break
  sleep 0.1
done
declare -A want=(
  ['sentrel_sshd_bans_total']=1
  ['sentrel_sshd_failures_total']=3
  ['sentrel_sshd_logins_total']=1
  ['sentrel_sshd_lines_total']=4
  ['sentrel_sshd_active_bans']=1
  ['sentrel_sshd_lines_refused_total{kind="overlong"}']=0
  ['node_textfile_scrape_error']=0
)
for name in "${!want[@]}"; do
  got=$(query "$name")
  [[ $got == "${want[$name]}" ]] || {
    tail -n 5 "$work/prometheus.log" "$work/exporter.log" >&2
    fail "query $name: '$got', the guard's file says ${want[$name]}"
  }
done
for name in sentrel_sshd_bans_total sentrel_sshd_failures_total sentrel_sshd_lines_refused_total; do
  [[ $(metadata "$name") == counter ]] || fail "$name: type '$(metadata "$name")', not counter"
done
for name in sentrel_sshd_active_bans sentrel_sshd_start_time_seconds; do
  [[ $(metadata "$name") == gauge ]] || fail "$name: type '$(metadata "$name")', not gauge"
done
started=$(query sentrel_sshd_start_time_seconds)
((started > $(date +%s) - 600 && started <= $(date +%s))) || fail "start time $started is not now"
echo "prometheus_textfile: prometheus returns the guard's counters with their types"
