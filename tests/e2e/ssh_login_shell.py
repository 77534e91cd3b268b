"""Commands, piped scripts and interactive shells run in the login shell of
the account the host runs as, through OpenSSH's ssh, started as sshd starts
one: accounts made by the test with bash, zsh, dash, fish and tcsh as their
login shells get their own shell, its login start-up file read and SHELL
naming it, for a command, a script on pipes (with its exit status) and a
terminal. `bash -s -- words` gives the script piped to it its arguments,
whatever the account's shell. An account whose entry names no program gets
/bin/sh with a log line that says why; a teammate, where the owner's shell
lies outside its sandbox, gets /bin/sh too, and the log says why once."""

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
import team_cloud as team  # noqa: E402

PIN = "530177"
# useradd's and userdel's statuses when they cannot update the account files.
ACCOUNT_FILES_BUSY = (1, 10)
USER = "velto"

# Each shell's row: the start-up files its account gets, where the mark is
# set by the one that shell alone reads as a login shell, and a line in its
# language answering the mark, SHELL and what shows the shell is that one
# ({} is the account's shell, {real} where its links lead).
SHELLS = [
    # zsh's own syntax (bash and sh answer "bad substitution"); .zshenv runs
    # in every zsh, .zprofile in a login one.
    ("z", "zsh", {".zshenv": "export ENV_MARK=from-zshenv\n", ".zprofile": "export MARK=from-zprofile\n"},
     'echo "mark=$MARK env=$ENV_MARK shell=$SHELL ${(U):-upper}"', "mark=from-zprofile env=from-zshenv shell={} UPPER"),
    # As a new account's profile does: a login bash runs .bashrc through it.
    ("b", "bash", {".profile": 'export MARK=from-profile\nif [ -n "$BASH_VERSION" ]; then . "$HOME/.bashrc"; fi\n',
                   ".bashrc": "BASHRC_RAN=yes\n"},
     'echo "mark=$MARK shell=$SHELL ${BASH_VERSION:+bash} rc=${BASHRC_RAN-no}"',
     "mark=from-profile shell={} bash rc=yes"),
    ("d", "dash", {".profile": "MARK=from-profile\n"},
     'echo "mark=$MARK shell=$SHELL exe=$(readlink /proc/$$/exe)"', "mark=from-profile shell={} exe={real}"),
    ("f", "fish", {".config/fish/config.fish": "if status is-login\n    set -g MARK from-fish-login\nend\n"},
     'echo "mark=$MARK shell=$SHELL fish=$fish_pid" | string replace -r "fish=[0-9]+\\$" fish',
     "mark=from-fish-login shell={} fish"),
    # $?tcsh: 1 where tcsh's own variable is set.
    ("t", "tcsh", {".login": "setenv MARK from-login\n"},
     'echo "mark=$MARK shell=$SHELL $?tcsh"', "mark=from-login shell={} 1"),
]
# A comment that makes the account's passwd entry larger than 16 KiB.
LONG_COMMENT = 20000
TCSH_WITHOUT_TERMINAL = "Thus no job control in this shell.\n"
# What `bash -s` with words after it gives the script piped to it, as sshd does.
ARGUMENTS_SCRIPT = 'echo "args=$# [$*] first=[$1]"\n'
ARGUMENTS = [("bash -s -- one two", "args=2 [one two] first=[one]"),
             ("bash -s -- 'one two' \"three\"", "args=2 [one two three] first=[one two]")]


class Account:
    """A local account made for the test (useradd), with a home of its own
    outside /home; removed again by remove()."""

    def __init__(self, parent, tag, shell, files, comment=""):
        self.name = f"vls{os.getpid()}{tag}"
        self.home = tempfile.mkdtemp(prefix=f"home-{tag}-", dir=parent)
        made = account_files_tool(["useradd", "--no-create-home", "--home-dir", self.home, "--shell", shell,
                                   "--comment", comment, "--user-group", self.name])
        if made.returncode != 0:
            raise RuntimeError(f"useradd {self.name}: {made.stderr}")
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.home, name)), exist_ok=True)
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


def shell_accounts(build, parent, checks):
    for tag, name, files, probe, answer in SHELLS:
        shell = shutil.which(name)
        expected = answer.format(shell, real=os.path.realpath(shell))
        account = Account(parent, tag, shell, files)
        try:
            if not can_run(account, build):
                skip("the test accounts cannot reach the build folder or the temporary folder")

            def body(host, ssh):
                command = run([*ssh(), probe], "")
                checks.expect(command.stdout.decode() == expected + "\n" and command.returncode == 0,
                              f"a {name} account's command runs in a login {name}", command)
                piped = run([*ssh("-T")], probe + "\nexit 3\n")
                # A login tcsh without a terminal first says it has no job
                # control, as it does to sshd's clients.
                said = piped.stdout.decode().split(TCSH_WITHOUT_TERMINAL, 1)[-1]
                checks.expect(said == expected + "\n" and piped.returncode == 3,
                              f"a {name} account's script on pipes runs in a login {name} and ends with its status",
                              piped)
                shown = interactive(ssh, probe + "; exit\n")
                checks.expect(expected.encode() in shown, f"a {name} account's terminal runs a login {name}", shown)
                # The dialect's bash, whatever the account's shell.
                for words, arguments in ARGUMENTS:
                    given = run([*ssh(), words], ARGUMENTS_SCRIPT)
                    checks.expect(given.stdout.decode() == arguments + "\n" and given.returncode == 0,
                                  f"`{words}` gives the piped script its arguments ({name} account)", given)
            with_host(build, account, checks, body)
        finally:
            account.remove()


def long_entry_account(build, parent, checks):
    """An entry longer than the first buffer the host reads it into is read
    again with a larger one: still the account's own shell."""
    zsh = shutil.which("zsh")
    account = Account(parent, "r", zsh, {}, comment="x" * LONG_COMMENT)
    try:
        def body(host, ssh):
            command = run([*ssh(), 'echo "zsh=${ZSH_VERSION:+yes} shell=$SHELL"'], "")
            checks.expect(command.stdout.decode() == f"zsh=yes shell={zsh}\n",
                          "an account with a passwd entry of 20,000 bytes runs its own shell", command)
            checks.expect("login shell of" not in host.log_text(), "and nothing says it fell back")
        with_host(build, account, checks, body)
    finally:
        account.remove()


def teammate_fallback(build, parent, checks):
    """The host runs as root with a login shell under a temporary folder,
    which no teammate sandbox shows: a teammate's command runs /bin/sh, and
    the log says why once."""
    own_shell = os.path.join(parent, "own-shell")
    shutil.copy(os.path.realpath("/bin/sh"), own_shell)
    os.chmod(own_shell, 0o755)
    cloud = team.Cloud(os.path.join(parent, "team"))
    ticket = cloud.signer.with_openssl(team.ticket_claims(team.ALICE))
    host = SSHHost(build, team.PIN, extra_args=cloud.arming(), login_shell=own_shell)
    probe = 'echo "shell=$SHELL exe=$(readlink /proc/$$/exe)"'
    with serving(host, checks):
        teammate = team.ssh(host, f"u_{team.ALICE}", probe, ticket)
        if "teammate sandbox unavailable" in teammate.stderr:
            print(f"the teammate's part was not run: {teammate.stderr.strip().splitlines()[-1]}", flush=True)
            return
        sh = os.path.realpath("/bin/sh")
        checks.expect(teammate.stdout == f"shell=/bin/sh exe={sh}\n" and teammate.returncode == 0,
                      "a teammate's command runs /bin/sh where the owner's shell is outside its sandbox", teammate)
        again = team.ssh(host, f"u_{team.ALICE}", probe, ticket)
        checks.expect(again.stdout == teammate.stdout, "... every time", again)
        line = (f"login shell {own_shell} lies outside what a teammate's sandbox shows; "
                "teammates' commands and shells run /bin/sh")
        # The log is written apart from the answers: the line is waited for,
        # then counted.
        checks.expect(host.wait_for_log(line) is not None and host.log_text().count(line) == 1,
                      "the log says why once", line)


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
    for tool in ("ssh", "ssh-keygen", "useradd", "userdel", "setpriv", "sshpass", "openssl",
                 *(name for _, name, *_ in SHELLS)):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    checks = Checks()
    parent = tempfile.mkdtemp(prefix="velto-login-shell-")
    os.chmod(parent, 0o755)
    try:
        shell_accounts(build, parent, checks)
        long_entry_account(build, parent, checks)
        fallback_accounts(build, parent, checks)
        teammate_fallback(build, parent, checks)
    finally:
        shutil.rmtree(parent, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
