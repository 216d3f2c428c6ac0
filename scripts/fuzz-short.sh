#!/usr/bin/env bash
# Runs every fuzz target for a fixed time (default 60 s each, all at once)
# from the committed corpus and regression inputs, in build-asan/. Fails when
# a target finds anything; the finding is left in build-asan/fuzz-short/.
# Usage: scripts/fuzz-short.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(walk mask)

[ -x build-asan/fuzz/qvl_fuzz_walk ] || bash scripts/sanitize.sh --build-only
if [ ! -x build-asan/fuzz/qvl_fuzz_walk ]; then
  echo "fuzz-short: no libFuzzer programs (clang++ missing)" >&2
  exit 1
fi

work=build-asan/fuzz-short
rm -rf "$work"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/findings"
  find "fuzz/corpus/$t" "fuzz/regressions/$t" -type f ! -name '.*' -exec cp -t "$work/$t/corpus" {} +
  # A layer may ask for a row buffer of up to 2 GiB; that is a refusal to
  # test, not a finding, so the malloc limit lies above it.
  build-asan/fuzz/qvl_fuzz_$t -max_total_time="$seconds" -timeout=10 -rss_limit_mb=3072 \
    -malloc_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/$t/findings/" \
    "$work/$t/corpus" >"$work/$t/log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    status=1
    echo "fuzz-short: $t found something; see $work/$t/log and $work/$t/findings/" >&2
    grep -E 'ERROR|check failed|SUMMARY' "$work/$t/log" | head -5 >&2 || true
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log")
  cov=$(grep -oE 'cov: [0-9]+' "$work/$t/log" | tail -1)
  echo "fuzz-short: $t: ${runs:-?} executions in ${seconds} s, ${cov:-cov: ?}"
done
exit $status
