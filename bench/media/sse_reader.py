"""Reads one H.264 stream over HTTP for bench/media/sse.sh and measures it.

    sse_reader.py sse <url> <painted log> <out prefix> <seconds>
    sse_reader.py raw <url> <painted log> <out prefix> <seconds>

"sse" reads server-sent events whose data is one access unit in Base64 (the
host's media HTTP bridge); "raw" reads a plain H.264 byte stream (ffmpeg's
HTTP listener). Both are fetched with `curl -sN`, as a command-line peer
would, and go to the decoder of painted_counter.py.

The measure starts a settling time after the first frame whose counter can
be read and lasts <seconds>. Appended to <out prefix>.ms: the latency of
each value first decoded in the measure, in milliseconds, one a line.
Appended to <out prefix>.fps: the frames decoded per second in the measure.
"""

import base64
import subprocess
import sys
import threading

from painted_counter import append_latencies, measure, start_decoder


def start_curl(url):
    # ffmpeg's listener may not accept yet when the reader starts, and a
    # probe connection would take its one client, so curl retries instead.
    return subprocess.Popen(["curl", "-sN", "--retry", "30", "--retry-connrefused", "--retry-delay", "1", url],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def feed_sse(curl, decoder):
    """Each event's data is one access unit; comments and the retry line carry none."""
    data = []
    for line in iter(curl.stdout.readline, b""):
        if line == b"\n":
            if data:
                decoder.stdin.write(base64.b64decode(b"".join(data)))
            data = []
        elif line.startswith(b"data: "):
            data.append(line[len(b"data: "):].rstrip(b"\n"))


def feed_raw(curl, decoder):
    for chunk in iter(lambda: curl.stdout.read1(1 << 16), b""):
        decoder.stdin.write(chunk)


def fed(feed, curl, decoder):
    try:
        feed(curl, decoder)
    except (OSError, ValueError):
        pass  # the decoder was stopped at the end of the measure
    try:
        decoder.stdin.close()
    except OSError:
        pass


def main():
    mode, url, painted_log, out, seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
    decoder = start_decoder()
    curl = start_curl(url)
    feed = feed_sse if mode == "sse" else feed_raw
    threading.Thread(target=fed, args=(feed, curl, decoder), daemon=True).start()
    try:
        seen, fps = measure(decoder, seconds)
    finally:
        curl.kill()
        decoder.kill()
        curl.wait()
        decoder.wait()
    append_latencies(seen, painted_log, out + ".ms")
    with open(out + ".fps", "a") as f:
        f.write(f"{fps:.3f}\n")


if __name__ == "__main__":
    main()
