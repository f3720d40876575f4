#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzzing build for a bounded time each.
# Usage: scripts/run-fuzzers.sh BUILD_DIR SECONDS
#
# Each target starts from its seed corpus in fuzz/corpus/<target>/ (read
# only: new inputs go to BUILD_DIR/fuzz-work/<target>/corpus, so the
# repository's corpus changes only by hand). A finding (crash, sanitizer
# report, leak, property violation, timeout or out-of-memory) stops the run:
# the input is written to BUILD_DIR/fuzz-work/<target>/ and the script fails.
# Keep a finding's input in fuzz/corpus/<target>/ once it is fixed.
# Prints, per target, the number of executions and inputs added.
set -euo pipefail

build="${1:?usage: run-fuzzers.sh BUILD_DIR SECONDS}"
seconds="${2:?usage: run-fuzzers.sh BUILD_DIR SECONDS}"
root="$(cd "$(dirname "$0")/.." && pwd)"

shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz targets in $build/fuzz" >&2
  exit 1
fi

# Per input: 60 s is far beyond any legitimate execution (the targets keep
# their images small), so a timeout means a hang.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
summary=()
for exe in "${targets[@]}"; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe")"
  seeds="$root/fuzz/corpus/$name"
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus"
  log="$work/log.txt"
  dirs=("$work/corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "== $name: ${seconds} s (log: $log)"
  set +e
  "$exe" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
         -print_final_stats=1 -artifact_prefix="$work/" "${dirs[@]}" >"$log" 2>&1
  rc=$?
  set -e
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  added="$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)"
  if [ $rc -ne 0 ]; then
    status=1
    echo "-- $name FAILED (exit $rc); last lines of the log:"
    tail -n 40 "$log"
    artifacts=("$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/slow-unit-*)
    for a in "${artifacts[@]}"; do echo "-- input kept: $a"; done
    summary+=("$name: FINDING after ${execs:-?} executions")
  else
    summary+=("$name: ${execs:-?} executions in ${seconds} s, ${added:-0} inputs added, no finding")
  fi
done

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
exit $status
