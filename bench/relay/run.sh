#!/bin/bash
# Relay throughput against two chained socat forwards on this machine, in the
# same run: 1 GiB each way from a client through the client bridge, the
# stand-in relay and the host's tunnel to a loopback sink, then through
# socat -> socat to the same sink. Prints MB/s, the ratio (goal >= 0.5x) and
# the stand-in relay's own ceiling.
#
#   bench/relay/run.sh [build-folder]     (default: build/bench-relay, Release)
#   SIZE_MIB=256 bench/relay/run.sh
#
# Not part of CTest. It builds its own Release tree, installs socat when it is
# missing and the node stand-in's packages (with the machine's npm, at the
# versions its lock file pins); everything runs on 127.0.0.1 on ports the
# system chose and is stopped at the end.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-relay}

. "$SOURCE/bench/lib/bench.sh"

install_missing socat
command -v node >/dev/null || { echo "node is missing: scripts/install-deps.sh installs it" >&2; exit 1; }
(cd "$SOURCE/bench/relay/node" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
build_release "$BUILD" relay_endpoints
/usr/bin/python3 "$SOURCE/bench/relay/relay_bench.py" "$BUILD"
