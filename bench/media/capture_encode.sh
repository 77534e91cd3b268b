#!/bin/bash
# Capture plus H.264 encoding of a 1280x720 X display: ours against ffmpeg's
# x11grab with libx264 and the same settings, on one Xvfb showing a moving
# pattern (tests/programs/x11_test_pattern at 60 fps).
#
# Ours at 30 fps is the probe (tests/programs/media_capture_probe): a whole
# capture engine at the pinned quality tier, as the host runs one. The tiers
# stop at 30 fps, so at 60 the capture stream and the encoder classes are
# driven directly (bench/media/capture_encode_bench.cpp). CPU is each
# process's user plus system time over the frames it encoded. Each side runs
# 10 s, alternated three times; medians. ffmpeg is given -pix_fmt yuv420p,
# since x11grab delivers 4:4:4 and Baseline has none.
#
# Printed per rate: each run's frame rates and ffmpeg's repeated frames;
# CPU per frame both ways and the ratio ours/ffmpeg (goal <= 1.0); at 60 fps
# the frame-rate ratio ours/ffmpeg (goal >= 0.98); and our bytes per second
# over averageBitRate (goal <= 1.2).
#
#   bench/media/capture_encode.sh [build-folder]   (default: build/bench-capture, Release)
#
# Not part of CTest. ffmpeg only runs as a command; nothing of it is linked.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-capture}
SECONDS_PER_RUN=10

. "$SOURCE/bench/lib/bench.sh"
. "$SOURCE/bench/media/media_bench.sh"

install_missing ffmpeg xvfb x11-utils x11-xserver-utils
echo "building (Release) in $BUILD"
cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=ON \
    -DVELTO_BENCH=ON >/dev/null
for target in media_capture_probe x11_test_pattern capture_encode_bench; do
    cmake --build "$BUILD" --target "$target" >"$BUILD/bench-build.log" || { cat "$BUILD/bench-build.log"; exit 1; }
done
PROBE="$BUILD/tests/programs/media_capture_probe"
PATTERN="$BUILD/tests/programs/x11_test_pattern"
DIRECT="$BUILD/bench/capture_encode_bench"

media_workspace velto-capture-bench
start_xvfb
# The moving pattern runs until its input ends, which this shell holds open.
mkfifo "$WORK/pattern.in"
exec {pattern_input}<>"$WORK/pattern.in"
DISPLAY="$DISPLAY_NAME" "$PATTERN" --geometry 1280x720+0+0 --fps 60 <"$WORK/pattern.in" >"$WORK/pattern.out" &
PIDS+=($!)
wait_ready "$WORK/pattern.out" "the pattern"
MONITOR=$(DISPLAY="$DISPLAY_NAME" xrandr --listmonitors | awk 'NR == 2 { sub(/^[+*]+/, "", $2); print $2 }')
MONITOR_ID=$(DISPLAY="$DISPLAY_NAME" xlsatoms -name "$MONITOR" | cut -f1)

# ours_probe: "<cpu ms per frame> <frames per second> <bytes per second>"
ours_probe() {
    /usr/bin/python3 - "$PROBE" "$DISPLAY_NAME" "$WORK/probe" "$SECONDS_PER_RUN" <<'PY'
import os, subprocess, sys, time
probe, display, out, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
process = subprocess.Popen([probe, "--out", out, "--display", display, "--target", "display", "--jpeg-every", "0"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
frames, started = 0, None
for line in process.stdout:
    if line.startswith("FRAME"):
        frames += 1
        started = started or time.monotonic()
        if time.monotonic() - started >= seconds:
            break
process.stdin.write("quit\n")
process.stdin.close()
_, _, usage = os.wait4(process.pid, 0)
cpu = usage.ru_utime + usage.ru_stime
size = os.path.getsize(os.path.join(out, "stream.h264"))
print(f"{cpu * 1000 / frames:.4f} {frames / seconds:.2f} {size / seconds:.0f}")
PY
}

# ours_direct <fps>: the same three numbers from the classes driven directly.
# A run that fails ends the benchmark rather than leaving fewer runs to
# take the median of.
ours_direct() {
    local result
    result=$("$DIRECT" "$DISPLAY_NAME" "$MONITOR_ID" "$1" "$SECONDS_PER_RUN") ||
        { echo "capture_encode_bench failed (exit $?)" >&2; exit 1; }
    echo "$result" |
        sed -E 's/frames=([0-9]+) cpu_ms_per_frame=([0-9.]+) bytes=([0-9]+).*/\2 \1 \3/' |
        awk -v s="$SECONDS_PER_RUN" '{ printf "%s %.2f %.0f\n", $1, $2 / s, $3 / s }'
}

# anchor <fps> <bits per second>: "<cpu ms per frame> <frames per second>
# <repeated frames>". ffmpeg writes a constant rate: when its grab comes
# late it fills the gap by repeating the last picture ("dup=" in its
# progress line, which also counts repeats it planned past the end of the
# run), so its frame rate stays at the rate asked for however many grabs it
# missed, while ours counts only pictures grabbed. The repeats show how
# loaded the machine was during a run.
anchor() {
    ffmpeg -nostdin -hide_banner -f x11grab -framerate "$1" -video_size 1280x720 -i "$DISPLAY_NAME" \
        -t "$SECONDS_PER_RUN" -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline -threads 1 -pix_fmt yuv420p \
        -b:v "$2" -g 60 -benchmark -f h264 -y /dev/null 2>"$WORK/anchor.log" || { cat "$WORK/anchor.log" >&2; exit 1; }
    local cpu progress frames repeated
    cpu=$(ffmpeg_cpu_seconds "$WORK/anchor.log") || exit 1
    progress=$(tr '\r' '\n' <"$WORK/anchor.log" | grep -E 'frame= *[0-9]+' | tail -1)
    frames=$(echo "$progress" | grep -oE 'frame= *[0-9]+' | grep -oE '[0-9]+')
    repeated=$(echo "$progress" | grep -oE 'dup=[0-9]+' | grep -oE '[0-9]+' || echo 0)
    awk -v cpu="$cpu" -v frames="$frames" -v repeated="$repeated" -v s="$SECONDS_PER_RUN" \
        'BEGIN { printf "%.4f %.2f %d\n", cpu * 1000 / frames, frames / s, repeated }'
}

for fps in 30 60; do
    rate=$(average_bit_rate "$fps")
    : >"$WORK/ours" && : >"$WORK/anchor"
    for _ in 1 2 3; do
        if [ "$fps" = 30 ]; then ours_probe >>"$WORK/ours"; else ours_direct "$fps" >>"$WORK/ours"; fi
        anchor "$fps" "$rate" >>"$WORK/anchor"
    done
    ours_cpu=$(cut -d' ' -f1 "$WORK/ours" | median)
    ours_fps=$(cut -d' ' -f2 "$WORK/ours" | median)
    ours_bps=$(cut -d' ' -f3 "$WORK/ours" | median)
    anchor_cpu=$(cut -d' ' -f1 "$WORK/anchor" | median)
    anchor_fps=$(cut -d' ' -f2 "$WORK/anchor" | median)
    echo "per run: ours $(cut -d' ' -f2 "$WORK/ours" | paste -sd' ') frames/s; ffmpeg $(cut -d' ' -f2 "$WORK/anchor" |
        paste -sd' ') frames/s, repeating a picture $(cut -d' ' -f3 "$WORK/anchor" | paste -sd' ') times"
    /usr/bin/python3 - "$fps" "$rate" "$ours_cpu" "$anchor_cpu" "$ours_fps" "$anchor_fps" "$ours_bps" <<'PY'
import sys
fps, rate, ours_cpu, anchor_cpu, ours_fps, anchor_fps, ours_bps = sys.argv[1:]
rate = int(rate)
ours_cpu, anchor_cpu, ours_fps, anchor_fps = map(float, (ours_cpu, anchor_cpu, ours_fps, anchor_fps))
print(f"{fps} fps, averageBitRate {rate} bit/s, medians of 3 runs of 10 s")
print(f"  CPU per frame   ours {ours_cpu:.3f} ms   ffmpeg {anchor_cpu:.3f} ms   ratio {ours_cpu / anchor_cpu:.2f} (goal <= 1.0)")
line = f"  frames/s   ours {ours_fps:.1f}   ffmpeg {anchor_fps:.1f}   ratio {ours_fps / anchor_fps:.2f}"
print(line + (" (goal >= 0.98)" if fps == "60" else ""))
print(f"  our bytes/s over averageBitRate {float(ours_bps) * 8 / rate:.2f} (goal <= 1.2)")
PY
done
