"""Interactive shells through OpenSSH's ssh -tt in a tmux pane on 127.0.0.1:
typed commands run, a resized pane reaches the shell, and the exit status of
the shell's own exit is the status ssh itself exits with."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from ssh_host_fixture import run_against_host, skip  # noqa: E402

PIN = "271828"
TIMEOUT = 30


def wait_for(condition, timeout=TIMEOUT):
    """Waits until condition() holds, looking again every 20 ms."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class Pane:
    """One tmux server of the test's own with one pane that runs ssh -tt."""

    def __init__(self, host, name):
        self.socket = os.path.join(host.root, f"tmux-{name}.sock")
        self.result = os.path.join(host.root, f"ssh-{name}.status")
        ssh = (f"sshpass -p {PIN} ssh -tt -F /dev/null -o StrictHostKeyChecking=no "
               f"-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o PubkeyAuthentication=no "
               f"-o NumberOfPasswordPrompts=1 -p {host.port} velto@127.0.0.1")
        command = f"{ssh}; echo \"EXIT:$?\" > {self.result}.part && mv {self.result}.part {self.result}"
        self.tmux("new-session", "-d", "-s", "main", "-x", "100", "-y", "30", "bash", "-c", command)
        self.tmux("set-option", "-g", "status", "off")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-f", "/dev/null", "-S", self.socket, *args], capture_output=True, text=True,
                              timeout=TIMEOUT)

    def type(self, text):
        self.tmux("send-keys", "-t", "main", "-l", text)
        self.tmux("send-keys", "-t", "main", "Enter")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-J", "-t", "main", "-S", "-200").stdout

    def shows(self, text):
        return wait_for(lambda: text in self.screen())

    def exit_status(self):
        if not wait_for(lambda: os.path.exists(self.result)):
            return None
        with open(self.result) as f:
            return f.read().strip()

    def close(self):
        self.tmux("kill-server")


def wait_logged(host, pattern, count=1):
    return host.wait_for_log(re.compile(pattern), count)


def run_checks(host, checks):
    for n, code in enumerate((0, 7)):
        pane = Pane(host, f"exit{code}")
        try:
            ready = wait_logged(host, r"shell stdout first \d+B", n + 1)
            checks.expect(ready, "ssh -tt gets a shell that prints its prompt")
            if not ready:
                print(pane.screen())
                continue
            pane.type('print -r -- "tm-$((6*7))"')
            checks.expect(pane.shows("tm-42"), "a typed command runs in the shell")
            if code == 0:
                pane.tmux("resize-window", "-t", "main", "-x", "120", "-y", "40")
                pane.type('print -r -- "size-$(stty size | tr " " x)"')
                checks.expect(pane.shows("size-40x120"), "a resized pane resizes the shell's terminal")
            pane.type(f"exit {code}")
            status = pane.exit_status()
            checks.expect(status == f"EXIT:{code}", f"exit {code} in the shell makes ssh exit with {code} ({status})")
            if status != f"EXIT:{code}":
                print(pane.screen())
        finally:
            pane.close()


def main():
    for tool in ("ssh", "sshpass", "tmux"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    if not os.access("/bin/zsh", os.X_OK):
        skip("/bin/zsh is not installed")
    # A home with an empty .zshrc keeps zsh's first-run wizard away.
    home = tempfile.mkdtemp(prefix="velto-shell-home-")
    open(os.path.join(home, ".zshrc"), "w").close()
    os.environ["HOME"] = home
    run_against_host(sys.argv[1], PIN, run_checks, remove=(home,), env={"HOME": home}, login_shell="/bin/zsh")


if __name__ == "__main__":
    main()
