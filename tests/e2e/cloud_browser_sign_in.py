#!/usr/bin/python3
"""The browser sign-in end to end: the real token store (the 0600 file, then
gnome-keyring's Secret Service), the real cloud client against the stand-in
cloud, and the single-instance forwarder. A stand-in xdg-open first on PATH
plays the browser: it asks the authorize page with curl, reads the 302's
Location and starts the host binary with that URL, as the scheme's desktop
entry would, so the callback travels through the forwarding socket.

Usage: cloud_browser_sign_in.py <build folder>
"""

import http.client
import json
import os
import shutil
import ssl
import stat
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip  # noqa: E402
from scratch import scratch_parent  # noqa: E402
from cloud_standin_process import StandIn  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
PROGRAM = os.path.join(BUILD, "tests", "programs", "cloud_sign_in")
HOST = os.path.join(BUILD, "app", "VeltoMacAmbervale")
INVALID = "OAuth callback invalid or expired. Sign in through the browser again."
NO_BROWSER = "Could not open the browser to sign in."
TIMEOUT = 60

XDG_OPEN = r'''#!/usr/bin/python3
import os, subprocess, sys
location = subprocess.run(["curl", "-sS", "--cacert", os.environ["STANDIN_CA"], "-o", "/dev/null",
                           "-w", "%{redirect_url}", sys.argv[1]], capture_output=True, text=True, check=True).stdout
if open(os.environ["XDG_OPEN_MODE_FILE"]).read().strip() == "hold":
    with open(os.environ["HOLD_FIFO"], "w") as fifo:
        fifo.write(location + "\n")
    sys.exit(0)
sys.exit(subprocess.run([os.environ["HOST_BINARY"], location]).returncode)
'''

OTHER_UID_CLIENT = r'''
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except PermissionError:
    print("EACCES"); sys.exit(0)
try:
    s.sendall(b"veltomac://oauth/callback?code=x&state=y"); s.shutdown(socket.SHUT_WR)
    print("answer=%r" % s.recv(16))
except (BrokenPipeError, ConnectionResetError):
    print("closed")  # refused before the URL was even read
'''


class Program:
    """cloud_sign_in with its output lines collected as they come."""

    def __init__(self, env, *extra):
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen([PROGRAM, "--base", STAND_IN.url, "--ca", STAND_IN.ca, *extra],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, env=env)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait_for(self, wanted):
        with self.changed:
            found = self.changed.wait_for(lambda: wanted in self.lines or None in self.lines, timeout=TIMEOUT)
            return found and wanted in self.lines

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def finish(self):
        if self.process.stdin and not self.process.stdin.closed:
            try:
                self.send("quit")
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        code = self.process.wait(timeout=TIMEOUT)
        self.wait_for(None)
        return code

    def text(self):
        with self.changed:
            return "\n".join(line for line in self.lines if line is not None)


def environment(name, path_folders, bus=None):
    data = os.path.join(SCRATCH, name, "data")
    home = os.path.join(SCRATCH, name, "home")
    os.makedirs(data, exist_ok=True)
    os.makedirs(home, exist_ok=True)
    env = {"HOME": home, "XDG_DATA_HOME": data, "XDG_CONFIG_HOME": os.path.join(SCRATCH, name, "config"),
           "XDG_RUNTIME_DIR": RUNTIME, "PATH": ":".join(path_folders), "STANDIN_CA": STAND_IN.ca,
           "HOST_BINARY": HOST, "XDG_OPEN_MODE_FILE": MODE_FILE, "HOLD_FIFO": FIFO,
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""), "LANG": "C.UTF-8"}
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
    return env, data


def set_browser(mode):
    with open(MODE_FILE, "w") as out:
        out.write(mode)


def held_url():
    # A read may open the FIFO while the last stand-in still holds its end
    # and then see only that one's close: the next writer's line is the URL.
    while True:
        with open(FIFO) as fifo:
            line = fifo.readline().strip()
        if line:
            return line


def open_as_desktop_entry(url, env):
    return subprocess.run([HOST, url], env=env, timeout=TIMEOUT, capture_output=True, text=True)


def file_texts(folder, skip_names=("secrets.json",)):
    texts = []
    for root, _, files in os.walk(folder):
        for name in files:
            if name not in skip_names:
                with open(os.path.join(root, name), "rb") as f:
                    texts.append((os.path.join(root, name), f.read().decode("utf-8", "replace")))
    return texts


def token_request(body):
    context = ssl.create_default_context(cafile=STAND_IN.ca)
    connection = http.client.HTTPSConnection("127.0.0.1", STAND_IN.ports["tls"], context=context, timeout=TIMEOUT)
    payload = json.dumps(body)
    connection.putrequest("POST", "/v1/oauth/token", skip_accept_encoding=True, skip_host=True)
    connection.putheader("Host", "127.0.0.1")
    for name, value in (("Content-Type", "application/json"), ("Accept", "application/json"),
                        ("User-Agent", "VeltoCloudClient/1"), ("Content-Length", str(len(payload)))):
        connection.putheader(name, value)
    connection.endheaders(payload.encode())
    reply = connection.getresponse()
    return reply.status, reply.read().decode()


def main():
    global STAND_IN, SCRATCH, RUNTIME, MODE_FILE, FIFO
    for tool in ("curl", "setpriv"):
        if not shutil.which(tool):
            skip(tool + " is not installed")
    if not os.access(PROGRAM, os.X_OK) or not os.access(HOST, os.X_OK):
        skip("the programs are not built")
    checks = Checks()
    SCRATCH = tempfile.mkdtemp(prefix="cloud-sign-in-", dir=scratch_parent(BUILD))
    # The runtime folder sits where another user could reach it but for our
    # own folder's 0700, so the other-uid case tests the socket's defences.
    RUNTIME = tempfile.mkdtemp(prefix="velto-runtime-")
    os.chmod(RUNTIME, 0o755)
    os.makedirs(os.path.join(SCRATCH, "standin"))
    STAND_IN = StandIn(os.path.join(SCRATCH, "standin"))
    bin_folder = os.path.join(SCRATCH, "bin")
    os.makedirs(bin_folder)
    with open(os.path.join(bin_folder, "xdg-open"), "w") as out:
        out.write(XDG_OPEN)
    os.chmod(os.path.join(bin_folder, "xdg-open"), 0o755)
    MODE_FILE = os.path.join(SCRATCH, "browser-mode")
    FIFO = os.path.join(SCRATCH, "held-url")
    os.mkfifo(FIFO)
    set_browser("deliver")
    outputs, data_folders = [], []
    try:
        # ---- success with the 0600 file, then a second run finds the session
        env, data = environment("file", [bin_folder, "/usr/bin", "/bin"])
        data_folders.append(data)
        program = Program(env)
        checks.expect(program.wait_for("ready"), "the sign-in program listens")
        program.send("start")
        checks.expect(program.wait_for("attempt 1 done") and program.wait_for("attempt 1 ended"),
                      "the browser sign-in completes through the forwarding socket", program.text())
        checks.expect("[velto-oauth] token exchange ok" in program.lines, "the exchange is reported on stdout")

        # ---- the cloud refuses, sends a wrong state, sends no code
        cases = [("deny", "Owner said no\x07", "attempt 2 error: Owner said no\ufffd"),
                 ("wrong_state", None, "attempt 3 error: " + INVALID),
                 ("no_code", None, "attempt 4 error: " + INVALID)]
        for mode, description, expected in cases:
            STAND_IN.command(op="oauth_mode", mode=mode, **({"description": description} if description else {}))
            program.send("start")
            checks.expect(program.wait_for(expected), "%s ends with %r" % (mode, expected), program.text())
        STAND_IN.command(op="oauth_mode", mode="ok")

        # ---- cancel: no onError, and a callback arriving after it is dropped
        set_browser("hold")
        program.send("start")
        late = held_url()
        program.send("cancel")
        checks.expect(program.wait_for("attempt 5 ended") and "[velto-oauth] canceled" in program.lines,
                      "cancel ends the attempt as cancelled")
        checks.expect(open_as_desktop_entry(late, env).returncode == 0, "a second launch hands its URL over and exits 0")
        checks.expect(program.wait_for("open-url taken=false"), "a callback after the cancel is dropped")
        checks.expect(not any(l.startswith("attempt 5 error") or l.startswith("attempt 5 done") for l in program.lines),
                      "a cancelled attempt calls neither callback")

        # ---- a second start: the first attempt's callbacks never run
        program.send("start")
        first = held_url()
        program.send("start")
        second = held_url()
        checks.expect(program.wait_for("attempt 6 ended"), "a second start ends the first attempt")
        open_as_desktop_entry(first, env)
        checks.expect(program.wait_for("attempt 7 error: " + INVALID), "the first attempt's callback is refused (code 3)")
        open_as_desktop_entry(second, env)
        checks.expect(program.wait_for("open-url taken=false"), "nothing waits any more")
        checks.expect(not any(l and (l.startswith("attempt 6 done") or l.startswith("attempt 6 error"))
                              for l in program.lines), "the first attempt's callbacks never run")
        set_browser("deliver")

        # ---- another uid cannot hand over a URL
        socket_path = os.path.join(RUNTIME, "VeltoMacAmbervale", "url.sock")
        other = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                 OTHER_UID_CLIENT, socket_path]
        if os.geteuid() == 0:
            blocked = subprocess.run(other, capture_output=True, text=True, timeout=TIMEOUT)
            checks.expect(blocked.stdout.strip() == "EACCES", "the 0700 folder keeps another uid out",
                          blocked.stdout + blocked.stderr)
            folder = os.path.dirname(socket_path)
            os.chmod(folder, 0o711)
            os.chmod(socket_path, 0o666)
            loosened = subprocess.run(other, capture_output=True, text=True, timeout=TIMEOUT)
            os.chmod(socket_path, 0o600)
            os.chmod(folder, 0o700)
            checks.expect(loosened.stdout.strip() in ("answer=b''", "closed"), "with loose modes SO_PEERCRED still refuses",
                          loosened.stdout + loosened.stderr)
            checks.expect(program.wait_for("log [app] URL forwarder refused a connection from uid 65534"),
                          "the refusal is logged")
        else:
            print("note: another uid needs root to test; skipped that case")

        checks.expect(program.finish() == 0, "the sign-in program ends cleanly")
        outputs.append(program.text())
        status = Program(env, "--status")
        status.finish()
        outputs.append(status.text())
        checks.expect("signed-in email=owner@example.org" in status.lines, "a second run finds the session", status.text())
        secrets_file = os.path.join(data, "VeltoMacAmbervale", "secrets.json")
        checks.expect(os.path.exists(secrets_file) and stat.S_IMODE(os.stat(secrets_file).st_mode) == 0o600,
                      "the session sits in the 0600 file")
        log_text = "\n".join(text for _, text in file_texts(data))
        checks.expect("[auth] oauth token exchange ok" in log_text and
                      "[auth] oauth fail: Owner said no\ufffd" in log_text and "[auth] oauth canceled" in log_text,
                      "the milestones are logged as oauth lines", log_text[-2000:])

        # ---- no xdg-open at all
        empty = os.path.join(SCRATCH, "empty-bin")
        os.makedirs(empty)
        env, data = environment("nobrowser", [empty])
        data_folders.append(data)
        program = Program(env, "--sign-in")
        checks.expect(program.wait_for("attempt 1 error: " + NO_BROWSER), "without xdg-open the attempt fails (code 1)",
                      program.text())
        program.finish()
        outputs.append(program.text())

        # ---- the desktop's keyring under its own session bus
        if shutil.which("gnome-keyring-daemon") and shutil.which("dbus-run-session"):
            env, data = environment("keyring", [bin_folder, "/usr/bin", "/bin"])
            data_folders.append(data)
            script = (
                'printf keyring-password | gnome-keyring-daemon --foreground --components=secrets --unlock '
                '>/dev/null 2>&1 & keyring=$!\n'
                'for i in $(seq 200); do dbus-send --session --print-reply --dest=org.freedesktop.DBus '
                '/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets '
                '2>/dev/null | grep -q "boolean true" && break; sleep 0.05; done\n'
                '"$@" --sign-in; "$@" --status; kill $keyring; wait $keyring 2>/dev/null; true\n')
            run = subprocess.run(["dbus-run-session", "--", "bash", "-c", script, "keyring", PROGRAM, "--base",
                                  STAND_IN.url, "--ca", STAND_IN.ca], env=env, capture_output=True, text=True,
                                 timeout=TIMEOUT * 2)
            outputs.append(run.stdout + run.stderr)
            lines = run.stdout.splitlines()
            checks.expect("attempt 1 done" in lines and "store=Secret Service" in lines and
                          "signed-in email=owner@example.org" in lines,
                          "with gnome-keyring the session is kept there and found again", run.stdout + run.stderr)
            checks.expect(not os.path.exists(os.path.join(data, "VeltoMacAmbervale", "secrets.json")),
                          "no secrets file beside the keyring")
        else:
            print("note: gnome-keyring or dbus-run-session missing; keyring case skipped")

        # ---- the token route checks the verifier and uses a code once
        right = "v" * 43
        code = STAND_IN.command(op="grant", client_id="velto-mac", redirect_uri="veltomac://oauth/callback",
                                verifier=right)["code"]
        body = {"grant_type": "authorization_code", "client_id": "velto-mac", "code": code,
                "redirect_uri": "veltomac://oauth/callback", "code_verifier": "w" * 43, "machine_id": "m"}
        checks.expect(token_request(body) == (400, '{"error": "invalid_grant"}'), "a wrong verifier gets invalid_grant")
        body["code_verifier"] = right
        checks.expect(token_request(body)[0] == 400, "a code serves one exchange only")

        # ---- nothing secret in any output or log
        secrets = STAND_IN.command(op="oauth_secrets")["secrets"] + STAND_IN.command(op="stats")["issued"]
        secrets = [s for s in secrets if s and s not in (right, "w" * 43)]
        checks.expect(len(secrets) > 10, "the stand-in saw codes, states, verifiers and tokens", len(secrets))
        texts = [("output", text) for text in outputs]
        for folder in data_folders:
            texts += file_texts(folder)
        leaks = [(where, s) for where, text in texts for s in secrets if s in text]
        checks.expect(not leaks, "no code, token, verifier or state in stdout or the log", leaks[:3])
    finally:
        STAND_IN.stop()
        shutil.rmtree(SCRATCH, ignore_errors=True)
        shutil.rmtree(RUNTIME, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
