#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (-fno-sanitize-recover: the first finding fails its test), in build-asan/.
# With clang the tree also holds the libFuzzer programs (scripts/fuzz-short.sh,
# scripts/fuzz-long.sh), and build-asan32/ holds them built for i386. Pass
# --build-only to configure and build only.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

if command -v clang++ >/dev/null; then
  flavour=(-DCMAKE_CXX_COMPILER=clang++ -DQVL_FUZZ=ON)
else
  echo "sanitize: no clang++, building the sanitizer suite with the default compiler and no fuzz programs" >&2
  flavour=(-DQVL_SANITIZE=ON)
fi
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flavour[@]}" >/dev/null
cmake --build build-asan -j "$jobs"
if command -v clang++ >/dev/null; then
  # The module's own target is 32-bit: the fuzz programs again, built for
  # i386 (the module and the fuzz programs only: build-m32/ has the tests).
  cmake -S . -B build-asan32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32 -DCMAKE_SHARED_LINKER_FLAGS=-m32 \
    -DQVL_BUILD_TESTS=OFF -DQVL_BUILD_HOST=OFF -DQVL_FUZZ=ON >/dev/null
  cmake --build build-asan32 -j "$jobs"
fi

[ "${1:-}" = "--build-only" ] && exit 0

# Sanitizer runtime settings: stop at the first finding, report leaks, and
# check the C library's string and memory functions too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Left to the plain build: the export check reads the dynamic symbol table,
# which sanitizer builds fill with their own entries (type descriptors,
# coverage sections), and the tool's leak checks run valgrind, which cannot
# run a program that carries a sanitizer runtime (LeakSanitizer checks leaks
# here).
ctest --test-dir build-asan --output-on-failure -j "$jobs" -E '^(module_exports_exactly_two|qvl_leak_check_.*)$'
