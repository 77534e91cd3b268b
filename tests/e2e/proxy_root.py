#!/usr/bin/python3
"""The system proxy helper as root, end to end, on a private machine (see
proxy_sandbox.py): an account registers the helper, an administrator
approves it, and the account's calls change the desktop's proxy as GNOME
programs of another account read it. Also the peer checks both ways, a
stale helper's bounce, the helper's log, and a run under
systemd-socket-activate with the units checked by systemd-analyze.

Usage: proxy_root.py <build folder>
"""

import json
import os
import re
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip, wait_until  # noqa: E402
import proxy_sandbox as box  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NEEDED = ("tinyproxy", "gsettings", "dconf", "dbus-run-session", "systemd-socket-activate", "systemd-analyze")

# A GIO client as a GNOME program is one: the proxy resolver of the desktop
# (glib-networking's "gnome"), which reads org.gnome.system.proxy.
GIO_FETCH = r'''
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
client = Gio.SocketClient.new()
client.set_enable_proxy(True)
connection = client.connect_to_uri("http://%s:%d" % (host, port), port, None)
connection.get_output_stream().write_all(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, host)).encode(), None)
stream = Gio.DataInputStream.new(connection.get_input_stream())
body = b""
while True:
    chunk = stream.read_bytes(65536, None).get_data()
    if not chunk:
        break
    body += chunk
sys.stdout.write(body.decode(errors="replace"))
'''

# One framed request, the framed answer printed; for accounts the host's
# client would not even try.
RAW_CALL = r'''
import socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
payload = b'{"call":"status"}'
try:
    s.sendall(struct.pack(">I", len(payload)) + payload)
except BrokenPipeError:
    pass  # answered and closed before the request was read, as for a refused peer
def exactly(size):
    data = b""
    while len(data) < size:
        chunk = s.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data
print(exactly(struct.unpack(">I", exactly(4))[0]).decode())
'''

class Client:
    """The host's helper client (proxy_flow) as the approved account."""

    def __init__(self, program, uid, home):
        self.program, self.uid, self.home = program, uid, home

    def step(self, *argv):
        result = box.as_account(self.uid, self.home, [*self.program, box.BUNDLE, *argv])
        try:
            return json.loads(result.stdout.strip().splitlines()[-1])
        except (IndexError, ValueError):
            return {"exit": result.returncode, "stderr": result.stderr[-2000:]}

    def reply(self, *call):
        return self.step("call", *call).get("reply") or {}

    def host_log(self):
        lines = []
        for folder, _, files in os.walk(self.home):
            for name in files:
                if name == "ambervale.log":
                    with open(os.path.join(folder, name), errors="replace") as log:
                        lines += log.read().splitlines()
        return lines


def helper_log():
    try:
        with open(box.HELPER_LOG, errors="replace") as log:
            return log.read().splitlines()
    except FileNotFoundError:
        return []


def started_count():
    return sum(1 for line in helper_log() if line.endswith("helper iniciado (uid=0)"))


def gsettings(home, *argv):
    """gsettings as the account in its own session bus, as a desktop runs it."""
    result = box.as_account(box.ACCOUNT, home, ["dbus-run-session", "--", "gsettings", *argv])
    return result.stdout.strip()


def gio_fetch(home, origin, path):
    env = {"GIO_USE_PROXY_RESOLVER": "gnome", "XDG_CURRENT_DESKTOP": "GNOME"}
    result = box.as_account(box.ACCOUNT, home, ["dbus-run-session", "--", "/usr/bin/python3", "-c", GIO_FETCH,
                                                box.ORIGIN_ADDRESS, str(origin.port), path], env=env)
    return result.stdout + result.stderr


def main():
    box.enter_namespace(NEEDED)
    if subprocess.run(["/usr/bin/python3", "-c", "import gi"], capture_output=True).returncode != 0:
        skip("python3-gi is missing")
    box.prepare_machine()
    box.stage_bundle(BUILD, SOURCE)
    checks = Checks()
    program = box.stage_program(os.path.join(BUILD, "tests", "programs", "proxy_flow"), "/mnt/bin")
    home = box.account_home(box.ACCOUNT, "owner")
    client = Client(program, box.ACCOUNT, home)
    proxy = box.Tinyproxy("/mnt")
    site = "/mnt/site"
    os.makedirs(site)
    with open(os.path.join(site, "page.html"), "w") as page:
        page.write("origin page marker\n")
    origin = box.Origin(site)

    approval(checks, client)
    five_calls(checks, client, home, proxy, origin)
    peer_checks(checks, client)
    stale_helper(checks, client)
    log_lines(checks)
    socket_activation(checks, client)
    checks.finish()


def approval(checks, client):
    checks.expect(client.step("availability") == {"availability": "notRegistered"}, "unregistered at first")
    registered = client.step("register")
    checks.expect(registered == {"availability": "requiresApproval", "error": None},
                  "register asks for approval", registered)
    approve = subprocess.run([os.path.join(box.BUNDLE, "libexec", "VeltoProxyHelper"), "--approve",
                              str(box.ACCOUNT)], capture_output=True, text=True, timeout=60)
    checks.expect(approve.returncode == 0, "--approve succeeds as root", approve.stderr)
    checks.expect(wait_until(lambda: started_count() == 1, 30), "the approved copy starts", helper_log())
    mode = os.stat(box.APPROVED_HELPER)
    checks.expect(mode.st_uid == 0 and not mode.st_mode & (stat.S_IWGRP | stat.S_IWOTH),
                  "the approved copy is root's alone")
    with open("/etc/velto/proxy-helper.conf") as allow:
        checks.expect("allow-uid %d" % box.ACCOUNT in allow.read().split("\n"), "the allow list names the account")
    checks.expect(client.step("availability") == {"availability": "ready"}, "ready once approved")


def five_calls(checks, client, home, proxy, origin):
    status = client.reply("status")
    checks.expect(status.get("ok") is True and status.get("protocolVersion") == 3, "status answers version 3", status)
    applied = client.reply("setHTTP", "127.0.0.1", str(proxy.port))
    checks.expect(applied.get("ok") is True and applied.get("verified") is True and applied.get("applied") == ["GNOME"],
                  "setHTTP applied and verified", applied)
    checks.expect(gsettings(home, "get", "org.gnome.system.proxy", "mode") == "'manual'",
                  "another account's session reads mode 'manual'")
    checks.expect(gsettings(home, "get", "org.gnome.system.proxy.http", "host") == "'127.0.0.1'" and
                  gsettings(home, "get", "org.gnome.system.proxy.http", "port") == str(proxy.port),
                  "and the proxy's host and port")
    gsettings(home, "set", "org.gnome.system.proxy", "mode", "none")
    checks.expect(gsettings(home, "get", "org.gnome.system.proxy", "mode") == "'manual'",
                  "the account cannot change the locked mode")

    target = "CONNECT %s:%d" % (box.ORIGIN_ADDRESS, origin.port)
    fetched = gio_fetch(home, origin, "/page.html")
    checks.expect("origin page marker" in fetched, "a GIO client fetches the page", fetched[-500:])
    checks.expect(len(proxy.requests(target)) == 1, "through tinyproxy's CONNECT", proxy.requests(""))

    cleared = client.reply("clearPAC")
    checks.expect(cleared.get("ok") is True and cleared.get("verified") is True, "clearPAC verified", cleared)
    fetched = gio_fetch(home, origin, "/page.html?direct")
    checks.expect("origin page marker" in fetched and len(proxy.requests(target)) == 1 and
                  "/page.html?direct" in origin.paths, "after clearPAC the same fetch goes direct", fetched[-500:])

    pac = origin.url + "/proxy.pac"
    applied = client.reply("setPAC", pac)
    checks.expect(applied.get("ok") is True and applied.get("verified") is True, "setPAC verified", applied)
    checks.expect(gsettings(home, "get", "org.gnome.system.proxy", "mode") == "'auto'" and
                  gsettings(home, "get", "org.gnome.system.proxy", "autoconfig-url") == "'%s'" % pac,
                  "the session reads 'auto' and the PAC address")

    reloaded = client.reply("reload")
    checks.expect(reloaded.get("ok") is True and reloaded.get("protocolVersion") == 3, "reload answers", reloaded)
    checks.expect(wait_until(lambda: started_count() == 2, 30), "a new helper starts after the reload", helper_log())
    status = client.reply("status")
    checks.expect(status.get("ok") is True and json.loads(status.get("systemProxyJSON", "{}")).get("autoProxyURL") == pac,
                  "the new helper serves on the same socket", status)


def peer_checks(checks, client):
    refused = box.as_account(box.NOBODY, "/", ["/usr/bin/python3", "-c", RAW_CALL, box.SOCKET])
    try:
        answer = json.loads(refused.stdout)
        reply = json.loads(answer["reply"])
    except (ValueError, KeyError):
        answer, reply = {}, {}
    checks.expect(answer.get("ok") is False and reply.get("detail") == "peer não autorizado (uid=65534)",
                  "a uid 65534 client is refused with an answer", refused.stdout + refused.stderr)

    # A helper of the wrong account: it listens as nobody, so the kernel
    # names nobody as the peer of every connection to it.
    with box.HelperStub("hang-up", box.NOBODY, "/run/velto/imposter"):
        detail = client.reply("status").get("detail", "")
    checks.expect(detail.startswith("Couldn’t communicate with a helper application: ") and "uid=65534" in detail,
                  "a server that is not root's is a communication failure", detail)


def stale_helper(checks, client):
    with box.HelperStub("stale", 0, "/run/velto/stale"):
        currency = client.step("currency")
        bounced = client.step("reload-daemon")
    checks.expect(currency == {"currency": "stale", "version": 2}, "a helper answering version 2 is stale", currency)
    log = client.host_log()
    checks.expect(any("proxy helper reload soft insuficiente — bounce duro" in line for line in log) and
                  any("proxy helper reload duro status=ready" in line for line in log),
                  "the soft reload is not enough and the hard bounce follows", [bounced] + log[-8:])


LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] (.*)$")


def log_lines(checks):
    lines = helper_log()
    messages = [m.group(1) for m in map(LOG_LINE.match, lines) if m]
    checks.expect(len(messages) == len(lines) and lines, "every log line is [time] message", lines[:3])
    expected = [r"helper iniciado \(uid=0\)", r"conexao aceita pid=\d+",
                r"setHTTP 127\.0\.0\.1:\d+ bypass=11 aplicados=1 falhas=0 verified=true",
                r"clearPAC limpos=1 verified=true",
                r"setPAC url=http://10\.77\.0\.1:\d+/proxy\.pac aplicados=1 falhas=0 verified=true",
                r"reload pedido — saindo para o launchd subir o binário do bundle",
                r"peer não autorizado \(uid=65534\)"]
    for pattern in expected:
        checks.expect(any(re.fullmatch(pattern, m) for m in messages), "the helper logs " + pattern)
    mode = os.stat(box.HELPER_LOG).st_mode & 0o777
    checks.expect(mode == 0o640, "the log is 0640", oct(mode))


def helper_pids():
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == box.APPROVED_HELPER:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def socket_activation(checks, client):
    units = [os.path.join("/etc/systemd/system", name) for name in box.UNITS]
    verify = subprocess.run(["systemd-analyze", "verify", *units], capture_output=True, text=True, timeout=60)
    checks.expect(verify.returncode == 0, "systemd-analyze verifies the installed units", verify.stderr[-1000:])

    # The copy --approve started (this test's own child, in this PID
    # namespace) makes way for one systemd-socket-activate starts.
    for pid in helper_pids():
        os.kill(pid, 15)
    checks.expect(wait_until(lambda: not helper_pids(), 30), "the directly started helper ends")
    os.unlink(box.SOCKET)
    before = started_count()
    activator = subprocess.Popen(["systemd-socket-activate", "-l", box.SOCKET, box.APPROVED_HELPER],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    checks.expect(wait_until(lambda: os.path.exists(box.SOCKET), 30), "systemd-socket-activate listens")
    # What the socket unit's SocketMode does under systemd.
    os.chmod(box.SOCKET, 0o666)
    status = client.reply("status")
    checks.expect(status.get("ok") is True and started_count() == before + 1,
                  "the first connection starts the helper", status)
    reloaded = client.reply("reload")
    checks.expect(reloaded.get("ok") is True, "reload answers the activated helper", reloaded)
    try:
        code = activator.wait(timeout=30)
    except subprocess.TimeoutExpired:
        code = None
    checks.expect(code == 0, "the activated helper exits 0 after the reload", code)


if __name__ == "__main__":
    main()
