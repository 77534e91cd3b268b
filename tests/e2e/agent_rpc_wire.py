"""The agent port against an independent client written with Python's
standard library only: framing (bytes split one by one, two frames in one
write, the length bounds), replies to undecodable requests, and the
credential gates with the pairing PIN and, under team isolation, tickets.

The host is tests/programs/agent_server_host on 127.0.0.1 with ports the
system picks. Every wait is a blocking read bounded by a socket timeout."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks  # noqa: E402
from agent_client import call, connect, frame, read_reply, read_until_closed, request_bytes  # noqa: E402

PIN = "739164"
TIMEOUT = 60
MAX_FRAME = 4194304
# An account of this computer other than the owner's (nobody): a party of its own.
OTHER_ACCOUNT = 65534
CREDENTIAL_TEXT = ('credential required: send a valid session.hello ticket or set "pin" on the request '
                   'with the Ambervale pairing PIN (see docs/ambervale/agent-protocol.md)')

MEMBER = str(uuid.uuid4())
ADMIN = str(uuid.uuid4())
CAPITAL_OWNER = str(uuid.uuid4())
TICKETS = {
    "tkt-member-5f2a": MEMBER + ":member",
    "tkt-admin-81c0": ADMIN + ":admin",
    "tkt-capital-owner-77d1": CAPITAL_OWNER + ":Owner",
}


class Host:
    """One agent_server_host process and its application folder."""

    def __init__(self, build_dir, *args):
        program = os.path.join(build_dir, "tests", "programs", "agent_server_host")
        if not os.access(program, os.X_OK):
            raise SystemExit(f"missing test program {program}")
        self.root = tempfile.mkdtemp(prefix="agent-e2e-")
        self.process = subprocess.Popen([program, "--data-home", self.root, "--host", "127.0.0.1", *args],
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit("agent_server_host did not start")
        self.ports = json.loads(line)
        self.port = self.ports["agentPort"]

    def log_path(self):
        return os.path.join(self.root, "VeltoMacAmbervale", "Logs", "ambervale.log")

    def stop(self):
        """Stops the host; on return every line it logged is in the file."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.stdout.read()
            self.process.wait(timeout=TIMEOUT)

    def log_text(self):
        try:
            with open(self.log_path(), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


# ---- The wire, written from the protocol description alone ----------------

def error_text(reply):
    return reply.get("error", {}).get("message")


# ---- Framing ---------------------------------------------------------------

def check_framing(host, checks):
    with connect(host.port) as sock:
        for byte in frame(request_bytes("ping", "split-1")):
            sock.sendall(bytes([byte]))
        reply = read_reply(sock)
        checks.expect(reply["id"] == "split-1" and reply.get("result") == "pong",
                      "a frame sent one byte at a time is answered", reply)
        after = call(sock, "ping", "after-split")
        checks.expect(after.get("result") == "pong",
                      "the split frame was answered once: the next reply belongs to the next request", after)

    with connect(host.port) as sock:
        sock.sendall(frame(request_bytes("ping", "first")) + frame(request_bytes("ambervale.info", "second")))
        first, second = read_reply(sock), read_reply(sock)
        checks.expect(first["id"] == "first" and second["id"] == "second",
                      "two frames in one write are answered in order", (first["id"], second["id"]))
        info = second.get("result", {})
        checks.expect(info.get("protocolVersion") == 2 and info.get("inputPort") == host.ports["inputPort"],
                      "ambervale.info describes the host with its input port", info)

    with connect(host.port) as sock:
        sock.sendall(struct.pack(">I", 0))
        checks.expect(read_until_closed(sock) == b"", "a length of 0 closes the connection without a reply")

    # From a party of its own (another account; a loopback address of the
    # owner's would still be the owner's): lines about clients without proof
    # are paced per party and kind, and this one would fall within the last
    # one's second.
    with connect(host.port, source="127.0.0.2", account=OTHER_ACCOUNT if os.geteuid() == 0 else None) as sock:
        sock.sendall(struct.pack(">I", MAX_FRAME + 1))
        checks.expect(read_until_closed(sock) == b"",
                      "a length of 4194305 closes the connection before any payload is sent")

    with connect(host.port) as sock:
        head = b'{"jsonrpc":"2.0","id":"max","method":"ping","params":{"pad":"'
        tail = b'"}}'
        payload = head + b"x" * (MAX_FRAME - len(head) - len(tail)) + tail
        assert len(payload) == MAX_FRAME
        sock.sendall(frame(payload))
        reply = read_reply(sock)
        checks.expect(reply["id"] == "max" and reply.get("result") == "pong",
                      "a frame of exactly 4194304 bytes is read and answered", reply.get("error"))


def check_undecodable(host, checks):
    with connect(host.port) as sock:
        cases = [
            ("bad JSON", b"{this is not json"),
            ("a request without an id", b'{"jsonrpc":"2.0","method":"ping"}'),
            ("a method that is not a string", b'{"jsonrpc":"2.0","id":"m","method":7}'),
            ("invalid UTF-8", b'{"jsonrpc":"2.0","id":"\xff\xfe","method":"ping"}'),
        ]
        for what, payload in cases:
            sock.sendall(frame(payload))
            reply = read_reply(sock)
            error = reply.get("error", {})
            checks.expect(reply["id"] == "unknown" and error.get("code") == -32000 and error.get("message"),
                          f"{what} gets the error reply with id unknown and code -32000", reply)
        reply = call(sock, "ping", "still-open")
        checks.expect(reply.get("result") == "pong", "the connection keeps working after undecodable frames")

        reply = call(sock, "nope.nothing", "unknown-method")
        checks.expect(reply["error"] == {"code": -32000, "message": "Unknown method nope.nothing"},
                      "a method outside the vocabulary is refused with its own id and code -32000", reply)

        reply = call(sock, "ping", "p-params", params={"anything": [1, 2, {"x": None}]})
        checks.expect(reply.get("result") == "pong", "ping answers pong whatever its params")

        # With the PIN: the lines of a client that has not proved itself are
        # paced, and this connection's earlier pings took this second's.
        long_id = "0123456789abcdef"
        reply = call(sock, "ping", long_id, pin=PIN)
        checks.expect(reply["id"] == long_id, "the reply carries the whole id")


# ---- Gates -----------------------------------------------------------------

def check_gates_without_isolation(host, checks):
    with connect(host.port) as sock:
        table = [
            ("the right PIN", PIN, None),
            ("a wrong PIN", "000000", CREDENTIAL_TEXT),
            ("an empty PIN", "", CREDENTIAL_TEXT),
            ("no PIN", None, CREDENTIAL_TEXT),
        ]
        for index, (what, pin, expected) in enumerate(table):
            reply = call(sock, "mac.stream.setTarget", f"boot-{index}", params={"udid": "X"}, pin=pin)
            # Past the gates the method itself answers: a capture session for the device.
            passed = "result" in reply if expected is None else (error_text(reply) == expected and
                                                                 reply["error"]["code"] == -32000)
            checks.expect(passed, f"isolation off, mac.stream.setTarget with {what}", reply)

        reply = call(sock, "ping", "open-ping")
        checks.expect(reply.get("result") == "pong", "isolation off, ping needs no credential")
        reply = call(sock, "stream.info", "open-list")
        checks.expect("result" in reply,
                      "isolation off, an open method passes the gates without a PIN", reply)
        reply = call(sock, "mcp.list", "open-scoped")
        checks.expect("result" in reply, "isolation off, a scoped but open method needs no role", reply)

        reply = call(sock, "session.hello", "hello-off", params={"ticket": "tkt-member-5f2a"})
        checks.expect(reply.get("result") == {"ok": True, "isolation": False},
                      "isolation off, session.hello answers without reading the ticket", reply)
        reply = call(sock, "mac.stream.setTarget", "boot-after-hello")
        checks.expect(error_text(reply) == CREDENTIAL_TEXT,
                      "isolation off, a connection still needs a PIN after session.hello", reply)

        reply = call(sock, "signing.remove", "sign-pin", params={"kind": "all"}, pin=PIN)
        checks.expect(error_text(reply) == "Private workspaces must be on to manage signing",
                      "isolation off, signing.remove with the PIN passes the gates to the signing gate", reply)
        reply = call(sock, "signing.remove", "sign-nopin", params={"kind": "all"})
        checks.expect(error_text(reply) == CREDENTIAL_TEXT,
                      "isolation off, signing.remove without a PIN fails the credential gate first", reply)


def check_gates_with_isolation(host, checks):
    with connect(host.port) as sock:
        reply = call(sock, "ping", "iso-ping")
        checks.expect(reply.get("result") == "pong", "isolation on, ping runs without a ticket")
        reply = call(sock, "stream.info", "iso-list", pin=PIN)
        checks.expect(error_text(reply) == "session.hello ticket required",
                      "isolation on, a method without a ticket is refused, the PIN notwithstanding", reply)
        reply = call(sock, "nope.nothing", "iso-unknown")
        checks.expect(error_text(reply) == "Unknown method nope.nothing",
                      "isolation on, an unknown method is refused as unknown before any ticket check", reply)
        for index, params in enumerate([None, {}, {"ticket": ""}, {"ticket": 42}]):
            reply = call(sock, "session.hello", f"iso-hello-empty-{index}", params=params)
            checks.expect(error_text(reply) == "ticket required",
                          f"isolation on, session.hello with params {params!r} needs a ticket", reply)
        reply = call(sock, "session.hello", "iso-hello-bad", params={"ticket": "forged"})
        checks.expect(error_text(reply) == "ticket_invalid", "isolation on, an unknown ticket is invalid", reply)

        reply = call(sock, "session.hello", "iso-hello-member", params={"ticket": "tkt-member-5f2a"})
        checks.expect(reply.get("result") == {"ok": True, "isolation": True, "user_id": MEMBER},
                      "isolation on, a valid ticket is admitted with its subject", reply)
        reply = call(sock, "stream.info", "iso-list-ticket")
        checks.expect("result" in reply,
                      "isolation on, a ticketed connection passes to the method", reply)
        reply = call(sock, "scripts.list", "iso-scoped-member")
        checks.expect(error_text(reply) == "scope_denied", "isolation on, a member may not call scoped methods",
                      reply)
        # The handler's own refusal: the request passed every gate.
        reply = call(sock, "scripts.exec", "iso-exec-member")
        checks.expect(error_text(reply) == "scripts.exec requires params.path",
                      "isolation on, scripts.exec is not scoped", reply)
        reply = call(sock, "session.hello", "iso-hello-bad-again", params={"ticket": "forged"})
        checks.expect(error_text(reply) == "ticket_invalid", "isolation on, a second, bad ticket is refused")
        # The method's own refusal of missing params: the request passed every gate.
        reply = call(sock, "mac.stream.setTarget", "iso-boot-after-bad")
        checks.expect((error_text(reply) or "").startswith("simulators.focus/mac.stream.setTarget needs a device UDID"),
                      "isolation on, a refused ticket leaves the earlier claims in place", reply)

    with connect(host.port) as sock:
        reply = call(sock, "stream.info", "iso-other-connection")
        checks.expect(error_text(reply) == "session.hello ticket required",
                      "isolation on, claims belong to one connection only", reply)
        call(sock, "session.hello", "iso-hello-admin", params={"ticket": "tkt-admin-81c0"})
        reply = call(sock, "skills.content", "iso-scoped-admin")
        # The method's own parameter check answers, so both gates let it through.
        checks.expect(error_text(reply) == "skills.content requires params.id",
                      "isolation on, an admin may call scoped methods", reply)
        reply = call(sock, "mcp.call", "iso-owner-only-admin")
        checks.expect(error_text(reply) == "scope_denied: the owner's MCP servers run as the owner, outside any "
                                           "sandbox, with the owner's secrets",
                      "isolation on, not even an admin calls the owner's MCP servers", reply)

    with connect(host.port) as sock:
        call(sock, "session.hello", "iso-hello-capital", params={"ticket": "tkt-capital-owner-77d1"})
        reply = call(sock, "skills.list", "iso-scoped-capital")
        checks.expect(error_text(reply) == "scope_denied", "isolation on, the role Owner is not owner", reply)


def check_log(host, checks, secrets):
    text = host.log_text()
    checks.expect("lan_credential_denied method=mac.stream.setTarget pinPresent=false" in text,
                  "a refused request without a PIN is logged as such")
    checks.expect("lan_credential_denied method=mac.stream.setTarget pinPresent=true" in text,
                  "a refused request with a wrong PIN is logged as such")
    checks.expect("lan_pin_ok method=mac.stream.setTarget" in text, "a request admitted by the PIN is logged")
    checks.expect("RPC error id=unknown: " in text, "undecodable frames are logged")
    checks.expect("agent frame rejected len=0 (max=4194304)" in text, "a rejected length is logged")
    if os.geteuid() == 0:
        checks.expect("agent frame rejected len=4194305 (max=4194304)" in text,
                      "another party's rejected length is logged beside it")
    else:
        print("skipped: another party's rejected length (only root can connect as another account)")
    checks.expect("RPC \u2190 ping id=01234567\n" in text, "the log names only the first 8 characters of an id")
    for secret in secrets:
        checks.expect(secret not in text, f"the log never holds the secret {secret[:3]}...")


def main():
    build_dir = sys.argv[1]
    checks = Checks()

    plain = Host(build_dir, "--pin", PIN)
    try:
        check_framing(plain, checks)
        check_undecodable(plain, checks)
        check_gates_without_isolation(plain, checks)
        # A frame that breaks off inside the PIN: its parse error must not
        # carry the PIN into the log.
        with connect(plain.port) as sock:
            sock.sendall(frame(b'{"jsonrpc":"2.0","id":"cut","method":"mac.stream.setTarget","pin":"' +
                               PIN.encode() + b'\x01"}'))
            reply = read_reply(sock)
            checks.expect(reply["id"] == "unknown", "a malformed request holding a PIN is refused", reply)
    finally:
        plain.stop()
    check_log(plain, checks, [PIN, "tkt-member-5f2a"])

    tickets = [arg for ticket, claims in TICKETS.items() for arg in ("--ticket", f"{ticket}={claims}")]
    armed = Host(build_dir, "--pin", PIN, "--isolation", *tickets)
    try:
        check_gates_with_isolation(armed, checks)
    finally:
        armed.stop()
    check_log_secrets = [PIN, *TICKETS.keys()]
    text = armed.log_text()
    checks.expect("ticket_invalid" in text, "refused tickets are logged by their error")
    for secret in check_log_secrets:
        checks.expect(secret not in text, f"the isolation host's log never holds the secret {secret[:3]}...")

    if checks.failures:
        print("---- log of the host without isolation ----")
        print(plain.log_text())
        print("---- log of the host with isolation ----")
        print(armed.log_text())
    plain.cleanup()
    armed.cleanup()
    checks.finish()


if __name__ == "__main__":
    main()
