#!/usr/bin/env bash
# Walks the same documents through two builds of the module; the two
# transcripts must be equal byte for byte.
#
#   same_walk.sh [--runner <program>] <walk> <module> <transcript> <other-walk> <other-module>
#
# With a runner, the first walk runs as: <program> <walk> <module> <transcript>
# (wine.sh runs a Windows walk so).
set -euo pipefail
runner=()
if [ "$1" = "--runner" ]; then runner=("$2"); shift 2; fi
walk="$1" module="$2" transcript="$3" otherWalk="$4" otherModule="$5"
for f in "$walk" "$module" "$otherWalk" "$otherModule"; do
  [ -f "$f" ] || { echo "$f is missing: build both trees first (scripts/build.sh)" >&2; exit 1; }
done
status=0
"$otherWalk" "$otherModule" "$transcript.other" || status=$?
"${runner[@]}" "$walk" "$module" "$transcript" || status=$?
if ! cmp "$transcript.other" "$transcript"; then
  diff "$transcript.other" "$transcript" | head -40 >&2
  exit 1
fi
[ $status -eq 0 ] || { echo "a walk failed (exit status $status)" >&2; exit 1; }
echo "walks agree: $(wc -l <"$transcript") lines, $(wc -c <"$transcript") bytes"
