"""A busy forward does not starve a shell on the same SSH connection, with the
real OpenSSH client on 127.0.0.1: one master connection carries an `ssh -L`
transfer and, beside it, an interactive shell (`ssh -S <control> -tt`).

- saturated: a writer pushes into the forward without end and the service
  reads everything; every keystroke typed meanwhile is echoed, and the
  service's byte count grows between the first and the last key, so the echoes
  came while the transfer ran, not after it;
- stalled: the service stops reading, so the forward's window and the server's
  share of its backlog are full; a command typed into the shell still runs and
  answers, and once the service reads again every byte of the transfer
  arrives in order.

Nothing here is judged by time: the deadlines only end a hung run."""

import hashlib
import os
import select
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from forward_peers import Forwarder, Sink, free_port, pattern, wait_for_stall, wait_until  # noqa: E402
from checks import require_tools  # noqa: E402
from ssh_host_fixture import openssh_key_login, run_against_host  # noqa: E402

PIN = "390117"
USER = "velto"
MiB = 1 << 20
DEADLINE = 120  # seconds; only ends a hung run
READY = b"velto-fair-ready"
# Forwarded bytes a key may wait behind: the channel window (about 1.3 MB)
# plus the client's and the server's socket buffers (a few MB each), with room.
ECHO_BACKLOG_BOUND = 32 * MiB


def main():
    require_tools(("ssh", "ssh-keygen", "zsh"))

    def with_key(host, checks):
        ssh_base = openssh_key_login(host, USER)
        # An empty profile keeps zsh's first-run wizard away.
        open(os.path.join(host.home, ".zshrc"), "w").close()
        check_saturated(host, ssh_base, checks)
        check_stalled(host, ssh_base, checks)

    run_against_host(sys.argv[1], PIN, with_key)


class Terminal:
    """A shell on the master connection of `forwarder`, in a pty of our own."""

    def __init__(self, forwarder):
        self.master, slave = os.openpty()
        self.process = subprocess.Popen(forwarder.control_command("-tt"), stdin=slave, stdout=slave, stderr=slave,
                                        start_new_session=True)
        os.close(slave)
        self.seen = b""

    def write(self, data):
        os.write(self.master, data)

    def read_until(self, needle):
        """Answers whether needle came; keeps what followed it."""
        while needle not in self.seen:
            if not select.select([self.master], [], [], DEADLINE)[0]:
                return False
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return False
            if not data:
                return False
            self.seen += data
        self.seen = self.seen[self.seen.index(needle) + len(needle):]
        return True

    def close(self):
        self.process.terminate()
        self.process.wait(60)
        os.close(self.master)


class EndlessWriter:
    """Sends a repeating pattern into a connection until stopped, then ends
    its input; `sent` counts what the kernel took, `digest` what that was."""

    def __init__(self, port):
        self.conn = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.block = pattern(MiB, seed=5)
        self.sent = 0
        self.sha = hashlib.sha256()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        view = memoryview(self.block)
        offset = 0
        while not self.stop.is_set():
            n = self.conn.send(view[offset:])
            self.sha.update(view[offset:offset + n])
            self.sent += n
            offset = (offset + n) % len(self.block)
        self.conn.shutdown(socket.SHUT_WR)

    def finish(self):
        self.stop.set()
        self.thread.join(DEADLINE)
        self.conn.close()


def open_shell(forwarder, checks, what):
    """A shell that echoes each key and swallows the input (like the bench)."""
    terminal = Terminal(forwarder)
    terminal.write(b"stty -icanon echo; printf '%s\\n' " + READY + b"; exec cat >/dev/null\r")
    ok = terminal.read_until(READY + b"\r\n")
    checks.expect(ok, f"{what}: a shell opens on the forward's connection")
    return terminal if ok else None


class Transfer:
    """`ssh -L` to service_port with an endless writer on it; a shell on the
    same connection once asked for. close() ends all of it."""

    def __init__(self, host, ssh_base, checks, service_port):
        port = free_port()
        self.forwarder = Forwarder(ssh_base, host.root, ("-L", f"127.0.0.1:{port}:127.0.0.1:{service_port}"))
        self.writer = self.terminal = None
        started = self.forwarder.ok
        checks.expect(started, "ssh -L starts" + ("" if started else f": {self.forwarder.stderr()}"))
        if self.forwarder.ok:
            self.writer = EndlessWriter(port)

    def close(self):
        if self.writer is not None:
            self.writer.finish()
        if self.terminal is not None:
            self.terminal.close()
        self.forwarder.stop()


def arrived_whole(receiver, writer):
    """Whether the receiver saw the writer's stream end, with every byte in order."""
    return (receiver.finished.wait(DEADLINE) and receiver.length == writer.sent and
            receiver.sha == writer.sha.hexdigest())


def check_saturated(host, ssh_base, checks):
    counter = Sink()
    counter.release.set()  # reads everything as fast as it comes
    transfer = Transfer(host, ssh_base, checks, counter.service.port)
    try:
        if transfer.writer is None:
            return
        checks.expect(wait_until(lambda: counter.length >= 8 * MiB, DEADLINE), "the transfer runs")
        terminal = transfer.terminal = open_shell(transfer.forwarder, checks, "saturated")
        if terminal is None:
            return
        keys = 40
        echoed = 0
        first = counter.length
        # What the forward delivered while each key waited for its echo: a
        # measure in bytes, not time. A shell served in turn waits behind
        # about the forward's window and the sockets' buffers; one whose
        # terminal goes unread while the forward runs waits behind far more.
        moved_per_key = []
        for n in range(keys):
            key = bytes([ord("a") + n % 26])
            before = counter.length
            terminal.write(key)
            if not terminal.read_until(key):
                break
            moved_per_key.append(counter.length - before)
            echoed += 1
        last = counter.length
        checks.expect(echoed == keys, f"every key typed during the transfer is echoed ({echoed} of {keys})")
        if moved_per_key:
            median = sorted(moved_per_key)[len(moved_per_key) // 2]
            checks.expect(median <= ECHO_BACKLOG_BOUND,
                          "a key's echo does not wait behind the forward's traffic "
                          f"(median {median / MiB:.2f} MiB moved per key, bound {ECHO_BACKLOG_BOUND // MiB} MiB)")
        checks.expect(last > first, "the transfer went on while the keys were echoed "
                                    f"({(last - first) / MiB:.1f} MiB between the first and the last key)")
        writer, transfer.writer = transfer.writer, None
        writer.finish()
        checks.expect(arrived_whole(counter, writer), "every byte of the transfer arrives in order")
    finally:
        transfer.close()


def check_stalled(host, ssh_base, checks):
    sink = Sink()
    transfer = Transfer(host, ssh_base, checks, sink.service.port)
    try:
        if transfer.writer is None:
            return
        stalled = wait_for_stall(lambda: transfer.writer.sent)
        print(f"     the service stopped reading; the forward took {stalled / MiB:.1f} MiB")
        terminal = transfer.terminal = open_shell(transfer.forwarder, checks, "stalled")
        if terminal is not None:
            terminal.write(b"x")
            checks.expect(terminal.read_until(b"x"), "a key typed while the forward is stalled is echoed")
        writer, transfer.writer = transfer.writer, None
        writer.stop.set()
        sink.release.set()
        writer.finish()
        checks.expect(arrived_whole(sink, writer),
                      "the service reads again: every byte of the transfer and its end arrive")
    finally:
        transfer.close()


if __name__ == "__main__":
    main()
