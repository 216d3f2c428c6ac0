#!/usr/bin/env bash
# Runs every test: builds what is needed first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh --no-run
# Sources laid out by .clang-format, or the run fails naming the files.
bash scripts/format.sh --check
# The Python package's tests (pytest, and pip install into a venv) run with
# the rest; a tree without them is a failure, not a skip.
python_tests=$(ctest --test-dir build -N -R '^python_')
[[ $python_tests == *python_pytest* && $python_tests == *python_install* ]] ||
  { echo "test: build/ has no Python tests (python3-dev and pybind11-dev missing? see scripts/deps.sh)" >&2; exit 1; }
ctest --test-dir build --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"

# The 32-bit and the Windows trees: a missing tree or module is a failure,
# not a skip.
for tree in build-win32 build-win64 build-m32; do
  [ -f "$tree/kivQvlv1.fll" ] || { echo "test: $tree/kivQvlv1.fll is missing (see scripts/build.sh)" >&2; exit 1; }
done
ctest --test-dir build-m32 --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
# One wine prefix per Windows tree, made by its first test (a fixture the
# tests under wine wait for). A failed test runs once more: on a loaded
# machine wine now and then fails to start a program at all ("ShellExecuteEx
# failed: Internal error"), which is wine's, not the program's; a real fault
# fails both runs.
ctest --test-dir build-win32 --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" --repeat until-pass:2
ctest --test-dir build-win64 --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" --repeat until-pass:2

# The viewer page in a real Chromium (Debian's), driven by playwright-core
# from npm; a missing page tree is a failure, not a skip.
[ -f build-wasm/web/qvl.wasm ] || { echo "test: build-wasm/web/qvl.wasm is missing (see scripts/build.sh)" >&2; exit 1; }
(cd tests/web && npm install --no-package-lock --no-audit --no-fund --silent)
QVL_BUILD=build QVL_WEB=build-wasm/web QVL_SCREENSHOTS=${QVL_SCREENSHOTS:-web/screenshots} node --test tests/web/

# Hardening: the whole suite again under ASan+UBSan (build-asan/), then every
# fuzz target for a fixed time from its corpus (60 s each, run side by side).
bash scripts/sanitize.sh
bash scripts/fuzz-short.sh 60
