"""Host MCP calls over the agent port against a stdlib Python stdio client that
talks to the same server directly (the outside anchor), in the same run, with
medians and their ratios printed:

- 500 "mcp.call" echo round trips, per call, taken in turns with the
  client's own (goal: at most 1.5x);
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
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "lib"))
from agent_client import call, connect  # noqa: E402

PIN = "735194"
SERVER = os.path.join(ROOT, "tests", "e2e", "mcp", "node_modules", "@modelcontextprotocol", "server-everything",
                      "dist", "index.js")


class DirectClient:
    """An MCP client on the server's standard streams, as simple as one can be."""

    def __init__(self, command_line, env):
        self.process = subprocess.Popen(["/bin/bash", "-lc", command_line], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                        cwd=env["HOME"])
        self.next_id = 1

    def request(self, method, params):
        request_id = self.next_id
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        while True:
            message = json.loads(self.process.stdout.readline())
            if message.get("id") == request_id:
                return message

    def handshake(self):
        self.request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1.0"}})
        note = {"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}}
        self.process.stdin.write((json.dumps(note) + "\n").encode())
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait()


def per_call(calls, host_once, direct_once):
    """Median seconds per call of each side, the calls taken in turns so that
    both sides see the same load on a shared machine."""
    host_times, direct_times = [], []
    for _ in range(calls):
        for once, times in ((host_once, host_times), (direct_once, direct_times)):
            started = time.perf_counter()
            once()
            times.append(time.perf_counter() - started)
    return statistics.median(host_times), statistics.median(direct_times)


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
        sock = connect(port)
        counter = [0]

        def ask(method, params=None):
            counter[0] += 1
            reply = call(sock, method, f"b{counter[0]}", params=params, pin=PIN)
            if "error" in reply:
                raise SystemExit(f"{method}: {reply['error']}")
            return reply["result"]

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
        client = DirectClient(command_line, env)
        client.handshake()
        host_call, direct_call = per_call(
            options.calls, lambda: ask("mcp.call", echo),
            lambda: client.request("tools/call", {"name": "echo", "arguments": {"message": "hi"}}))
        client.close()

        host_start, direct_start = statistics.median(host_starts), statistics.median(direct_starts)
        print(f"mcp.call echo:       host {host_call * 1e3:.3f} ms, direct {direct_call * 1e3:.3f} ms, "
              f"ratio {host_call / direct_call:.2f}x (goal <= 1.5x)")
        print(f"first mcp.tools:     host {host_start * 1e3:.1f} ms, direct {direct_start * 1e3:.1f} ms, "
              f"ratio {host_start / direct_start:.2f}x (goal <= 1.2x)")
    finally:
        host.terminate()
        host.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
