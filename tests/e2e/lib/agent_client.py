"""The end-to-end tests' client of the agent port: framed JSON-RPC requests
(a 4-byte big-endian length, then UTF-8 JSON) over plain sockets, written
against the wire rather than the host's own framing code."""

import ctypes
import itertools
import json
import os
import socket
import struct

TIMEOUT = 60


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def request_bytes(method, request_id, params=None, pin=None):
    body = {"jsonrpc": "2.0", "id": request_id, "method": method}
    if params is not None:
        body["params"] = params
    if pin is not None:
        body["pin"] = pin
    return json.dumps(body).encode("utf-8")


def connect(port, source=None, account=None):
    """A connection to 127.0.0.1:port, from the loopback address `source` when
    given. With `account` (a uid; only root may) the connection is made by a
    process of that account, so the host takes it for that account's: on this
    computer a peer is who made its socket, whatever address it comes from."""
    if account is not None:
        sock = connect_as(account, port, source)
    else:
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                        source_address=(source, 0) if source else None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def connect_as(account, port, source=None):
    """The socket a child running as `account` connected, handed back to this
    process over a socket pair."""
    def become_account():
        os.setgroups([])
        os.setresgid(account, account, account)
        os.setresuid(account, account, account)

    sock = connected_in_child(become_account, ("127.0.0.1", port), source)
    if sock is None:
        raise ConnectionError(f"account {account} could not connect to port {port}")
    return sock


def connected_in_child(prepare, target, source=None):
    """A connection to `target` made by a child process after `prepare()`
    (which may change who it is or where it is), handed back to this process
    over a socket pair; None when the child could not make it."""
    here, there = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    pid = os.fork()
    if pid == 0:
        try:
            prepare()
            made = socket.create_connection(target, timeout=TIMEOUT, source_address=(source, 0) if source else None)
            socket.send_fds(there, [b"c"], [made.fileno()])
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    try:
        _, fds, _, _ = socket.recv_fds(here, 1, 1)
    finally:
        here.close()
        there.close()
    if not fds:
        return None
    sock = socket.socket(fileno=fds[0])
    sock.settimeout(TIMEOUT)
    return sock


def socket_of(account):
    """An unconnected TCP socket whose maker, as the kernel records it, is
    `account` (a uid; only root may): the kernel takes a socket's account
    from the file-system uid of the thread that made it. A flood of many
    accounts' connections can thus come from one process, without a process
    per account; the host judges such a socket as that account's."""
    libc = ctypes.CDLL(None, use_errno=True)
    previous = libc.setfsuid(account)
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    finally:
        libc.setfsuid(previous)
    if os.fstat(sock.fileno()).st_uid != account:
        sock.close()
        raise PermissionError(f"cannot make a socket of account {account}")
    return sock


def read_exactly(sock, count):
    chunks = []
    while count:
        chunk = sock.recv(min(count, 1 << 20))
        if not chunk:
            raise ConnectionError("connection closed inside a frame")
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def read_reply(sock):
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    payload = read_exactly(sock, length)
    reply = json.loads(payload.decode("utf-8", errors="strict"))
    assert reply.get("jsonrpc") == "2.0", reply
    assert ("result" in reply) != ("error" in reply), reply
    return reply


def read_until_closed(sock):
    """Everything the host sends until it closes the connection."""
    received = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return received
            received += chunk
    except ConnectionResetError:
        return received


def call(sock, method, request_id, params=None, pin=None):
    sock.sendall(frame(request_bytes(method, request_id, params, pin)))
    reply = read_reply(sock)
    assert reply["id"] == request_id, (reply, request_id)
    return reply


def call_once(port, method, request_id="e2e-1", source=None, account=None, **options):
    """One request on a connection of its own; the reply, or None when the host closed the connection."""
    try:
        with connect(port, source, account) as sock:
            return call(sock, method, request_id, **options)
    except ConnectionError:
        return None


def prove(port, pin, source=None, account=None):
    """A connection from the loopback address `source` (made by `account`)
    that passed the pairing PIN: while it stays open, and a while after it
    closes, the host's media and input ports serve its party (on this
    computer, its account's processes). Close it to end the proof."""
    sock = connect(port, source, account)
    reply = call(sock, "ping", "proof", pin=pin)
    assert reply.get("result") == "pong", reply
    return sock


# The addresses tests' media viewers come from, each in turn: the host lets
# one address hold only two viewers of a session.
VIEWER_SOURCES = [f"127.0.0.{n}" for n in range(10, 30)]
_viewer_sources = itertools.cycle(VIEWER_SOURCES)


def next_viewer_source():
    return next(_viewer_sources)


def prove_viewer_sources(port, pin):
    """Proofs for every address of VIEWER_SOURCES; keep them open while viewers watch."""
    return [prove(port, pin, source) for source in VIEWER_SOURCES]


class PinnedClient:
    """One connection that sends every request with the pairing PIN; it proves
    its address (`source`, else 127.0.0.1) for the media and input ports."""

    def __init__(self, port, pin, source=None):
        self.sock = connect(port, source)
        self.pin = pin
        self.count = 0

    def ask(self, method, params=None):
        self.count += 1
        return call(self.sock, method, f"r{self.count}", params=params, pin=self.pin)

    def result(self, method, params=None):
        reply = self.ask(method, params)
        if "error" in reply:
            raise AssertionError(f"{method}: {reply['error']}")
        return reply["result"]


class TicketClient:
    """A connection that presented a capability ticket: a teammate's."""

    def __init__(self, port, ticket):
        self.sock = connect(port)
        self.count = 0
        hello = self.ask("session.hello", {"ticket": ticket})
        if "result" not in hello:
            raise AssertionError(f"session.hello: {hello}")

    def ask(self, method, params=None):
        self.count += 1
        return call(self.sock, method, f"t{self.count}", params=params)

    def close(self):
        self.sock.close()
