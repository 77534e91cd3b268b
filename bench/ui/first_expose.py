"""Spawn to first expose: each program is started with the same environment
and timed from the spawn to the line "first expose" on its standard output,
then stopped with SIGTERM and waited for. The two take turns, so a slow
moment of the machine falls on both. Prints the medians and the ratio.

    first_expose.py ROUNDS HOST_BINARY HELLO_BINARY   (env: the display etc.)
"""
import os
import signal
import statistics
import subprocess
import sys
import time


def time_to_expose(argv, env):
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        for line in child.stdout:
            if line.strip() == b"first expose":
                return time.monotonic() - start
        raise RuntimeError(f"{argv[0]} ended without exposing a window (status {child.wait()})")
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def main():
    rounds, host, hello = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    env = dict(os.environ, VELTO_PRINT_FIRST_EXPOSE="1")
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(time_to_expose([host, "--listen-host", "127.0.0.1"], env))
        theirs.append(time_to_expose([hello], env))
    ours_median, theirs_median = statistics.median(ours), statistics.median(theirs)
    print(f"spawn to first expose, median of {rounds}")
    print(f"  VeltoMacAmbervale               {ours_median * 1000:8.1f} ms")
    print(f"  Qt hello world                  {theirs_median * 1000:8.1f} ms")
    print(f"  ratio ours/anchor {ours_median / theirs_median:.2f} (goal <= 1.5)")


if __name__ == "__main__":
    main()
