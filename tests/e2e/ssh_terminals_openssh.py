"""OpenSSH's ssh on terminals of a known size, as a user at a
132x40 terminal runs it: a shell starts at that size, a resumed durable shell
takes the size of the terminal that resumes it, ssh -t runs a command on a
terminal that follows the window and reports the signal that ended it, and
both see SSH_TTY (their terminal), SSH_CONNECTION and SSH_CLIENT; and
on pipes: a 10 MB burst right before the exit arrives whole and in order, a
command whose background job keeps its output open still ends, and
Unix-socket forwarding is refused with a log line that names it."""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from ssh_host_fixture import openssh_key_login, run_against_host, skip  # noqa: E402
from ssh_session_variables import TERMINAL_ORIGIN_COMMAND, TERMINAL_ORIGIN_SEEN, check_terminal_origin  # noqa: E402

PIN = "615243"
USER = "velto"
# A limit that only detects a hang; nothing is judged by the time taken.
HANG = 60
# The client's terminal type, sent in its pty-req.
TERM = "xterm-256color"

# ssh_args(host, *extra): the client's command line, set once the host runs.
# A key logs it in, so that nothing stands between ssh and its terminal.
ssh_base = None


def ssh_args(host, *extra):
    return ssh_base(*extra)


def window(columns, rows):
    return struct.pack("HHHH", rows, columns, 0, 0)


class Terminal:
    """A program on a pseudo-terminal of its own (its controlling terminal),
    as it would run in a terminal window of columns x rows."""

    def __init__(self, args, columns, rows):
        pid, fd = pty.fork()
        if pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, window(columns, rows))
            os.execvpe(args[0], args, {**os.environ, "TERM": TERM})
        self.pid, self.fd, self.output, self.status = pid, fd, b"", None

    def read_until(self, pattern, timeout=HANG):
        """The first match of pattern in what the program printed, reading as it prints."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            match = regex.search(self.output)
            if match or self.fd is None:
                return match
            ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return None
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:  # EIO: the program and its terminal are gone
                chunk = b""
            if not chunk:
                self.close_terminal()
            self.output += chunk

    def type(self, text):
        os.write(self.fd, text.encode())

    def resize(self, columns, rows):
        # The kernel tells the program (SIGWINCH), which tells the server.
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, window(columns, rows))

    def wait(self, timeout=HANG):
        """The program's exit status, reading its output to the end."""
        deadline = time.monotonic() + timeout
        while self.status is None and time.monotonic() < deadline:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done == self.pid:
                self.status = os.waitstatus_to_exitcode(status)
                break
            if self.fd is not None:
                self.read_until(rb"(?!)", timeout=0.2)
            else:
                pidfd = os.pidfd_open(self.pid)
                select.select([pidfd], [], [], max(0.0, deadline - time.monotonic()))
                os.close(pidfd)
        if self.fd is not None:
            self.read_until(rb"(?!)", timeout=0)
        return self.status

    def close_terminal(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def end(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.wait()
        self.close_terminal()


def wait_logged(host, text, timeout=HANG):
    return host.wait_for_log(text, timeout=timeout) is not None


def shell_checks(host, checks):
    # ssh -tt in a 132x40 terminal: the shell's terminal has that size from
    # its first command on, without any resize.
    term = Terminal(ssh_args(host, "-tt", "-o", "SetEnv=VELTO_SHELL_SESSION_ID=term-e2e"), 132, 40)
    try:
        term.type('print -r -- "S|$(stty size)|$TERM|$((40+2))"\r')
        checks.expect(term.read_until(f"S\\|40 132\\|{TERM}\\|42".encode()) is not None,
                      f"ssh -tt in a 132x40 terminal: stty size prints 40 132 at once ({term.output[-300:]!r})")
        term.type(TERMINAL_ORIGIN_COMMAND + "\r")
        term.read_until(TERMINAL_ORIGIN_SEEN.pattern)
        check_terminal_origin(checks, "the shell", term.output, host.port)
    finally:
        # The client goes away with its shell still running: it is parked.
        term.end()
    checks.expect(wait_logged(host, "shell detached id=term-e2e"), "the dropped shell is parked")

    # Resumed from a terminal of another size, the shell takes that size.
    term = Terminal(ssh_args(host, "-tt", "-o", "SetEnv=VELTO_SHELL_SESSION_ID=term-e2e"), 100, 30)
    try:
        term.type('print -r -- "R|$(stty size)|$((40+3))"\r')
        checks.expect(term.read_until(rb"R\|30 100\|43") is not None,
                      f"the resumed shell in a 100x30 terminal prints 30 100 ({term.output[-300:]!r})")
        checks.expect(b"attached" in term.output, "the shell was resumed, not started anew")
        # Its environment is its own: it keeps the values of the connection
        # that started it, and its terminal is still the one SSH_TTY names.
        term.type('print -r -- "W|$(tty)|$SSH_TTY|$((2+2))"\r')
        seen = term.read_until(rb"W\|([^|\r\n]*)\|([^|\r\n]*)\|4")
        checks.expect(seen is not None and seen.group(1) == seen.group(2) and seen.group(1).startswith(b"/dev/pts/"),
                      "the resumed shell's SSH_TTY still names its terminal", seen and seen.group(0))
        term.type("exit 0\r")
        checks.expect(term.wait() == 0, "exit in the resumed shell ends ssh with 0")
    finally:
        term.end()


def command_on_terminal_checks(host, checks):
    # ssh -t host tty: the command runs on a terminal of the client's size.
    term = Terminal(ssh_args(host, "-t") + ["tty; stty size; echo TERM=$TERM; " + TERMINAL_ORIGIN_COMMAND], 132, 40)
    status = term.wait()
    checks.expect(status == 0 and re.search(rb"^/dev/pts/\d+\r$", term.output, re.M) is not None,
                  f"ssh -t host tty prints a /dev/pts path ({status}, {term.output!r})")
    check_terminal_origin(checks, "ssh -t host cmd", term.output, host.port)
    checks.expect(b"40 132\r\n" in term.output, "the command's terminal has the client's size")
    checks.expect(f"TERM={TERM}\r\n".encode() in term.output, "the command sees the client's terminal type")

    # A window change reaches the command's terminal.
    script = 'stty size; while [ "$(stty size)" = "40 132" ]; do sleep 0.05; done; echo "now $(stty size)"'
    term = Terminal(ssh_args(host, "-t") + [script], 132, 40)
    try:
        if checks.expect(term.read_until(rb"40 132\r\n") is not None, "the command starts at 40 132"):
            term.resize(100, 30)
            checks.expect(term.read_until(rb"now 30 100") is not None,
                          f"a resized window reaches the command's terminal ({term.output!r})")
        checks.expect(term.wait() == 0, "the command then ends with 0")
    finally:
        term.end()

    # A command that a signal ends reports the signal alone, no exit status:
    # OpenSSH's ssh then exits 255, as with sshd.
    for flag in ("-t", "-T"):
        term = Terminal(ssh_args(host, flag) + ["kill -TERM $$"], 132, 40)
        status = term.wait()
        checks.expect(status == 255, f"ssh {flag} host 'kill -TERM $$' exits with 255 ({status}, {term.output!r})")
    seen = exit_signal_on_terminal(host)
    checks.expect(seen == ("TERM", -1), f"a client that reads exit-signal learns TERM, and no exit status ({seen})")


def exit_signal_on_terminal(host):
    """What asyncssh reads of a command on a terminal that SIGTERM ends."""
    try:
        import asyncio
        import asyncssh
    except ImportError:
        return "asyncssh is not installed"

    async def run():
        async with asyncssh.connect("127.0.0.1", host.port, username=USER, password=PIN, known_hosts=None,
                                    client_keys=None, agent_path=None) as connection:
            result = await connection.run("kill -TERM $$", term_type="xterm", term_size=(132, 40))
            return (result.exit_signal[0] if result.exit_signal else None), result.exit_status

    return asyncio.run(asyncio.wait_for(run(), HANG))


def pipe_checks(host, checks):
    # A burst right before the exit arrives whole and in order.
    result = subprocess.run(ssh_args(host) + ["seq 1 1500000"], capture_output=True, timeout=300)
    expected = subprocess.run(["seq", "1", "1500000"], capture_output=True).stdout
    checks.expect(len(expected) > 10_000_000, "the burst is more than 10 MB")
    checks.expect(result.returncode == 0 and result.stdout == expected,
                  f"a 10 MB burst right before the exit arrives whole and in order ({len(result.stdout)} bytes)")

    # A background job that keeps standard output open does not keep the
    # command from ending; it is left running, as it would be anywhere.
    result = subprocess.run(ssh_args(host) + ["(exec sleep 600) & echo $!; echo done"], capture_output=True,
                            timeout=HANG)
    lines = result.stdout.split()
    checks.expect(result.returncode == 0 and len(lines) == 2 and lines[1] == b"done",
                  f"a command whose background job holds its output open still ends ({result.stdout!r})")
    if lines and lines[0].isdigit():
        leftover = int(lines[0])
        checks.expect(os.path.exists(f"/proc/{leftover}"), "the background job is not ended for it")
        subprocess.run(ssh_args(host) + [f"kill {leftover}"], capture_output=True, timeout=HANG)


def streamlocal_checks(host, checks):
    folder = tempfile.mkdtemp(prefix="velto-streamlocal-")
    try:
        # ssh -L to a Unix socket: the client's listener takes a connection,
        # the host refuses the channel and says which kind it was.
        local = os.path.join(folder, "l.sock")
        client = subprocess.Popen(ssh_args(host, "-N", "-L", f"{local}:{folder}/remote.sock"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + HANG
            while not os.path.exists(local) and client.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(HANG)
                s.connect(local)
                checks.expect(s.recv(1) == b"", "a connection to ssh -L's socket is closed: the host refused it")
            checks.expect(wait_logged(host, "ssh direct-streamlocal@openssh.com refused: "
                                            "Unix-socket forwarding is not served"),
                          "the log names the refused direct-streamlocal@openssh.com channel")
        finally:
            client.terminate()
            client.wait(timeout=HANG)

        # ssh -R of a Unix socket: refused, and named in the log.
        result = subprocess.run(ssh_args(host, "-N", "-o", "ExitOnForwardFailure=yes", "-R",
                                         f"{folder}/r.sock:{folder}/target.sock"), capture_output=True, timeout=HANG)
        checks.expect(result.returncode != 0, f"ssh -R of a Unix socket is refused ({result.stderr!r})")
        checks.expect(wait_logged(host, "ssh streamlocal-forward@openssh.com refused: "
                                        "Unix-socket forwarding is not served"),
                      "the log names the refused streamlocal-forward@openssh.com request")
        checks.expect(not os.path.exists(f"{folder}/r.sock"), "no socket was made for it")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    for tool in ("ssh", "ssh-keygen", "seq"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    if not os.access("/bin/zsh", os.X_OK):
        skip("/bin/zsh is not installed")
    # A home with an empty .zshrc keeps zsh's first-run wizard away.
    home = tempfile.mkdtemp(prefix="velto-terminal-home-")
    open(os.path.join(home, ".zshrc"), "w").close()

    def run_checks(host, checks):
        global ssh_base
        ssh_base = openssh_key_login(host, USER)
        for part in (shell_checks, command_on_terminal_checks, pipe_checks, streamlocal_checks):
            print(f"-- {part.__name__}", flush=True)
            part(host, checks)

    run_against_host(sys.argv[1], PIN, run_checks, log_tail=20000, remove=(home,), env={"HOME": home},
                     login_shell="/bin/zsh")


if __name__ == "__main__":
    main()
