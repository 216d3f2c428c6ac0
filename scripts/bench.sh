#!/usr/bin/env bash
# Builds the module and the benchmarks in a release tree of their own
# (build-bench/, -O2) and runs them: Google Benchmark's lines, then the table
# of throughput and ratios against the limit and the peer. Arguments go to
# the benchmark program (e.g. --benchmark_filter=rows24).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build build-bench -j 8 --target qvl_bench
# Nine repetitions of every benchmark in random order, medians in the table.
./build-bench/bench/qvl_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true "$@"

# What the host's jobs cost in memory on an 8000 x 8000 six-layer document
# (about 1 GB, written to $TMPDIR and removed afterwards) and on the same
# layers in gray, opaque and translucent, as ratios to the canvas (RGBA and
# the picture's own channels) and to one layer.
cmake --build build-bench -j 8 --target qvl_host_memory_bench pixbufloader-qvl-files
./build-bench/bench/qvl_host_memory_bench --side 8000

# The composite's own time on the same kind of document, without PNG, with
# one thread and with all, as ratios to today's code and to a memcpy of the
# canvas; how its results differ from today's and from an exact composite.
cmake --build build-bench -j 8 --target qvl_composite_bench
./build-bench/bench/qvl_composite_bench --side 8000

# qvl against ImageMagick and libvips on the same jobs and the same document,
# all cores and qvl with one thread side by side: time ratios, output sizes,
# peak memory (about 10 minutes with three runs of each; QVL_PEER_REPEAT
# sets another count).
cmake --build build-bench -j 8 --target qvl_peer_bench
./build-bench/bench/qvl_peer_bench --side 8000 --repeat "${QVL_PEER_REPEAT:-3}"

# The desktop's thumbnail: gdk-pixbuf-thumbnailer -s 256 through the built
# loader beside qvl flatten --size 256x256 and beside the thumbnailer on a
# JPEG of the same picture: time, CPU time, peak memory, bytes read and
# written, as ratios to flatten --size and to the input.
cmake --build build-bench -j 8 --target qvl_thumbnail_bench pixbufloader-qvl-files
./build-bench/bench/qvl_thumbnail_bench --side 8000

# The reduced composite where it has the most to do: a thumbnail of 32
# layers of 4000 x 4000 against the full-size flatten with its PNG, with 1,
# 8 and all threads.
cmake --build build-bench -j 8 --target qvl_reduce_bench
./build-bench/bench/qvl_reduce_bench --side 4000

# qvl convert to PSD and to OpenRaster on the same document, beside qvl
# flatten and ImageMagick making a PSD of its layers: time as a ratio to
# flatten, peak memory as a ratio to one layer.
cmake --build build-bench -j 8 --target qvl_convert_bench
./build-bench/bench/qvl_convert_bench --side 8000
