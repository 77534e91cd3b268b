"""One party's long programs hold up no one else's methods, end to end, on
agent_server_host armed by a policy this script signs (the real isolation
controller, sandbox and scripts runner), with members' tickets signed by
openssl.

Alice, a member, starts four scripts.exec on four connections; each script
reports from her sandbox that it runs, then blocks reading a FIFO of its
own until this test writes to it. While all four are blocked, and known to
be (none of them can end before its FIFO is written), the owner's
scripts.list, ports.list and scripts.exec, and another member's
(Bob's) scripts.exec, are answered. Then each FIFO is written, and each of
Alice's runs answers with what its script printed."""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)
from agent_client import PinnedClient, TicketClient, frame, read_reply, request_bytes  # noqa: E402
from team_cloud import ALICE, BOB, PIN, AgentHost, agent_host_main, member_scratch, ticket_claims  # noqa: E402
from team_party_limits import Lines  # noqa: E402

RUNS = 4

HOLD = """\
#!/usr/bin/python3
import sys
n = sys.argv[1]
report = open("/tmp/started.fifo", "w", buffering=1)
report.write(n + "\\n")
print("released " + open(f"/tmp/go-{n}.fifo").read().strip())
"""


def write_script(path, body):
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, 0o755)
    return path


def fifo(path):
    os.mkfifo(path, 0o666)
    os.chmod(path, 0o666)
    return path


def others_answer(host, data_home, owner, bob, checks):
    """The owner's and Bob's methods, each answered (the sockets' own
    time-out only ends a run in which one never is)."""
    listed = owner.ask("scripts.list")
    checks.expect(isinstance(listed.get("result"), list), "the owner's scripts.list answers", listed)
    ports = owner.ask("ports.list")
    checks.expect("result" in ports, "the owner's ports.list answers", ports)
    owner_script = write_script(os.path.join(data_home, "Projects", "owner.sh"), "#!/bin/sh\necho owner\n")
    result = owner.ask("scripts.exec", {"path": owner_script}).get("result") or {}
    checks.expect(result.get("stdout") == "owner\n", "the owner's scripts.exec answers", result)
    bob_script = write_script(os.path.join(host.app_folder, "Tenants", BOB, "Projects", "bob.sh"),
                              "#!/bin/sh\necho bob\n")
    result = bob.ask("scripts.exec", {"path": bob_script}).get("result") or {}
    checks.expect(result.get("stdout") == "bob\n", "another member's scripts.exec answers", result)


def release(go, text):
    """Writes a script's FIFO; False when no script reads it (any more)."""
    try:
        descriptor = os.open(go, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return False
    with os.fdopen(descriptor, "w") as opened:
        opened.write(text)
    return True


def run(build_dir, scratch, checks):
    cloud, data_home, alice_ticket = member_scratch(scratch)
    bob_ticket = cloud.signer.with_openssl(ticket_claims(BOB))
    host = AgentHost(build_dir, data_home, cloud.arming() + ["--pin", PIN])
    alices = [TicketClient(host.port, alice_ticket) for _ in range(RUNS)]
    bob = TicketClient(host.port, bob_ticket)
    owner = PinnedClient(host.port, PIN)
    tenant = os.path.join(host.app_folder, "Tenants", ALICE)
    lines = None
    released = set()
    try:
        started = fifo(os.path.join(tenant, "tmp", "started.fifo"))
        gos = [fifo(os.path.join(tenant, "tmp", f"go-{n}.fifo")) for n in range(RUNS)]
        hold = write_script(os.path.join(tenant, "Projects", "hold.py"), HOLD)
        lines = Lines(started)
        for n, alice in enumerate(alices):
            request = request_bytes("scripts.exec", f"hold-{n}", {"path": hold, "arguments": [str(n)],
                                                                  "timeoutSec": 600})
            alice.sock.sendall(frame(request))
        running = {lines.next() for _ in range(RUNS)}
        checks.expect(running == set(range(RUNS)), f"Alice's {RUNS} scripts run in her sandbox", running)

        try:
            others_answer(host, data_home, owner, bob, checks)
        except OSError as error:
            checks.expect(False, "the owner's and Bob's methods answer while Alice's runs are blocked", error)
            raise

        for n, go in enumerate(gos):
            # Blocks until the script opens it, which it does right after
            # its report.
            with open(go, "w") as opened:
                opened.write(f"{n}\n")
            released.add(n)
        for n, alice in enumerate(alices):
            reply = read_reply(alice.sock)
            result = reply.get("result") or {}
            checks.expect(reply.get("id") == f"hold-{n}" and result.get("stdout") == f"released {n}\n",
                          f"Alice's run {n} ends once released, with its output", reply)
    finally:
        # A failed run still lets every script end.
        for n in set(range(RUNS)) - released:
            release(os.path.join(tenant, "tmp", f"go-{n}.fifo"), "end\n")
        if lines:
            lines.close()
        for client in alices + [bob]:
            client.close()
        owner.sock.close()
        ended = host.stop()
    if checks.failures:
        print(host.log_text()[-6000:], json.dumps(ended))


def main():
    agent_host_main("team-long-runs-", run, without_bwrap="there is no teammate sandbox to run scripts in")


if __name__ == "__main__":
    main()
