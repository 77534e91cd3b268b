"""Host MCP calls over the agent port against a stdlib Python stdio client that
talks to the same server directly (the outside anchor), in the same run, with
medians and their ratios printed:

- 500 "mcp.call" echo round trips, per call, taken in turns with the
  client's own (goal: at most 1.5x); where socat is installed, also the
  same call through a bare byte relay in front of the server, the floor of
  any extra hop on this machine;
- the first "mcp.tools" after an "mcp.save" (login shell, server start,
  handshake, tools/list), against the client's own start, initialize and
  tools/list through the same `/bin/bash -lc` line (goal: at most 1.2x).

Run on a release build (the sanitizers would be measured otherwise), after
scripts/install-deps.sh has installed the servers in tests/e2e/mcp:

    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_TESTS=ON
    cmake --build build/release --target agent_server_host
    /usr/bin/python3 bench/mcp/mcp_bench.py build/release [--calls 500] [--starts 7]

Both sides run in a home folder of the bench's own, so the user's shell
profile weighs the same (nothing) on each. Not part of CTest.
"""

import argparse
import json
import os
import shlex
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "lib"))
from agent_client import frame, request_bytes  # noqa: E402

PIN = "735194"
SERVER = os.path.join(ROOT, "tests", "e2e", "mcp", "node_modules", "@modelcontextprotocol", "server-everything",
                      "dist", "index.js")


class LineClient:
    """An MCP client on a server's line streams, as simple as one can be."""

    def __init__(self, writer, reader):
        self.writer, self.reader = writer, reader
        self.next_id = 1

    def request(self, method, params):
        request_id = self.next_id
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        self.writer.write((line + "\n").encode())
        self.writer.flush()
        while True:
            message = json.loads(self.reader.readline())
            if message.get("id") == request_id:
                return message

    def handshake(self):
        self.request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1.0"}})
        note = {"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}}
        self.writer.write((json.dumps(note) + "\n").encode())
        self.writer.flush()


class DirectClient(LineClient):
    """The outside anchor: the server on this client's own pipes."""

    def __init__(self, command_line, env):
        self.process = subprocess.Popen(["/bin/bash", "-lc", command_line], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                        cwd=env["HOME"])
        super().__init__(self.process.stdin, self.process.stdout)

    def close(self):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait()


class RelayClient(LineClient):
    """The floor of any extra hop: the same server behind a bare byte relay
    (socat) on a loopback TCP connection, which copies the lines and does
    nothing else. What the host adds above this is its own work."""

    def __init__(self, argv, env):
        # socat splits EXEC's line at spaces, so the words must hold none.
        if any(" " in word or "," in word or ":" in word[1:] for word in argv):
            raise SystemExit("relay: the server's command line must have no spaces, commas or colons")
        with socket.create_server(("127.0.0.1", 0)) as listener:
            self.sock = socket.create_connection(listener.getsockname())
            accepted, _ = listener.accept()
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        accepted.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with accepted:
            self.process = subprocess.Popen(
                ["socat", f"FD:{accepted.fileno()}", "EXEC:" + " ".join(argv)],
                pass_fds=[accepted.fileno()], stderr=subprocess.DEVNULL, env=env, cwd=env["HOME"])
        super().__init__(self.sock.makefile("wb"), self.sock.makefile("rb"))

    def close(self):
        self.sock.close()
        self.process.terminate()
        self.process.wait()


class HostClient:
    """The agent port's client as simple as the direct one: a blocking socket
    read through a buffer, so a reply costs one read like a line from a pipe."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = self.sock.makefile("rb")
        self.next_id = 1

    def request(self, method, params=None):
        request_id = f"b{self.next_id}"
        self.next_id += 1
        self.sock.sendall(frame(request_bytes(method, request_id, params, PIN)))
        (length,) = struct.unpack(">I", self.reader.read(4))
        reply = json.loads(self.reader.read(length))
        if reply.get("id") != request_id:
            raise SystemExit(f"{method}: reply {reply.get('id')} to request {request_id}")
        if "error" in reply:
            raise SystemExit(f"{method}: {reply['error']}")
        return reply["result"]

    def close(self):
        self.reader.close()
        self.sock.close()


def per_call(calls, *sides):
    """Median seconds per call of each side, the calls taken in turns so that
    every side sees the same load on a shared machine."""
    times = [[] for _ in sides]
    for _ in range(calls):
        for once, taken in zip(sides, times):
            started = time.perf_counter()
            once()
            taken.append(time.perf_counter() - started)
    return [statistics.median(taken) for taken in times]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--starts", type=int, default=7)
    options = parser.parse_args()
    program = os.path.join(options.build_dir, "tests", "programs", "agent_server_host")
    node = shutil.which("node")
    if not os.access(program, os.X_OK) or not node or not os.path.exists(SERVER):
        sys.exit("needs agent_server_host, node and the servers of tests/e2e/mcp")

    root = tempfile.mkdtemp(prefix="velto-mcp-bench-")
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(root, "no-bus"))
    host = subprocess.Popen([program, "--data-home", root, "--pin", PIN, "--host", "127.0.0.1"],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        port = json.loads(host.stdout.readline())["agentPort"]
        host_client = HostClient(port)
        ask = host_client.request

        record = {"id": "everything", "name": "Everything", "command": node, "args": [SERVER, "stdio"],
                  "envKeys": [], "enabled": True, "trustLevel": "trusted", "updatedAt": "2020-01-01T00:00:00Z"}
        command_line = " ".join(shlex.quote(word) for word in [node, SERVER, "stdio"])

        host_starts, direct_starts = [], []
        for _ in range(options.starts):
            ask("mcp.save", {"server": record})
            started = time.perf_counter()
            ask("mcp.tools")
            host_starts.append(time.perf_counter() - started)
            started = time.perf_counter()
            client = DirectClient(command_line, env)
            client.handshake()
            client.request("tools/list", {})
            direct_starts.append(time.perf_counter() - started)
            client.close()

        echo = {"serverId": "everything", "tool": "echo", "arguments": {"message": "hi"}}
        direct_echo = {"name": "echo", "arguments": {"message": "hi"}}
        client = DirectClient(command_line, env)
        client.handshake()
        sides = [lambda: ask("mcp.call", echo), lambda: client.request("tools/call", direct_echo)]
        relay = RelayClient([node, SERVER, "stdio"], env) if shutil.which("socat") else None
        if relay:
            relay.handshake()
            sides.append(lambda: relay.request("tools/call", direct_echo))
        host_call, direct_call, *relay_call = per_call(options.calls, *sides)
        client.close()
        if relay:
            relay.close()

        host_start, direct_start = statistics.median(host_starts), statistics.median(direct_starts)
        print(f"mcp.call echo:       host {host_call * 1e3:.3f} ms, direct {direct_call * 1e3:.3f} ms, "
              f"ratio {host_call / direct_call:.2f}x (goal <= 1.5x)")
        if relay_call:
            print(f"  the floor of a hop: a bare byte relay (socat) {relay_call[0] * 1e3:.3f} ms, "
                  f"ratio {relay_call[0] / direct_call:.2f}x to direct; host/relay {host_call / relay_call[0]:.2f}x")
        else:
            print("  (socat is not installed: no relay floor measured)")
        print(f"first mcp.tools:     host {host_start * 1e3:.1f} ms, direct {direct_start * 1e3:.1f} ms, "
              f"ratio {host_start / direct_start:.2f}x (goal <= 1.2x)")
    finally:
        host.terminate()
        host.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
