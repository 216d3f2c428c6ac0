#!/usr/bin/env bash
# How much of the module the fuzz corpus reaches: replays fuzz/corpus and
# fuzz/regressions (and any further folders given, e.g. a campaign's working
# corpus) through both targets built with clang's source-based coverage in
# build-cov/, and prints the line, region and branch coverage of the
# module's sources (plugin/, platform/, format/, reader/).
# Usage: scripts/fuzz-coverage.sh [walk-corpus-folder mask-corpus-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S . -B build-cov -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" >/dev/null
cmake --build build-cov -j "$jobs" --target qvl_fuzz_walk_replay qvl_fuzz_mask_replay >/dev/null
rm -rf build-cov/profiles
mkdir -p build-cov/profiles
extra_walk=${1:-} extra_mask=${2:-}
LLVM_PROFILE_FILE=build-cov/profiles/walk.profraw build-cov/fuzz/qvl_fuzz_walk_replay \
  fuzz/corpus/walk fuzz/regressions/walk ${extra_walk:+"$extra_walk"} 2>/dev/null
LLVM_PROFILE_FILE=build-cov/profiles/mask.profraw build-cov/fuzz/qvl_fuzz_mask_replay \
  fuzz/corpus/mask fuzz/regressions/mask ${extra_mask:+"$extra_mask"} 2>/dev/null
llvm-profdata merge -o build-cov/profiles/all.profdata build-cov/profiles/*.profraw
llvm-cov report build-cov/fuzz/qvl_fuzz_walk_replay -object build-cov/fuzz/qvl_fuzz_mask_replay \
  -instr-profile=build-cov/profiles/all.profdata plugin platform format reader
