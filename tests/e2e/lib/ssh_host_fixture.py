"""Starts tests/programs/ssh_server_host on 127.0.0.1 with a port the OS
chooses, in an application folder of its own, for the SSH end-to-end tests."""

import collections
import contextlib
import os
import shutil
import subprocess
import tempfile
import threading

from checks import HUNG_RUN_SECONDS, Checks, skip, wait_for_log  # noqa: F401  (the SSH scripts import them from here)

SKIP = 77


class SSHHost:
    def __init__(self, build_dir, pin, authorized_keys="", extra_args=(), stdin=None, preexec_fn=None, env=None,
                 account=None, login_shell="/bin/bash"):
        """account: (uid, gid) the host runs as, instead of the test's own
        (the test runs as root); its folders are handed to that account.
        login_shell: what commands and shells run in, whoever runs the test;
        None leaves it to the account's login shell."""
        self.program = os.path.join(build_dir, "tests", "programs", "ssh_server_host")
        if not os.access(self.program, os.X_OK):
            skip(f"{self.program} is not built")
        self.pin = pin
        self.root = tempfile.mkdtemp(prefix="velto-ssh-e2e-")
        self.app_folder = os.path.join(self.root, "data", "VeltoMacAmbervale")
        self.projects = os.path.join(self.root, "Projects")
        os.makedirs(self.app_folder, mode=0o700)
        os.makedirs(self.projects)
        self.write_authorized_keys(authorized_keys)
        self.auth_ok = 0
        self.advanced = 0
        self.said = collections.Counter()
        self._auth_event = threading.Condition()
        # The sessions' login shells read the profile of an empty home of the
        # host's own unless the test brings one (env HOME): the profile of
        # whoever runs the tests may take seconds per shell or print anything.
        self.home = (env or {}).get("HOME") or os.path.join(self.root, "home")
        os.makedirs(self.home, exist_ok=True)
        if account is not None:
            chown_tree(self.root, *account)
            preexec_fn = _become(*account)
        # Without TERM of its own the server's children show its default.
        environment = {k: v for k, v in os.environ.items() if k != "TERM"}
        environment.update(env or {})
        environment["HOME"] = self.home
        self.process = subprocess.Popen(
            [self.program, "--data-home", os.path.join(self.root, "data"), "--pin", pin,
             "--projects-root", self.projects, "--host", "127.0.0.1", "--port", "0",
             *(("--login-shell", login_shell) if login_shell else ()), *extra_args],
            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment,
            preexec_fn=preexec_fn)
        first = self.process.stdout.readline().split()
        if len(first) != 2 or first[0] != "PORT":
            self.stop()
            raise RuntimeError(f"server did not start: {first} {self.process.stderr.read()}")
        self.port = int(first[1])
        self._reader = threading.Thread(target=self._read_events, daemon=True)
        self._reader.start()

    def _read_events(self):
        for line in self.process.stdout:
            with self._auth_event:
                self.said[line.strip()] += 1
                if line.strip() == "AUTH_OK":
                    self.auth_ok += 1
                elif line.strip() == "ADVANCED":
                    self.advanced += 1
                self._auth_event.notify_all()

    def advance_pin_clock(self, milliseconds, timeout=30):
        """Moves the server's PIN-attempt clock (--pin-clock manual) and waits until it has moved."""
        with self._auth_event:
            target = self.advanced + 1
        self.process.stdin.write(f"advance {milliseconds}\n")
        self.process.stdin.flush()
        with self._auth_event:
            return self._auth_event.wait_for(lambda: self.advanced >= target, timeout)

    def tell(self, line, answer, timeout=30):
        """Writes a line to the server's standard input (the server must have
        been started with stdin=subprocess.PIPE) and waits for its answer."""
        with self._auth_event:
            target = self.said[answer] + 1
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        with self._auth_event:
            return self._auth_event.wait_for(lambda: self.said[answer] >= target, timeout)

    def wait_auth_ok(self, count, timeout=30):
        """Waits until the server has reported `count` successful logins."""
        with self._auth_event:
            return self._auth_event.wait_for(lambda: self.auth_ok >= count, timeout)

    def write_authorized_keys(self, text):
        with open(os.path.join(self.app_folder, "ssh_authorized_keys"), "w") as f:
            f.write(text)

    @property
    def host_key_file(self):
        return os.path.join(self.app_folder, "host_ed25519")

    @property
    def log_file(self):
        return os.path.join(self.app_folder, "Logs", "ambervale.log")

    def log_text(self):
        try:
            with open(self.log_file) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, count=1, start=0, timeout=HUNG_RUN_SECONDS):
        """The line the server writes to its log, once it is there (checks.wait_for_log)."""
        return wait_for_log(self.log_text, pattern, count, start, timeout)

    def stop(self):
        """Stops the server; its log is complete afterwards."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def chown_tree(root, uid, gid):
    """Hands a folder and everything in it to an account."""
    for folder, _, files in os.walk(root):
        for name in [folder, *(os.path.join(folder, f) for f in files)]:
            os.chown(name, uid, gid)


def _become(uid, gid):
    def become():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return become


@contextlib.contextmanager
def serving(host, checks, log_tail=None):
    """Hands the started host to the block; afterwards stops it, prints its
    log (the last log_tail characters) when a check failed or the block
    raised, and removes the host's folder."""
    completed = False
    try:
        yield host
        completed = True
    finally:
        host.stop()
        if checks.failures or not completed:
            log = host.log_text()
            print("---- server log ----")
            print(log[-log_tail:] if log_tail else log)
        host.cleanup()


def openssh_key_login(host, user):
    """Makes a client key that the host accepts; answers ssh_base(*extra),
    the command line of OpenSSH's client logging in with it as user on the
    host (extra options go before the destination)."""
    key = os.path.join(host.root, "client_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key], check=True)
    with open(key + ".pub") as f:
        host.write_authorized_keys(f.read())

    def ssh_base(*extra):
        return ["ssh", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                "-o", "ConnectTimeout=30", "-p", str(host.port), *extra, f"{user}@127.0.0.1"]

    return ssh_base


def run_against_host(build_dir, pin, run_checks, log_tail=None, remove=(), **host_options):
    """Starts the host, runs run_checks(host, checks) while `serving` it,
    removes the folders in `remove`, and exits with the verdict of the
    checks."""
    checks = Checks()
    try:
        with serving(SSHHost(build_dir, pin, **host_options), checks, log_tail) as host:
            run_checks(host, checks)
    finally:
        for folder in remove:
            shutil.rmtree(folder, ignore_errors=True)
    checks.finish()
