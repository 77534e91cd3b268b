"""A member's starts are refused only for a cause that holds, end to end on
agent_server_host and ssh_server_host armed by a policy this script signs
(the real isolation controller, sandbox and relay, with the member's limits
on its control groups):

- Loops of one member's starts run at once, over the agent port
  (scripts.exec, a connection per loop) and over SSH exec (paramiko, a
  connection per loop, a channel per start), each bounded by a count of
  starts: none is refused, while the member's groups keep being made and
  removed as its sandboxes start and end, and the host never logs that
  teammates' processes are refused. Meanwhile this script plays more of
  the member's sandboxes starting and ending, faster than real ones can:
  it makes the member's groups under the member's lock and removes them
  once empty, as relays do, so the host's checks meet groups that come and
  go many times over.
- A burst: as many connections as one address may open each start one
  scripts.exec at the same instant; none is refused.
- A real holder of the member's group lock that keeps it past the bound
  (this script): the start is refused, and the reason reaches the client on
  standard error (scripts.exec's stderr, the SSH channel's) and the host's
  log line of that start.
- A member whose processes may number 1 (the relay is one): the start
  fails for lack of processes and says so, over both ports.
"""

import contextlib
import fcntl
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from agent_client import TicketClient  # noqa: E402
from checks import skip  # noqa: E402
from ssh_host_fixture import SSHHost, serving  # noqa: E402
from team_cloud import ALICE, PIN, AgentHost, agent_host_main, member_scratch  # noqa: E402

try:
    import paramiko
except ImportError:
    skip("paramiko is not installed")

# The counts are what meets a lost race reliably, and no more: each start
# costs a sandbox. With the groups coming and going at CHURN_PAUSE, a host
# check that takes a group removed between two of its steps for a refusal
# refused about one start in 25 over either port (loaded 2 cores), so 120
# starts over the agent port and 200 over SSH each meet it several times.
LOOPS = 4
AGENT_STARTS_EACH = 30
SSH_STARTS_EACH = 50
BURST = 24
# Between the steps of the groups' comings and goings: other starts take
# the member's lock meanwhile, and a group removal lands in the middle of a
# host's check two to three times as often as with 2 ms.
CHURN_PAUSE = 0.0005
GROUP = "velto-teammate-" + ALICE.encode().hex()
REFUSED_UNTIL_FIXED = "teammate processes are refused until it is fixed"
HELD = "still held by another process after 5000 ms"
OUT_OF_PROCESSES = "fork: Resource temporarily unavailable (out of processes"


def write_script(app_folder, name, text):
    script = os.path.join(app_folder, "Tenants", ALICE, "Projects", name)
    with open(script, "w") as f:
        f.write(text)
    os.chmod(script, 0o755)
    return script


def in_parallel(count, work):
    """Runs work(index) on `count` threads released at one instant; answers
    their answers, in order."""
    answers = [None] * count
    ready = threading.Barrier(count)

    def one(index):
        ready.wait()
        answers[index] = work(index)

    threads = [threading.Thread(target=one, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


def agent_loops(host, ticket, script):
    """LOOPS connections, each running the script AGENT_STARTS_EACH times in
    a row; answers the replies that did not run it."""
    def loop(_):
        member = TicketClient(host.port, ticket)
        failed = []
        try:
            for _ in range(AGENT_STARTS_EACH):
                reply = member.ask("scripts.exec", {"path": script, "timeoutSec": 120})
                result = reply.get("result") or {}
                if not (result.get("ok") and result.get("stdout") == "ran\n"):
                    failed.append(reply)
        finally:
            member.close()
        return failed

    return [reply for failed in in_parallel(LOOPS, loop) for reply in failed]


def agent_burst(host, ticket, script):
    members = [TicketClient(host.port, ticket) for _ in range(BURST)]
    try:
        replies = in_parallel(BURST, lambda index: members[index].ask("scripts.exec",
                                                                      {"path": script, "timeoutSec": 120}))
    finally:
        for member in members:
            member.close()
    return [reply for reply in replies if not (reply.get("result") or {}).get("ok")]


def legacy_parents():
    """This process's groups in the cgroup v1 hierarchies of pids and memory
    (the host's, which it starts as its child): where the member's v1 groups
    are made."""
    mounts = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields, _, rest = line.partition(" - ")
            kind, _, options = rest.split()[:3]
            for controller in ("pids", "memory"):
                if kind == "cgroup" and controller in options.split(","):
                    mounts[controller] = fields.split()[4]
    parents = []
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            for controller in controllers.split(","):
                if controller in mounts:
                    parents.append(os.path.join(mounts[controller], path.lstrip("/")))
    return parents


@contextlib.contextmanager
def groups_coming_and_going(app_folder):
    """While the block runs, a thread makes the member's v1 groups and
    removes them again once empty, each step in one hold of the member's
    lock, CHURN_PAUSE apart; answers a list that ends up holding the count
    of cycles."""
    groups = [os.path.join(parent, GROUP) for parent in legacy_parents()]
    lock_path = os.path.join(app_folder, "Locks", GROUP)
    stop = threading.Event()
    cycles = []

    def under_lock(step):
        fd = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            for group in groups:
                with contextlib.suppress(OSError):
                    step(group)
        finally:
            os.close(fd)

    def cycle():
        count = 0
        while not stop.is_set():
            under_lock(os.mkdir)
            time.sleep(CHURN_PAUSE)
            under_lock(os.rmdir)
            time.sleep(CHURN_PAUSE)
            count += 1
        cycles.append(count)

    thread = threading.Thread(target=cycle)
    thread.start()
    try:
        yield cycles
    finally:
        stop.set()
        thread.join()


class HeldLock:
    """The member's group lock, held by this script (as the host's account)
    until the block ends: a holder that does not let go."""

    def __init__(self, app_folder):
        self.path = os.path.join(app_folder, "Locks", GROUP)

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def check_agent(build_dir, cloud, data_home, ticket, checks):
    host = AgentHost(build_dir, data_home, cloud.arming())
    try:
        TicketClient(host.port, ticket).close()  # the member's tree is made at its ticket
        script = write_script(host.app_folder, "ran.sh", "#!/bin/sh\necho ran\n")
        TicketClient(host.port, ticket).ask("scripts.exec", {"path": script})  # the lock folder is made
        with groups_coming_and_going(host.app_folder) as cycles:
            failed = agent_loops(host, ticket, script)
        checks.expect(not failed, f"{LOOPS} loops of {AGENT_STARTS_EACH} scripts.exec each: none refused",
                      (len(failed), failed[:2]))
        checks.expect(cycles and cycles[0] > 0, "the member's groups came and went meanwhile", cycles)
        failed = agent_burst(host, ticket, script)
        checks.expect(not failed, f"{BURST} scripts.exec at one instant: none refused", (len(failed), failed[:2]))
        member = TicketClient(host.port, ticket)
        with HeldLock(host.app_folder):
            reply = member.ask("scripts.exec", {"path": script, "timeoutSec": 120})
        member.close()
        result = reply.get("result") or {}
        checks.expect(result.get("exitCode") == 127 and HELD in result.get("stderr", "") and
                      "ran" not in result.get("stdout", ""),
                      "a start while another process keeps the lock is refused with the reason on stderr", reply)
    finally:
        host.stop()
    log = host.log_text()
    checks.expect(REFUSED_UNTIL_FIXED not in log, "the host never refused teammates' processes for good",
                  [line for line in log.splitlines() if REFUSED_UNTIL_FIXED in line][:2])
    said = [line for line in log.splitlines() if "scripts.run done" in line and "exit=127" in line]
    checks.expect(len(said) == 1 and HELD in said[0], "the refused start's log line says why", said)


def ssh_connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    transport = paramiko.Transport(sock)
    transport.start_client(timeout=30)
    transport.auth_password(f"u_{ALICE}", PIN)
    return transport


def ssh_exec(transport, ticket, command):
    """Runs the member's command on a channel of its own; answers (status,
    stdout, stderr)."""
    channel = transport.open_session(timeout=60)
    channel.set_environment_variable("VELTO_SESSION_TICKET", ticket)
    channel.exec_command(command)
    channel.shutdown_write()
    out, err = bytearray(), bytearray()
    while True:
        data = channel.recv(65536)
        if not data:
            break
        out += data
    while True:
        data = channel.recv_stderr(65536)
        if not data:
            break
        err += data
    status = channel.recv_exit_status()
    channel.close()
    return status, out.decode(errors="replace"), err.decode(errors="replace")


def ssh_loops(port, ticket):
    def loop(_):
        transport = ssh_connect(port)
        failed = []
        try:
            for _ in range(SSH_STARTS_EACH):
                done = ssh_exec(transport, ticket, "echo ran")
                if done[:2] != (0, "ran\n"):
                    failed.append(done)
        finally:
            transport.close()
        return failed

    return [done for failed in in_parallel(LOOPS, loop) for done in failed]


def check_ssh(build_dir, cloud, ticket, checks):
    with serving(SSHHost(build_dir, PIN, extra_args=cloud.arming()), checks, 8000) as host:
        transport = ssh_connect(host.port)
        ssh_exec(transport, ticket, "true")  # the lock folder is made
        transport.close()
        with groups_coming_and_going(host.app_folder):
            failed = ssh_loops(host.port, ticket)
        checks.expect(not failed, f"{LOOPS} loops of {SSH_STARTS_EACH} SSH execs each: none refused",
                      (len(failed), failed[:2]))
        transport = ssh_connect(host.port)
        with HeldLock(host.app_folder):
            status, out, err = ssh_exec(transport, ticket, "echo ran")
        transport.close()
        checks.expect(status == 127 and HELD in err and "ran" not in out,
                      "an SSH exec while another process keeps the lock is refused with the reason on stderr",
                      (status, out, err))
        host.stop()
        log = host.log_text()
        checks.expect(REFUSED_UNTIL_FIXED not in log, "the SSH host never refused teammates' processes for good")
        said = [line for line in log.splitlines() if "exec exit" in line and "status=127 stderr=" in line]
        checks.expect(len(said) == 1 and HELD in said[0], "the refused exec's log line says why", said)


def check_out_of_processes(build_dir, cloud, data_home, ticket, checks):
    """The member's processes may number 1, which its relay is: bwrap cannot
    start, and the start says why over both ports."""
    limit = ["--sandbox-pids-max", "1"]
    host = AgentHost(build_dir, data_home, cloud.arming() + limit)
    try:
        member = TicketClient(host.port, ticket)
        script = write_script(host.app_folder, "ran.sh", "#!/bin/sh\necho ran\n")
        reply = member.ask("scripts.exec", {"path": script, "timeoutSec": 120})
        member.close()
    finally:
        host.stop()
    result = reply.get("result") or {}
    checks.expect(result.get("exitCode") == 127 and OUT_OF_PROCESSES in result.get("stderr", "") and
                  "may number 1 at most" in result.get("stderr", ""),
                  "scripts.exec out of processes says so on stderr", reply)
    said = [line for line in host.log_text().splitlines() if "scripts.run done" in line and "exit=127" in line]
    checks.expect(len(said) == 1 and OUT_OF_PROCESSES in said[0], "and its log line says so", said)
    with serving(SSHHost(build_dir, PIN, extra_args=cloud.arming() + limit), checks, 8000) as ssh_host:
        transport = ssh_connect(ssh_host.port)
        status, out, err = ssh_exec(transport, ticket, "echo ran")
        transport.close()
        checks.expect(status == 127 and OUT_OF_PROCESSES in err and "ran" not in out,
                      "an SSH exec out of processes says so on stderr", (status, out, err))


def run(build_dir, scratch, checks):
    cloud, data_home, ticket = member_scratch(scratch)
    check_agent(build_dir, cloud, data_home, ticket, checks)
    check_ssh(build_dir, cloud, ticket, checks)
    check_out_of_processes(build_dir, cloud, os.path.join(scratch, "limited"), ticket, checks)


def main():
    if os.geteuid() != 0:
        skip("the member's control groups need a host that runs as root here")
    agent_host_main("team-sandbox-starts-", run, without_bwrap="there is no teammate sandbox")


if __name__ == "__main__":
    main()
