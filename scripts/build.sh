#!/usr/bin/env bash
# Builds everything and runs the main job. Pass --no-run to build only.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

[ "${1:-}" = "--no-run" ] && exit 0

# Main job: walk a small document end to end through the built module.
./build/tests/qvl_walk_demo
