#!/bin/bash
# Pointer latency on a simulator's display: our input port against xte, a
# persistent XTest client in stdin batch mode, in the same run on the same
# display, taking turns in blocks of 100 events. One observer program
# (input_latency) sends and watches, timing from the write to the X event on
# its own clock. 2000 moves each; p50 and p95, and the ratio ours/xte at p50
# (goal <= 2.0). `xdotool mousemove`, one
# process per event, is printed beside them without a goal. Then a flood:
# 1000 moves/s for 5 s on one connection (goal: every move acknowledged, and
# the last second's p95 at most 2x the first second's).
#
#   bench/input/run.sh [build-folder]     (default: build/bench-input, Release)
#   EVENTS=500 bench/input/run.sh
#
# Not part of CTest. The simulator is the tests' stand-in tool, whose booted
# device has a 390x844 Xvfb of its own; the host runs headless on 127.0.0.1
# with ports the system chose. Everything started here is stopped at the end.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-input}
EVENTS=${EVENTS:-2000}
FLOOD_RATE=1000
FLOOD_SECONDS=5
UDID=B3C0A000-0000-4000-8000-0000000000E1

. "$SOURCE/bench/lib/bench.sh"

install_missing xautomation xdotool xvfb
echo "building (Release) in $BUILD"
cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=ON \
    -DVELTO_BENCH=ON >/dev/null
for target in VeltoMacAmbervale xcrun input_latency; do
    cmake --build "$BUILD" --target "$target" >"$BUILD/bench-build.log" || { cat "$BUILD/bench-build.log"; exit 1; }
done

WORK=$(mktemp -d /tmp/velto-input-bench.XXXXXX)
XCRUN="$BUILD/tests/xcrun-standin/xcrun"
export VELTO_SIM_STANDIN_DIR=$WORK/simulators
cleanup() {
    stop_started
    "$XCRUN" simctl shutdown all >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$VELTO_SIM_STANDIN_DIR" "$WORK/home"
cat >"$VELTO_SIM_STANDIN_DIR/devices.json" <<JSON
{"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-17-2":
  [{"udid": "$UDID", "name": "iPhone 15", "state": "Shutdown", "isAvailable": true}]}}
JSON
"$XCRUN" simctl boot "$UDID"
DEVICE_DISPLAY=$("$XCRUN" simctl getenv "$UDID" DISPLAY)

INPUT_PORT=$(free_port)
: >"$WORK/host.out"
# The host has no desktop of its own here: no DISPLAY, no bus.
env -i PATH="$(dirname "$XCRUN"):$PATH" HOME="$WORK/home" LANG=C.UTF-8 \
    VELTO_SIM_STANDIN_DIR="$VELTO_SIM_STANDIN_DIR" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-bus" \
    "$BUILD/app/VeltoMacAmbervale" --headless --listen-host 127.0.0.1 --ssh-port "$(free_port)" \
    --agent-port "$(free_port)" --media-port "$(free_port)" --media-http-port "$(free_port)" \
    --input-port "$INPUT_PORT" >"$WORK/host.out" 2>"$WORK/host.err" &
PIDS+=($!)
PIN=
for _ in $(seq 300); do
    PIN=$(sed -n 's/^ *Pairing PIN: *\([0-9]*\)$/\1/p' "$WORK/host.out")
    [ -n "$PIN" ] && break
    sleep 0.1
done
[ -n "$PIN" ] && wait_listening "$INPUT_PORT" || { echo "the host did not start:"; cat "$WORK/host.err"; exit 1; }

PROGRAM="$BUILD/bench/input_latency"
value() { awk -v key="$1" '$1 == key {print $2}'; }

echo "== ours (move frames on the input port, after one down) and xte (mousemove lines to one xte after"
echo "   mousedown 1), $EVENTS events each, taking turns in blocks of 100"
both=$("$PROGRAM" both "$DEVICE_DISPLAY" "$INPUT_PORT" "$PIN" "$UDID" "$EVENTS")
echo "$both"
echo "== xdotool mousemove, one process per event ($EVENTS events, no goal)"
"$PROGRAM" xdotool "$DEVICE_DISPLAY" "$EVENTS"
echo "== flood: $FLOOD_RATE moves/s for $FLOOD_SECONDS s on one connection"
flood=$("$PROGRAM" flood "$DEVICE_DISPLAY" "$INPUT_PORT" "$PIN" "$UDID" "$FLOOD_RATE" "$FLOOD_SECONDS")
echo "$flood"

ours_p50=$(echo "$both" | value ours_p50_ms)
xte_p50=$(echo "$both" | value xte_p50_ms)
sent=$(echo "$flood" | value flood_sent)
acked=$(echo "$flood" | value flood_acked)
first=$(echo "$flood" | value flood_p95_first_ms)
last=$(echo "$flood" | value flood_p95_last_ms)
echo "== summary"
awk -v a="$ours_p50" -v b="$xte_p50" \
    'BEGIN {r = a / b; printf "p50 ratio ours/xte          %.2f (goal <= 2.0: %s)\n", r, r <= 2.0 ? "met" : "NOT met"}'
awk -v s="$sent" -v a="$acked" 'BEGIN {printf "flood acknowledged          %d/%d (goal all: %s)\n", a, s, a == s ? "met" : "NOT met"}'
awk -v f="$first" -v l="$last" \
    'BEGIN {r = f > 0 ? l / f : 0; printf "flood p95 last/first second %.2f (goal <= 2.0: %s)\n", r, r <= 2.0 ? "met" : "NOT met"}'
