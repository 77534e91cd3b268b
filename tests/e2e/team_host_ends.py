"""What a teammate cannot make the host do, end to end, on agent_server_host
armed by a policy this script signs (the real isolation controller, sandbox
and HTTP client), with a member's ticket signed by openssl:

- A member's agent.hostStart whose baseURL names this computer
  (127.0.0.1, localhost, ::ffff:127.0.0.1, 0.0.0.0) is refused with the
  reason, and the listener there hears nothing; the owner's own job with
  the same baseURL reaches it.
- kill -9 of the host while the member's scripts.exec runs a long sleep:
  every process of the member's sandbox ends (each waited for by a pidfd)
  and the member's control group reports "populated 0"; the limit only
  ends a run in which that never happens.
- A fork bomb in the member's sandbox stops at the teammate's process
  limit while the owner's ping answers throughout."""

import os
import select
import shutil
import signal
import socket
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from agent_client import PinnedClient, TicketClient, call, connect, frame, request_bytes  # noqa: E402
from team_cloud import ALICE, PIN, AgentHost, agent_host_main, member_scratch  # noqa: E402

# Only ends a run in which the awaited event never comes.
HUNG = 60


def error_text(reply):
    return (reply or {}).get("error", {}).get("message", "")


def job(base_url, job_id):
    return {"jobId": job_id, "workspaceRelative": "", "provider": "openai", "model": "m", "authKind": "apiKey",
            "credential": "sk-test", "baseURL": base_url, "systemPrompt": "s", "userPrompt": "u",
            "maxIterations": 1}


def pending_connection(listener):
    """Whether a connection waits on the listener (nothing is waited for)."""
    readable, _, _ = select.select([listener], [], [], 0)
    return bool(readable)


def local_listener():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    return listener, listener.getsockname()[1]


def check_local_base_urls(member, checks):
    listener, port = local_listener()
    try:
        for name in ("127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "0.0.0.0"):
            reply = member.ask("agent.hostStart", job(f"http://{name}:{port}/v1", f"local-{len(name)}"))
            text = error_text(reply)
            checks.expect(text.startswith("Refused: ") and "is this computer" in text,
                          f"a member's agent.hostStart with baseURL on {name} is refused with the reason", reply)
        checks.expect(not pending_connection(listener), "the listener on this computer heard nothing of it")
    finally:
        listener.close()


def check_owners_local_base_url(build_dir, data_home, checks):
    """The owner's own job may use a model server here: its first round
    connects to the listener."""
    host = AgentHost(build_dir, data_home, ["--pin", PIN])
    listener, port = local_listener()
    try:
        owner = PinnedClient(host.port, PIN)
        started = owner.result("agent.hostStart", job(f"http://127.0.0.1:{port}/v1", "owners-job"))
        listener.settimeout(HUNG)
        try:
            accepted, _ = listener.accept()
            accepted.close()
            reached = True
        except socket.timeout:
            reached = False
        checks.expect(reached, "the owner's job with the same baseURL reaches the server", started)
    finally:
        listener.close()
        host.stop()


# ---- kill -9 of the host -------------------------------------------------

def unified_group_of(pid):
    mount = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            if right.startswith("cgroup2 "):
                mount = left.split(" ")[4]
                break
    with open(f"/proc/{pid}/cgroup") as f:
        for line in f:
            if line.startswith("0::") and mount:
                path = line[3:].strip()
                return mount if path == "/" else mount + path
    return None


def member_group(host_pid):
    own = unified_group_of(host_pid)
    return own and os.path.join(own, "velto-teammate-" + ALICE.encode().hex())


def empties(group, timeout):
    """Waits for the kernel's "populated 0" in the group's cgroup.events,
    which it announces with POLLPRI; true also once the group is gone."""
    try:
        fd = os.open(os.path.join(group, "cgroup.events"), os.O_RDONLY)
    except FileNotFoundError:
        return True
    poller = select.poll()
    poller.register(fd, select.POLLPRI)
    try:
        while True:
            if b"populated 0" in os.pread(fd, 256, 0):
                return True
            if not poller.poll(timeout * 1000):
                return False
    finally:
        os.close(fd)


def ends(pidfd, timeout):
    readable, _, _ = select.select([pidfd], [], [], timeout)
    return bool(readable)


def wait_ready(fifo):
    """The sandboxed script says "ready" through a FIFO in its /tmp."""
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        readable, _, _ = select.select([fd], [], [], HUNG)
        return bool(readable) and os.read(fd, 64).startswith(b"ready")
    finally:
        os.close(fd)


def start_script(host, member, name, body):
    """Starts the member's script (scripts.exec, answered once it ends) in its
    sandbox; answers the FIFO, in the sandbox's /tmp, it reports through.
    The member's tree was made at its ticket."""
    tenant = os.path.join(host.app_folder, "Tenants", ALICE)
    fifo = os.path.join(tenant, "tmp", name + ".fifo")
    os.mkfifo(fifo, 0o666)
    os.chmod(fifo, 0o666)
    script = os.path.join(tenant, "Projects", name)
    with open(script, "w") as f:
        f.write(textwrap.dedent(body))
    os.chmod(script, 0o755)
    member.sock.sendall(frame(request_bytes("scripts.exec", name, {"path": script, "timeoutSec": 600})))
    return fifo


def check_fork_bomb(build_dir, data_home, cloud, ticket, checks):
    """A fork bomb in the member's sandbox stops at the teammate's process
    limit (64 here), while the owner's ping answers throughout."""
    limit = 64
    host = AgentHost(build_dir, data_home, cloud.arming() + ["--sandbox-pids-max", str(limit)])
    member = TicketClient(host.port, ticket)
    owner = connect(host.port)
    try:
        fifo = start_script(host, member, "bomb.py", """\
            #!/usr/bin/python3
            import os, signal
            started = 0
            while started < 100000:
                try:
                    child = os.fork()
                except OSError:
                    break
                if child == 0:
                    signal.pause()
                    os._exit(0)
                started += 1
            with open("/tmp/bomb.py.fifo", "w") as report:
                report.write(f"{started}\\n")
            signal.pause()
            """)
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        pings = []
        try:
            deadline = time.monotonic() + HUNG
            # The owner pings while the bomb goes off, until it reports.
            while not select.select([fd], [], [], 0)[0] and time.monotonic() < deadline:
                pings.append(call(owner, "ping", f"p{len(pings)}").get("result") is not None)
            report = os.read(fd, 64).decode().strip() if select.select([fd], [], [], HUNG)[0] else ""
        finally:
            os.close(fd)
        checks.expect(report.isdigit() and int(report) < limit, f"the fork bomb stops below its limit of {limit}",
                      report)
        checks.expect(pings and all(pings), "the owner's ping answers throughout", (len(pings), pings.count(False)))
        checks.expect(call(owner, "ping", "after").get("result") is not None, "and afterwards")
    finally:
        owner.close()
        member.close()
        host.stop()


def check_killed_host(build_dir, data_home, cloud, ticket, checks):
    host = AgentHost(build_dir, data_home, cloud.arming())
    member = TicketClient(host.port, ticket)
    fifo = start_script(host, member, "long.sh", """\
        #!/bin/sh
        sleep 9999 &
        echo ready > /tmp/long.sh.fifo
        wait
        """)
    pidfds = []
    try:
        if not checks.expect(wait_ready(fifo), "the member's script runs in its sandbox"):
            return
        group = member_group(host.process.pid)
        if not group or not os.path.exists(os.path.join(group, "cgroup.procs")):
            print("note: the host runs in no cgroup v2 group of its own here; the processes are watched alone")
            group = None
        with open(os.path.join(group, "cgroup.procs")) if group else open(os.devnull) as f:
            sandboxed = [int(line) for line in f if line.strip()]
        if group:
            checks.expect(len(sandboxed) >= 3, "the relay, the sandbox and the command run in the member's group",
                          sandboxed)
        for pid in sandboxed:
            try:
                pidfds.append((pid, os.pidfd_open(pid)))
            except ProcessLookupError:
                pass
        os.kill(host.process.pid, signal.SIGKILL)
        host.process.wait()
        still = [pid for pid, fd in pidfds if not ends(fd, HUNG)]
        checks.expect(not still, "every process of the member's sandbox ends with the host", still)
        if group:
            checks.expect(empties(group, HUNG), "the member's control group is empty")
    finally:
        for _, fd in pidfds:
            os.close(fd)
        member.close()
        host.stop()


def run(build_dir, scratch, checks):
    cloud, data_home, ticket = member_scratch(scratch)

    host = AgentHost(build_dir, data_home, cloud.arming())
    member = TicketClient(host.port, ticket)
    try:
        check_local_base_urls(member, checks)
    finally:
        member.close()
        host.stop()
    check_owners_local_base_url(build_dir, data_home, checks)
    if not shutil.which("bwrap"):
        print("note: bwrap is missing, so no teammate sandbox: the host's end is not tried")
        return
    check_fork_bomb(build_dir, data_home, cloud, ticket, checks)
    check_killed_host(build_dir, data_home, cloud, ticket, checks)


def main():
    agent_host_main("team-host-ends-", run)


if __name__ == "__main__":
    main()
