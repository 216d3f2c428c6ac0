#!/usr/bin/env bash
# Lays out every C++ source the project tracks by .clang-format. With
# --check it changes nothing and fails, naming the files, when any source
# differs from that layout (scripts/test.sh runs it so).
set -euo pipefail
cd "$(dirname "$0")/.."

# The layout depends on clang-format's version: the one scripts/deps.sh
# installs is the judge.
format=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$format" ] || { echo "format: clang-format is missing (see scripts/deps.sh)" >&2; exit 1; }

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  drift=()
  for f in "${sources[@]}"; do
    "$format" --dry-run -Werror "$f" 2>/dev/null || drift+=("$f")
  done
  if [ ${#drift[@]} -gt 0 ]; then
    echo "format: ${#drift[@]} file(s) differ from .clang-format (run scripts/format.sh): ${drift[*]}" >&2
    exit 1
  fi
else
  "$format" -i "${sources[@]}"
fi
