"""A private D-Bus session for an end-to-end script, through dbus-run-session:
the script runs itself again inside it, so the program under test and the
script's own AT-SPI client share one session bus and its accessibility bus.

The bus activates only the accessibility bus: not the desktop's keyring,
whose daemon would otherwise start from the machine's own home folder and
outlive the test.

The session has a runtime folder of its own (XDG_RUNTIME_DIR). The
accessibility bus's launcher puts its socket at `<runtime>/at-spi/bus`, and
without that variable at `~/.cache/at-spi/bus`: one path for every session
of the account, so a second test run's launcher took over the path, and a
client that connected after it reached the other run's bus.

The bus's folder and that runtime folder are a short folder of the run's
own under /tmp, not the scratch folder in the build tree: a socket's path
must fit in 108 bytes however deep the checkout lies."""

import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile

_INSIDE = "VELTO_E2E_PRIVATE_SESSION"
_FOLDER = "VELTO_E2E_PRIVATE_SESSION_FOLDER"
# The longest path a Unix socket can have (sun_path less its final zero).
_SOCKET_PATH_MAX = 107
# The accessibility bus's launcher puts its socket here in the runtime folder.
_A11Y_SOCKET = os.path.join("at-spi", "bus")
A11Y_SERVICE = "/usr/share/dbus-1/services/org.a11y.Bus.service"

_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def missing():
    """Why a private session with accessibility cannot be had here, or None."""
    if shutil.which("dbus-run-session") is None:
        return "dbus-run-session is not installed"
    if not os.path.exists(A11Y_SERVICE):
        return "at-spi2-core (the accessibility bus) is not installed"
    return None


def enter(scratch):
    """In the outer run: starts this script again inside a private session
    for the run whose files live in `scratch` (the session's own files in a
    short folder under /tmp), and never returns. Inside: answers the
    scratch folder the outer run made."""
    if os.environ.get(_INSIDE):
        # The session's folder goes when this run ends; the bus ends with it.
        atexit.register(shutil.rmtree, os.environ[_FOLDER], True)
        return os.environ[_INSIDE]
    folder = tempfile.mkdtemp(prefix="velto-bus-", dir="/tmp")
    runtime = os.path.join(folder, "run")
    longest = os.path.join(runtime, _A11Y_SOCKET)
    if len(longest.encode()) > _SOCKET_PATH_MAX:
        raise RuntimeError(f"the session's socket path is too long for a Unix socket: {longest}")
    services = os.path.join(folder, "services")
    os.makedirs(services)
    shutil.copy(A11Y_SERVICE, services)
    config = os.path.join(folder, "session.conf")
    with open(config, "w") as f:
        f.write(_CONFIG.format(folder=folder, services=services))
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, **{_INSIDE: scratch, _FOLDER: folder, "XDG_RUNTIME_DIR": runtime})
    sys.stdout.flush()
    os.execvpe("dbus-run-session", ["dbus-run-session", "--config-file", config, "--", "/usr/bin/python3",
                                    os.path.abspath(sys.argv[0]), *sys.argv[1:]], env)


def accessibility_address():
    """The accessibility bus's address as the session bus hands it out, or ""."""
    try:
        answer = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                 "org.a11y.Bus.GetAddress"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    match = re.search(r'string "([^"]*)"', answer.stdout)
    return match.group(1) if match else ""


def own_accessibility_bus(scratch):
    """True when the accessibility bus listens inside the folder of the
    session that enter(scratch) made, where no other session's launcher can
    take it over."""
    folder = os.environ.get(_FOLDER) if os.environ.get(_INSIDE) == scratch else None
    path = re.search(r"unix:path=([^,]*)", accessibility_address())
    return folder is not None and path is not None and path.group(1).startswith(folder + "/")
