"""Round trips per second of "ping" on the agent port, over 1 and over 16
connections at once.

Run (a release build measures the server rather than the sanitizers):

    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_TESTS=ON
    cmake --build build/release --target agent_server_host
    /usr/bin/python3 bench/agent/agent_ping_bench.py build/release [--seconds 5]

It starts tests/programs/agent_server_host on 127.0.0.1 with ports the system
picks. Each connection is driven by a process of its own (so the client's
interpreter lock does not cap the 16-connection figure), sending one framed
request and reading its reply before the next, as clients of the agent port
do. Not part of CTest.
"""

import argparse
import json
import multiprocessing
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("host closed the connection")
        data += chunk
    return data


def one_round_trip(sock, request):
    sock.sendall(request)
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    reply = read_exactly(sock, length)
    if b'"pong"' not in reply:
        raise RuntimeError(f"unexpected reply {reply[:200]!r}")


def client(port, seconds, barrier, results, index):
    payload = json.dumps({"jsonrpc": "2.0", "id": f"bench-{index}", "method": "ping"}).encode()
    request = struct.pack(">I", len(payload)) + payload
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(200):  # warm-up
            one_round_trip(sock, request)
        barrier.wait()
        count = 0
        deadline = time.perf_counter() + seconds
        while time.perf_counter() < deadline:
            one_round_trip(sock, request)
            count += 1
        results.put(count)


def measure(port, connections, seconds):
    barrier = multiprocessing.Barrier(connections + 1)
    results = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=client, args=(port, seconds, barrier, results, i))
               for i in range(connections)]
    for worker in workers:
        worker.start()
    barrier.wait()
    started = time.perf_counter()
    total = sum(results.get(timeout=seconds + 120) for _ in workers)
    elapsed = time.perf_counter() - started
    for worker in workers:
        worker.join()
    return total, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()

    program = os.path.join(args.build_dir, "tests", "programs", "agent_server_host")
    if not os.access(program, os.X_OK):
        sys.exit(f"build {program} first")
    root = tempfile.mkdtemp(prefix="agent-bench-")
    host = subprocess.Popen([program, "--data-home", root, "--host", "127.0.0.1"], stdout=subprocess.PIPE, text=True)
    try:
        port = json.loads(host.stdout.readline())["agentPort"]
        print(f"agent ping round trips, {args.seconds:g} s per run, host {program}")
        for connections in (1, 16):
            total, elapsed = measure(port, connections, args.seconds)
            print(f"  {connections:2d} connection{'s' if connections > 1 else ' '}: "
                  f"{total / elapsed:10.0f} round trips/s  ({total} in {elapsed:.2f} s)")
    finally:
        host.send_signal(signal.SIGTERM)
        host.communicate(timeout=60)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
