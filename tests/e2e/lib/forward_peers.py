"""Loopback services and OpenSSH helpers for the port-forwarding end-to-end
tests: each service listens on 127.0.0.1 on a port the OS chooses and serves
every connection on a thread of its own."""

import hashlib
import os
import random
import socket
import subprocess
import threading
import time

import checks


class Service:
    """A TCP service on 127.0.0.1; `handle(conn)` serves one connection."""

    def __init__(self, handle):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self._handle = handle
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            self._handle(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()


def echo(conn):
    """Sends back everything until end of input, then closes."""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def digest_then_close(conn):
    """Reads to end of input, answers "<length> <sha256>" and closes."""
    h = hashlib.sha256()
    length = 0
    while True:
        data = conn.recv(65536)
        if not data:
            break
        h.update(data)
        length += len(data)
    conn.sendall(f"{length} {h.hexdigest()}\n".encode())


def answer_then_close(conn):
    """Answers at once without reading and closes."""
    conn.sendall(b"answer\n")


class Flood:
    """Writes `total` position-dependent bytes to its first connection as
    fast as the connection takes them; `written` counts what the kernel
    accepted."""

    def __init__(self, total):
        self.data = pattern(total)
        self.written = 0
        self.done = threading.Event()
        self.service = Service(self._handle)

    def _handle(self, conn):
        view = memoryview(self.data)
        while self.written < len(self.data):
            self.written += conn.send(view[self.written:self.written + (1 << 20)])
        self.done.set()
        # Stay open until the reader has everything.
        conn.recv(1)


class Sink:
    """Accepts one connection and reads nothing until `release` is set, then
    reads to end of input; `received` holds the digest of what came."""

    def __init__(self):
        self.release = threading.Event()
        self.finished = threading.Event()
        self.length = 0
        self.sha = None
        self.service = Service(self._handle)

    def _handle(self, conn):
        self.release.wait(600)
        h = hashlib.sha256()
        while True:
            data = conn.recv(1 << 20)
            if not data:
                break
            h.update(data)
            self.length += len(data)
        self.sha = h.hexdigest()
        self.finished.set()


def pattern(size, seed=9):
    """`size` reproducible bytes without a short period."""
    return random.Random(seed).randbytes(size)


def wait_for_stall(read_counter, settle=1.5, deadline=120):
    """Waits until a growing counter stops growing for `settle` seconds (a
    writer blocked by back-pressure) or reaches its end; answers the value.
    This detects the absence of progress; it orders no events."""
    end = time.monotonic() + deadline
    last = read_counter()
    since = time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.1)
        now = read_counter()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= settle:
            return now
    return read_counter()


def wait_until(predicate, deadline=60):
    """Polls a condition until it holds or the deadline passes."""
    return checks.wait_until(predicate, deadline)


def free_port():
    """A port the OS picked on 127.0.0.1 and released; callers retry on a clash."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def closed_port():
    """A bound, never listening socket: its port refuses connections while it lives."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Forwarder:
    """An OpenSSH client in the background with forwards set up (-f with
    ExitOnForwardFailure returns only once its listeners exist), stopped
    through its control socket."""

    def __init__(self, ssh_base, root, forward_args):
        self.ctl = os.path.join(root, f"ctl-{os.getpid()}-{id(self)}")
        self.err = os.path.join(root, f"fwd-{id(self)}.err")
        self._base = ssh_base
        self.forward_args = forward_args
        with open(self.err, "w") as err:
            result = subprocess.run(
                ssh_base("-f", "-N", "-M", "-S", self.ctl, "-o", "ExitOnForwardFailure=yes", *forward_args),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, timeout=120)
        self.ok = result.returncode == 0

    def stderr(self):
        with open(self.err) as f:
            return f.read()

    def control_command(self, *args):
        """An ssh command line that adds a session to this connection."""
        return self._base("-S", self.ctl, *args)

    def stop(self):
        if self.ok:
            subprocess.run(self._base("-S", self.ctl, "-O", "exit"), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            self.ok = False


def open_sockets(pid):
    """The sockets a process holds, by inode."""
    found = set()
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:"):
            found.add(target)
    return found
