#!/bin/bash
# An authorised GET /v1/me through the cloud client's request engine versus
# bare libcurl easy handles making the same keep-alive request, against the
# tests' stand-in cloud service on 127.0.0.1, one caller at a time and sixteen
# at once. Prints microseconds per call and the ratio ours/bare; the goal is
# <= 1.10.
#
#   bench/cloud/run.sh [build-folder]      (default: build/bench-cloud, Release)
#
# Not part of CTest. It builds its own Release tree; the stand-in needs
# /usr/bin/python3 and the openssl command, which the installer lists.
set -eu
. "$(dirname "$0")/../lib/bench.sh"
BUILD=${1:-$BENCH_SOURCE/build/bench-cloud}
echo "building (Release) in $BUILD"
cmake -S "$BENCH_SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=OFF \
    -DVELTO_BENCH=ON >/dev/null
cmake --build "$BUILD" --target cloud_send_bench >"$BUILD/bench-build.log" || { cat "$BUILD/bench-build.log"; exit 1; }
"$BUILD/bench/cloud_send_bench"
