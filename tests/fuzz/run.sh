#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for the given number of seconds,
# starting from the corpus in the repository. Crashing inputs are written to
# the build directory; keep each one in tests/fuzz/corpus/<target>/ as a
# regression input.
set -uo pipefail
build=${1:-build/fuzz}
seconds=${2:-60}
src=$(cd "$(dirname "$0")" && pwd)
status=0
targets="$build/tests/fuzz/targets"
[ -f "$targets" ] || { echo "no $targets: configure and build $build first (make fuzz)"; exit 1; }
while read -r target; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  echo "== fuzz_$target ($seconds s)"
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/crash-$target-" "$work" "$src/corpus/$target" </dev/null >"$build/fuzz_$target.log" 2>&1
  rc=$?
  grep -E 'stat::number_of_executed_units|^Done' "$build/fuzz_$target.log"
  if [ $rc -ne 0 ]; then
    echo "fuzz_$target failed (exit $rc):"; tail -40 "$build/fuzz_$target.log"; status=1
  fi
done <"$targets"
exit $status
