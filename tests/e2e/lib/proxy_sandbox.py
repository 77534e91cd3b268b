"""A private machine for the system proxy's end-to-end tests: the script runs
again as root in mount, network and PID namespaces of its own, with tmpfs
over every folder the helper and its tools write, only lo up, and an
address that is not loopback on it for origins (loopback is on every bypass
list). Nothing a test writes or starts outlives it: the namespaces' first
process is the script, so its end ends every program it started.

Also the peers the tests talk through: tinyproxy and microsocks on ports of
this namespace alone, and an HTTP origin on the outside address."""

import http.server
import os
import shutil
import socket
import subprocess
import sys
import threading

from checks import skip, wait_until

INSIDE = "VELTO_PROXY_NAMESPACE"
HELPER_STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helper_stub.py")
# The address origins listen on; not loopback, so no bypass entry covers it.
ORIGIN_ADDRESS = "10.77.0.1"
BUNDLE = "/opt/VeltoMacAmbervale.app"
MACH_NAME = "com.orrinvaldmark.VeltoMacAmbervale.ProxyHelper"
SOCKET = "/run/velto/%s.sock" % MACH_NAME
HELPER_LOG = "/var/log/velto-proxy-helper.log"
APPROVED_HELPER = "/usr/local/libexec/velto/VeltoProxyHelper"
UNITS = (MACH_NAME + ".socket", MACH_NAME + ".service")
# Everything the helper, its approval and its tools write, plus the bundle's
# and the accounts' own places. /usr/local holds the approved copy's folder.
PRIVATE_FOLDERS = ("/etc/dconf", "/etc/velto", "/run/velto", "/usr/local", "/var/log", "/var/lib/velto",
                   "/etc/systemd/system", "/opt", "/mnt")
ACCOUNT = 4242
NOBODY = 65534


def enter_namespace(needed_programs):
    """Runs this script again inside its own namespaces, or exits 77 with the
    reason it cannot."""
    if os.environ.get(INSIDE):
        return
    if os.geteuid() != 0:
        skip("needs root for mount and network namespaces and the root helper")
    missing = [p for p in ("unshare", "ip", "mount", "setpriv", *needed_programs) if not shutil.which(p)]
    if missing:
        skip("missing programs: " + ", ".join(missing))
    probe = subprocess.run(["unshare", "-m", "-n", "-p", "-f", "--mount-proc", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip("no mount, network and PID namespaces here: " + probe.stderr.strip())
    os.execvpe("unshare", ["unshare", "-m", "-n", "-p", "-f", "--mount-proc", "--propagation", "private",
                           "/usr/bin/python3", *sys.argv], dict(os.environ, **{INSIDE: "1"}))


def prepare_machine():
    """tmpfs over the private folders (root-owned, 0755: the helper refuses a
    socket folder others can write), lo up with the origin address."""
    for folder in PRIVATE_FOLDERS:
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", folder], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", ORIGIN_ADDRESS + "/32", "dev", "lo"], check=True)


def stage_bundle(build, source_root):
    """The bundle as the installer lays it out, under /opt so it counts as
    an installed copy: the helper and its tools in libexec, the units in
    lib/systemd."""
    libexec = os.path.join(BUNDLE, "libexec")
    units = os.path.join(BUNDLE, "lib", "systemd")
    os.makedirs(libexec)
    os.makedirs(units)
    for name in ("VeltoProxyHelper", "velto-networksetup", "velto-scutil"):
        shutil.copy2(os.path.join(build, "proxy-helper", name), libexec)
    for name in UNITS:
        shutil.copy2(os.path.join(source_root, "packaging", "systemd", name), units)


def stage_program(path, folder):
    """A built program copied where another account can run it, with the
    project's own shared libraries beside it: the build tree may lie in a
    home folder only its owner may enter (/root), which the loader of
    another account cannot search. Returns the argv prefix that runs it."""
    os.makedirs(os.path.join(folder, "lib"), mode=0o755, exist_ok=True)
    program = shutil.copy2(path, folder)
    build = os.path.realpath(os.path.join(os.path.dirname(path), "..", ".."))
    listing = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        parts = line.split("=>")
        if len(parts) != 2 or not parts[1].strip().startswith("/"):
            continue
        library = parts[1].split()[0]
        if os.path.realpath(library).startswith(build + os.sep):
            shutil.copy2(library, os.path.join(folder, "lib"))
    return ["/usr/bin/env", "LD_LIBRARY_PATH=" + os.path.join(folder, "lib"), program]


def stage_script(path, folder):
    """A test script copied where another account can read it (see above)."""
    os.makedirs(folder, mode=0o755, exist_ok=True)
    return shutil.copy2(path, folder)


def account_home(uid, name):
    """A home folder the account owns, on the private /mnt, and the account
    in this namespace's own copy of the user and group databases (a session
    bus will not start for an unnamed uid)."""
    home = os.path.join("/mnt", name)
    os.makedirs(home, mode=0o700)
    os.chown(home, uid, uid)
    for database, line in (("passwd", "%s:x:%d:%d::%s:/bin/sh\n" % (name, uid, uid, home)),
                           ("group", "%s:x:%d:\n" % (name, uid))):
        private = os.path.join("/mnt", "etc-" + database)
        if not os.path.exists(private):
            shutil.copyfile("/etc/" + database, private)
            subprocess.run(["mount", "--bind", private, "/etc/" + database], check=True)
        with open(private, "a") as out:
            out.write(line)
    return home


def as_account(uid, home, argv, **kwargs):
    """argv as uid (setpriv, no supplementary groups) with its own HOME."""
    env = dict(kwargs.pop("env", {}))
    env.setdefault("PATH", "/usr/bin:/bin")
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), USER="u%d" % uid)
    command = ["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups", *argv]
    # In its own home: the test's folder may be one the account cannot enter,
    # and git, among others, refuses to run from a folder it cannot read.
    kwargs.setdefault("cwd", home)
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=120, **kwargs)


class HelperStub:
    """helper_stub.py in one of its modes as uid, listening in folder (made
    and given to uid); swapped in for the helper's socket while in use."""

    def __init__(self, mode, uid, folder):
        os.makedirs(folder, mode=0o755, exist_ok=True)
        os.chown(folder, uid, uid)
        self.path = os.path.join(folder, "stub.sock")
        stub = stage_script(HELPER_STUB, os.path.join(folder, "stub"))
        self.process = subprocess.Popen(["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups",
                                         "/usr/bin/python3", stub, self.path, mode],
                                        stdout=subprocess.PIPE, text=True)
        self.process.stdout.readline()

    def __enter__(self):
        os.rename(SOCKET, SOCKET + ".aside")
        os.rename(self.path, SOCKET)
        return self

    def __exit__(self, *error):
        os.rename(SOCKET + ".aside", SOCKET)
        self.process.kill()
        self.process.wait()


def free_port():
    """A port nobody else in this network namespace holds. Only this test
    runs in the namespace, so it stays free until the peer binds it."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, host="127.0.0.1", timeout=30):
    def up():
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            return False
    return wait_until(up, timeout)


class Tinyproxy:
    """A private tinyproxy that logs each request line (CONNECT included)."""

    def __init__(self, folder):
        self.port = free_port()
        self.log = os.path.join(folder, "tinyproxy.log")
        config = os.path.join(folder, "tinyproxy.conf")
        with open(config, "w") as out:
            out.write('Port %d\nListen 127.0.0.1\nTimeout 30\nLogFile "%s"\nLogLevel Connect\nMaxClients 16\n'
                      "Allow 127.0.0.1\n" % (self.port, self.log))
        self.process = subprocess.Popen(["tinyproxy", "-d", "-c", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_listening(self.port):
            raise RuntimeError("tinyproxy did not listen")

    def requests(self, text):
        """Request lines of the log that hold text."""
        try:
            with open(self.log, errors="replace") as log:
                return [line for line in log if "Request (file descriptor" in line and text in line]
        except FileNotFoundError:
            return []


class Microsocks:
    def __init__(self):
        self.port = free_port()
        self.process = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(self.port)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if not wait_listening(self.port):
            raise RuntimeError("microsocks did not listen")


class Origin:
    """An HTTP origin on the outside address serving a folder, on a port the
    system chooses; it counts the requests it answered."""

    def __init__(self, folder, address=ORIGIN_ADDRESS):
        origin = self
        self.paths = []

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def log_message(self, *args):
                origin.paths.append(self.path)

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.port = self.server.server_address[1]
        self.url = "http://%s:%d" % (address, self.port)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
