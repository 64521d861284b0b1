#!/usr/bin/env bash
# Runs every fuzz target over a copy of its seed corpus for a bounded time and
# prints how many inputs each one executed. Builds nothing: build the targets
# first with `cmake --preset fuzz && cmake --build --preset fuzz`.
#
# Usage: fuzz/run.sh [SECONDS] [BUILD_DIR]
#   SECONDS    time per target (default 60)
#   BUILD_DIR  where the targets were built (default build/fuzz, relative to
#              the repository root)
# Exits non-zero when a target crashed, broke one of its properties, or is
# missing. The crashing input is kept and its path and bytes are printed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build_dir=${2:-$repo/build/fuzz}

if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: SECONDS must be a positive whole number, not '$seconds'" >&2
  exit 2
fi

# target name, corpus folder under fuzz/corpus
targets=(
  "fuzz_store_line store_line"
  "fuzz_address address"
  "fuzz_sshd_log_line sshd_log_line"
  "fuzz_sshd_peer_text sshd_peer_text"
)

work=$(mktemp -d "${TMPDIR:-/tmp}/sentrel-fuzz.XXXXXX")
keep_work=0
cleanup() {
  if ((keep_work)); then
    echo "fuzz: the failing runs' logs, corpora and reproducers are kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

# Reports must abort at the first fault so that libFuzzer saves the input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

passed=0
failed=0
for entry in "${targets[@]}"; do
  read -r name corpus <<<"$entry"
  binary=$build_dir/fuzz/$name
  if [[ ! -x $binary ]]; then
    echo "fuzz: $name: no executable at $binary (build the fuzz preset first)" >&2
    failed=$((failed + 1))
    continue
  fi

  # libFuzzer adds what it finds to the first corpus folder: use a copy.
  run_dir=$work/$name
  mkdir -p "$run_dir/corpus" "$run_dir/artifacts"
  cp -R "$repo/fuzz/corpus/$corpus/." "$run_dir/corpus/"
  log=$run_dir/log

  status=0
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$run_dir/artifacts/" "$run_dir/corpus" >"$log" 2>&1 || status=$?

  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  artifacts=$(find "$run_dir/artifacts" -type f | sort)
  if ((status == 0)) && [[ -z $artifacts && -n $executions ]]; then
    echo "fuzz: $name: $executions executions in ${seconds} s, no fault"
    passed=$((passed + 1))
    continue
  fi

  failed=$((failed + 1))
  keep_work=1
  echo "fuzz: $name: FAILED (exit status $status, ${executions:-unknown} executions)"
  echo "---- last lines of $log"
  tail -n 60 "$log"
  for artifact in $artifacts; do
    echo "---- reproducer $artifact ($(stat -c %s "$artifact") bytes):"
    od -A d -c "$artifact" | head -n 20
  done
done

echo "fuzz: $passed passed, $failed failed"
((failed == 0))
