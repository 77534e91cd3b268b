"""Ad-hoc script runs ("scripts.exec") on the real host, headless, in a
temporary home on 127.0.0.1: bash, coreutils and python3 scripts, an ELF
program, standard input, the clamped time-out in the start line, a script
that ignores SIGTERM and SIGINT (its whole group is gone afterwards, as
pgrep -g sees it), a background process holding standard output, the
character cut and U+FFFD, the three jail escapes, AppleScript, and a ping
on a second connection answered while a script waits. Then the
teammate cases on tests/programs/agent_server_host with a stand-in team
isolation and a ticket: a teammate's run is held to its own roots."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import call, connect, frame, read_reply, request_bytes  # noqa: E402
from checks import Checks, skip, wait_until  # noqa: E402
from headless_host import Host  # noqa: E402
from scratch import scratch_parent  # noqa: E402

MARK = "\n\u2026(truncated)"


def process_alive(pid):
    """Whether a process is still running (a zombie is not)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def write(path, content, executable=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, 0o755 if executable else 0o644)
    return path


class Agent:
    """One connection to the host's agent port, every request with the PIN."""

    def __init__(self, port, pin):
        self.sock = connect(port)
        self.pin = pin
        self.count = 0

    def exec(self, **params):
        self.count += 1
        return call(self.sock, "scripts.exec", f"exec-{self.count}", params=params, pin=self.pin)

    def close(self):
        self.sock.close()


def result_of(reply):
    return reply.get("result") or {}


def error_of(reply):
    return (reply.get("error") or {}).get("message", "")


def check_kinds(agent, projects, checks):
    write(os.path.join(projects, "hello.sh"), 'echo "bash ${BASH_VERSION%%.*}"; echo "$@"\n')
    r = result_of(agent.exec(path="hello.sh", arguments=["one", "two"]))
    checks.expect(r.get("ok") and r.get("stdout") == "bash 5\none two\n",
                  f"a non-executable shell script runs under bash with its arguments ({r})")
    write(os.path.join(projects, "sorted.sh"), "printf 'b\\na\\n' | sort | tr a-z A-Z | paste -sd, -\n")
    r = result_of(agent.exec(path="sorted.sh"))
    checks.expect(r.get("stdout") == "A,B\n", f"a script of coreutils runs ({r})")
    shutil.copy("/usr/bin/printf", os.path.join(projects, "printf-program"))
    r = result_of(agent.exec(path="printf-program", arguments=["%s-%s", "elf", "direct"]))
    checks.expect(r.get("stdout") == "elf-direct", f"an ELF program runs directly ({r})")
    write(os.path.join(projects, "tool.py"), "#!/usr/bin/python3\nimport sys\nprint(sys.argv[1:])\n", True)
    r = result_of(agent.exec(path="tool.py", arguments=["x"]))
    checks.expect(r.get("stdout") == "['x']\n", f"a #!/usr/bin/python3 script runs ({r})")
    write(os.path.join(projects, "cat.sh"), "cat\n")
    r = result_of(agent.exec(path="cat.sh", stdin="abc"))
    checks.expect(r.get("stdout") == "abc", f"cat fed abc returns abc ({r})")
    checks.expect(r.get("id") == "exec" and r.get("name") == "exec", "without a name the run is id exec, name exec")
    path = write(os.path.join(projects, "dialog.applescript"), "touch ran-applescript\n")
    r = result_of(agent.exec(path="dialog.applescript"))
    checks.expect(r.get("exitCode") == 127 and not r.get("ok")
                  and r.get("stderr") == "AppleScript is not available on this host: " + path
                  and not os.path.exists(os.path.join(projects, "ran-applescript")),
                  f"a .applescript file answers 127 without running ({r})")


def check_timeouts(agent, host, projects, checks):
    write(os.path.join(projects, "quick.sh"), "true\n")
    for requested, effective in ((0, 5), (100000, 600)):
        agent.exec(path="quick.sh", timeoutSec=requested, name=f"clamp{requested}")
        line = f"name=clamp{requested} path={projects}/quick.sh timeout={effective}s"
        checks.expect(host.wait_for_log(line),
                      f"the start line shows time-out {requested} as {effective}s")
    write(os.path.join(projects, "stubborn.sh"), "trap '' TERM INT\necho $$\nsleep 60\necho survived\n")
    r = result_of(agent.exec(path="stubborn.sh", timeoutSec=1))
    checks.expect(r.get("timedOut") is True and r.get("exitCode") == -1 and r.get("ok") is False,
                  f"a script ignoring TERM and INT times out with exitCode -1 ({r})")
    group = r.get("stdout", "").strip()
    empty = group.isdigit() and wait_until(
        lambda: subprocess.run(["pgrep", "-g", group], capture_output=True).returncode == 1, 30)
    checks.expect(empty, f"pgrep -g {group} finds nothing of its group afterwards")

    write(os.path.join(projects, "background.sh"), "sleep 60 &\necho $!\n")
    r = result_of(agent.exec(path="background.sh", timeoutSec=60))
    sleeper = r.get("stdout", "").strip()
    # The reply came while the sleeper still held standard output open: the
    # run did not wait for its end of file. (How long the capture lingers is
    # the unit tests' business.)
    alive = sleeper.isdigit() and process_alive(int(sleeper))
    if sleeper.isdigit():
        os.kill(int(sleeper), signal.SIGKILL)
    checks.expect(r.get("ok") and alive, f"sleep 60 & holding stdout returns while the sleep still runs ({r})")
    checks.expect(host.wait_for_log("scripts.run capture deadline reached for 'exec'"),
                  "the cut capture is logged")


def check_output(agent, projects, checks):
    write(os.path.join(projects, "accents.py"), "#!/usr/bin/python3\nprint('\u00e9' * 100000, end='')\n", True)
    r = result_of(agent.exec(path="accents.py"))
    checks.expect(r.get("stdout") == "\u00e9" * 80000 + MARK, "100,000 \u00e9 come back as 80,000 plus the mark")
    write(os.path.join(projects, "invalid.sh"), "printf '\\xff'\n")
    r = result_of(agent.exec(path="invalid.sh"))
    checks.expect(r.get("stdout") == "\ufffd", f"printf '\\xff' arrives as U+FFFD ({r})")


def check_escapes(agent, host, projects, checks):
    marker = os.path.join(projects, "ran-escape")
    write(os.path.join(projects, "mark.sh"), f"touch {marker}\n")
    cases = [
        ("path", dict(path="/etc/hosts"), "Script path is outside the jail: "),
        ("cwd", dict(path="mark.sh", workingDirectory="/etc"), "Script workingDirectory is outside the jail: "),
        ("arg", dict(path="mark.sh", arguments=["--out=/etc/x"]), "Script argument is outside the jail: "),
    ]
    for what, params, prefix in cases:
        reply = agent.exec(**params)
        checks.expect(error_of(reply).startswith(prefix), f"an escape through the {what} fails ({reply})")
        rejected = f"scripts.run rejected {what} escape"
        checks.expect(host.wait_for_log(rejected) and host.log().count(rejected) == 1,
                      f"the {what} escape is logged once")
    checks.expect(not os.path.exists(marker), "nothing was launched for the escapes")


def check_ping_while_running(port, pin, host, projects, checks):
    # The script waits on a FIFO only this test writes to, and the test writes
    # only once the ping is answered: a ping held behind the script would end
    # the run at the client's deadline.
    gate = os.path.join(projects, "gate")
    os.mkfifo(gate)
    write(os.path.join(projects, "sleeper.sh"), f"read -r word < {gate}\necho woke\n")
    running = connect(port)
    other = connect(port)
    try:
        running.sendall(frame(request_bytes("scripts.exec", "sleeper", {"path": "sleeper.sh", "name": "sleeper"},
                                            pin)))
        checks.expect(host.wait_for_log("scripts.run start id=exec name=sleeper"),
                      "the sleeping script started")
        reply = call(other, "ping", "while-sleeping")
        checks.expect(reply.get("result") == "pong",
                      f"a ping on a second connection answers while the script still waits ({reply})")
        with open(gate, "w") as f:
            f.write("go\n")
        reply = read_reply(running)
        checks.expect(result_of(reply).get("stdout") == "woke\n", f"the sleeping script's reply follows ({reply})")
    finally:
        running.close()
        other.close()


def check_host(build_dir, checks):
    home = tempfile.mkdtemp(prefix="velto-scripts-e2e-")
    projects = os.path.join(home, "Projects")
    os.makedirs(projects)
    host = Host(build_dir, home)
    if not os.access(host.binary, os.X_OK):
        skip(f"{host.binary} is not built")
    host.start()
    try:
        accepting = host.accepting()
        checks.expect(accepting is not None, "the headless host accepts clients")
        if not accepting:
            return
        _, pin, _ = accepting
        agent = Agent(host.ports[1], pin)
        try:
            check_kinds(agent, projects, checks)
            check_timeouts(agent, host, projects, checks)
            check_output(agent, projects, checks)
            check_escapes(agent, host, projects, checks)
        finally:
            agent.close()
        check_ping_while_running(host.ports[1], pin, host, projects, checks)
    finally:
        if host.process.poll() is None:
            host.process.send_signal(signal.SIGTERM)
            host.process.wait(timeout=120)
        host.close_output()
        if checks.failures:
            host.print_log_tail(6000)
        shutil.rmtree(home, ignore_errors=True)


def check_teammate(build_dir, checks):
    program = os.path.join(build_dir, "tests", "programs", "agent_server_host")
    if not os.access(program, os.X_OK):
        checks.expect(False, f"{program} is built")
        return
    teammate = str(uuid.uuid4())
    root = tempfile.mkdtemp(prefix="velto-scripts-team-", dir=scratch_parent(build_dir))
    process = subprocess.Popen([program, "--data-home", root, "--isolation", "--ticket", f"tkt-m={teammate}:member",
                                "--host", "127.0.0.1"], stdout=subprocess.PIPE, text=True)
    try:
        port = json.loads(process.stdout.readline())["agentPort"]
        owner_projects = os.path.join(root, "Projects")
        own = write(os.path.join(owner_projects, "Tenants", teammate, "Projects", "who.sh"),
                    'echo "$VELTO_TENANT_ID"\n')
        write(os.path.join(owner_projects, "owner.sh"), "echo owner\n")
        with connect(port) as sock:
            hello = call(sock, "session.hello", "hello", params={"ticket": "tkt-m"})
            checks.expect(result_of(hello).get("ok") is True, f"the teammate's ticket is admitted ({hello})")
            reply = call(sock, "scripts.exec", "own", params={"path": "who.sh"})
            r = result_of(reply)
            checks.expect(r.get("stdout") == teammate + "\n" and r.get("path") == own,
                          f"a teammate runs its own script with its environment ({reply})")
            reply = call(sock, "scripts.exec", "owner", params={"path": os.path.join(owner_projects, "owner.sh")})
            checks.expect(error_of(reply).startswith("Script path is outside the jail: "),
                          f"the owner's script is outside a teammate's roots ({reply})")
            reply = call(sock, "scripts.exec", "cwd", params={"path": "who.sh", "workingDirectory": owner_projects})
            checks.expect(error_of(reply).startswith("Script workingDirectory is outside the jail: "),
                          f"the owner's folder is no working directory for a teammate ({reply})")
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=120)
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        print("usage: script_runner.py <build dir>")
        sys.exit(2)
    build_dir = sys.argv[1]
    checks = Checks()
    check_host(build_dir, checks)
    check_teammate(build_dir, checks)
    if checks.failures:
        print(f"{len(checks.failures)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
