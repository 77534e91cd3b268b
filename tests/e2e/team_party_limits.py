"""A teammate cannot pause or crowd the owner on 127.0.0.1, end to end, on
agent_server_host armed by a policy this script signs (the real isolation
controller and sandbox), with a member's ticket signed by openssl.

A script run by the member (scripts.exec, in its sandbox) sends 100 wrong
PINs to 127.0.0.1 (the input port's hello, which checks the PIN on an armed
host, through the limiter every port shares; the host closes a connection
after a few refused ones, and the script connects again), then holds 32
idle agent-port connections (each answered a ping: the member's whole
share) and finds a 33rd closed unanswered. The host logs the pause and the
refusal under the member's party, "local:teammate:<id>". Meanwhile the
owner's right PIN from 127.0.0.1, never given before, is accepted on its
first try and its agent connection admitted; the member's 32 connections
still answer afterwards, so they were held throughout."""

import json
import os
import select
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)
from agent_client import TicketClient, call, connect, read_exactly  # noqa: E402
from checks import wait_for_log  # noqa: E402
from team_cloud import ALICE, PIN, AgentHost, agent_host_main, member_scratch  # noqa: E402
from team_host_ends import start_script  # noqa: E402

WRONG = "000000" if PIN != "000000" else "111111"
WRONG_PINS = 100
SHARE = 32
# Only ends a run in which the awaited line never comes.
HUNG = 60

SANDBOXED = """\
    #!/usr/bin/python3
    import json, socket, struct
    PORT, INPUT_PORT, WRONG, WRONG_PINS, SHARE = {port}, {input_port}, "{wrong}", {wrong_pins}, {share}

    def exchange(sock, body):
        data = json.dumps(body).encode()
        try:
            sock.sendall(struct.pack(">I", len(data)) + data)
            head = sock.recv(4, socket.MSG_WAITALL)
            if len(head) < 4:
                return None
            return json.loads(sock.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL))
        except OSError:
            return None

    def ask(sock, method, rid):
        return exchange(sock, {{"jsonrpc": "2.0", "id": rid, "method": method}})

    report = open("/tmp/parties.py.fifo", "w", buffering=1)
    refused = 0
    while refused < WRONG_PINS:
        with socket.create_connection(("127.0.0.1", INPUT_PORT)) as guesser:
            while refused < WRONG_PINS:
                answer = exchange(guesser, {{"type": "inputHello", "pin": WRONG}})
                if answer is None:
                    break
                if answer.get("armed") is True:
                    raise SystemExit("a wrong PIN armed the input connection")
                refused += 1
    held = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(SHARE)]
    admitted = sum((ask(s, "ping", f"h{{n}}") or {{}}).get("result") == "pong" for n, s in enumerate(held))
    extra = socket.create_connection(("127.0.0.1", PORT))
    extra_refused = ask(extra, "ping", "extra") is None
    report.write(json.dumps({{"refused": refused, "admitted": admitted, "extraRefused": extra_refused}}) + "\\n")
    open("/tmp/go.fifo").read()
    still = sum((ask(s, "ping", f"s{{n}}") or {{}}).get("result") == "pong" for n, s in enumerate(held))
    report.write(json.dumps({{"still": still}}) + "\\n")
    """


def input_exchange(sock, body):
    """One frame to the input port and its answer."""
    data = json.dumps(body).encode()
    sock.sendall(struct.pack(">I", len(data)) + data)
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    return json.loads(read_exactly(sock, length))


class Lines:
    """The lines the sandboxed script writes to its FIFO, each waited for."""

    def __init__(self, fifo):
        self.fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.buffer = b""

    def next(self):
        while b"\n" not in self.buffer:
            if not select.select([self.fd], [], [], HUNG)[0]:
                return None
            # A FIFO whose writer never came is not readable; one whose
            # writer closed reads empty.
            chunk = os.read(self.fd, 4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        os.close(self.fd)


def run(build_dir, scratch, checks):
    cloud, data_home, ticket = member_scratch(scratch)
    host = AgentHost(build_dir, data_home, cloud.arming() + ["--pin", PIN])
    member = TicketClient(host.port, ticket)
    tenant_tmp = os.path.join(host.app_folder, "Tenants", ALICE, "tmp")
    go = os.path.join(tenant_tmp, "go.fifo")
    lines = None
    try:
        os.mkfifo(go, 0o666)
        os.chmod(go, 0o666)
        fifo = start_script(host, member, "parties.py", SANDBOXED.format(
            port=host.port, input_port=host.input_port, wrong=WRONG, wrong_pins=WRONG_PINS, share=SHARE))
        lines = Lines(fifo)
        first = lines.next() or {}
        checks.expect(first.get("refused") == WRONG_PINS, f"the member's {WRONG_PINS} wrong PINs are refused", first)
        checks.expect(first.get("admitted") == SHARE and first.get("extraRefused") is True,
                      f"it holds {SHARE} connections, its whole share, and one more is closed", first)
        log = host.log_text
        party = f"local:teammate:{ALICE}"
        checks.expect(wait_for_log(log, f"pin attempts from {party} paused"), "the pause is the member's party's")
        checks.expect(wait_for_log(log, f"agent client {party} refused: too many connections"),
                      "the refused connection is counted in the member's party")

        with connect(host.input_port) as owner:
            hello = input_exchange(owner, {"type": "inputHello", "pin": PIN})
            checks.expect(hello.get("armed") is True, "the owner's right PIN from 127.0.0.1 is accepted at once", hello)
        with connect(host.port) as owner:
            reply = call(owner, "ping", "owner")
            checks.expect(reply.get("result") == "pong", "and its agent connection is admitted", reply)

        with open(go, "w") as signal_go:
            signal_go.write("go\n")
        second = lines.next() or {}
        checks.expect(second.get("still") == SHARE, f"the member's {SHARE} connections were held throughout", second)
    finally:
        if lines:
            lines.close()
        member.close()
        ended = host.stop()
    # Read once the host has stopped, when every line it wrote is in.
    checks.expect("pin attempts from local:owner paused" not in host.log_text(), "the owner's party was never paused")
    if checks.failures:
        print(host.log_text()[-6000:], ended)


def main():
    agent_host_main("team-party-limits-", run, without_bwrap="there is no teammate sandbox to connect from")


if __name__ == "__main__":
    main()
