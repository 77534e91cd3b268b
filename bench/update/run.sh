#!/bin/bash
# Staging a signed release: the updater's Ed25519 check of the manifest, the
# archive's hash, libarchive unpacking of a 200 MB, 2000-file zip and the
# staged tree's digest, against `openssl pkeyutl -verify -rawin`,
# `sha256sum`, `unzip -q` and the same tar digest on the same archive in
# the same run. Prints seconds per staging and the ratio ours/tools; the
# goal is <= 1.10.
#
#   bench/update/run.sh [build-folder]      (default: build/bench-update, Release)
#
# Not part of CTest. It builds its own Release tree and needs zip, unzip and
# the openssl command, which the installer lists; about 1 GB of temporary
# space.
set -eu
. "$(dirname "$0")/../lib/bench.sh"
BUILD=${1:-$BENCH_SOURCE/build/bench-update}
install_missing zip unzip openssl
echo "building (Release) in $BUILD"
cmake -S "$BENCH_SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=OFF \
    -DVELTO_BENCH=ON >/dev/null
cmake --build "$BUILD" --target update_stage_bench >"$BUILD/bench-build.log" || { cat "$BUILD/bench-build.log"; exit 1; }
"$BUILD/bench/update_stage_bench"
