"""Port forwarding behind tickets, end to end with OpenSSH: ssh_server_host
runs the real team isolation controller, armed and disarmed through its
standard input by a policy this script signs (the signers of
lib/team_cloud.py). Each row of one table is one client connection, a
ControlMaster whose first session carries the row's ticket in
VELTO_SESSION_TICKET (as a teammate's client sends it); through that
connection `ssh -O forward` then asks for -L, -R and -D, and each forward
carries an echo round trip or fails:

- disarmed, the owner's login forwards as before;
- armed, the owner's connection made before arming, a teammate without a
  ticket (while another connection of the same teammate holds one), with an
  expired ticket, with another teammate's ticket, and a never-admitted
  u_<id> are all refused, each refusal logged with its reason;
- armed, the teammate that presented its own ticket forwards all three;
- disarmed again, the owner forwards again."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from forward_peers import Service, echo, free_port  # noqa: E402
from scratch import run_in_scratch  # noqa: E402
from ssh_host_fixture import SSHHost, serving  # noqa: E402
from team_cloud import ALICE, BOB, PIN, TIMEOUT, Cloud, require, ticket_claims  # noqa: E402

OWNER = "velto"


class Master:
    """One client connection held open by an OpenSSH control master. Its
    first session runs `true` with the ticket; ControlPersist keeps the
    connection after that session ends, also when the host refused it."""

    def __init__(self, host, key, sockets, user, ticket=None):
        self.socket = os.path.join(sockets, uuid.uuid4().hex[:8])
        self.options = ["-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30", "-S", self.socket]
        setenv = ["-o", f"SetEnv=VELTO_SESSION_TICKET={ticket}"] if ticket else []
        self.first = subprocess.run(["ssh", *self.options, "-M", "-o", "ControlPersist=yes", *setenv,
                                     "-p", str(host.port), f"{user}@127.0.0.1", "true"],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        self.alive = self.control("check").returncode == 0

    def control(self, *args):
        return subprocess.run(["ssh", *self.options, "-O", *args, "127.0.0.1"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def close(self):
        if self.alive:
            self.control("exit")
            self.alive = False


def round_trip(sock, payload):
    """Sends the payload and reads it back; b"" when the far end closed."""
    sock.settimeout(TIMEOUT)
    try:
        sock.sendall(payload)
        got = b""
        while len(got) < len(payload):
            data = sock.recv(65536)
            if not data:
                break
            got += data
        return got
    except OSError:
        return b""


def local_works(master, service):
    port = free_port()
    if master.control("forward", "-L", f"{port}:127.0.0.1:{service.port}").returncode != 0:
        return False, "ssh -O forward -L failed"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
            payload = b"through -L " + uuid.uuid4().bytes
            return round_trip(sock, payload) == payload, None
    finally:
        master.control("cancel", "-L", f"{port}:127.0.0.1:{service.port}")


def dynamic_works(master, service):
    port = free_port()
    if master.control("forward", "-D", str(port)).returncode != 0:
        return False, "ssh -O forward -D failed"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
            sock.settimeout(TIMEOUT)
            # SOCKS5 without authentication, then CONNECT 127.0.0.1:<service>.
            sock.sendall(b"\x05\x01\x00")
            if sock.recv(2) != b"\x05\x00":
                return False, "no SOCKS greeting"
            sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", service.port))
            reply = sock.recv(10)
            if len(reply) < 2 or reply[1] != 0:
                return False, f"SOCKS reply {reply!r}"
            payload = b"through -D " + uuid.uuid4().bytes
            return round_trip(sock, payload) == payload, None
    except OSError as error:
        return False, str(error)
    finally:
        master.control("cancel", "-D", str(port))


def remote_works(master, service):
    # Cancelled with the argument it was asked with: a master keeps one
    # forward per argument and would answer a second ask itself, without the host.
    forward = f"0:127.0.0.1:{service.port}"
    done = master.control("forward", "-R", forward)
    if done.returncode != 0:
        return False, done.stderr.strip()
    port = int(done.stdout.split()[0])
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
            payload = b"through -R " + uuid.uuid4().bytes
            return round_trip(sock, payload) == payload, None
    finally:
        master.control("cancel", "-R", forward)


FORWARDS = (("-L", local_works), ("-R", remote_works), ("-D", dynamic_works))


def check_row(checks, what, master, service, allowed):
    if not checks.expect(master.alive, f"{what}: the connection is up", (master.first.returncode,
                                                                        master.first.stderr)):
        return
    verdict = "forwards" if allowed else "is refused"
    for flag, works in FORWARDS:
        ok, detail = works(master, service)
        checks.expect(ok == allowed, f"{what}: ssh {flag} {verdict}", detail)


def main():
    require(("ssh", "ssh-keygen", "openssl"))
    run_in_scratch("team-forwarding-", run)


def run(build_dir, scratch, checks):
    # Control sockets need a short path.
    sockets = tempfile.mkdtemp(prefix="vfw-")
    try:
        run_with_sockets(build_dir, scratch, sockets, checks)
    finally:
        shutil.rmtree(sockets, ignore_errors=True)


def run_with_sockets(build_dir, scratch, sockets, checks):
    cloud = Cloud(scratch)
    signer = cloud.signer
    tickets = {
        "alice": signer.with_pyjwt(ticket_claims(ALICE)),
        "bob": signer.with_openssl(ticket_claims(BOB)),
        "expired": signer.with_pyjwt(ticket_claims(ALICE, exp=int(time.time()) - 120)),
    }
    alice, bob, never = f"u_{ALICE}", f"u_{BOB}", f"u_{uuid.uuid4()}"

    host = SSHHost(build_dir, PIN, stdin=subprocess.PIPE, extra_args=[*cloud.arming(), "--isolation-arming", "stdin"])
    service = Service(echo)
    masters = []

    def connect(user, ticket=None):
        masters.append(Master(host, key, sockets, user, tickets.get(ticket)))
        return masters[-1]

    with serving(host, checks, 8000):
        try:
            key = os.path.join(host.root, "client_ed25519")
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key], check=True)
            with open(key + ".pub") as f:
                host.write_authorized_keys(f.read())

            owner_before = connect(OWNER)
            check_row(checks, "disarmed, the owner", owner_before, service, True)
            checks.expect(host.tell("arm", "ARMED"), "the signed policy arms the host")
            rows = [
                ("armed, the owner's connection from before arming", owner_before, False),
                ("armed, the teammate with its ticket", connect(alice, "alice"), True),
                ("armed, the same teammate on another connection without a ticket", connect(alice), False),
                ("armed, the teammate with an expired ticket", connect(alice, "expired"), False),
                ("armed, a teammate with another teammate's ticket", connect(bob, "alice"), False),
                ("armed, a never-admitted u_<id>", connect(never), False),
            ]
            for what, master, allowed in rows:
                check_row(checks, what, master, service, allowed)
            checks.expect(host.tell("disarm", "DISARMED"), "the host is disarmed")
            check_row(checks, "disarmed again, the owner", connect(OWNER), service, True)
            check_row(checks, "disarmed again, the owner's connection from before", owner_before, service, True)

            for master in masters:
                master.close()
            host.stop()
            check_log(host.log_text(), alice, bob, never, tickets, checks)
        finally:
            for master in masters:
                master.close()
            service.close()


def check_log(log, alice, bob, never, tickets, checks):
    logged = [
        ("the owner's refusals", f"isolation deny user={OWNER} ticket=false "
                                 "err=ticket required: use Team SSH user u_<id>"),
        ("a refusal without a ticket", f"isolation deny user={alice} ticket=false "
                                       "err=ticket required before files/shell"),
        ("an expired ticket's refusal", f"isolation deny user={alice} ticket=true err=ticket_expired"),
        ("another teammate's ticket's refusal",
         f"isolation deny user={bob} ticket=true err=ticket subject does not match SSH user"),
        ("a never-admitted teammate's refusal", f"isolation deny user={never} ticket=false"),
    ]
    for what, line in logged:
        for kind in ("direct-tcpip", "tcpip-forward"):
            checks.expect(f"ssh {kind} {line}" in log, f"{what} of {kind} are logged with the reason", line)
    checks.expect(not any(ticket in log for ticket in tickets.values()), "no ticket reaches the log")


if __name__ == "__main__":
    main()
