"""The real host, `VeltoMacAmbervale --headless`, in a temporary home on
127.0.0.1 for end-to-end tests: ports picked by the system, its standard
output read line by line (banner and PIN), its log and standard error.

The host gets no session or system bus, so it neither announces itself on
the network nor reaches a desktop bus; tests that need an X desktop give it
one through `extra_env`."""

import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time
import uuid

from agent_client import call, connect
from checks import HUNG_RUN_SECONDS, wait_for_log

def require_host(build_dir, tools=("ssh", "sshpass", "lsof", "ps")):
    """Skips the test without the tools it drives; fails it when the host
    was not built."""
    for tool in tools:
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            sys.exit(77)
    if not os.access(os.path.join(build_dir, "app", "VeltoMacAmbervale"), os.X_OK):
        print("FAIL: the host was not built")
        sys.exit(1)


def free_ports(count):
    """Ports the system picks on 127.0.0.1, released for the host to bind."""
    sockets, ports = [], []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
        ports.append(s.getsockname()[1])
    for s in sockets:
        s.close()
    return ports


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            return True
    except OSError:
        return False


class Output:
    """Lines the host writes to one pipe, across relaunches (a relaunched
    host inherits the crashed one's standard output)."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""
        self.lines = []

    def wait_for(self, pattern, deadline_seconds=120, start=0):
        """The first match of pattern in a line from index start on, reading
        as the host writes; none when the pipe ends or the deadline passes."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + deadline_seconds
        index = start
        while True:
            while index < len(self.lines):
                match = regex.search(self.lines[index])
                if match:
                    return match, index
                index += 1
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None, index
            ready, _, _ = select.select([self.fd], [], [], remaining)
            if not ready:
                return None, index
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None, index
            self.buffer += chunk
            *complete, self.buffer = self.buffer.split(b"\n")
            self.lines.extend(line.decode("utf-8", "replace") for line in complete)


class Host:
    def __init__(self, build_dir, home, ports=None, extra_env=None):
        """ports: the five ports in the host's order; None lets the host have
        five the system picks, picked again should another program take one
        before the host's first start binds it."""
        self.binary = os.path.abspath(os.path.join(build_dir, "app", "VeltoMacAmbervale"))
        self.home = home
        self.ports = free_ports(5) if ports is None else ports
        self.may_repick_ports = ports is None
        self.repicks = 0
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "USER": os.environ.get("USER", "root"),
            "LANG": "C.UTF-8",
            # No bus at all: no network announcement, no desktop.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-session-bus"),
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-system-bus"),
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
        }
        self.env.update(extra_env or {})
        self.process = None
        self.pin = None
        self.output = None
        self.stderr_path = os.path.join(home, "stderr.txt")

    def arguments(self):
        names = ["--ssh-port", "--agent-port", "--media-port", "--media-http-port", "--input-port"]
        args = [self.binary, "--headless", "--listen-host", "127.0.0.1"]
        for name, port in zip(names, self.ports):
            args += [name, str(port)]
        return args

    def start(self):
        self.stderr_at_start = len(self.stderr()) if os.path.exists(self.stderr_path) else 0
        read_end, write_end = os.pipe()
        with open(self.stderr_path, "ab") as errors:
            self.process = subprocess.Popen(self.arguments(), env=self.env, stdout=write_end, stderr=errors,
                                            stdin=subprocess.DEVNULL, cwd=self.home)
        os.close(write_end)
        self.output = Output(read_end)

    def accepting(self, start=0):
        """(pid, pin, line index) once the host prints its banner; None otherwise."""
        match, index = self.output.wait_for(r"^Accepting clients \(pid (\d+)\)$", start=start)
        while not match and self.lost_port_race():
            # A port released by free_ports is an ephemeral port like any
            # other: an outgoing connection of a test running alongside may
            # have taken it before the host bound it.
            self.ports = free_ports(len(self.ports))
            self.start()
            match, index = self.output.wait_for(r"^Accepting clients \(pid (\d+)\)$")
        self.may_repick_ports = False
        if not match:
            return None
        pin, _ = self.output.wait_for(r"^\s+Pairing PIN:\s+(\d+)$", start=index)
        if not pin:
            return None
        self.pin = pin.group(1)
        return int(match.group(1)), self.pin, index

    def lost_port_race(self):
        """Whether the first start of a host with picked ports ended because
        one of them was in use; at most a few times."""
        if not self.may_repick_ports:
            return False
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            return False
        self.repicks += 1
        return self.repicks <= 3 and "still in use" in self.stderr()[self.stderr_at_start:]

    def start_and_wait(self, checks):
        """Starts the host and answers its banner (pid, pin, line index); a
        host that prints none fails the check and ends the test at once."""
        self.start()
        banner = self.accepting()
        if not checks.expect(banner is not None, "the host prints its banner and PIN"):
            print(self.stderr())
            sys.exit(1)
        return banner

    def log_path(self):
        return os.path.join(self.home, ".local", "share", "VeltoMacAmbervale", "Logs", "ambervale.log")

    def log(self):
        try:
            with open(self.log_path(), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for_log(self, pattern, count=1, start=0, timeout=HUNG_RUN_SECONDS):
        """The line the host writes to its log, once it is there (checks.wait_for_log)."""
        return wait_for_log(self.log, pattern, count, start, timeout)

    def log_until_now(self):
        """The log up to a line the owner writes now over the agent port:
        whatever the host logged before this call is in it, so a line it
        lacks was not written (which the log read at once cannot tell)."""
        mark = f"log read at {uuid.uuid4()}"
        with connect(self.ports[1]) as owner:
            call(owner, "logs.report", "log-mark", params={"level": "info", "message": mark}, pin=self.pin)
        return self.log() if self.wait_for_log(mark) else None

    def print_log_tail(self, characters=8000):
        """The end of the host's log and of its standard error (where a
        sanitizer's report goes), for a run whose checks failed."""
        print("---- host log ----")
        print(self.log()[-characters:])
        try:
            errors = self.stderr()
        except OSError:
            return
        print("---- host stderr ----")
        print(errors[-characters:])

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        """Ends the host if it still runs and closes its output pipe."""
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=60)
        self.close_output()

    def close_output(self):
        if self.output:
            os.close(self.output.fd)
            self.output = None
