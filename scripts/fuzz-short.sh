#!/usr/bin/env bash
# Runs every fuzz target for a fixed time (default 60 s each, all side by
# side), in its 64-bit build (build-asan/) and its i386 build (build-asan32/),
# each from the committed corpus and regression inputs. The host-side targets
# (host, check, pixbuf, png, writer) are in the 64-bit build only, with their memory limits
# (fuzz_limits in scripts/fuzz-limits.sh). Fails when any run finds
# anything; the finding is left in build-asan/fuzz-short/<run>/findings.
# Usage: scripts/fuzz-short.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

source scripts/fuzz-limits.sh

[ -x build-asan/fuzz/qvl_fuzz_walk ] && [ -x build-asan/fuzz/qvl_fuzz_host ] && [ -x build-asan32/fuzz/qvl_fuzz_walk ] ||
  bash scripts/sanitize.sh --build-only
runs=()
for tree in build-asan build-asan32; do
  targets=(walk mask)
  [ "$tree" = build-asan ] && targets+=("${host_targets[@]}")
  for t in "${targets[@]}"; do
    if [ ! -x "$tree/fuzz/qvl_fuzz_$t" ]; then
      echo "fuzz-short: $tree/fuzz/qvl_fuzz_$t is missing (clang++ and its runtime needed)" >&2
      exit 1
    fi
    runs+=("$tree:$t")
  done
done

work=build-asan/fuzz-short
rm -rf "$work"
pids=()
for run in "${runs[@]}"; do
  tree=${run%%:*} t=${run##*:} dir=$work/${tree#build-}-$t
  mkdir -p "$dir/corpus" "$dir/findings"
  find "fuzz/corpus/$t" "fuzz/regressions/$t" -type f ! -name '.*' -exec cp -t "$dir/corpus" {} +
  # shellcheck disable=SC2046
  "$tree/fuzz/qvl_fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 $(fuzz_limits "$t") \
    -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!runs[@]}"; do
  run=${runs[$i]} tree=${run%%:*} t=${run##*:}
  dir=$work/${tree#build-}-$t
  if ! wait "${pids[$i]}"; then
    status=1
    echo "fuzz-short: $tree $t found something; see $dir/log and $dir/findings/" >&2
    grep -E 'ERROR|check failed|SUMMARY' "$dir/log" | head -5 >&2 || true
  fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  cov=$(grep -oE 'cov: [0-9]+' "$dir/log" | tail -1)
  echo "fuzz-short: $tree $t: ${executions:-?} executions in $seconds s, ${cov:-cov: ?}"
done
exit $status
