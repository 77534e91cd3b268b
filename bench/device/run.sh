#!/usr/bin/env bash
# Device control against the desktop's own tools, in one run on a Release
# build: "mac.windows.list" with 40 windows against `wmctrl -lpG`, and
# "ports.list" with 200 listeners against a plain `lsof`, each the median of
# 50, printed as ratios (goals: at most 1.0x and 1.2x).
set -eu
source "$(dirname "$0")/../lib/bench.sh"
install_missing xvfb openbox x11-apps wmctrl lsof
build="$BENCH_SOURCE/build/bench-release"
build_release "$build" VeltoMacAmbervale
/usr/bin/python3 "$BENCH_SOURCE/bench/device/device_bench.py" "$build" "$@"
