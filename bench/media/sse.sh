#!/bin/bash
# A browser's view of the host: H.264 over server-sent events from the media
# HTTP bridge against ffmpeg's x11grab with libx264 served over HTTP, on one
# 1280x720 Xvfb where tests/programs/x11_latency_painter paints a counter and
# logs when each value reached the X server.
#
# Ours is the headless host (Release) watching the display; `curl -N` reads
# "/media/h264.sse?tier=quality" (30 fps). The anchor is
#   ffmpeg -f x11grab -framerate 30 ... -c:v libx264 -preset ultrafast
#          -tune zerolatency -f h264 -listen 1 http://127.0.0.1:P
# with -pix_fmt yuv420p, since x11grab delivers 4:4:4 and our stream is
# 4:2:0, read by `curl -N` as well. bench/media/stream_reader.py decodes both
# with the same ffmpeg decoder and reads the counter back; a value's latency
# is the time its first frame was decoded minus the time it was painted.
#
# The host captures on damage, while x11grab grabs at its rate whatever
# changed, so the counter changes every PAINT_MS (20) milliseconds: faster
# than both streams' 30 fps, which keeps each at its full rate and makes
# the frame rates comparable.
#
# Each side measures SECONDS_PER_RUN seconds after 2 s to settle, alternated
# ROUNDS times; latency percentiles are taken over all values of all rounds,
# frame rates are the median of the rounds.
#
# Printed: p50 and p95 latency and frames per second for both, and
# ours/ffmpeg for the p50 latency (goal <= 1.2) and the frame rate
# (goal >= 0.95).
#
#   bench/media/sse.sh [build-folder]   (default: build/bench-sse, Release)
#   ROUNDS=3 SECONDS_PER_RUN=20 bench/media/sse.sh
#
# Not part of CTest. ffmpeg and curl only run as commands; nothing of them is
# linked.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-sse}
ROUNDS=${ROUNDS:-2}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-15}
PAINT_MS=${PAINT_MS:-20}

. "$SOURCE/bench/lib/bench.sh"
. "$SOURCE/bench/media/media_bench.sh"
. "$SOURCE/bench/media/headless_host.sh"

install_missing ffmpeg xvfb curl
painted_counter_desktop "$BUILD" velto-sse-bench "$PAINT_MS"
READER="$SOURCE/bench/media/stream_reader.py"

# ours <out prefix>: one run through the host's media HTTP bridge.
ours() {
    start_headless_host "$HOST" "$DISPLAY_NAME" "$WORK"
    target_main_display
    /usr/bin/python3 "$READER" sse "http://127.0.0.1:$MEDIA_HTTP_PORT/media/h264.sse?tier=quality" "$WORK/painted" \
        "$1" "$SECONDS_PER_RUN"
    stop_headless_host
}

for round in $(seq "$ROUNDS"); do
    echo "round $round of $ROUNDS: ours, then ffmpeg (${SECONDS_PER_RUN} s each)"
    ours "$WORK/ours"
    x11grab_anchor "$WORK/anchor"
done

OURS_FPS=$(median <"$WORK/ours.fps")
ANCHOR_FPS=$(median <"$WORK/anchor.fps")
PYTHONPATH="$SOURCE/bench/media" /usr/bin/python3 - "$WORK/ours.ms" "$WORK/anchor.ms" "$OURS_FPS" "$ANCHOR_FPS" <<'PY'
import sys

from painted_counter import percentiles

ours, anchor = percentiles(sys.argv[1]), percentiles(sys.argv[2])
ours_fps, anchor_fps = float(sys.argv[3]), float(sys.argv[4])
print("paint to decoded frame over HTTP, 1280x720, H.264 at 30 fps")
print(f"  ours    p50 {ours[0]:.1f} ms   p95 {ours[1]:.1f} ms   {ours_fps:.1f} fps   ({ours[2]} values)")
print(f"  ffmpeg  p50 {anchor[0]:.1f} ms   p95 {anchor[1]:.1f} ms   {anchor_fps:.1f} fps   ({anchor[2]} values)")
print(f"  ratio ours/ffmpeg p50 {ours[0] / anchor[0]:.2f} (goal <= 1.2)   p95 {ours[1] / anchor[1]:.2f}"
      f"   fps {ours_fps / anchor_fps:.2f} (goal >= 0.95)")
PY
