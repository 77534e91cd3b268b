#!/bin/bash
# H.264 encoding cost: our frame encoder (BGRX -> I420 with libyuv, x264 as
# the stream engine sets it up) against the ffmpeg command with libx264 and
# the same settings, on the same moving 1280x720 pattern at 30 and 60 fps.
# ffmpeg reads the frames as raw BGRX from a pipe, so it also converts them
# to I420 (swscale; -pix_fmt yuv420p, since Baseline has no 4:4:4). Its CPU
# time also holds its start and the pipe reads. Each side runs three times,
# alternated; medians.
#
# Printed per rate: CPU per frame for both and the ratio ours/ffmpeg (goal
# <= 1.0), and bytes per second over averageBitRate for both (goal <= 1.2).
#
#   bench/media/encode.sh [build-folder]     (default: build/bench-media, Release)
#   FRAMES=300 bench/media/encode.sh
#
# Not part of CTest. ffmpeg only runs as a command; nothing of it is linked.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-media}
FRAMES=${FRAMES:-300}

. "$SOURCE/bench/lib/bench.sh"
. "$SOURCE/bench/media/media_bench.sh"

install_missing ffmpeg
echo "building (Release) in $BUILD"
cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=OFF \
    -DVELTO_BENCH=ON >/dev/null
cmake --build "$BUILD" --target encode_bench >"$BUILD/bench-build.log" || { cat "$BUILD/bench-build.log"; exit 1; }
BENCH="$BUILD/bench/encode_bench"

WORK=$(mktemp -d /tmp/velto-encode-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# ours <fps>: "<cpu ms per frame> <bytes>"
ours() {
    "$BENCH" encode "$FRAMES" "$1" | sed -E 's/cpu_ms_per_frame=([0-9.]+) bytes=([0-9]+).*/\1 \2/'
}

# anchor <fps> <bits per second>: "<cpu ms per frame> <bytes>"
anchor() {
    "$BENCH" raw "$FRAMES" | ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt bgr0 -video_size 1280x720 \
        -framerate "$1" -i - -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -threads 1 \
        -pix_fmt yuv420p -b:v "$2" -g 60 -benchmark -f h264 -y "$WORK/anchor.h264" 2>"$WORK/anchor.log"
    local cpu
    cpu=$(ffmpeg_cpu_seconds "$WORK/anchor.log") || exit 1
    awk -v cpu="$cpu" -v frames="$FRAMES" -v bytes="$(stat -c %s "$WORK/anchor.h264")" \
        'BEGIN { printf "%.4f %d\n", cpu * 1000 / frames, bytes }'
}

for fps in 30 60; do
    rate=$(average_bit_rate "$fps")
    : >"$WORK/ours" && : >"$WORK/anchor"
    for _ in 1 2 3; do
        ours "$fps" >>"$WORK/ours"
        anchor "$fps" "$rate" >>"$WORK/anchor"
    done
    seconds=$(/usr/bin/python3 -c "print($FRAMES / $fps)")
    ours_cpu=$(cut -d' ' -f1 "$WORK/ours" | median)
    anchor_cpu=$(cut -d' ' -f1 "$WORK/anchor" | median)
    ours_bytes=$(cut -d' ' -f2 "$WORK/ours" | median)
    anchor_bytes=$(cut -d' ' -f2 "$WORK/anchor" | median)
    /usr/bin/python3 - "$fps" "$rate" "$seconds" "$ours_cpu" "$anchor_cpu" "$ours_bytes" "$anchor_bytes" <<'PY'
import sys
fps, rate, seconds, ours_cpu, anchor_cpu, ours_bytes, anchor_bytes = sys.argv[1:]
rate, seconds = int(rate), float(seconds)
ours_cpu, anchor_cpu = float(ours_cpu), float(anchor_cpu)
ours_bps = int(ours_bytes) * 8 / seconds
anchor_bps = int(anchor_bytes) * 8 / seconds
print(f"{fps} fps, averageBitRate {rate} bit/s, medians of 3")
print(f"  CPU per frame   ours {ours_cpu:.3f} ms   ffmpeg {anchor_cpu:.3f} ms   ratio {ours_cpu / anchor_cpu:.2f} (goal <= 1.0)")
print(f"  bytes/s over averageBitRate   ours {ours_bps / rate:.2f} (goal <= 1.2)   ffmpeg {anchor_bps / rate:.2f}")
PY
done
