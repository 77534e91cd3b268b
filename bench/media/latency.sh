#!/bin/bash
# Latency from paint to decoded frame: our media port against ffmpeg's
# x11grab with libx264, on one 1280x720 Xvfb where
# tests/programs/x11_latency_painter paints a counter ten times a second and
# logs when each value reached the X server.
#
# Ours is the headless host (Release) watching the display, read by an H.264
# viewer at the quality tier (30 fps). The anchor is
#   ffmpeg -f x11grab -framerate 30 ... -c:v libx264 -preset ultrafast
#          -tune zerolatency -f h264 tcp://127.0.0.1:P
# with -pix_fmt yuv420p, since x11grab delivers 4:4:4 and our stream is
# 4:2:0. Both streams go through the same reader (below): it hands the bytes
# to one ffmpeg decoder (one thread, no buffering) and reads the counter
# back from each decoded frame; a value's latency is the time its first
# frame was decoded minus the time it was painted, both on CLOCK_MONOTONIC.
# Each side runs SECONDS_PER_RUN seconds, alternated ROUNDS times; the
# percentiles are taken over all values of all rounds.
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

install_missing ffmpeg xvfb
build_release "$BUILD" VeltoMacAmbervale x11_latency_painter
HOST="$BUILD/app/VeltoMacAmbervale"
PAINTER="$BUILD/tests/programs/x11_latency_painter"

media_workspace velto-latency-bench
# The painter on one Xvfb.
start_xvfb
DISPLAY="$DISPLAY_NAME" "$PAINTER" >"$WORK/painted" &
PIDS+=($!)
wait_ready "$WORK/painted" "the painter"

# The reader: `reader.py ours <media port> <agent port> <pin>` or
# `reader.py anchor <port file>`; it measures for SECONDS_PER_RUN seconds and
# appends one latency in milliseconds a line to <out>.
cat >"$WORK/reader.py" <<'PY'
import json, os, socket, struct, subprocess, sys, threading, time
sys.path.insert(0, os.path.join(os.environ["VELTO_SOURCE"], "tests", "e2e", "lib"))
import agent_client

WIDTH, HEIGHT, CELLS, CELL = 1280, 720, 16, 64
LEFT, MIDDLE = (WIDTH - CELLS * CELL) // 2, HEIGHT // 2
FRAME = WIDTH * HEIGHT
mode, painted_log, out, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])

decoder = subprocess.Popen(
    ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay",
     "-probesize", "32", "-analyzeduration", "0", "-threads", "1", "-f", "h264", "-i", "pipe:0",
     "-f", "rawvideo", "-pix_fmt", "gray", "-s", f"{WIDTH}x{HEIGHT}", "pipe:1"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)


def feed_media_port(media_port, agent_port, pin):
    client = agent_client.PinnedClient(agent_port, pin)
    displays = client.result("mac.displays.list")
    main = [d for d in displays if d.get("isMain")] or displays
    client.result("mac.stream.setTarget", {"kind": "display", "displayID": main[0]["displayID"]})
    sock = agent_client.connect(media_port)
    sock.settimeout(None)
    for kind, text in (("streamCaps", "h264"), ("streamPrefs", "quality")):
        sock.sendall(agent_client.frame(json.dumps({"type": kind, "text": text, "x": 0, "y": 0}).encode()))
    buffer = b""
    while True:
        chunk = sock.recv(1 << 16)
        if not chunk:
            return
        buffer += chunk
        while len(buffer) >= 4:
            (length,) = struct.unpack(">I", buffer[:4])
            if len(buffer) < 4 + length:
                break
            payload, buffer = buffer[4:4 + length], buffer[4 + length:]
            if payload[:1] == b"\x01":
                decoder.stdin.write(payload[1:])


def feed_anchor(port_file):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    sock, _ = listener.accept()
    while True:
        chunk = sock.recv(1 << 16)
        if not chunk:
            return
        decoder.stdin.write(chunk)


def fed(target, *args):
    try:
        target(*args)
    except (OSError, BrokenPipeError):
        pass


if mode == "ours":
    threading.Thread(target=fed, args=(feed_media_port, *map(int, sys.argv[5:7]), sys.argv[7]), daemon=True).start()
else:
    threading.Thread(target=fed, args=(feed_anchor, sys.argv[5]), daemon=True).start()


def counter(frame):
    """The painted value, read from its Gray-coded cells; None for a cell neither black nor white."""
    gray = 0
    for bit in range(CELLS):
        luma = frame[MIDDLE * WIDTH + LEFT + bit * CELL + CELL // 2]
        if 64 <= luma <= 192:
            return None
        gray = gray << 1 | (luma > 192)
    value, shift = gray, gray >> 1
    while shift:
        value ^= shift
        shift >>= 1
    return value


seen = {}
deadline = None
while deadline is None or time.monotonic() < deadline:
    frame = b""
    while len(frame) < FRAME:
        chunk = decoder.stdout.read(FRAME - len(frame))
        if not chunk:
            sys.exit("the decoder ended early")
        frame += chunk
    now = time.monotonic_ns()
    value = counter(frame)
    if value:
        seen.setdefault(value, now)
        deadline = deadline or time.monotonic() + seconds
decoder.kill()

painted = {}
with open(painted_log) as f:
    for line in f:
        parts = line.split()
        if len(parts) == 3 and parts[0] == "PAINTED":
            painted[int(parts[1])] = int(parts[2])
with open(out, "a") as f:
    for value, decoded in sorted(seen.items()):
        # The first value seen was painted before the stream started.
        if value in painted and value != min(seen):
            f.write(f"{(decoded - painted[value]) / 1e6:.3f}\n")
PY

ports() { for _ in 1 2 3 4 5; do free_port; done; }

# ours <out>: one run through the host's media port.
ours() {
    local p home
    p=($(ports))
    home="$WORK/home"
    rm -rf "$home" && mkdir -p "$home"
    HOME="$home" DISPLAY="$DISPLAY_NAME" "$HOST" --headless --listen-host 127.0.0.1 --ssh-port "${p[0]}" \
        --agent-port "${p[1]}" --media-port "${p[2]}" --media-http-port "${p[3]}" --input-port "${p[4]}" \
        >"$WORK/host.out" 2>"$WORK/host.err" &
    local host=$!
    PIDS+=($host)
    for _ in $(seq 600); do grep -q 'Pairing PIN' "$WORK/host.out" && break; sleep 0.1; done
    local pin
    pin=$(sed -nE 's/^ +Pairing PIN: +([0-9]+)$/\1/p' "$WORK/host.out")
    [ -n "$pin" ] || { cat "$WORK/host.err" >&2; kill "$host"; return 1; }
    VELTO_SOURCE="$SOURCE" /usr/bin/python3 "$WORK/reader.py" ours "$WORK/painted" "$1" "$SECONDS_PER_RUN" \
        "${p[2]}" "${p[1]}" "$pin"
    kill "$host"
    wait "$host" 2>/dev/null || true
}

# anchor <out>: one run through ffmpeg's x11grab and libx264.
anchor() {
    rm -f "$WORK/anchor.port"
    VELTO_SOURCE="$SOURCE" /usr/bin/python3 "$WORK/reader.py" anchor "$WORK/painted" "$1" "$SECONDS_PER_RUN" \
        "$WORK/anchor.port" &
    local reader=$!
    for _ in $(seq 100); do [ -s "$WORK/anchor.port" ] && break; sleep 0.1; done
    ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 30 -video_size 1280x720 -i "$DISPLAY_NAME" \
        -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f h264 \
        "tcp://127.0.0.1:$(cat "$WORK/anchor.port")" 2>"$WORK/anchor.err" &
    local grabber=$!
    wait "$reader"
    kill "$grabber" 2>/dev/null || true
    wait "$grabber" 2>/dev/null || true
}

: >"$WORK/ours.ms" && : >"$WORK/anchor.ms"
for round in $(seq "$ROUNDS"); do
    echo "round $round of $ROUNDS: ours, then ffmpeg (${SECONDS_PER_RUN} s each)"
    ours "$WORK/ours.ms"
    anchor "$WORK/anchor.ms"
done

/usr/bin/python3 - "$WORK/ours.ms" "$WORK/anchor.ms" <<'PY'
import sys


def percentiles(path):
    with open(path) as f:
        values = sorted(float(line) for line in f if line.strip())
    if not values:
        sys.exit(f"no latencies in {path}")
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return pick(0.5), pick(0.95), len(values)


ours, anchor = percentiles(sys.argv[1]), percentiles(sys.argv[2])
print("paint to decoded frame, 1280x720, H.264 at 30 fps")
print(f"  ours    p50 {ours[0]:.1f} ms   p95 {ours[1]:.1f} ms   ({ours[2]} values)")
print(f"  ffmpeg  p50 {anchor[0]:.1f} ms   p95 {anchor[1]:.1f} ms   ({anchor[2]} values)")
print(f"  ratio ours/ffmpeg p50 {ours[0] / anchor[0]:.2f} (goal <= 1.1)   p95 {ours[1] / anchor[1]:.2f}")
PY
