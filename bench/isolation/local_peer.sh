#!/usr/bin/env bash
# What the local-peer check (who is on the other end of a connection from
# this computer: the owner's processes, a teammate's sandbox, another
# account) costs per accepted connection, beside a plain loopback connect
# and accept in the same run; prints both in microseconds and their ratio.
# The goal is under 1 ms per connection on the host's path (the owner's
# peer, sandboxes in control groups of their own).
#
#   bench/isolation/local_peer.sh [build-dir] [connections per round] [rounds]
#
# build-dir holds bench/local_peer_bench and app/velto-sandbox-exec; without
# one, a Release build is made in build/bench-isolation. Not part of CTest.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-$REPO/build/bench-isolation}
PROGRAM=$BUILD/bench/local_peer_bench

if [ -z "${1:-}" ] || [ ! -x "$PROGRAM" ]; then
  echo "building (Release) in $BUILD"
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target local_peer_bench velto-sandbox-exec >"$BUILD/bench-build.log" ||
    { cat "$BUILD/bench-build.log"; exit 1; }
fi

# velto-sandbox-exec is looked for beside the program that starts sandboxes.
ln -sf "$BUILD/app/velto-sandbox-exec" "$BUILD/bench/velto-sandbox-exec"
"$PROGRAM" "${2:-200}" "${3:-7}"
