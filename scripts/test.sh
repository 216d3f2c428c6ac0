#!/usr/bin/env bash
# Runs every test: builds what is needed first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh --no-run
ctest --test-dir build --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
