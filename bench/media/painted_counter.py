"""Reading back the counter that tests/programs/x11_latency_painter paints,
for the media benchmarks: one ffmpeg decoder (one thread, no buffering,
every decoded frame passed through as it is) turns an H.264 byte stream into
grey frames, and each frame's Gray-coded cells give the painted value. A
value's latency is the time its first frame was decoded minus the time it
was painted, both on CLOCK_MONOTONIC.
"""

import subprocess
import sys
import time

WIDTH, HEIGHT, CELLS, CELL = 1280, 720, 16, 64
LEFT, MIDDLE = (WIDTH - CELLS * CELL) // 2, HEIGHT // 2
FRAME = WIDTH * HEIGHT
# The frames queued while the decoder started would count as late and as
# a burst of frame rate.
SETTLE_SECONDS = 2


def start_decoder():
    return subprocess.Popen(
        ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay",
         "-probesize", "32", "-analyzeduration", "0", "-threads", "1", "-f", "h264", "-i", "pipe:0",
         "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-s", f"{WIDTH}x{HEIGHT}", "pipe:1"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)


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


def read_frame(decoder):
    frame = bytearray()
    while len(frame) < FRAME:
        chunk = decoder.stdout.read(FRAME - len(frame))
        if not chunk:
            sys.exit("the decoder ended early")
        frame += chunk
    return frame


def measure(decoder, seconds):
    """First decode time of each value seen in the measure, and the frames per second decoded in it."""
    seen = {}
    readable = started = None
    frames = 0
    while started is None or time.monotonic_ns() < started + seconds * 1e9:
        frame = read_frame(decoder)
        now = time.monotonic_ns()
        value = counter(frame)
        if readable is None and value:
            readable = now
        if started is None and readable is not None and now >= readable + SETTLE_SECONDS * 1e9:
            started = now
        if value:
            seen.setdefault(value, now)
        if started is not None:
            frames += 1
    return {v: t for v, t in seen.items() if t >= started}, (frames - 1) / ((now - started) / 1e9)


def painted_times(path):
    painted = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "PAINTED":
                painted[int(parts[1])] = int(parts[2])
    return painted


def append_latencies(seen, painted_log, path):
    """Appends, in milliseconds, the latency of each value in seen (value -> first decode time)."""
    painted = painted_times(painted_log)
    with open(path, "a") as f:
        for value, decoded in sorted(seen.items()):
            if value in painted:
                f.write(f"{(decoded - painted[value]) / 1e6:.3f}\n")


def percentiles(path):
    """p50, p95 and the count of the latencies in the file, one a line."""
    with open(path) as f:
        values = sorted(float(line) for line in f if line.strip())
    if not values:
        sys.exit(f"no latencies in {path}")
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return pick(0.5), pick(0.95), len(values)
