"""The agent and media load of bench/memory/run.sh, against a headless host
whose default capture session shows a display.

    agent_media_load.py <agent port> <media port> <pin> <seconds> <agents> <viewers>

For <seconds>, <agents> clients each open an agent connection, send a few
requests with the PIN (mostly pings; every fourth one carries up to 1 MiB
of padding, or asks for the app list) and close it, again and again; and
<viewers> media viewers each watch the default session for two to six
seconds, every other one in H.264 and the rest in JPEG, then leave and come
back. A session serves five viewers: give at most four, so that a viewer
back before the host has seen its previous connection go still fits. One
agent connection with the PIN stays open throughout: it proves the owner's
party, which admits the viewers. Each viewer comes from a loopback address
of its own, since the host serves at most two viewers of a session from one
address.

Each client and viewer runs at least once. When it returns, every
connection it opened is closed. Prints one line: the requests answered, the
agent connections made, the viewers that watched and what they received,
and the viewers refused; then the most frequent failures.
"""

import json
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "lib"))
import agent_client  # noqa: E402

LARGE_PAD_BYTES = (64 << 10, 1 << 20)
REQUESTS_PER_CONNECTION = (4, 12)
WATCH_SECONDS = (2.0, 6.0)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {"requests": 0, "failed": 0, "agent connections": 0, "viewers": 0, "refused": 0,
                       "frames": 0, "frame bytes": 0}
        self.failures = {}

    def add(self, **changes):
        with self.lock:
            for name, value in changes.items():
                self.counts[name.replace("_", " ")] += value

    def failed(self, why):
        with self.lock:
            self.counts["failed"] += 1
            self.failures[why] = self.failures.get(why, 0) + 1


def agent_worker(index, port, pin, deadline, tally):
    rng = random.Random(index)
    while True:
        try:
            with agent_client.connect(port) as sock:
                tally.add(agent_connections=1)
                for number in range(rng.randint(*REQUESTS_PER_CONNECTION)):
                    if number % 4 == 3:
                        if rng.random() < 0.5:
                            params = {"padding": "x" * rng.randint(*LARGE_PAD_BYTES)}
                            reply = agent_client.call(sock, "ping", f"p{number}", params=params, pin=pin)
                        else:
                            reply = agent_client.call(sock, "mac.apps.list", f"a{number}", pin=pin)
                    else:
                        reply = agent_client.call(sock, "ping", f"p{number}", pin=pin)
                    tally.add(requests=1)
                    if "error" in reply:
                        tally.failed(str(reply["error"].get("message"))[:80])
        except (OSError, ValueError, AssertionError) as error:
            tally.failed(f"agent: {type(error).__name__} {error}"[:80])
        if time.monotonic() >= deadline:
            return


def send_message(sock, kind, text):
    payload = json.dumps({"type": kind, "text": text, "x": 0, "y": 0}).encode("utf-8")
    sock.sendall(agent_client.frame(payload))


def watch(sock, seconds, tally):
    """Reads the frames the host sends for `seconds`; whether the host
    refused the viewer (a "streamError", then the close)."""
    end = time.monotonic() + seconds
    buffer = b""
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            chunk = sock.recv(1 << 16)
        except socket.timeout:
            return False
        if not chunk:
            return False
        buffer += chunk
        while len(buffer) >= 4:
            (length,) = struct.unpack(">I", buffer[:4])
            if len(buffer) < 4 + length:
                break
            payload, buffer = buffer[4:4 + length], buffer[4 + length:]
            if payload[:1] == b"{":
                if json.loads(payload).get("type") == "streamError":
                    return True
            else:
                tally.add(frames=1, frame_bytes=length)


def viewer_worker(index, port, deadline, tally):
    rng = random.Random(1000 + index)
    source = f"127.0.0.{10 + index}"
    while True:
        try:
            with agent_client.connect(port, source) as sock:
                if index % 2 == 0:
                    send_message(sock, "streamCaps", "h264")
                send_message(sock, "streamPrefs", "quality")
                refused = watch(sock, rng.uniform(*WATCH_SECONDS), tally)
                tally.add(viewers=1, refused=int(refused))
        except (OSError, ValueError) as error:
            tally.failed(f"viewer: {type(error).__name__} {error}"[:80])
        if time.monotonic() >= deadline:
            return


def main():
    agent_port, media_port, pin = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    seconds, agents, viewers = float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    tally = Tally()
    proof = agent_client.prove(agent_port, pin)
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=agent_worker, args=(i, agent_port, pin, deadline, tally))
               for i in range(agents)]
    threads += [threading.Thread(target=viewer_worker, args=(i, media_port, deadline, tally))
                for i in range(viewers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    proof.close()
    counts = tally.counts
    print(f"{counts['requests']} requests on {counts['agent connections']} agent connections "
          f"({counts['failed']} failed); {counts['viewers']} viewers got {counts['frames']} frames, "
          f"{counts['frame bytes'] / 1048576:.0f} MiB ({counts['refused']} refused)")
    for why, count in sorted(tally.failures.items(), key=lambda item: -item[1])[:3]:
        print(f"   failed {count}x: {why}")


if __name__ == "__main__":
    main()
