#!/bin/bash
# What the media port's admission check costs frame delivery: frames per
# second to 5 viewers through a gated ViewerConnection (a viewer from the
# network, whose peer's proof is looked up before every frame) against the
# ungated one the host's own viewers use (every viewer's path before the
# check), in the same process, alternated, 7 runs of 2 s per side; medians;
# and the CPU the connections' thread spends per frame, and the look-up alone.
# Two frame sizes: an H.264 access unit (16 KiB) and a 720p JPEG (128 KiB).
#
#   bench/media/viewer_admission.sh [build-folder]   (default: build/bench-media, Release)
#
# Not part of CTest.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-media}

echo "building (Release) in $BUILD"
cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=OFF \
    -DVELTO_BENCH=ON >/dev/null
cmake --build "$BUILD" --target viewer_admission_bench >"$BUILD/bench-build.log" || { cat "$BUILD/bench-build.log"; exit 1; }

for bytes in 16384 131072; do
    "$BUILD/bench/viewer_admission_bench" "$bytes" 2 7
done
