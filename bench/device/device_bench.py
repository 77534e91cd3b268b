"""The timings bench/device/run.sh prints: the host's answer over the agent
port against the desktop tool that reads the same thing, each the median of
50 runs after a warm-up, on a desktop and a host this script starts."""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "lib"))
from agent_client import call, connect  # noqa: E402
from window_manager import start_openbox  # noqa: E402
from headless_host import Host, free_ports  # noqa: E402

RUNS = 50
WINDOWS = 40
LISTENERS = 200


def median_seconds(action):
    for _ in range(5):
        action()
    samples = []
    for _ in range(RUNS):
        started = time.perf_counter()
        action()
        samples.append(time.perf_counter() - started)
    return statistics.median(samples)


def start_desktop(processes):
    read_end, write_end = os.pipe()
    processes.append(subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24",
                                       "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL))
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        display = ":" + announced.readline().strip()
    env = dict(os.environ, DISPLAY=display)
    if not start_openbox(env, processes):
        sys.exit("openbox did not start")
    for index in range(WINDOWS):
        processes.append(subprocess.Popen(["xlogo", "-geometry", f"120x120+{index * 20}+{index * 10}"], env=env,
                                          stderr=subprocess.DEVNULL))
    while len(subprocess.run(["wmctrl", "-l"], env=env, capture_output=True, text=True).stdout.splitlines()) < WINDOWS:
        time.sleep(0.05)
    return env


def hold_listeners(count):
    held = []
    for _ in range(count):
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        held.append(sock)
    return held


def main():
    build = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="velto-device-bench-")
    processes = []
    host = None
    try:
        env = start_desktop(processes)
        host = Host(build, root, free_ports(5), extra_env={"DISPLAY": env["DISPLAY"]})
        host.start()
        _, pin, _ = host.accepting()
        sock = connect(host.ports[1])
        counter = [0]

        def ask(method):
            counter[0] += 1
            reply = call(sock, method, f"b{counter[0]}", pin=pin)
            if "error" in reply:
                raise RuntimeError(reply)
            return reply["result"]

        listed = len(ask("mac.windows.list"))
        ours = median_seconds(lambda: ask("mac.windows.list"))
        theirs = median_seconds(lambda: subprocess.run(["wmctrl", "-lpG"], env=env, capture_output=True, check=True))
        print(f"mac.windows.list ({listed} windows): {ours * 1e3:.2f} ms, wmctrl -lpG {theirs * 1e3:.2f} ms, "
              f"ratio {ours / theirs:.2f} (goal <= 1.0)")

        held = hold_listeners(LISTENERS)
        ours = median_seconds(lambda: ask("ports.list"))
        lsof = ["lsof", "-nP", "-iTCP", "-sTCP:LISTEN"]
        theirs = median_seconds(lambda: subprocess.run(lsof, capture_output=True))
        print(f"ports.list ({len(held)} listeners held): {ours * 1e3:.2f} ms, lsof {theirs * 1e3:.2f} ms, "
              f"ratio {ours / theirs:.2f} (goal <= 1.2)")
        for listener in held:
            listener.close()
        sock.close()
    finally:
        if host and host.process:
            host.process.terminate()
            host.process.wait(timeout=60)
            host.close_output()
        for process in reversed(processes):
            process.terminate()
            process.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
