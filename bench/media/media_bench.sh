# Pieces the media benchmarks share. Sourced after `set -eu` and bench/lib/bench.sh.

# median: the median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# average_bit_rate <fps>: the encoder's target for 1280x720 at that rate, as
# SimulatorStreamH264Encoder::averageBitRate gives it.
average_bit_rate() {
    /usr/bin/python3 -c "print(max(400000, min(8000000, int($1 * 1280 * 720 * 0.12))))"
}

# ffmpeg_cpu_seconds <log>: user plus system seconds from the "bench:" line
# that ffmpeg's -benchmark writes at its end; fails without one.
ffmpeg_cpu_seconds() {
    local bench
    bench=$(grep -E '^bench: utime=' "$1" | tail -1)
    [ -n "$bench" ] || { cat "$1" >&2; return 1; }
    echo "$bench" | awk '{ split($2, u, "="); split($3, s, "="); sub("s", "", u[2]); sub("s", "", s[2]);
        printf "%.6f\n", u[2] + s[2] }'
}

# media_workspace <name>: a scratch folder in WORK; at exit every process in
# PIDS is stopped and waited for, and the folder goes.
media_workspace() {
    WORK=$(mktemp -d "/tmp/$1.XXXXXX")
    trap 'stop_started; rm -rf "$WORK"' EXIT
}

# start_xvfb: one 1280x720 Xvfb on a display number it picks and announces,
# its pid in PIDS; sets DISPLAY_NAME. Needs WORK.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset 3>"$WORK/display" >/dev/null 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
    [ -s "$WORK/display" ] || { echo "Xvfb did not start" >&2; return 1; }
    DISPLAY_NAME=":$(head -1 "$WORK/display")"
}

# wait_ready <file> <what>: waits (bounded) for a program's READY line.
wait_ready() {
    for _ in $(seq 100); do grep -q '^READY' "$1" && return 0; sleep 0.1; done
    echo "$2 did not start" >&2
    return 1
}

# x11grab_anchor <out prefix>: one measured run of the latency benchmarks'
# anchor: ffmpeg's x11grab and libx264 at 30 fps on DISPLAY_NAME, served on
# an HTTP listener and read by stream_reader.py for SECONDS_PER_RUN seconds.
# Needs WORK (the painter's log in WORK/painted) and BENCH_SOURCE.
x11grab_anchor() {
    local port grabber
    port=$(free_port)
    ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 30 -video_size 1280x720 -i "$DISPLAY_NAME" \
        -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f h264 -listen 1 \
        "http://127.0.0.1:$port" 2>"$WORK/anchor.err" &
    grabber=$!
    PIDS+=($grabber)
    /usr/bin/python3 "$BENCH_SOURCE/bench/media/stream_reader.py" raw "http://127.0.0.1:$port" "$WORK/painted" "$1" \
        "$SECONDS_PER_RUN"
    kill "$grabber" 2>/dev/null || true
    wait "$grabber" 2>/dev/null || true
}

# painted_counter_desktop <build folder> <workspace name> <paint interval ms>:
# builds the host and tests/programs/x11_latency_painter (Release) and starts
# one Xvfb where the painter paints its counter every interval, logging to
# WORK/painted. Sets HOST, WORK and DISPLAY_NAME.
painted_counter_desktop() {
    build_release "$1" VeltoMacAmbervale x11_latency_painter
    HOST="$1/app/VeltoMacAmbervale"
    media_workspace "$2"
    start_xvfb
    DISPLAY="$DISPLAY_NAME" "$1/tests/programs/x11_latency_painter" --interval-ms "$3" >"$WORK/painted" &
    PIDS+=($!)
    wait_ready "$WORK/painted" "the painter"
}
