#!/usr/bin/env bash
# Runs every test: builds what is needed first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh --no-run
ctest --test-dir build --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"

# Hardening: the whole suite again under ASan+UBSan (build-asan/), then every
# fuzz target for a fixed time from its corpus (60 s each, run side by side).
bash scripts/sanitize.sh
bash scripts/fuzz-short.sh 60
