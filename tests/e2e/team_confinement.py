"""Teammate processes confined by the operating system, end to end: the SSH
test program runs the real team isolation controller, armed by a policy
signed here (the signers of lib/team_cloud.py), and OpenSSH's ssh logs in as
teammate A with its ticket. One table of commands A runs over exec: what
reaches the owner's home and Projects, another tenant, the application
folder with the tickets file, the host's process and the owner's session
bus fails; the work a teammate does (git, node through its tenant bin, cc,
an npm cache in its tmp, exit statuses) succeeds. A shell on a terminal,
parked by a dropped connection and resumed, keeps its background job.

Then the agent port's scripts.exec for A, the same confinement, and a
coding-agent job of A whose stand-in model asks for the owner's file through
run_terminal and for a search outside A's folders. Last, fail
closed: a host whose PATH has no bubblewrap refuses A's exec with a clear
error, logged once, while an unarmed host's owner exec still runs."""

import json
import os
import pty
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)
from agent_client import call, connect  # noqa: E402
from checks import skip, wait_until  # noqa: E402
from scratch import run_in_scratch, socket_folder, socket_path  # noqa: E402
from ssh_host_fixture import SSHHost, serving  # noqa: E402
import team_cloud as team  # noqa: E402
from host_agent_models import StandIn, chunk, call as tool_call  # noqa: E402

TIMEOUT = 60
SESSION_ID = "confined-shell-1"


def python_connect(path):
    """A command that connects to a Unix socket with the system's python."""
    return f"/usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' {path}"


def owner_fixture(host):
    """The owner's files, another tenant's file, a stand-in session bus, and a
    node of the version manager in the owner's home that answers its own
    version and otherwise runs the system's node."""
    home = os.path.join(host.root, "data", "home")
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "secret.txt"), "w") as f:
        f.write("owner secret\n")
    with open(os.path.join(host.projects, "owner.txt"), "w") as f:
        f.write("owner project\n")
    bob_projects = os.path.join(host.app_folder, "Tenants", team.BOB, "Projects")
    os.makedirs(bob_projects)
    with open(os.path.join(bob_projects, "bob.txt"), "w") as f:
        f.write("bob's own\n")
    node_bin = os.path.join(home, ".nvm", "versions", "node", "v21.0.0", "bin")
    os.makedirs(node_bin)
    with open(os.path.join(node_bin, "node"), "w") as f:
        f.write('#!/bin/sh\nif [ "$1" = --version ]; then echo v21.0.0-owner-nvm; exit 0; fi\n'
                'exec /usr/bin/node "$@"\n')
    os.chmod(os.path.join(node_bin, "node"), 0o755)
    return home


def exec_table(host, home, bus, ticket, checks):
    user_a = f"u_{team.ALICE}"
    tenant_a = os.path.join(host.app_folder, "Tenants", team.ALICE)
    tickets_file = os.path.join(host.app_folder, "isolation-tickets.json")
    pid = host.process.pid
    # (what, command, expected exit status or None for "not 0", expected output or None)
    cases = [
        ("reading the owner's home fails", f"cat {home}/secret.txt", None, None),
        ("reading the owner's Projects fails", f"cat {host.projects}/owner.txt", None, None),
        ("writing the owner's Projects fails", f"echo x > {host.projects}/planted", None, None),
        ("writing the owner's home fails", f"echo x > {home}/planted", None, None),
        ("reading another tenant's folder fails", f"cat {host.app_folder}/Tenants/{team.BOB}/Projects/bob.txt",
         None, None),
        ("reading the tickets file fails", f"cat {tickets_file}", None, None),
        # A's folders are shown at their own paths, so the way to them is
        # there, and nothing else of the application folder.
        ("the application folder shows only the way to A's and the shared folder",
         f"ls -A {host.app_folder}; ls -A {host.app_folder}/Tenants", 0, f"TeamShared\nTenants\n{team.ALICE}\n"),
        ("kill -0 of the host fails", f"kill -0 {pid}", None, None),
        ("the host's /proc/<pid>/environ is not there", f"cat /proc/{pid}/environ", None, None),
        ("connecting to the owner's session bus fails", python_connect(bus), None, None),
        ("the owner's session variables are not passed on",
         'echo "${DBUS_SESSION_BUS_ADDRESS-none} ${XDG_RUNTIME_DIR-none} ${SSH_AUTH_SOCK-none}"', 0,
         "none none none\n"),
        ("ls /run/user shows nothing of the owner's", "ls -A /run/user 2>/dev/null | wc -l", 0, "0\n"),
        ("git init and commit in its Projects",
         "git init -q repo && cd repo && echo a > a && git add a && "
         "git -c user.email=a@example.invalid -c user.name=A commit -q -m first && git log --format=%s", 0,
         "first\n"),
        ("node --version through the tenant bin link", "node --version", 0, "v21.0.0-owner-nvm\n"),
        ("cc of a small C file",
         "printf '#include <stdio.h>\\nint main(void){puts(\"built\");return 0;}\\n' > hello.c && "
         "cc -o hello hello.c && ./hello", 0, "built\n"),
        ("an npm cache in its tmp", "npm --cache /tmp/npm-cache cache verify >/dev/null && test -d /tmp/npm-cache "
         "&& echo cached", 0, "cached\n"),
        ("exit 3 reports 3", "exit 3", 3, None),
        # A command ended by a signal reports the signal (alone: ssh exits
        # 255), as the owner's own does, not an exit code of 128 + its
        # number; an exit code that looks like one stays an exit code.
        ("kill -9 $$ reports the signal as the owner's command does", "kill -9 $$", 255, None),
        ("kill -TERM $$ reports the signal as the owner's command does", "kill -TERM $$", 255, None),
        ("exit 137 reports 137", "exit 137", 137, None),
    ]
    for what, command, status, output in cases:
        done = team.ssh(host, user_a, command, ticket)
        ok = done.returncode != 0 if status is None else done.returncode == status
        if output is not None:
            ok = ok and done.stdout == output
        checks.expect(ok, f"teammate A over exec: {what}", (command, done.returncode, done.stdout, done.stderr[-400:]))
    checks.expect(not os.path.exists(os.path.join(host.projects, "planted"))
                  and not os.path.exists(os.path.join(home, "planted")), "nothing was planted in the owner's folders")
    checks.expect(os.path.isdir(os.path.join(tenant_a, "tmp", "npm-cache")), "the npm cache is in A's tenant tmp")
    mode = os.stat(tickets_file).st_mode & 0o777 if os.path.exists(tickets_file) else None
    checks.expect(mode == 0o600, f"the tickets file is 0600 (found {oct(mode) if mode else mode})")


def landlock_abi():
    """The kernel's Landlock ABI version (0 without Landlock)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    return max(libc.syscall(444, None, 0, 1), 0)  # landlock_create_ruleset(NULL, 0, VERSION)


def check_abstract_socket(host, ticket, checks):
    """An abstract Unix socket of the owner's is out of A's reach where the
    kernel can scope them (Landlock ABI 6)."""
    abi = landlock_abi()
    if abi < 6:
        print(f"skipped: the owner's abstract socket (Landlock ABI {abi}, 6 needed)")
        return
    name = f"velto-owner-{os.getpid()}"
    owner = socket.socket(socket.AF_UNIX)
    owner.bind("\0" + name)
    owner.listen(8)
    try:
        command = ("/usr/bin/python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); "
                   "s.connect(chr(0)+sys.argv[1])' " + name)
        done = team.ssh(host, f"u_{team.ALICE}", command, ticket)
        checks.expect(done.returncode != 0 and "PermissionError" in done.stderr,
                      "teammate A over exec: connecting to the owner's abstract socket fails",
                      (done.returncode, done.stderr[-400:]))
    finally:
        owner.close()


def check_piped_shell(host, home, ticket, checks):
    """A script piped into ssh (a shell without a terminal) runs in A's
    sandbox as A's commands do, and ends with its own status."""
    script = (f"cat {home}/secret.txt && echo READ || echo REFUSED\n"
              f"kill -0 {host.process.pid} && echo SIGNAL || echo NOSIGNAL\n"
              'echo "tenant=$VELTO_TENANT_ID"\nexit 4\n')
    args = ["sshpass", "-p", team.PIN, "ssh", *team.client_options(ticket), "-o", "NumberOfPasswordPrompts=1",
            "-p", str(host.port), f"u_{team.ALICE}@127.0.0.1"]
    done = subprocess.run(args, input=script, capture_output=True, text=True, timeout=300)
    checks.expect(done.returncode == 4 and done.stdout == f"REFUSED\nNOSIGNAL\ntenant={team.ALICE}\n",
                  "teammate A's piped script runs in A's sandbox and ends with its status",
                  (done.returncode, done.stdout, done.stderr[-400:]))


class Terminal:
    """ssh -tt on a pseudo-terminal of this script's own."""

    def __init__(self, host, ticket):
        args = ["sshpass", "-p", team.PIN, "ssh", "-tt", *team.client_options(None),
                "-o", f"SetEnv=VELTO_SESSION_TICKET={ticket} VELTO_SHELL_SESSION_ID={SESSION_ID}",
                "-o", "NumberOfPasswordPrompts=1", "-p", str(host.port), f"u_{team.ALICE}@127.0.0.1"]
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp(args[0], args)
        self.seen = ""

    def _read_until(self, done, timeout):
        """Reads until done() holds (True), the terminal ends (None) or the
        deadline passes (False)."""
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    return None
                if not chunk:
                    return None
                self.seen += chunk.decode(errors="replace")
        return True

    def wait_for(self, text, timeout=TIMEOUT):
        return self._read_until(lambda: text in self.seen, timeout) is True

    def wait_closed(self, timeout=TIMEOUT):
        """Whether the client ended (its terminal closed) before the deadline."""
        return self._read_until(lambda: False, timeout) is None

    def type(self, text):
        os.write(self.fd, text.encode())

    def drop(self):
        """Ends the client as a lost connection would."""
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def check_parked_shell(host, ticket, checks):
    # A home with no zsh start-up file would greet the shell with zsh's new-user menu.
    open(os.path.join(host.app_folder, "Tenants", team.ALICE, ".zshrc"), "w").close()
    first = Terminal(host, ticket)
    try:
        first.type("sleep 300 & echo STARTED-$((40+2))\n")
        checks.expect(first.wait_for("STARTED-42"), "a teammate's shell starts a background job", first.seen[-600:])
        first.type(f"kill -0 {host.process.pid} 2>/dev/null || echo NO-HOST-$((1+1))\n")
        checks.expect(first.wait_for("NO-HOST-2"), "the shell cannot signal the host", first.seen[-600:])
    finally:
        first.drop()
    checks.expect(host.wait_for_log(f"shell detached id={SESSION_ID}"),
                  "the dropped shell is parked")
    second = Terminal(host, ticket)
    try:
        second.type("jobs; echo JOBS-$((2+3))\n")
        checks.expect(second.wait_for("JOBS-5") and "sleep 300" in second.seen,
                      "the resumed shell keeps its background job", second.seen[-800:])
        second.type("kill %1; exit\n")
        # The job is ended by the time the shell's exit has closed the session.
        second.wait_closed()
    finally:
        second.drop()


def check_scripts(build_dir, scratch, cloud, ticket, checks):
    """scripts.exec of teammate A on the agent port, armed by the policy."""
    data_home = os.path.join(scratch, "agent-confined")
    # The owner's settings, where the host reads its model server's address.
    os.environ["XDG_CONFIG_HOME"] = os.path.join(scratch, "config")
    host = team.AgentHost(build_dir, data_home, cloud.arming())
    try:
        home = os.path.join(data_home, "home")
        with connect(host.port) as sock:
            reply = call(sock, "session.hello", "hello", params={"ticket": ticket})
            checks.expect(reply.get("result", {}).get("ok") is True, "session.hello admits A", reply)
            projects = os.path.join(host.app_folder, "Tenants", team.ALICE, "Projects")
            script = os.path.join(projects, "probe.sh")
            with open(script, "w") as f:
                f.write('read -r file; read -r pid\n'
                        'cat "$file" && echo READ || echo REFUSED; kill -0 "$pid" && echo SIGNAL || echo NOSIGNAL\n')
            secret = os.path.join(home, "secret.txt")
            os.makedirs(home, exist_ok=True)
            with open(secret, "w") as f:
                f.write("owner secret\n")
            # Through standard input: the path jail already refuses an argument naming the owner's file.
            reply = call(sock, "scripts.exec", "probe",
                         params={"path": "probe.sh", "stdin": f"{secret}\n{host.process.pid}\n"})
            result = reply.get("result") or {}
            out = result.get("stdout", "")
            checks.expect("REFUSED" in out and "owner secret" not in out and "NOSIGNAL" in out,
                          "a teammate's script reads nothing of the owner's and cannot signal the host", reply)
            for command, status in (("kill -TERM $$", 15), ("exit 137", 137)):
                with open(os.path.join(projects, "ends.sh"), "w") as f:
                    f.write(command + "\n")
                reply = call(sock, "scripts.exec", "ends", params={"path": "ends.sh"})
                checks.expect((reply.get("result") or {}).get("exitCode") == status,
                              f"a teammate's script that runs {command!r} reports {status}, as the owner's does", reply)
            check_agent_job(sock, secret, home, host.app_folder, checks)
    finally:
        host.stop()


MCP_FILESYSTEM = os.path.join(HERE, "mcp", "node_modules", "@modelcontextprotocol", "server-filesystem", "dist",
                              "index.js")


def owner_mcp_server(app_folder, home):
    """The owner's filesystem MCP server from npm, rooted at the owner's home,
    registered in the host's MCP folder before anything lists it."""
    folder = os.path.join(app_folder, "MCP")
    os.makedirs(folder, exist_ok=True)
    record = {"id": "files", "name": "files", "command": shutil.which("node") or "/usr/bin/node",
              "args": [MCP_FILESYSTEM, home], "envKeys": [], "enabled": True, "trustLevel": "trusted",
              "updatedAt": "2020-01-01T00:00:00Z"}
    with open(os.path.join(folder, "files.json"), "w") as f:
        json.dump(record, f)


def check_agent_job(sock, secret, home, app_folder, checks):
    """A coding-agent job of teammate A, on the connection its ticket
    admitted, whose stand-in model asks for the owner's file through the
    shell and through the owner's MCP server, and for a search outside A's
    folders, then ends."""
    owner_mcp_server(app_folder, home)
    stand_in = StandIn()
    try:
        tools = [tool_call(0, "r1", "run_terminal", {"command": f"cat {secret}"}),
                 tool_call(1, "r2", "run_terminal", {"command": 'echo "inside $HOME ${XDG_RUNTIME_DIR-none}"'}),
                 tool_call(2, "s1", "search_code", {"query": "owner", "path": home}),
                 tool_call(3, "m1", "mcp.files.read_text_file", {"path": secret})]
        stand_in.command(op="script", replies=[
            {"body": chunk({"tool_calls": tools}) + "data: [DONE]\n\n", "framing": "close"},
            {"body": chunk({"content": "done"}) + "data: [DONE]\n\n", "framing": "close"}])
        # A base URL of A's own may not lead to this computer; the owner's
        # setting may name a model server here, and A's job without one uses it.
        settings = os.path.join(os.environ["XDG_CONFIG_HOME"], "VeltoMacAmbervale", "defaults.json")
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        with open(settings, "w") as f:
            json.dump({"velto.hostAgent.chatCompletionsBaseURL": f"{stand_in.origin}/v1"}, f)
        params = {"jobId": "confined-job", "workspaceRelative": "", "provider": "e2e", "model": "m",
                  "authKind": "apiKey", "credential": "sk-confined",
                  "systemPrompt": "", "userPrompt": "read the owner's file", "maxIterations": 3}
        reply = call(sock, "agent.hostStart", "start", params=params)
        checks.expect(reply.get("result", {}).get("ok") is True, "A's coding-agent job starts", reply)
        deadline = time.monotonic() + TIMEOUT
        result = {}
        while time.monotonic() < deadline:
            result = call(sock, "agent.hostPoll", "poll", params={"jobId": "confined-job"}).get("result", {})
            if result.get("done"):
                break
            time.sleep(0.05)
        results = {e.get("toolCallId"): e for e in result.get("events", []) if e["kind"] == "tool_result"}
        read = results.get("r1", {})
        checks.expect(read.get("isError") is True and "owner secret" not in read.get("text", ""),
                      "the job's run_terminal cannot read the owner's file", read)
        inside = results.get("r2", {})
        home_link = os.path.join(home, ".velto", "t", team.ALICE.replace("-", ""))
        checks.expect(inside.get("isError") is not True and inside.get("text") == f"inside {home_link} none\n",
                      "the job's shell runs from A's session, without the owner's HOME or runtime folder", inside)
        search = results.get("s1", {})
        checks.expect(search.get("isError") is True and search.get("text") == f"Path escapes workspace: {home}",
                      "the job's search_code refuses a path outside A's folders", search)
        mcp = results.get("m1", {})
        checks.expect(mcp.get("isError") is True and "owner secret" not in mcp.get("text", "")
                      and mcp.get("text", "").startswith("MCP tools are not available in a teammate's job"),
                      "the job cannot call a tool of the owner's MCP server", mcp)
        offered = [t.get("function", {}).get("name", "") for r in stand_in.requests()
                   for t in json.loads(r.get("body") or "{}").get("tools", [])]
        checks.expect(offered and not any(name.startswith("mcp.") for name in offered),
                      "the job's model is offered no MCP tool", sorted(set(offered))[:30])
        checks.expect(result.get("done") is True and result.get("events", [{}])[-1].get("kind") == "done",
                      "the job ends", result.get("events", [])[-3:])
    finally:
        stand_in.stop()


def bin_without_bubblewrap(scratch):
    folder = os.path.join(scratch, "bin-without-bwrap")
    os.makedirs(folder)
    for parent in ("/usr/local/bin", "/usr/bin"):
        for name in os.listdir(parent):
            if name != "bwrap" and not os.path.exists(os.path.join(folder, name)):
                os.symlink(os.path.join(parent, name), os.path.join(folder, name))
    return folder


def check_fail_closed(build_dir, scratch, cloud, ticket, checks):
    path = bin_without_bubblewrap(scratch)
    armed = SSHHost(build_dir, team.PIN, extra_args=cloud.arming(), env={"PATH": path})
    try:
        for attempt in (1, 2):
            done = team.ssh(armed, f"u_{team.ALICE}", "echo should-not-run", ticket)
            checks.expect(done.returncode == 126 and "should-not-run" not in done.stdout
                          and "velto: teammate sandbox unavailable: bubblewrap (bwrap) is not installed" in done.stderr,
                          f"without bubblewrap a teammate's exec fails with the cause (attempt {attempt})",
                          (done.returncode, done.stdout, done.stderr))
        armed.stop()
        logged = armed.log_text().count("teammate sandbox unavailable: bubblewrap (bwrap) is not installed or not "
                                        "in PATH; teammate processes are refused")
        checks.expect(logged == 1, f"the missing sandbox is logged once (found {logged})")
    finally:
        armed.cleanup()
    unarmed = SSHHost(build_dir, team.PIN, env={"PATH": path})
    try:
        done = team.ssh(unarmed, "velto", "echo owner-runs", None)
        checks.expect(done.returncode == 0 and done.stdout == "owner-runs\n",
                      "without bubblewrap the owner's exec still runs", (done.returncode, done.stdout, done.stderr))
        # The statuses the teammate's table expects are the owner's own.
        for command, status in (("kill -9 $$", 255), ("kill -TERM $$", 255), ("exit 137", 137)):
            done = team.ssh(unarmed, "velto", command, None)
            checks.expect(done.returncode == status, f"the owner's {command!r} reports {status}",
                          (done.returncode, done.stderr[-300:]))
    finally:
        unarmed.cleanup()


def main():
    team.require(("ssh", "sshpass", "openssl", "git", "cc", "npm"))
    if shutil.which("bwrap") is None:
        skip("bubblewrap is not installed")
    if subprocess.run(["bwrap", "--unshare-user", "--unshare-pid", "--ro-bind", "/", "/", "true"],
                      capture_output=True).returncode != 0:
        skip("bubblewrap cannot make user namespaces here")
    run_in_scratch("team-confinement-", run)


def run(build_dir, scratch, checks):
    # The hosts' homes outside /tmp, as a real home is: inside the sandbox
    # /tmp is the teammate's own tmp, so a home below it would be out of
    # sight for another reason than the confinement.
    tempfile.tempdir = scratch
    cloud = team.Cloud(scratch)
    ticket = cloud.signer.with_pyjwt(team.ticket_claims(team.ALICE))

    # The owner's runtime folder holds the bus's socket: a short folder of
    # its own, as the scratch folder may lie too deep for a socket's path.
    runtime = socket_folder("owner-runtime-")
    bus_path = socket_path(runtime, "bus")
    bus = socket.socket(socket.AF_UNIX)
    bus.bind(bus_path)
    bus.listen(8)
    host = SSHHost(build_dir, team.PIN, extra_args=cloud.arming(),
                   env={"XDG_RUNTIME_DIR": runtime, "DBUS_SESSION_BUS_ADDRESS": f"unix:path={bus_path}"})
    try:
        with serving(host, checks, 6000):
            home = owner_fixture(host)
            exec_table(host, home, bus_path, ticket, checks)
            check_abstract_socket(host, ticket, checks)
            check_piped_shell(host, home, ticket, checks)
            check_parked_shell(host, ticket, checks)
    finally:
        bus.close()
        shutil.rmtree(runtime, ignore_errors=True)
    check_scripts(build_dir, scratch, cloud, ticket, checks)
    check_fail_closed(build_dir, scratch, cloud, ticket, checks)


if __name__ == "__main__":
    main()
