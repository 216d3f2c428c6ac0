#!/usr/bin/env bash
# The long fuzzing campaign: every target for the given time, side by side,
# each growing a working corpus outside the repository from fuzz/corpus and
# fuzz/regressions: the walk target with several workers and the mask target
# with one, and in a tree with the host side (build-asan) the host, pixbuf,
# png and writer targets with the workers given (at most 6 cores for them), each
# with its memory limits (scripts/fuzz-limits.sh).
# Prints executions, coverage, corpus size and findings per target, and
# merges what the campaign found into a small set (<tree>/fuzz-long/<target>/
# merged): the committed corpus plus the fewest inputs that reach code it
# does not reach; copy that into fuzz/corpus/<target> to keep it.
# Usage: scripts/fuzz-long.sh [seconds per target, default 3600] [walk workers, default 3]
#                             [tree: build-asan (default) or build-asan32 for i386]
#                             [targets, default all: e.g. "host pixbuf png"]
#                             [workers of host, pixbuf, png, default "2 1 1": with
#                              the walk and mask workers, 8 cores in all]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/fuzz-limits.sh
seconds=${1:-3600}
walkWorkers=${2:-3}
tree=${3:-build-asan}
read -r -a hostWorkers <<<"${5:-2 1 1}"
targets=(walk mask)
[ "$tree" = build-asan ] && targets+=("${host_targets[@]}")
[ -n "${4:-}" ] && read -r -a targets <<<"$4"

[ -f "$tree/CMakeCache.txt" ] || bash scripts/sanitize.sh --build-only
programs=()
for t in "${targets[@]}"; do programs+=("qvl_fuzz_$t"); done
cmake --build "$tree" -j 4 --target "${programs[@]}" >/dev/null
work=$tree/fuzz-long
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/findings"
  find "fuzz/corpus/$t" "fuzz/regressions/$t" -type f ! -name '.*' -exec cp -n -t "$work/$t/corpus" {} +
  workers=1
  case "$t" in
    walk) workers=$walkWorkers ;;
    host) workers=${hostWorkers[0]:-2} ;;
    pixbuf) workers=${hostWorkers[1]:-1} ;;
    png) workers=${hostWorkers[2]:-1} ;;
  esac
  # -fork runs the workers as child processes sharing the corpus; a finding
  # stops the campaign of that target.
  # shellcheck disable=SC2046
  "$tree/fuzz/qvl_fuzz_$t" -fork="$workers" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    $(fuzz_limits "$t") -artifact_prefix="$work/$t/findings/" "$work/$t/corpus" >"$work/$t/log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  wait "${pids[$i]}" || status=1
done

for t in "${targets[@]}"; do
  log=$work/$t/log
  # Fork mode reports "#<executions>: cov: .. ft: .. corp: .. exec/s .. oom/timeout/crash: .. time: ..".
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)
  findings=$(find "$work/$t/findings" -type f | wc -l)
  rm -rf "$work/$t/merged"
  mkdir -p "$work/$t/merged"
  find "fuzz/corpus/$t" -type f ! -name '.*' -exec cp -t "$work/$t/merged" {} +
  before=$(find "$work/$t/merged" -type f | wc -l)
  # Edges only (no hit-count buckets): what reaches new code, not every loop count.
  "$tree/fuzz/qvl_fuzz_$t" -merge=1 -use_counters=0 "$work/$t/merged" "$work/$t/corpus" >"$work/$t/merge.log" 2>&1 || true
  after=$(find "$work/$t/merged" -type f | wc -l)
  echo "fuzz-long: $t: ${last:-no progress line in $log}"
  echo "fuzz-long: $t: working corpus $(find "$work/$t/corpus" -type f | wc -l) inputs," \
       "$(du -sh "$work/$t/corpus" | cut -f1); merged set adds $((after - before)) inputs to fuzz/corpus/$t;" \
       "findings: $findings"
  [ "$findings" -eq 0 ] || status=1
done
exit $status
