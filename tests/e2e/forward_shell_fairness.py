"""A busy forward does not starve a shell on the same SSH connection, with the
real OpenSSH client on 127.0.0.1: one master connection carries an `ssh -L`
transfer and, beside it, an interactive shell (`ssh -S <control> -tt`).

- saturated: a writer pushes into the forward without end and the service
  reads everything; every keystroke typed meanwhile is echoed, and the
  service's byte count grows between the first and the last key, so the echoes
  came while the transfer ran, not after it. Once with the shell, once with a
  command (`cat` on pipes, no terminal), whose output is read on its own path;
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
        check_saturated(host, ssh_base, checks, open_shell, "shell")
        check_saturated(host, ssh_base, checks, open_command, "command")
        check_stalled(host, ssh_base, checks)

    run_against_host(sys.argv[1], PIN, with_key, login_shell="/bin/zsh")


class EchoPeer:
    """A session on the master connection of a forwarder: what we write to
    `write_fd` reaches it, what it sends back is read from `read_fd`."""

    def __init__(self, process, write_fd, read_fd):
        self.process = process
        self.write_fd = write_fd
        self.read_fd = read_fd
        self.seen = b""

    def write(self, data):
        os.write(self.write_fd, data)

    def read_until(self, needle):
        """Answers whether needle came; keeps what followed it."""
        while needle not in self.seen:
            if not select.select([self.read_fd], [], [], DEADLINE)[0]:
                return False
            try:
                data = os.read(self.read_fd, 65536)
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
        for fd in {self.write_fd, self.read_fd}:
            os.close(fd)


def open_shell(forwarder, checks, what):
    """An interactive shell (`-tt`, in a pty of our own) that echoes each key
    and swallows the input (like the bench)."""
    master, slave = os.openpty()
    process = subprocess.Popen(forwarder.control_command("-tt"), stdin=slave, stdout=slave, stderr=slave,
                               start_new_session=True)
    os.close(slave)
    peer = EchoPeer(process, master, master)
    peer.write(b"stty -icanon echo; printf '%s\\n' " + READY + b"; exec cat >/dev/null\r")
    return ready_or_closed(peer, READY + b"\r\n", checks, f"{what}: a shell opens on the forward's connection")


def open_command(forwarder, checks, what):
    """A command without a terminal: `cat` sends back every byte written to it."""
    process = subprocess.Popen(forwarder.control_command() + [f"printf '%s\\n' {READY.decode()}; exec cat"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    peer = EchoPeer(process, os.dup(process.stdin.fileno()), os.dup(process.stdout.fileno()))
    process.stdin.close()
    process.stdout.close()
    return ready_or_closed(peer, READY + b"\n", checks, f"{what}: a command runs on the forward's connection")


def ready_or_closed(peer, ready, checks, message):
    ok = peer.read_until(ready)
    checks.expect(ok, message)
    if ok:
        return peer
    peer.close()
    return None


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


class Transfer:
    """`ssh -L` to service_port with an endless writer on it; a session on the
    same connection once asked for. close() ends all of it."""

    def __init__(self, host, ssh_base, checks, service_port):
        port = free_port()
        self.forwarder = Forwarder(ssh_base, host.root, ("-L", f"127.0.0.1:{port}:127.0.0.1:{service_port}"))
        self.writer = self.peer = None
        started = self.forwarder.ok
        checks.expect(started, "ssh -L starts" + ("" if started else f": {self.forwarder.stderr()}"))
        if self.forwarder.ok:
            self.writer = EndlessWriter(port)

    def close(self):
        if self.writer is not None:
            self.writer.finish()
        if self.peer is not None:
            self.peer.close()
        self.forwarder.stop()


def arrived_whole(receiver, writer):
    """Whether the receiver saw the writer's stream end, with every byte in order."""
    return (receiver.finished.wait(DEADLINE) and receiver.length == writer.sent and
            receiver.sha == writer.sha.hexdigest())


def check_saturated(host, ssh_base, checks, open_peer, what):
    counter = Sink()
    counter.release.set()  # reads everything as fast as it comes
    transfer = Transfer(host, ssh_base, checks, counter.service.port)
    try:
        if transfer.writer is None:
            return
        checks.expect(wait_until(lambda: counter.length >= 8 * MiB, DEADLINE), "the transfer runs")
        peer = transfer.peer = open_peer(transfer.forwarder, checks, f"saturated, {what}")
        if peer is None:
            return
        keys = 40
        echoed = 0
        first = counter.length
        # What the forward delivered while each key waited for its echo: a
        # measure in bytes, not time. A session served in turn waits behind
        # about the forward's window and the sockets' buffers; one whose
        # output goes unread while the forward runs waits behind far more,
        # though not on every key: it is served whenever a pass of the loop
        # happens to find the connection's output empty, so the upper quartile
        # is judged, which a few slow keys on a loaded machine do not move.
        moved_per_key = []
        for n in range(keys):
            key = bytes([ord("a") + n % 26])
            before = counter.length
            peer.write(key)
            if not peer.read_until(key):
                break
            moved_per_key.append(counter.length - before)
            echoed += 1
        last = counter.length
        checks.expect(echoed == keys, f"{what}: every key typed during the transfer is echoed ({echoed} of {keys})")
        if moved_per_key:
            ordered = sorted(moved_per_key)
            median, upper = ordered[len(ordered) // 2], ordered[3 * len(ordered) // 4]
            checks.expect(upper <= ECHO_BACKLOG_BOUND,
                          f"{what}: a key's echo does not wait behind the forward's traffic "
                          f"(moved per key: median {median / MiB:.2f} MiB, upper quartile {upper / MiB:.2f} MiB, "
                          f"bound {ECHO_BACKLOG_BOUND // MiB} MiB)")
        checks.expect(last > first, f"{what}: the transfer went on while the keys were echoed "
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
        shell = transfer.peer = open_shell(transfer.forwarder, checks, "stalled")
        if shell is not None:
            shell.write(b"x")
            checks.expect(shell.read_until(b"x"), "a key typed while the forward is stalled is echoed")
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
