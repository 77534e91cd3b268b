"""Reads one H.264 stream for the media latency benchmarks and measures it.

    stream_reader.py sse <url> <painted log> <out prefix> <seconds>
    stream_reader.py raw <url> <painted log> <out prefix> <seconds>
    stream_reader.py media <media port> <painted log> <out prefix> <seconds>

"sse" reads server-sent events whose data is one access unit in Base64 (the
host's media HTTP bridge); "raw" reads a plain H.264 byte stream (ffmpeg's
HTTP listener). Both are fetched with `curl -sN`, as a command-line peer
would. "media" is an H.264 viewer at the quality tier on the host's media
port, whose target was set beforehand. Every stream goes to the decoder of
painted_counter.py.

The measure starts a settling time after the first frame whose counter can
be read and lasts <seconds>. Appended to <out prefix>.ms: the latency of
each value first decoded in the measure, in milliseconds, one a line.
Appended to <out prefix>.fps: the frames decoded per second in the measure.
"""

import base64
import json
import os
import socket
import struct
import subprocess
import sys
import threading

from painted_counter import append_latencies, measure, start_decoder


# A client of the host gets one access unit per message or event and can
# decode it at once. ffmpeg's parser, reading a bare byte stream, would hold
# each access unit until the next one starts, which on a screen that changes
# ten times a second adds 100 ms the client never sees; an access unit
# delimiter after each one ends it there. The anchor's bare stream has no
# such boundaries: at its constant 30 fps the next access unit starts within
# a frame.
END_OF_ACCESS_UNIT = b"\x00\x00\x00\x01\x09\xf0"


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
                decoder.stdin.write(base64.b64decode(b"".join(data)) + END_OF_ACCESS_UNIT)
            data = []
        elif line.startswith(b"data: "):
            data.append(line[len(b"data: "):].rstrip(b"\n"))


def feed_raw(curl, decoder):
    for chunk in iter(lambda: curl.stdout.read1(1 << 16), b""):
        decoder.stdin.write(chunk)


class MediaViewer:
    """The media port as a source: length-prefixed messages, access units after a 0x01 byte."""

    def __init__(self, port):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e",
                                        "lib"))
        import agent_client
        self.sock = agent_client.connect(port)
        self.sock.settimeout(None)
        for kind, text in (("streamCaps", "h264"), ("streamPrefs", "quality")):
            message = json.dumps({"type": kind, "text": text, "x": 0, "y": 0}).encode()
            self.sock.sendall(agent_client.frame(message))

    def kill(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def wait(self):
        self.sock.close()


def feed_media(viewer, decoder):
    buffer = b""
    for chunk in iter(lambda: viewer.sock.recv(1 << 16), b""):
        buffer += chunk
        while len(buffer) >= 4:
            (length,) = struct.unpack(">I", buffer[:4])
            if len(buffer) < 4 + length:
                break
            payload, buffer = buffer[4:4 + length], buffer[4 + length:]
            if payload[:1] == b"\x01":
                decoder.stdin.write(payload[1:] + END_OF_ACCESS_UNIT)


def fed(feed, source, decoder):
    try:
        feed(source, decoder)
    except (OSError, ValueError):
        pass  # the decoder was stopped at the end of the measure
    try:
        decoder.stdin.close()
    except OSError:
        pass


def main():
    mode, address, painted_log, out, seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
    decoder = start_decoder()
    source = MediaViewer(int(address)) if mode == "media" else start_curl(address)
    feed = {"sse": feed_sse, "raw": feed_raw, "media": feed_media}[mode]
    threading.Thread(target=fed, args=(feed, source, decoder), daemon=True).start()
    try:
        seen, fps = measure(decoder, seconds)
    finally:
        source.kill()
        decoder.kill()
        source.wait()
        decoder.wait()
    append_latencies(seen, painted_log, out + ".ms")
    with open(out + ".fps", "a") as f:
        f.write(f"{fps:.3f}\n")


if __name__ == "__main__":
    main()
