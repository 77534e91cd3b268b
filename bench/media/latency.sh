#!/bin/bash
# Latency from paint to decoded frame: our media port against ffmpeg's
# x11grab with libx264, on one 1280x720 Xvfb where
# tests/programs/x11_latency_painter paints a counter ten times a second and
# logs when each value reached the X server.
#
# Ours is the headless host (Release) watching the display, read by an H.264
# viewer at the quality tier (30 fps). The anchor is
#   ffmpeg -f x11grab -framerate 30 ... -c:v libx264 -preset ultrafast
#          -tune zerolatency -f h264 -listen 1 http://127.0.0.1:P
# with -pix_fmt yuv420p, since x11grab delivers 4:4:4 and our stream is
# 4:2:0. Both streams go through stream_reader.py, which hands the bytes to
# one ffmpeg decoder (one thread, no buffering) and reads the counter back
# from each decoded frame; a value's latency is the time its first frame was
# decoded minus the time it was painted, both on CLOCK_MONOTONIC. Each side
# runs SECONDS_PER_RUN seconds after a settling time, alternated ROUNDS
# times; the percentiles are taken over all values of all rounds.
#
# Printed: p50 and p95 for both, and ours/ffmpeg for the p50 (goal <= 1.1).
#
#   bench/media/latency.sh [build-folder]   (default: build/bench-latency, Release)
#   ROUNDS=3 SECONDS_PER_RUN=20 bench/media/latency.sh
#
# Not part of CTest. ffmpeg only runs as a command; nothing of it is linked.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-latency}
ROUNDS=${ROUNDS:-2}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-15}

. "$SOURCE/bench/lib/bench.sh"
. "$SOURCE/bench/media/media_bench.sh"
. "$SOURCE/bench/media/headless_host.sh"

install_missing ffmpeg xvfb curl
painted_counter_desktop "$BUILD" velto-latency-bench 100

# ours <out prefix>: one run through the host's media port.
ours() {
    start_headless_host "$HOST" "$DISPLAY_NAME" "$WORK"
    target_main_display
    /usr/bin/python3 "$SOURCE/bench/media/stream_reader.py" media "$MEDIA_PORT" "$WORK/painted" "$1" "$SECONDS_PER_RUN"
    stop_headless_host
}

for round in $(seq "$ROUNDS"); do
    echo "round $round of $ROUNDS: ours, then ffmpeg (${SECONDS_PER_RUN} s each)"
    ours "$WORK/ours"
    x11grab_anchor "$WORK/anchor"
done

PYTHONPATH="$SOURCE/bench/media" /usr/bin/python3 - "$WORK/ours.ms" "$WORK/anchor.ms" <<'PY'
import sys

from painted_counter import percentiles

ours, anchor = percentiles(sys.argv[1]), percentiles(sys.argv[2])
print("paint to decoded frame, 1280x720, H.264 at 30 fps")
print(f"  ours    p50 {ours[0]:.1f} ms   p95 {ours[1]:.1f} ms   ({ours[2]} values)")
print(f"  ffmpeg  p50 {anchor[0]:.1f} ms   p95 {anchor[1]:.1f} ms   ({anchor[2]} values)")
print(f"  ratio ours/ffmpeg p50 {ours[0] / anchor[0]:.2f} (goal <= 1.1)   p95 {ours[1] / anchor[1]:.2f}")
PY
