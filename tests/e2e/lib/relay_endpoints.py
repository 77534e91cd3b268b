"""The relay_endpoints test program (tests/programs): both ends of the
relay in one process, driven through its standard input and read through the
event lines it prints."""

import os
import re
import select
import subprocess
import time


class Endpoints:
    """The relay_endpoints test program and the lines it prints."""

    def __init__(self, build_dir, *args, asan_options="detect_leaks=0"):
        binary = os.path.join(build_dir, "tests", "programs", "relay_endpoints")
        self.process = subprocess.Popen([binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env={**os.environ, "ASAN_OPTIONS": asan_options})
        self.buffer = b""
        self.lines = []

    def wait_for(self, pattern, seconds=120, count=1):
        """The count-th printed line matching pattern, counting from the
        first line; None when the program ends or the deadline passes."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + seconds
        fd = self.process.stdout.fileno()
        while True:
            matches = [m for m in map(regex.search, self.lines) if m]
            if len(matches) >= count:
                return matches[count - 1]
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self.buffer += chunk
            *complete, self.buffer = self.buffer.split(b"\n")
            self.lines.extend(line.decode("utf-8", "replace") for line in complete)

    def peak_memory(self):
        """The program's peak resident size so far (VmHWM), in bytes."""
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmHWM line in /proc status")

    def command(self, text):
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.command("stop")
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                return self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode
