"""Time of one "scripts.exec" of a two-line script over the agent port,
against running the same script with subprocess.run from the same Python
client (the outside anchor), in the same run; medians of 5 rounds and their
ratio are printed (goal: at most 1.5x).

Run (a release build measures the runner rather than the sanitizers):

    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_TESTS=ON
    cmake --build build/release --target agent_server_host
    /usr/bin/python3 bench/tools/script_exec_bench.py build/release [--runs 20]

It starts tests/programs/agent_server_host on 127.0.0.1 with ports the
system picks and a projects folder of its own. Both sides run the script as
the host does for a file without the executable bit: /bin/bash <script>.
Not part of CTest.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "lib"))
from agent_client import call, connect  # noqa: E402

PIN = "735194"
ROUNDS = 5
SCRIPT = 'echo "start $1"\nprintf "%s\\n" done\n'


def timed_round(runs, once):
    started = time.perf_counter()
    for _ in range(runs):
        once()
    return (time.perf_counter() - started) / runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=20, help="runs per round")
    options = parser.parse_args()
    program = os.path.join(options.build_dir, "tests", "programs", "agent_server_host")
    if not os.access(program, os.X_OK):
        sys.exit(f"missing {program}")

    root = tempfile.mkdtemp(prefix="velto-script-bench-")
    host = subprocess.Popen([program, "--data-home", root, "--pin", PIN, "--host", "127.0.0.1"],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = json.loads(host.stdout.readline())["agentPort"]
        script = os.path.join(root, "Projects", "two-lines.sh")
        with open(script, "w") as f:
            f.write(SCRIPT)
        expected = "start x\ndone\n"

        sock = connect(port)
        counter = [0]

        def over_agent_port():
            counter[0] += 1
            reply = call(sock, "scripts.exec", f"b{counter[0]}", params={"path": script, "arguments": ["x"]},
                         pin=PIN)
            if reply.get("result", {}).get("stdout") != expected:
                raise RuntimeError(f"unexpected reply {reply}")

        def with_subprocess():
            done = subprocess.run(["/bin/bash", script, "x"], capture_output=True, cwd=os.path.dirname(script))
            if done.stdout.decode() != expected:
                raise RuntimeError(f"unexpected output {done.stdout!r}")

        for once in (over_agent_port, with_subprocess):  # warm-up
            timed_round(3, once)
        host_times, anchor_times = [], []
        for _ in range(ROUNDS):
            host_times.append(timed_round(options.runs, over_agent_port))
            anchor_times.append(timed_round(options.runs, with_subprocess))
        sock.close()
        host_median = statistics.median(host_times)
        anchor_median = statistics.median(anchor_times)
        print(f"scripts.exec over the agent port: {host_median * 1000:.2f} ms per run (median of {ROUNDS})")
        print(f"subprocess.run of the same script: {anchor_median * 1000:.2f} ms per run (median of {ROUNDS})")
        print(f"ratio: {host_median / anchor_median:.2f}x (goal <= 1.5x)")
    finally:
        host.send_signal(signal.SIGTERM)
        host.wait(timeout=60)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
