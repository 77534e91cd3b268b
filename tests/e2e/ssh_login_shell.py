"""Commands, piped scripts and interactive shells run in the login shell of
the account the host runs as, through OpenSSH's ssh: accounts made by the
test with zsh and bash as their login shells get their own shell and its
start-up files, and an account whose entry names no program gets /bin/sh
with a log line that says why."""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import HUNG_RUN_SECONDS, Checks  # noqa: E402
from ssh_host_fixture import SSHHost, chown_tree, openssh_key_login, serving, skip  # noqa: E402

PIN = "530177"
# useradd's and userdel's statuses when they cannot update the account files.
ACCOUNT_FILES_BUSY = (1, 10)
USER = "velto"

# zsh's own syntax: bash and sh answer "bad substitution".
ZSH_PROBE = "echo mark=$MARK; echo ${(U):-upper}\n"
ZSH_ANSWER = b"mark=from-zshenv\nUPPER\n"
# bash's own variable, and a mark that only a login shell's profile sets.
BASH_PROBE = 'echo "shell=${BASH_VERSION:+bash} mark=$MARK"\n'
BASH_ANSWER = b"shell=bash mark=from-profile\n"


class Account:
    """A local account made for the test (useradd), with a home of its own
    outside /home; removed again by remove()."""

    def __init__(self, parent, tag, shell, files):
        self.name = f"vls{os.getpid()}{tag}"
        self.home = tempfile.mkdtemp(prefix=f"home-{tag}-", dir=parent)
        made = account_files_tool(["useradd", "--no-create-home", "--home-dir", self.home, "--shell", shell,
                                   "--user-group", self.name])
        if made.returncode != 0:
            raise RuntimeError(f"useradd {self.name}: {made.stderr}")
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        for name, text in files.items():
            with open(os.path.join(self.home, name), "w") as f:
                f.write(text)
        chown_tree(self.home, self.uid, self.gid)

    def remove(self):
        removed = account_files_tool(["userdel", "--force", self.name])
        if removed.returncode != 0:
            print(f"userdel {self.name}: {removed.stderr}", flush=True)


def account_files_tool(argv):
    """Runs useradd or userdel. Another program changing accounts at the
    same moment holds the account files' lock, and these tools then fail at
    once (status 1 or 10) instead of waiting their turn: a few tries."""
    for _ in range(50):
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode not in ACCOUNT_FILES_BUSY:
            break
        time.sleep(0.1)
    return done


def can_run(account, build):
    """Whether the account reaches the built host and the temporary folder
    the host's own folder is made in (a checkout or a TMPDIR only root may
    enter is out of its reach)."""
    program = os.path.join(build, "tests", "programs", "ssh_server_host")
    return all(subprocess.run(["setpriv", "--reuid", str(account.uid), "--regid", str(account.gid), "--clear-groups",
                               "test", "-x", path], capture_output=True).returncode == 0
               for path in (program, tempfile.gettempdir()))


def run(argv, stdin_text):
    return subprocess.run(argv, input=stdin_text.encode(), capture_output=True, timeout=HUNG_RUN_SECONDS)


def interactive(ssh, line):
    """Types `line` into an interactive shell on a terminal (ssh -tt) and
    answers all the terminal showed until the shell ended. The client's
    input stays open until then: its end would park the shell."""
    process = subprocess.Popen([*ssh("-tt")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    hang = threading.Timer(HUNG_RUN_SECONDS, process.kill)
    hang.start()
    try:
        process.stdin.write(line.encode())
        process.stdin.flush()
        output = process.stdout.read()
        process.wait()
    finally:
        hang.cancel()
        process.stdin.close()
    return output


def with_host(build, account, checks, body):
    host = SSHHost(build, PIN, env={"HOME": account.home}, account=(account.uid, account.gid), login_shell=None)
    with serving(host, checks):
        body(host, openssh_key_login(host, USER))


def zsh_account(build, parent, checks):
    account = Account(parent, "z", shutil.which("zsh"), {".zshenv": "export MARK=from-zshenv\n"})
    try:
        if not can_run(account, build):
            skip("the test accounts cannot reach the build folder or the temporary folder")

        def body(host, ssh):
            command = run([*ssh(), ZSH_PROBE], "")
            checks.expect(command.stdout == ZSH_ANSWER and command.returncode == 0,
                          "a zsh account's command runs in zsh after its .zshenv", command)
            piped = run([*ssh("-T")], ZSH_PROBE)
            checks.expect(piped.stdout == ZSH_ANSWER and piped.returncode == 0,
                          "a zsh account's piped script runs in zsh after its .zshenv", piped)
        with_host(build, account, checks, body)
    finally:
        account.remove()


def bash_account(build, parent, checks):
    # As a new account's profile does: a login bash runs .bashrc through it.
    profile = 'export MARK=from-profile\nif [ -n "$BASH_VERSION" ]; then . "$HOME/.bashrc"; fi\n'
    account = Account(parent, "b", shutil.which("bash"),
                      {".profile": profile, ".bashrc": "BASHRC_RAN=yes\n"})
    try:
        def body(host, ssh):
            shown = interactive(ssh, 'echo "shell=${BASH_VERSION:+bash} rc=${BASHRC_RAN-no} tty=$(tty)"; exit\n')
            checks.expect(b"shell=bash rc=yes tty=/dev/pts/" in shown,
                          "a bash account's interactive shell is bash on a terminal and ran its .bashrc", shown)
            piped = run([*ssh("-T")], BASH_PROBE)
            checks.expect(piped.stdout == BASH_ANSWER and piped.returncode == 0,
                          "a bash account's piped script runs in a login bash", piped)
            command = run([*ssh(), BASH_PROBE], "")
            checks.expect(command.stdout == BASH_ANSWER, "a bash account's command runs in a login bash", command)
        with_host(build, account, checks, body)
    finally:
        account.remove()


def fallback_accounts(build, parent, checks):
    not_executable = os.path.join(parent, "not-a-program")
    with open(not_executable, "w") as f:
        f.write("echo never\n")
    os.chmod(not_executable, 0o644)
    cases = [
        ("e", "", "its passwd entry names no shell"),
        ("m", "/nonexistent/velto-shell", '"/nonexistent/velto-shell" is not an executable program'),
        ("n", not_executable, f'"{not_executable}" is not an executable program'),
    ]
    sh = os.path.realpath("/bin/sh").encode()
    for tag, shell, cause in cases:
        account = Account(parent, tag, shell, {})
        try:
            def body(host, ssh):
                # The shell the command runs in is the process the command sees as $$.
                command = run([*ssh(), "readlink /proc/$$/exe; readlink /proc/$$/exe"], "")
                checks.expect(command.stdout == sh + b"\n" + sh + b"\n",
                              f"an account whose shell is {shell!r} runs commands in /bin/sh", command)
                piped = run([*ssh("-T")], "readlink /proc/$$/exe\n")
                checks.expect(piped.stdout == sh + b"\n", f"... and piped scripts ({shell!r})", piped)
                line = f"login shell of {account.name}: {cause}; commands and shells run /bin/sh"
                checks.expect(host.wait_for_log(line) is not None, f"the log says why ({shell!r})", line)
                # Written after the second connection chose its shell.
                host.wait_for_log("shell on pipes start user=velto shell=/bin/sh")
                checks.expect(host.log_text().count(line) == 1, f"and says it once ({shell!r})")
            with_host(build, account, checks, body)
        finally:
            account.remove()


def main():
    build = sys.argv[1]
    if os.geteuid() != 0:
        skip("making the test's accounts (useradd) needs root")
    for tool in ("ssh", "ssh-keygen", "useradd", "userdel", "setpriv", "zsh", "bash"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    checks = Checks()
    parent = tempfile.mkdtemp(prefix="velto-login-shell-")
    os.chmod(parent, 0o755)
    try:
        zsh_account(build, parent, checks)
        bash_account(build, parent, checks)
        fallback_accounts(build, parent, checks)
    finally:
        shutil.rmtree(parent, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
