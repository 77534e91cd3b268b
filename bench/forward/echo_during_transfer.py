"""Keystroke echo on a terminal of the SSH connection that carries a running
port-forward transfer, against the same terminal while the connection is idle:
one busy forward must not starve a shell's keystrokes on its connection.

  echo_during_transfer.py <rounds> <transfer command> -- <terminal command>

The terminal command opens a shell on the connection under test (for OpenSSH's
client, `ssh -S <control socket> -tt x` adds a session to the master's
connection); the transfer command runs the bulk data through that connection's
forward (iperf3 through `ssh -L`). Prints one line: the median echo in
milliseconds idle, then during the transfer.
"""

import os
import select
import shlex
import statistics
import subprocess
import sys
import time

READY = b"velto-bench-ready"
DEADLINE = 30.0  # seconds; only ends a hung run


def read_until(fd, needle, seen=b""):
    end = time.monotonic() + DEADLINE
    while needle not in seen:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError(f"no {needle!r} from the terminal")
        data = os.read(fd, 65536)
        if not data:
            raise EOFError(f"terminal ended before {needle!r}")
        seen += data
    return seen[seen.index(needle) + len(needle):]


def echo_samples(fd, rounds, keep_going=lambda: True):
    """Seconds from writing one byte to reading its echo."""
    samples = []
    for n in range(rounds):
        if not keep_going():
            break
        byte = bytes([ord("a") + n % 26])
        start = time.perf_counter()
        os.write(fd, byte)
        read_until(fd, byte)
        samples.append(time.perf_counter() - start)
        time.sleep(0.01)  # a typist's pace, not a flood
    return samples


def main():
    rounds = int(sys.argv[1])
    transfer = shlex.split(sys.argv[2])
    terminal = sys.argv[sys.argv.index("--") + 1:]
    master, slave = os.openpty()
    shell = subprocess.Popen(terminal, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    try:
        # The kernel's line discipline echoes each byte at once and cat only
        # drains the input, so both servers relay the same thing.
        os.write(master, b"stty -icanon echo; printf '%s\\n' " + READY + b"; exec cat >/dev/null\r")
        read_until(master, READY + b"\r\n")
        echo_samples(master, 20)  # let the shell settle into cat
        idle = echo_samples(master, rounds)
        with subprocess.Popen(transfer, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as load:
            time.sleep(1.0)  # past the transfer's start
            busy = echo_samples(master, rounds, lambda: load.poll() is None)
            load.terminate()
        if not busy:
            raise RuntimeError("the transfer ended before the first key; give it more time")
        if len(busy) < rounds:
            print(f"the transfer ended after {len(busy)} of {rounds} keys", file=sys.stderr)
        print("%.3f %.3f" % (statistics.median(idle) * 1e3, statistics.median(busy) * 1e3))
    finally:
        os.write(master, b"\x03")
        shell.terminate()
        shell.wait()
        os.close(master)


if __name__ == "__main__":
    main()
