#!/usr/bin/env bash
# search_code through the agent's tool executor against the same ripgrep
# command under `bash -lc` (the outside anchor) and bare rg, on a generated
# tree of 20,000 files, rare and common query, median of 5 runs each; prints
# the ratio executor / `bash -lc` (goal <= 1.10) and the host's peak memory
# while a command prints 1 GiB.
#
#   bench/hostagent/search/run.sh [build-dir] [runs]
#
# build-dir holds bench/host_agent_search; without one, a Release build is
# made in build/bench-hostagent. The corpus lives in a temporary folder and
# is removed at the end.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
BUILD=${1:-$REPO/build/bench-hostagent}
RUNS=${2:-5}
PROGRAM=$BUILD/bench/host_agent_search

source "$REPO/bench/lib/bench.sh"
install_missing ripgrep

if [ -z "${1:-}" ] || [ ! -x "$PROGRAM" ]; then
  echo "building (Release) in $BUILD"
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target host_agent_search >"$BUILD/bench-build.log" || { cat "$BUILD/bench-build.log"; exit 1; }
fi

"$PROGRAM" "" "$RUNS"
