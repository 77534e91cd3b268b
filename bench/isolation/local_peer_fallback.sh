#!/usr/bin/env bash
# The slow local-peer check under a teammate holding many descriptors in its
# sandbox: how long a new local connection waits to be told (owner's and the
# sandbox's), what it is told, and the longest ping of the owner's open
# connection on the same event loop meanwhile, for 0, 100 000 and 500 000
# descriptors; prints a table. Goals: every ping within 50 ms, every new
# connection told within 100 ms (or told unknown, which admits nothing).
#
#   bench/isolation/local_peer_fallback.sh [build-dir] [descriptors...]
#
# build-dir holds bench/local_peer_fallback_bench and app/velto-sandbox-exec;
# without one, a Release build is made in build/bench-isolation. Needs root
# (the sandbox's descriptor limit) and bwrap. Not part of CTest.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-$REPO/build/bench-isolation}
PROGRAM=$BUILD/bench/local_peer_fallback_bench

if [ -z "${1:-}" ] || [ ! -x "$PROGRAM" ]; then
  echo "building (Release) in $BUILD"
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target local_peer_fallback_bench velto-sandbox-exec >"$BUILD/bench-build.log" ||
    { cat "$BUILD/bench-build.log"; exit 1; }
fi

# velto-sandbox-exec is looked for beside the program that starts sandboxes.
ln -sf "$BUILD/app/velto-sandbox-exec" "$BUILD/bench/velto-sandbox-exec"
shift || true
"$PROGRAM" "$@"
