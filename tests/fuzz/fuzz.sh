#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# fuzz.sh BUILD SECONDS JOBS [TARGET...]: runs each fuzz target of the fuzz build BUILD (all of
# them when none is named) for SECONDS, JOBS targets at a time, and prints per target the
# executions, executions per second, the coverage (libFuzzer's cov and ft counters) and the
# corpus size. The corpus grows in BUILD/corpus/<target> from the seeds in BUILD/seeds/<target>;
# a finding is kept in BUILD/findings/<target>/ and printed with the command that reproduces it.
# Exits non-zero when any target found something or did not run.
set -euo pipefail
build=$(realpath "$1")
seconds=$2
jobs=$3
shift 3
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets <"$build/tests/fuzz/targets.txt"
fi
logs=$build/fuzz-logs
mkdir -p "$logs"

run_one() {  # target
  local t=$1 bin=$build/tests/fuzz/fuzz_$1
  local corpus=$build/corpus/$t findings=$build/findings/$t
  mkdir -p "$corpus" "$findings"
  local seeds=()
  [ -d "$build/seeds/$t" ] && seeds+=("$build/seeds/$t")
  # One input may take at most 10 s (a slower one is a finding); the sanitizers' reports stop
  # the run; the library's log lines go to a logger that drops them.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" \
    >"$logs/$t.log" 2>&1 && echo 0 >"$logs/$t.rc" || echo $? >"$logs/$t.rc"
}
export -f run_one
export build seconds logs

for t in "${targets[@]}"; do
  [ -x "$build/tests/fuzz/fuzz_$t" ] || { echo "no fuzz target $t in $build" >&2; exit 2; }
  rm -f "$logs/$t.rc"
  touch "$logs/$t.start"
done
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

status=0
printf '%-14s %12s %10s %8s %8s %8s  %s\n' target runs exec/s cov ft corpus result
for t in "${targets[@]}"; do
  log=$logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$build/corpus/$t" -type f | wc -l)
  found=$(find "$build/findings/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) -newer "$logs/$t.start" 2>/dev/null || true)
  result=ok
  if [ "$(cat "$logs/$t.rc" 2>/dev/null || echo missing)" != 0 ] || [ -n "$found" ]; then
    result=FINDING
    status=1
  fi
  printf '%-14s %12s %10s %8s %8s %8s  %s\n' "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" \
    "${ft:-?}" "$corpus" "$result"
  if [ "$result" != ok ]; then
    for f in $found; do
      echo "  finding: $f"
      echo "  reproduce: $build/tests/fuzz/fuzz_$t $f"
    done
    [ -z "$found" ] && echo "  the run failed: see $log"
  fi
done
exit $status
