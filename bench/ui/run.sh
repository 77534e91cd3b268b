#!/bin/bash
# The window's two benchmarks, on a private Xvfb managed by openbox:
#  - spawn to first expose of VeltoMacAmbervale against a minimal Qt
#    hello world built in the same tree (qt_hello), median of 15 each,
#    goal <= 1.5x;
#  - "Refresh log" on a growing 2 MB log against its last 12000 bytes read
#    into a bare QPlainTextEdit (log_refresh_bench), goal <= 1.5x.
#
#   bench/ui/run.sh [build-folder]     (default: build/bench-ui, Release)
#   ROUNDS=5 bench/ui/run.sh
#
# Not part of CTest. The host gets a home, runtime folder and data folders of
# its own and no session bus; it is not asked to accept, so it opens no port.
set -eu
. "$(dirname "$0")/../lib/bench.sh"
BUILD=${1:-$BENCH_SOURCE/build/bench-ui}
ROUNDS=${ROUNDS:-15}

install_missing xvfb openbox x11-utils
echo "building (Release) in $BUILD"
cmake -S "$BENCH_SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=OFF \
    -DVELTO_BENCH=ON >/dev/null
for target in VeltoMacAmbervale qt_hello log_refresh_bench; do
    cmake --build "$BUILD" --target "$target" >"$BUILD/bench-build.log" || { cat "$BUILD/bench-build.log"; exit 1; }
done

WORK=$(mktemp -d /tmp/velto-ui-bench.XXXXXX)
stop_all() {
    local pid
    for pid in ${PIDS[@]+"${PIDS[@]}"}; do kill "$pid" 2>/dev/null || true; done
    for pid in ${PIDS[@]+"${PIDS[@]}"}; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap stop_all EXIT

# Xvfb picks a free display number and says which on the descriptor given.
exec 7>"$WORK/display"
Xvfb -displayfd 7 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
exec 7>&-
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(head -n1 "$WORK/display")

mkdir -p "$WORK/home" "$WORK/runtime" "$WORK/data" "$WORK/config"
chmod 700 "$WORK/runtime"
run() {
    env -i PATH="$PATH" HOME="$WORK/home" LANG=C.UTF-8 DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb \
        XDG_RUNTIME_DIR="$WORK/runtime" XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" "$@"
}
# Openbox runs its --startup command once it takes map requests; its check
# window on the root comes earlier, and a window mapped in between is lost.
run openbox --sm-disable --startup "touch $WORK/wm-started" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 600); do [ -e "$WORK/wm-started" ] && break; sleep 0.1; done
[ -e "$WORK/wm-started" ] || { echo "openbox did not start" >&2; exit 1; }

run /usr/bin/python3 "$BENCH_SOURCE/bench/ui/first_expose.py" "$ROUNDS" "$BUILD/app/VeltoMacAmbervale" \
    "$BUILD/bench/qt_hello"
run "$BUILD/bench/log_refresh_bench"
