"""Round trips per second of "ping" on the agent port, over 1 and over 16
connections at once, and of a request admitted by the pairing PIN, with the
PIN-attempt limiter and without it (the outside anchor: the same host with
every PIN checked directly) in the same run; the ratio is printed.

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
    if b'"pong"' not in reply and b"credential required" in reply:
        raise RuntimeError(f"unexpected reply {reply[:200]!r}")


PIN = "735194"


def client(port, seconds, barrier, results, index, with_pin=False):
    message = {"jsonrpc": "2.0", "id": f"bench-{index}", "method": "ping"}
    if with_pin:
        # A method outside the open set: the PIN is checked on every request.
        message = {"jsonrpc": "2.0", "id": f"bench-{index}", "method": "mcp.list", "pin": PIN}
    payload = json.dumps(message).encode()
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


def measure(port, connections, seconds, with_pin=False):
    barrier = multiprocessing.Barrier(connections + 1)
    results = multiprocessing.Queue()
    workers = [multiprocessing.Process(target=client, args=(port, seconds, barrier, results, i, with_pin))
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


def start_host(program, root, *extra):
    host = subprocess.Popen([program, "--data-home", root, "--host", "127.0.0.1", "--pin", PIN, *extra],
                            stdout=subprocess.PIPE, text=True)
    return host, json.loads(host.stdout.readline())["agentPort"]


def stop_host(host):
    host.send_signal(signal.SIGTERM)
    host.communicate(timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()

    program = os.path.join(args.build_dir, "tests", "programs", "agent_server_host")
    if not os.access(program, os.X_OK):
        sys.exit(f"build {program} first")
    root = tempfile.mkdtemp(prefix="agent-bench-")
    hosts = []
    try:
        limited, limited_port = start_host(program, os.path.join(root, "limited"))
        hosts.append(limited)
        direct, direct_port = start_host(program, os.path.join(root, "direct"), "--pin-limiter", "off")
        hosts.append(direct)
        print(f"agent round trips, {args.seconds:g} s per run, host {program}")
        for with_pin in (False, True):
            what = "PIN-checked request" if with_pin else "ping"
            for connections in (1, 16):
                rates = []
                for port in (direct_port, limited_port):
                    total, elapsed = measure(port, connections, args.seconds, with_pin)
                    rates.append(total / elapsed)
                print(f"  {what:20s} {connections:2d} connection{'s' if connections > 1 else ' '}: "
                      f"{rates[0]:9.0f}/s without the limiter, {rates[1]:9.0f}/s with it, "
                      f"ratio {rates[1] / rates[0]:.3f}")
    finally:
        for host in hosts:
            stop_host(host)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
