"""Host MCP servers through the real host, headless, with the two servers from
npm (tests/e2e/mcp) run as `node …/dist/index.js`, on a private session bus
whose gnome-keyring holds their secrets: saving both servers (the filesystem
server rooted at a folder named "it's a dir"), listing their namespaced tools,
calling echo, reading the saved secret back through the server and through
`secret-tool`, reading a file through the quoted root, a new process after
each save, nothing left after a delete, and no server left behind after the
host ends by SIGTERM, by a crash (SIGSEGV) and by SIGKILL."""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from agent_client import PinnedClient as Client  # noqa: E402
from checks import Checks, skip, wait_until  # noqa: E402
from headless_host import Host  # noqa: E402
from processes import processes_of  # noqa: E402

MODULES = os.path.join(HERE, "mcp", "node_modules", "@modelcontextprotocol")
EVERYTHING = os.path.join(MODULES, "server-everything", "dist", "index.js")
FILESYSTEM = os.path.join(MODULES, "server-filesystem", "dist", "index.js")
SECRET = "https://secret.example/base-7f3c91"
PR_SET_CHILD_SUBREAPER = 36


def server(identifier, name, script, *args):
    return {"id": identifier, "name": name, "command": shutil.which("node"), "args": [script, *args],
            "envKeys": [], "enabled": True, "trustLevel": "trusted", "updatedAt": "2020-01-01T00:00:00Z"}


def reap_adopted():
    """Collects what this script adopted as subreaper, so ended servers are not counted as zombies."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def group_members(group):
    reap_adopted()
    return subprocess.run(["pgrep", "-g", str(group)], capture_output=True, text=True).stdout.split()


def run_in_private_session():
    """Runs this script again inside a session bus of its own, with a home
    and runtime folder of its own, so the keyring is ours alone: its file
    would otherwise be the account's own login keyring, which another run
    shares and a developer's password locks."""
    session = tempfile.mkdtemp(prefix="velto-mcp-session-")
    try:
        runtime = os.path.join(session, "run")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, VELTO_MCP_PRIVATE_BUS="1", HOME=session, XDG_RUNTIME_DIR=runtime,
                   XDG_DATA_HOME=os.path.join(session, "data"), XDG_CONFIG_HOME=os.path.join(session, "config"),
                   XDG_CACHE_HOME=os.path.join(session, "cache"))
        return subprocess.run(["dbus-run-session", "--", sys.executable, *sys.argv], env=env).returncode
    finally:
        shutil.rmtree(session, ignore_errors=True)


def start_keyring():
    """gnome-keyring on this private bus, its login collection unlocked with an empty password."""
    daemon = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="\n",
                            capture_output=True, text=True, timeout=30)
    for line in daemon.stdout.splitlines():
        name, _, value = line.partition("=")
        if name:
            os.environ[name] = value


def check_servers(client, checks, host, home):
    root = os.path.join(home, "it's a dir")
    os.makedirs(root)
    with open(os.path.join(root, "note.txt"), "w", encoding="utf-8") as f:
        f.write("quoted root works\n")
    everything = server("everything", "Everything", EVERYTHING, "stdio")
    files = server("files", "Files", FILESYSTEM, root)
    saved = client.result("mcp.save", {"server": everything, "env": {"BASE_URL": SECRET, "UNUSED": None}})
    checks.expect(saved["envKeys"] == ["BASE_URL"], "mcp.save lists the stored variable", saved)
    client.result("mcp.save", {"server": files})
    listed = client.result("mcp.list")
    checks.expect(SECRET not in str(listed), "mcp.list holds no secret value")

    names = {tool["namespacedName"] for tool in client.result("mcp.tools")}
    checks.expect({"mcp.everything.echo", "mcp.files.read_text_file"} <= names,
                  "mcp.tools lists both servers' tools under their namespaced names", sorted(names))
    echo = client.result("mcp.call", {"serverId": "everything", "tool": "echo", "arguments": {"message": "hi"}})
    checks.expect(echo == {"ok": True, "text": "Echo: hi", "isError": False}, "echo answers Echo: hi", echo)

    environment = client.result("mcp.call", {"serverId": "everything", "tool": "get-env"})
    checks.expect(SECRET in environment["text"], "the server's environment holds the saved secret")
    stored = subprocess.run(["secret-tool", "lookup", "service", "VeltoMacAmbervale.MCP", "account",
                             "everything|BASE_URL"], capture_output=True, text=True, timeout=30).stdout
    checks.expect(stored == SECRET, "secret-tool reads the secret from gnome-keyring", stored)

    note = client.result("mcp.call", {"id": "files", "name": "read_text_file",
                                      "argumentsJSON": '{"path": "' + os.path.join(root, "note.txt") + '"}'})
    checks.expect(note["ok"] and "quoted root works" in note["text"], "a file is read through the quoted root",
                  note)

    first = processes_of(host.process.pid, EVERYTHING)
    client.result("mcp.save", {"server": everything})
    client.result("mcp.call", {"serverId": "everything", "tool": "echo", "arguments": {"message": "again"}})
    second = processes_of(host.process.pid, EVERYTHING)
    checks.expect(len(second) == 1 and first and second != first, "a second save runs a new process",
                  (first, second))
    group = os.getpgid(next(iter(second)))
    checks.expect(client.result("mcp.delete", {"id": "everything"}) is True, "mcp.delete answers true")
    checks.expect(wait_until(lambda: not group_members(group), timeout=20),
                  "after mcp.delete, pgrep -g finds nothing of the server's group")


def start_host(build_dir, home, checks, what):
    host = Host(build_dir, home,
                extra_env={"DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]})
    host.start()
    banner = host.accepting()
    checks.expect(banner is not None, f"the host starts ({what})")
    return host, banner


def running_servers(host, banner):
    """Has the host start the filesystem server and answers its process group."""
    client = Client(host.ports[1], banner[1])
    client.result("mcp.tools")
    pids = processes_of(banner[0], FILESYSTEM)
    return {os.getpgid(pid) for pid in pids}


def check_no_orphans(build_dir, home, checks):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)  # adopt the relaunched host, to end it
    for how, sig in (("SIGTERM", signal.SIGTERM), ("SIGSEGV", signal.SIGSEGV), ("SIGKILL", signal.SIGKILL)):
        host, banner = start_host(build_dir, home, checks, "before " + how)
        if not banner:
            host.stop()
            continue
        groups = running_servers(host, banner)
        checks.expect(len(groups) == 1, f"the filesystem server runs before {how}", groups)
        os.kill(banner[0], sig)
        host.process.wait(timeout=60)
        if sig == signal.SIGSEGV:
            relaunched = host.accepting(start=banner[2] + 1)
            if relaunched:
                os.kill(relaunched[0], signal.SIGTERM)
                os.waitpid(relaunched[0], 0)
        left = wait_until(lambda: not any(group_members(g) for g in groups), timeout=20)
        checks.expect(left, f"no server process is left after {how} of the host")
        host.close_output()


def main():
    build_dir = sys.argv[1]
    for tool in ("node", "dbus-run-session", "gnome-keyring-daemon", "secret-tool"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed (scripts/install-deps.sh installs it)")
    if not (os.path.exists(EVERYTHING) and os.path.exists(FILESYSTEM)):
        skip("the MCP test servers are not installed (scripts/install-deps.sh runs npm ci in tests/e2e/mcp)")
    if os.environ.get("VELTO_MCP_PRIVATE_BUS") != "1":
        sys.exit(run_in_private_session())
    start_keyring()
    checks = Checks()
    home = tempfile.mkdtemp(prefix="velto-mcp-e2e-")
    host = None
    try:
        host, banner = start_host(build_dir, home, checks, "with a keyring")
        if banner:
            check_servers(Client(host.ports[1], banner[1]), checks, host, home)
        host.stop()
        # Read once the host has stopped: then every line it logged is in.
        checks.expect(SECRET not in host.log(), "the host's log holds no secret value")
        if checks.failures:
            host.print_log_tail()
        host = None
        check_no_orphans(build_dir, home, checks)
    finally:
        if host:
            host.stop()
        shutil.rmtree(home, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
