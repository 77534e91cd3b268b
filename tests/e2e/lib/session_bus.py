"""A private D-Bus session for an end-to-end script, through dbus-run-session:
the script runs itself again inside it, so the program under test and the
script's own AT-SPI client share one session bus and its accessibility bus.

The bus activates only the accessibility bus: not the desktop's keyring,
whose daemon would otherwise start from the machine's own home folder and
outlive the test."""

import os
import shutil
import sys

_INSIDE = "VELTO_E2E_PRIVATE_SESSION"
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
    whose files live in `scratch`, and never returns. Inside: answers the
    scratch folder the outer run made."""
    if os.environ.get(_INSIDE):
        return os.environ[_INSIDE]
    folder = os.path.join(scratch, "session-bus")
    services = os.path.join(folder, "services")
    os.makedirs(services)
    shutil.copy(A11Y_SERVICE, services)
    config = os.path.join(folder, "session.conf")
    with open(config, "w") as f:
        f.write(_CONFIG.format(folder=folder, services=services))
    env = dict(os.environ, **{_INSIDE: scratch})
    sys.stdout.flush()
    os.execvpe("dbus-run-session", ["dbus-run-session", "--config-file", config, "--", "/usr/bin/python3",
                                    os.path.abspath(sys.argv[0]), *sys.argv[1:]], env)
