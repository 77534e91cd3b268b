"""What a session asks for besides a command, against OpenSSH's ssh (and
asyncssh where it reads what ssh cannot show) on 127.0.0.1: a script piped
into ssh without a terminal runs in the login shell on pipes and ends with
its own status, leaving no shell behind; a command or an interactive shell a
signal ends reports the signal alone (and whether it dumped core); agent and X11 forwarding are refused with a log line naming
the request; a key added to the host's keys file as the README says logs in,
and one that ssh-copy-id adds does not."""

import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import wait_until  # noqa: E402
from processes import processes_of  # noqa: E402
from ssh_host_fixture import openssh_key_login, run_against_host, skip  # noqa: E402

PIN = "573019"
USER = "velto"
# Only detects a hang; nothing is judged by the time taken.
HANG = 120

ssh_base = None


def ssh(command, *options, env=None):
    """`ssh options host command` with nothing on its standard input."""
    return subprocess.run(ssh_base(*options) + [command], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=HANG, env=env)


def piped(script, *options):
    """`printf script | ssh host`: no command, so a shell request without a terminal."""
    return subprocess.run(ssh_base(*options), input=script, capture_output=True, timeout=HANG)


def shells_of(host):
    """The login shells running below the host (a parked shell is one of
    them); the host's own command line names the shell too."""
    return processes_of(host.process.pid, "zsh") - {host.process.pid}


def piped_shell_checks(host, checks):
    script = b"echo pid=$$\necho piped-$((6*7))\nexit 3\necho never\n"
    result = piped(script)
    lines = result.stdout.decode(errors="replace").splitlines()
    checks.expect(result.returncode == 3 and lines[1:] == ["piped-42"],
                  "printf 'echo piped-$((6*7))\\nexit 3\\n' | ssh host prints piped-42 and exits 3",
                  (result.returncode, result.stdout, result.stderr))
    checks.expect(b"\x1b]" not in result.stdout, "no terminal escape sequence reaches the client's output")
    pid = lines[0].removeprefix("pid=") if lines else ""
    # The exit is reported only after the shell was collected: once ssh has
    # returned, a parked or leftover shell would still be below the host.
    checks.expect(host.wait_for_log(f"exec exit dialect=native pid={pid} status=3") is not None,
                  "the host logs the shell's end with its status", host.log_text()[-1500:])
    checks.expect(not shells_of(host), f"no shell is left running or parked ({shells_of(host)})")
    checks.expect("shell park id=" not in host.log_text(), "nothing was parked")
    checks.expect(host.wait_for_log("shell on pipes start user=velto shell=/bin/zsh") is not None,
                  "the log says the shell ran on pipes")

    # A heredoc, as `ssh host <<EOF` sends it: expanded by the shell, which
    # is not interactive and starts in the projects folder.
    result = piped(b'name=world\ncat <<EOF\nhello $name\nEOF\n'
                   b'case $- in *i*) echo interactive ;; *) echo batch ;; esac\npwd\n')
    checks.expect(result.returncode == 0 and result.stdout.decode().splitlines() == ["hello world", "batch", host.projects],
                  "a heredoc runs in a non-interactive shell in the projects folder", (result.stdout, result.stderr))

    # Standard error stays apart from standard output.
    result = piped(b"echo to-out\necho to-err >&2\nfalse\n")
    checks.expect((result.returncode, result.stdout, result.stderr) == (1, b"to-out\n", b"to-err\n"),
                  "the script's standard error arrives apart, and its last status is the exit status",
                  (result.returncode, result.stdout, result.stderr))

    # `cmd | ssh host` with a long script: every line runs, in order.
    script = b"".join(b"echo line-%d\n" % n for n in range(5000))
    result = piped(script)
    expected = b"".join(b"line-%d\n" % n for n in range(5000))
    checks.expect(result.returncode == 0 and result.stdout == expected,
                  f"a 5000-line script piped in runs whole ({len(result.stdout)} of {len(expected)} bytes)")

    # ssh -T without input: the shell reads end-of-file and ends.
    result = piped(b"", "-T")
    checks.expect(result.returncode == 0 and result.stdout == b"", "ssh -T host < /dev/null ends with 0",
                  (result.returncode, result.stdout, result.stderr))
    checks.expect(not shells_of(host), "and leaves no shell behind")


def exit_signal_checks(host, checks):
    for flag in ("-T", "-tt"):
        result = ssh("kill -TERM $$", flag)
        checks.expect(result.returncode == 255, f"ssh {flag} host 'kill -TERM $$' exits 255, as with sshd",
                      (result.returncode, result.stderr))
    checks.expect(ssh("exit 15").returncode == 15, "a command's own exit 15 is still 15")
    seen = asyncssh_exit("kill -TERM $$")
    checks.expect(seen == (-1, "TERM"), f"asyncssh reads exit-signal TERM and no exit status ({seen})")
    seen = asyncssh_exit("kill -9 $$", terminal=True)
    checks.expect(seen == (-1, "KILL"), f"on a terminal too: KILL and no exit status ({seen})")


def interactive_shell_signal_checks(host, checks):
    """An interactive shell (a shell request on a terminal, no command) that
    a signal ends reports the signal, as a command does."""
    status = openssh_shell_killed(b"kill -9 $$\r")
    checks.expect(status == 255, f"ssh -tt host, then 'kill -9 $$' typed into the shell: ssh exits 255 ({status})")
    seen = asyncssh_shell_exit("kill -9 $$")
    checks.expect(seen == (-1, "KILL", False), f"asyncssh reads exit-signal KILL, no core, no exit status ({seen})")
    # The shell replaced by a program that dumps core as it dies.
    dumper = "/bin/sh -c 'ulimit -c unlimited; kill -QUIT $$'"
    seen = asyncssh_shell_exit("exec " + dumper)
    core = kernel_writes_core(dumper)
    checks.expect(seen == (-1, "QUIT", core), f"the signal is reported with whether a core was dumped ({seen}, "
                  f"this machine {'writes' if core else 'writes no'} core)")
    checks.expect(host.wait_for_log(re.compile(r"shell exit id=\S+ status=9")) is not None,
                  "the host logs the killed shell's end with the signal's number")


def kernel_writes_core(command):
    """Whether a core is dumped here when `command`, run in place of a shell,
    ends by a signal: that depends on the machine (its core_pattern, a helper
    it pipes to)."""
    folder = tempfile.mkdtemp()
    try:
        pid = os.fork()
        if pid == 0:
            os.chdir(folder)
            os.execv("/bin/sh", ["/bin/sh", "-c", "exec " + command])
        _, status = os.waitpid(pid, 0)
        return os.WIFSIGNALED(status) and os.WCOREDUMP(status)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def openssh_shell_killed(line):
    """ssh -tt's exit status once `line` was typed into its interactive shell,
    typed after the shell's first output (its input stays open, since an
    end of input would park the shell)."""
    process = subprocess.Popen(ssh_base("-tt"), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        ready, _, _ = select.select([process.stdout], [], [], HANG)
        if not ready or not os.read(process.stdout.fileno(), 65536):
            return "the shell printed nothing"
        process.stdin.write(line)
        process.stdin.flush()
        # Drained so that the shell's output never fills the pipe.
        threading.Thread(target=process.stdout.read, daemon=True).start()
        return process.wait(timeout=HANG)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdin.close()


def asyncssh_shell_exit(line):
    """(exit_status, signal name, core dumped) of an interactive shell on a
    terminal as asyncssh reads them, `line` typed after its first output."""
    async def session(connection):
        process = await connection.create_process(term_type="xterm", term_size=(80, 24), encoding=None)
        await process.stdout.read(1)
        process.stdin.write(line.encode() + b"\r")
        await process.wait(check=False)
        signal = process.exit_signal
        return process.exit_status, (signal[0] if signal else None), (signal[1] if signal else None)

    return with_asyncssh(session)


def asyncssh_exit(command, terminal=False):
    """(exit_status, signal name) of a command as asyncssh reads them."""
    async def session(connection):
        options = {"term_type": "xterm", "term_size": (80, 24)} if terminal else {}
        result = await connection.run(command, **options)
        return result.exit_status, (result.exit_signal[0] if result.exit_signal else None)

    return with_asyncssh(session)


def with_asyncssh(session):
    """What `await session(connection)` answers on an asyncssh connection to
    the host, or why asyncssh cannot be used."""
    warnings.filterwarnings("ignore")  # Debian's asyncssh warns about old ciphers on import
    try:
        import asyncio
        import asyncssh
    except ImportError:
        return "asyncssh is not installed"
    host = with_asyncssh.host

    async def run():
        async with asyncssh.connect("127.0.0.1", host.port, username=USER, password=PIN, known_hosts=None,
                                    client_keys=None, agent_path=None) as connection:
            return await session(connection)

    return asyncio.run(asyncio.wait_for(run(), HANG))


def forwarding_checks(host, checks):
    folder = tempfile.mkdtemp(prefix="velto-fwd-", dir="/tmp")
    agent = None
    try:
        socket_path = os.path.join(folder, "agent.sock")
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", socket_path], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        if not checks.expect(wait_until(lambda: os.path.exists(socket_path), HANG), "a test agent listens"):
            return
        env = {**os.environ, "SSH_AUTH_SOCK": socket_path}
        result = ssh("echo with-agent-$((1+1))", "-A", env=env)
        checks.expect(result.returncode == 0 and result.stdout == b"with-agent-2\n",
                      "ssh -A host cmd still runs the command", (result.returncode, result.stderr))
        checks.expect(host.wait_for_log("ssh auth-agent-req@openssh.com refused: agent forwarding (ssh -A) "
                                        "is not offered") is not None,
                      "ssh -A leaves a log line naming the refused auth-agent-req@openssh.com")

        # A display name and an empty authority file: trusted forwarding (-Y)
        # sends ssh -X's x11-req with made-up credentials and needs no X
        # server for it (-X would first ask one for an untrusted cookie).
        authority = os.path.join(folder, "Xauthority")
        open(authority, "w").close()
        env = {**os.environ, "DISPLAY": "127.0.0.1:77", "XAUTHORITY": authority}
        result = ssh("echo with-x11", "-Y", env=env)
        checks.expect(result.returncode == 0 and result.stdout == b"with-x11\n",
                      "ssh -Y host cmd still runs the command", (result.returncode, result.stderr))
        checks.expect(host.wait_for_log("ssh x11-req refused: X11 forwarding (ssh -X) is not offered") is not None,
                      "ssh -X/-Y leaves a log line naming the refused x11-req")
    finally:
        if agent is not None:
            agent.terminate()
            agent.wait(timeout=HANG)
        shutil.rmtree(folder, ignore_errors=True)


def key_file_checks(host, checks):
    """The README's ways of adding a key, and ssh-copy-id's, which does not."""
    key = os.path.join(host.root, "readme_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "readme", "-f", key], check=True)
    with_key = ["ssh", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                "-p", str(host.port), f"{USER}@127.0.0.1", "echo key-ok"]
    with_pin = ["sshpass", "-p", PIN, "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "PubkeyAuthentication=no",
                "-p", str(host.port)]
    checks.expect(subprocess.run(with_key, capture_output=True, timeout=HANG).returncode != 0,
                  "a new key does not log in yet")

    if shutil.which("ssh-copy-id"):
        # ssh-copy-id keeps its temporary files in the client's ~/.ssh.
        client_home = os.path.join(host.root, "client-home")
        os.makedirs(os.path.join(client_home, ".ssh"), mode=0o700)
        result = subprocess.run(["sshpass", "-p", PIN, "ssh-copy-id", "-f", "-i", key + ".pub",
                                 "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                 "-o", "PubkeyAuthentication=no", "-p", str(host.port), f"{USER}@127.0.0.1"],
                                capture_output=True, timeout=HANG, env={**os.environ, "HOME": client_home})
        copied = os.path.join(host.home, ".ssh", "authorized_keys")
        checks.expect(result.returncode == 0 and os.path.exists(copied),
                      "ssh-copy-id writes ~/.ssh/authorized_keys of the host's account", result.stderr[-600:])
        checks.expect(subprocess.run(with_key, capture_output=True, timeout=HANG).returncode != 0,
                      "which the host does not read: the key still does not log in")

    with open(key + ".pub", "rb") as f:
        public = f.read()
    readme = ('f="${XDG_DATA_HOME:-$HOME/.local/share}/VeltoMacAmbervale/ssh_authorized_keys";\n'
              '    mkdir -p "${f%/*}" && cat >> "$f"')
    result = subprocess.run(with_pin + [f"{USER}@127.0.0.1", readme], input=public, capture_output=True,
                            timeout=HANG)
    checks.expect(result.returncode == 0, "the README's command adds the key over a PIN login", result.stderr)
    with open(os.path.join(host.app_folder, "ssh_authorized_keys"), "rb") as f:
        checks.expect(f.read().endswith(public), "into the host's own keys file")
    result = subprocess.run(with_key, capture_output=True, timeout=HANG)
    checks.expect(result.returncode == 0 and result.stdout == b"key-ok\n", "and the key then logs in at once",
                  (result.returncode, result.stderr))


def main():
    for tool in ("ssh", "ssh-keygen", "ssh-agent", "sshpass"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    if not os.access("/bin/zsh", os.X_OK):
        skip("/bin/zsh is not installed")

    def run(host, checks):
        global ssh_base
        ssh_base = openssh_key_login(host, USER)
        with_asyncssh.host = host
        piped_shell_checks(host, checks)
        exit_signal_checks(host, checks)
        interactive_shell_signal_checks(host, checks)
        forwarding_checks(host, checks)
        key_file_checks(host, checks)

    run_against_host(sys.argv[1], PIN, run, login_shell="/bin/zsh")


if __name__ == "__main__":
    main()
