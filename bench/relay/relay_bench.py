"""Relay throughput: SIZE bytes each way from a client through the client
bridge, the stand-in relay (join mode) and the host's tunnel to a loopback
sink, against the same client and sink joined by two chained socat
forwards. Prints MB/s for each path and direction, the ratio relay/socat
(goal >= 0.5x), and the stand-in's own ceiling: the same bytes between two
bare WebSocket ends through the stand-in, with neither of our ends.

The stand-in is bench/relay/node/relay_standin.mjs on node's ws: the tests'
python stand-in tops out below socat and would be what the bench measured.

    /usr/bin/python3 bench/relay/relay_bench.py <build folder with tests/programs/relay_endpoints>
    SIZE_MIB=1024 (default)"""

import multiprocessing
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "lib"))
from forward_peers import Service  # noqa: E402
from relay_endpoints import Endpoints  # noqa: E402

STANDIN = os.path.join(HERE, "node", "relay_standin.mjs")
SIZE = int(os.environ.get("SIZE_MIB", "1024")) * 1024 * 1024
BLOCK = 1 << 20
GOAL = 0.5


def sink(conn):
    """A connection that starts with "U" is read to the end of SIZE bytes and
    answered "k"; one that starts with "D" gets SIZE bytes."""
    mode = conn.recv(1)
    if mode == b"U":
        drain(conn, SIZE)
        conn.sendall(b"k")
    elif mode == b"D":
        pour(conn, SIZE)


def drain(conn, count):
    buffer = bytearray(BLOCK)
    while count:
        n = conn.recv_into(buffer, min(count, BLOCK))
        if not n:
            raise ConnectionError(f"ended with {count} bytes to go")
        count -= n


def pour(conn, count):
    block = os.urandom(BLOCK)
    while count:
        n = min(count, BLOCK)
        conn.sendall(block[:n])
        count -= n


def transfer(port, direction):
    """Seconds for SIZE bytes one way through 127.0.0.1:port."""
    with socket.create_connection(("127.0.0.1", port), timeout=600) as conn:
        start = time.monotonic()
        if direction == "up":
            conn.sendall(b"U")
            pour(conn, SIZE)
            assert conn.recv(1) == b"k"
        else:
            conn.sendall(b"D")
            drain(conn, SIZE)
        return time.monotonic() - start


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def socat_chain(sink_port):
    middle, front = free_port(), free_port()
    processes = [
        subprocess.Popen(["socat", f"TCP-LISTEN:{middle},bind=127.0.0.1,reuseaddr,fork",
                          f"TCP:127.0.0.1:{sink_port}"]),
    ]
    wait_listening(middle)
    processes.append(subprocess.Popen(["socat", f"TCP-LISTEN:{front},bind=127.0.0.1,reuseaddr,fork",
                                       f"TCP:127.0.0.1:{middle}"]))
    wait_listening(front)
    return front, processes


class NodeStandIn:
    """The node stand-in, serving until its standard input closes."""

    def __init__(self):
        self.process = subprocess.Popen(["node", STANDIN, "serve"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])

    def tunnel_url(self):
        return f"ws://127.0.0.1:{self.port}/tunnel?device=d1&access_token=secret-token"

    def client_base(self):
        return f"ws://127.0.0.1:{self.port}/client"

    def ceiling(self):
        """MB/s from a bare client end to a bare tunnel end through it."""
        output = subprocess.run(["node", STANDIN, "ceiling", str(SIZE // (1024 * 1024)), str(self.port)],
                                capture_output=True, text=True, check=True).stdout
        return float(output.split()[1])

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


# The client and the sink run in processes of their own: beside the stand-in's
# thread they would wait for the interpreter lock after every partial send,
# and the bench would measure that wait instead of the relay.
FORK = multiprocessing.get_context("fork")


def serve_sink(ports):
    ports.put(Service(sink).port)
    threading.Event().wait()


def start_sink():
    ports = FORK.Queue()
    process = FORK.Process(target=serve_sink, args=(ports,), daemon=True)
    process.start()
    return ports.get(timeout=30), process


def timed_transfer(port, direction):
    with FORK.Pool(1) as pool:
        return pool.apply(transfer, (port, direction))


def rate(seconds):
    return SIZE / seconds / 1e6


def main():
    build = os.path.abspath(sys.argv[1])
    sink_port, sink_process = start_sink()
    relay = NodeStandIn()
    ends = Endpoints(build, "--tunnel", relay.tunnel_url(), "--ssh-port", str(sink_port), "--agent-port", "0",
                     "--media-port", "0", "--bridge", relay.client_base(), "--session", "bench", "--token", "t")
    socats = []
    try:
        if ends.wait_for(r"^state connected$") is None:
            raise RuntimeError("the tunnel did not connect")
        bridge_port = int(ends.wait_for(r"^bridge (\d+) ").group(1))
        front, socats = socat_chain(sink_port)
        print(f"{SIZE // (1024 * 1024)} MiB each way, MB/s")
        ratios = []
        for direction in ("up", "down"):
            ours = rate(timed_transfer(bridge_port, direction))
            theirs = rate(timed_transfer(front, direction))
            ratios.append(ours / theirs)
            print(f"  {direction:5} relay {ours:8.1f}   socat x2 {theirs:8.1f}   ratio {ours / theirs:.2f}x")
        verdict = "met" if min(ratios) >= GOAL else "NOT met"
        print(f"goal >= {GOAL}x: {verdict}")
    finally:
        ends.stop()
        for process in socats:
            process.terminate()
            process.wait()
        sink_process.terminate()
    print(f"stand-in ceiling (bare WebSocket ends, client to tunnel): {relay.ceiling():.1f} MB/s")
    relay.stop()


if __name__ == "__main__":
    main()
