"""One party's long programs hold up no one else's methods, end to end, on
agent_server_host armed by a policy this script signs (the real isolation
controller, sandbox and scripts runner), with members' tickets signed by
openssl.

Alice, a member, starts four scripts.exec on four connections; each script
reports from her sandbox that it runs, then blocks reading a FIFO of its
own until this test writes to it. While all four are blocked, and known to
be (none of them can end before its FIFO is written), an admin's (Bob's)
scripts.list, ports.list and scripts.exec, and another member's (Carol's)
scripts.exec, are answered. Then each FIFO is written, and each of
Alice's runs answers with what its script printed. Four more runs held the
same way do not hold the host's exit: on SIGTERM it stops and exits 0."""

import json
import os
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)
from agent_client import TicketClient, frame, read_reply, request_bytes  # noqa: E402
from team_cloud import ALICE, BOB, PIN, AgentHost, agent_host_main, member_scratch, ticket_claims  # noqa: E402
from team_party_limits import Lines  # noqa: E402

RUNS = 4
CAROL = str(uuid.uuid4())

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


def run_own_script(host, client, teammate, name):
    """The teammate's scripts.exec of a script that prints its name."""
    script = write_script(os.path.join(host.app_folder, "Tenants", teammate, "Projects", name + ".sh"),
                          f"#!/bin/sh\necho {name}\n")
    reply = client.ask("scripts.exec", {"path": script})
    return (reply.get("result") or {}).get("stdout") == name + "\n", reply


def others_answer(host, admin, carol, checks):
    """The admin's and Carol's methods, each answered (the sockets' own
    time-out only ends a run in which one never is)."""
    listed = admin.ask("scripts.list")
    checks.expect(isinstance(listed.get("result"), list), "the admin's scripts.list answers", listed)
    ports = admin.ask("ports.list")
    checks.expect(isinstance(ports.get("result"), list), "the admin's ports.list answers", ports)
    ran, reply = run_own_script(host, admin, BOB, "admin")
    checks.expect(ran, "the admin's scripts.exec answers", reply)
    ran, reply = run_own_script(host, carol, CAROL, "carol")
    checks.expect(ran, "another member's scripts.exec answers", reply)


def release(go, text):
    """Writes a script's FIFO; False when no script reads it (any more)."""
    try:
        descriptor = os.open(go, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return False
    with os.fdopen(descriptor, "w") as opened:
        opened.write(text)
    return True


def hold_all(alices, hold, started, round_name):
    """Alice's scripts.exec of the holding script on each connection; the
    scripts that report they run (each then waits for its FIFO)."""
    lines = Lines(started)
    try:
        for n, alice in enumerate(alices):
            request = request_bytes("scripts.exec", f"{round_name}-{n}", {"path": hold, "arguments": [str(n)],
                                                                          "timeoutSec": 600})
            alice.sock.sendall(frame(request))
        return {lines.next() for _ in range(RUNS)}
    finally:
        lines.close()


def run(build_dir, scratch, checks):
    cloud, data_home, alice_ticket = member_scratch(scratch)
    host = AgentHost(build_dir, data_home, cloud.arming() + ["--pin", PIN])
    alices = [TicketClient(host.port, alice_ticket) for _ in range(RUNS)]
    admin = TicketClient(host.port, cloud.signer.with_openssl(ticket_claims(BOB, orole="admin")))
    carol = TicketClient(host.port, cloud.signer.with_openssl(ticket_claims(CAROL)))
    tenant = os.path.join(host.app_folder, "Tenants", ALICE)
    released = set()
    ended = None
    try:
        started = fifo(os.path.join(tenant, "tmp", "started.fifo"))
        gos = [fifo(os.path.join(tenant, "tmp", f"go-{n}.fifo")) for n in range(RUNS)]
        hold = write_script(os.path.join(tenant, "Projects", "hold.py"), HOLD)
        running = hold_all(alices, hold, started, "hold")
        checks.expect(running == set(range(RUNS)), f"Alice's {RUNS} scripts run in her sandbox", running)

        try:
            others_answer(host, admin, carol, checks)
        except OSError as error:
            checks.expect(False, "the admin's and Carol's methods answer while Alice's runs are blocked", error)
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

        running = hold_all(alices, hold, started, "again")
        checks.expect(running == set(range(RUNS)), f"{RUNS} more of Alice's scripts run", running)
        ended = host.stop()
        checks.expect(ended["status"] == 0, "SIGTERM ends the host while they are held", ended)
        released = set(range(RUNS))
    finally:
        # A failed run still lets every script end.
        for n in set(range(RUNS)) - released:
            release(os.path.join(tenant, "tmp", f"go-{n}.fifo"), "end\n")
        for client in alices + [admin, carol]:
            client.close()
        if ended is None:
            ended = host.stop()
    if checks.failures:
        print(host.log_text()[-6000:], json.dumps(ended))


def main():
    agent_host_main("team-long-runs-", run, without_bwrap="there is no teammate sandbox to run scripts in")


if __name__ == "__main__":
    main()
