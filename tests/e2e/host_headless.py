"""The real host, headless, in a temporary home on 127.0.0.1: the five
service ports, an SSH login with the printed PIN (a command and a terminal
find the soft descriptor limit the host was started with, though the host
raised its own), "ping" on the agent port,
a port held by a foreign process (the start is cancelled with the holder's
line) and by an orphaned shell (reclaimed unasked), a crash (the host comes
back by itself and accepts again) and a clean stop (exit 0, and the next
launch does not resume as after a crash).

The host gets no session or system bus, so it neither announces itself on
the network nor reaches a desktop: everything stays on the loopback."""

import ctypes
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import call_once  # noqa: E402
from checks import Checks  # noqa: E402
from headless_host import Host, listening, require_host  # noqa: E402

USER = "velto"
PR_SET_CHILD_SUBREAPER = 36
# The soft descriptor limit the host starts with, under a higher hard one;
# None where the hard limit leaves no room below it.
START_SOFT_LIMIT = None


def ssh_arguments(port, pin, *options):
    return ["sshpass", "-p", pin, "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30",
            "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", *options, "-p", str(port),
            f"{USER}@127.0.0.1"]


def ssh_command(port, pin, command):
    return subprocess.run(ssh_arguments(port, pin) + [command], capture_output=True, timeout=120)


def terminal_says(port, pin, line, pattern):
    """Types a line into a login shell on a terminal (ssh -tt) and answers
    the first match of pattern in what the terminal shows, once it shows
    one (None if it never does); then ends the shell. The input stays open
    until then: a shell whose input ends first is kept for a later login."""
    client = subprocess.Popen(ssh_arguments(port, pin, "-tt"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    client.stdin.write(line + b"\n")
    client.stdin.flush()
    shown = b""
    found = None
    deadline = time.monotonic() + 120  # only detects a hang
    while found is None and time.monotonic() < deadline:
        ready, _, _ = select.select([client.stdout], [], [], 5)
        chunk = os.read(client.stdout.fileno(), 4096) if ready else b""
        if ready and not chunk:
            break
        shown += chunk
        found = re.search(pattern, shown)
    try:
        client.stdin.write(b"exit\n")
        client.stdin.close()
    except BrokenPipeError:
        pass
    client.wait(timeout=120)
    return found, shown


def lower_soft_descriptor_limit():
    """Starts this test, and so the host, with a soft descriptor limit of
    1024 under a higher hard one, as a login under systemd does."""
    global START_SOFT_LIMIT
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 1024:
        print(f"note: the hard descriptor limit is {hard}; the children's limit is not checked")
        return
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    START_SOFT_LIMIT = 1024


def check_descriptor_limit(ssh_port, pin, checks, label):
    """A command and a terminal get the host's soft limit from its start,
    not the hard one the host raised its own to."""
    if START_SOFT_LIMIT is None:
        return
    expected = f"limit={START_SOFT_LIMIT}"
    result = ssh_command(ssh_port, pin, "sh -c 'echo limit=$(ulimit -Sn)'")
    checks.expect(result.stdout.decode(errors="replace").split() == [expected],
                  f"{label}: a command finds the soft descriptor limit the host started with",
                  (result.stdout, result.stderr))
    found, shown = terminal_says(ssh_port, pin, b"echo limit=$(ulimit -Sn)", rb"limit=(\d+)")
    checks.expect(found is not None and found.group(1) == str(START_SOFT_LIMIT).encode(),
                  f"{label}: a terminal's shell finds the soft descriptor limit the host started with", shown[-600:])


def agent_call(port, method):
    return call_once(port, method)


def wait_exit(pid, seconds=120):
    """The exit status of a child (or adopted orphan) of this process."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        # A pidfd would wake us exactly; it needs Python 3.9, which Debian has.
        fd = os.pidfd_open(pid)
        try:
            select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        finally:
            os.close(fd)
    return None


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def check_serving(host, checks, pin, label):
    ssh_port, agent_port = host.ports[0], host.ports[1]
    checks.expect(all(listening(port) for port in host.ports), f"{label}: the five ports listen")
    result = ssh_command(ssh_port, pin, "echo hello-from-host")
    checks.expect(result.returncode == 0 and result.stdout == b"hello-from-host\n",
                  f"{label}: ssh with the printed PIN runs a command ({result.stderr.decode(errors='replace')})")
    check_descriptor_limit(ssh_port, pin, checks, label)
    reply = agent_call(agent_port, "ping")
    checks.expect(reply is not None and reply.get("result") == "pong" and "error" not in reply,
                  f"{label}: the agent port answers ping ({reply})")
    info = agent_call(agent_port, "stream.info")
    sessions = (info or {}).get("result") or {}
    checks.expect(sessions.get("sessionKey") == "default" and sessions.get("sessionCount") == 1 and
                  sessions.get("sessionLimit") == 4,
                  f"{label}: the default capture session runs ({info})")


def stop(host, pid, checks, label, own_child=True):
    os.kill(pid, signal.SIGTERM)
    status = host.process.wait(timeout=120) if own_child else wait_exit(pid)
    checks.expect(status == 0, f"{label}: SIGTERM ends the host with status 0 (got {status})")


def spawn_foreign_listener(port):
    """A process of this test (not an orphan) that listens on port."""
    code = ("import socket,sys,time\n"
            "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            f"s.bind(('127.0.0.1',{port}));s.listen();print('ready',flush=True)\n"
            "sys.stdin.read()\n")
    holder = subprocess.Popen(["/usr/bin/python3", "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    holder.stdout.readline()
    return holder


def spawn_orphan_shell(port):
    """A shell whose parent is process 1, holding a listening socket on port;
    its pid, or None when this machine reparents orphans elsewhere."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen()
    report_read, report_write = os.pipe()
    hold_read, hold_write = os.pipe()
    middle = os.fork()
    if middle == 0:
        try:
            os.setsid()
            shell = os.fork()
            if shell == 0:
                if listener.fileno() == 3:
                    os.set_inheritable(3, True)
                else:
                    os.dup2(listener.fileno(), 3, inheritable=True)
                os.dup2(hold_read, 0)
                os.execv("/bin/sh", ["sh", "-c", "read x"])
            os.write(report_write, f"{shell}\n".encode())
        finally:
            os._exit(0)
    os.waitpid(middle, 0)
    listener.close()
    os.close(report_write)
    os.close(hold_read)
    pid = int(os.read(report_read, 64).decode().strip())
    os.close(report_read)
    # hold_write stays open: the shell blocks in read until it is killed.
    return pid, hold_write


def main():
    build_dir = sys.argv[1]
    require_host(build_dir)
    lower_soft_descriptor_limit()
    home = tempfile.mkdtemp(prefix="velto-headless-e2e-")
    host = Host(build_dir, home)
    checks = Checks()
    leftovers = []
    try:
        run(host, checks, leftovers)
    finally:
        for pid in leftovers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if host.process and host.process.poll() is None:
            host.process.kill()
            host.process.wait()
        host.close_output()
    if checks.failures:
        host.print_log_tail(20000)
        print("---- host stderr ----")
        print(host.stderr()[-5000:])
    shutil.rmtree(home, ignore_errors=True)
    checks.finish()


def run(host, checks, leftovers):
    # 1. A plain start: banner, ports, SSH with the PIN, ping.
    host.start()
    banner = host.accepting()
    if not checks.expect(banner is not None, "the host prints its ports and PIN once it accepts"):
        return
    pid, pin, _ = banner
    checks.expect(pid == host.process.pid, "the banner names the host's own pid")
    checks.expect(re.fullmatch(r"\d{6}", pin) is not None, "the printed PIN has six digits")
    check_serving(host, checks, pin, "first launch")
    stop(host, pid, checks, "first launch")
    host.close_output()

    # 2. A foreign process on the SSH port: nobody can answer the prompt, so
    # the start is cancelled with the holder's line and the host gives up.
    holder = spawn_foreign_listener(host.ports[0])
    leftovers.append(holder.pid)
    host.start()
    status = host.process.wait(timeout=180)
    expected = f"Accepting cancelled — still in use: python3 (pid {holder.pid}) on :{host.ports[0]}"
    checks.expect(status == 1, f"a foreign holder ends the headless start with status 1 (got {status})")
    checks.expect(expected in host.stderr(), "the start fails with the holder's line: " + expected)
    checks.expect(holder.poll() is None, "the foreign process is left alone")
    holder.stdin.close()
    holder.wait(timeout=60)
    host.close_output()

    # 3. An orphaned shell on the agent port is stopped without asking.
    orphan, hold = spawn_orphan_shell(host.ports[1])
    leftovers.append(orphan)
    if parent_of(orphan) != 1:
        print(f"note: orphans are adopted by {parent_of(orphan)} here, not by process 1; orphan check skipped")
        os.kill(orphan, signal.SIGKILL)
        os.close(hold)
    else:
        before = len(host.log())
        host.start()
        banner = host.accepting()
        checks.expect(banner is not None, "a start with an orphaned shell on a port goes on without a prompt")
        checks.expect(host.wait_for_log("port hygiene auto-reclaimed 1 orphan listener(s)", start=before),
                      "the orphaned shell is reported as reclaimed")
        checks.expect(not os.path.exists(f"/proc/{orphan}") or open(f"/proc/{orphan}/stat").read().split()[2] == "Z",
                      "the orphaned shell is gone")
        os.close(hold)
        if banner:
            stop(host, banner[0], checks, "after reclaiming")
        else:
            host.process.kill()
            host.process.wait()
        host.close_output()

    # 4. A crash: the host comes back by itself, resumes and accepts again.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)  # adopt the relaunched host to read its exit status
    before = len(host.log())
    host.start()
    banner = host.accepting()
    if not checks.expect(banner is not None, "the host starts before the crash"):
        return
    first_pid, pin, index = banner
    os.kill(first_pid, signal.SIGSEGV)
    status = host.process.wait(timeout=120)
    checks.expect(status == 128 + signal.SIGSEGV, f"the crashed host ends with status 139 (got {status})")
    relaunched = host.accepting(start=index + 1)
    if not checks.expect(relaunched is not None and relaunched[0] != first_pid,
                         "the host is relaunched after the crash and accepts again"):
        return
    second_pid, second_pin, _ = relaunched
    leftovers.append(second_pid)
    checks.expect(host.wait_for_log("auto-recover accepting after crash", start=before),
                  "the relaunch resumes as after a crash")
    check_serving(host, checks, second_pin, "after the crash")
    stop(host, second_pid, checks, "relaunched host", own_child=False)
    logs = os.path.join(home_of(host), "Logs")
    checks.expect(not os.path.exists(os.path.join(logs, "crash.stamp")) and
                  not os.path.exists(os.path.join(logs, "accepting.flag")),
                  "a clean exit leaves neither crash stamp nor accepting flag")
    host.close_output()

    # 5. The next launch is an ordinary one.
    before = len(host.log())
    host.start()
    banner = host.accepting()
    if checks.expect(banner is not None, "the host starts again after the clean exit"):
        started = host.wait_for_log("auto-start accepting on launch", start=before)
        this_run = host.log()[before:]
        checks.expect(started and
                      "auto-recover accepting after crash" not in this_run and
                      "recovered after crash" not in this_run,
                      "the next launch does not resume as after a crash")
        check_serving(host, checks, banner[1], "next launch")
        stop(host, banner[0], checks, "next launch")


def home_of(host):
    return os.path.join(host.home, ".local", "share", "VeltoMacAmbervale")


if __name__ == "__main__":
    main()
