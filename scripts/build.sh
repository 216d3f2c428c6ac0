#!/usr/bin/env bash
# Builds everything and runs the main job. Pass --no-run to build only.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

[ "${1:-}" = "--no-run" ] && exit 0

# Main job: the sample document through the built module: its layer table,
# and a flattened PNG a person can open.
./build/qvl show build/samples/sample.qvl
./build/qvl flatten build/samples/sample.qvl build/sample-flat.png
echo "flattened build/samples/sample.qvl into build/sample-flat.png"
