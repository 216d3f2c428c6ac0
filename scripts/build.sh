#!/usr/bin/env bash
# Builds everything and runs the main job. Pass --no-run to build only.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

# The Windows trees: the 32-bit module with its test host and qvl.exe
# (build-win32/kivQvlv1.fll, build-win32/qvl.exe), the same sources built as
# a 64-bit module with its qvl.exe (build-win64/), and the module with its unit tests for 32-bit Linux
# (build-m32/), when the cross and multilib compilers are there;
# scripts/test.sh fails without them.
# Their host library links libspng, libzip and expat built from Debian's
# sources (build-sources/, see scripts/windows-sources.sh).
if command -v i686-w64-mingw32-g++-posix >/dev/null || command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  bash scripts/windows-sources.sh build-sources
fi
for win in "win32 mingw-i686 i686-w64-mingw32" "win64 mingw-x86_64 x86_64-w64-mingw32"; do
  read -r tree toolchain triplet <<<"$win"
  if command -v "$triplet-g++-posix" >/dev/null; then
    cmake -S . -B "build-$tree" -DCMAKE_TOOLCHAIN_FILE="cmake/$toolchain.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVL_BUILD_HOST=ON \
          -DQVL_LINUX_BUILD_DIR="$PWD/build" >/dev/null
    cmake --build "build-$tree" -j "$(( jobs > 8 ? 8 : jobs ))"
  else
    echo "build: $triplet-g++-posix not found, build-$tree/ not built (scripts/deps.sh installs it as root)" >&2
  fi
done
if echo 'int main(){}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null; then
  cmake -S . -B build-m32 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-m32.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-m32 -j "$(( jobs > 8 ? 8 : jobs ))"
else
  echo "build: g++ -m32 cannot link, build-m32/ not built (scripts/deps.sh installs g++-multilib as root)" >&2
fi

# The viewer page compiled to WebAssembly (build-wasm/web/), with Debian's
# emscripten; emcc runs on the machine's node, which finds emcc's own
# JavaScript libraries in Debian's node folder.
if command -v emcmake >/dev/null; then
  export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
  emcmake cmake -S . -B build-wasm -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-wasm -j "$(( jobs > 8 ? 8 : jobs ))"
else
  echo "build: emcmake not found, build-wasm/ not built (scripts/deps.sh installs emscripten as root)" >&2
fi

[ "${1:-}" = "--no-run" ] && exit 0

# Main job: the sample document through the built module: its layer table,
# and a flattened PNG a person can open.
./build/qvl show build/samples/sample.qvl
./build/qvl flatten build/samples/sample.qvl build/sample-flat.png
echo "flattened build/samples/sample.qvl into build/sample-flat.png"
