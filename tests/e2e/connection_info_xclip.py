"""Copying the connection details on a private Xvfb: the host's runtime on
the standard environment (tests/programs/connection_info_host: real servers,
the clipboard through xclip; only the router is a fake) turns internet
access on and copies. Another X client, `xclip -o`, then reads exactly the
eight lines, and the xclip that serves the selection got the PIN on its
standard input only: neither its command line nor its environment holds it,
and the host's log never does."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip  # noqa: E402
from headless_host import Host  # noqa: E402
from scratch import scratch_parent  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

# The fake router's public address.
PUBLIC_IP = "203.0.113.7"


def expected_details(ports, pin):
    ssh, agent, media, media_http, touch = ports
    return (f"Host: {PUBLIC_IP}\nSSH: {ssh}\nAgent: {agent}\nMedia: {media}\n"
            f"Media HTTP (loopback): 127.0.0.1:{media_http}\nInput (touch, explicit udid): {touch}\n"
            f"User: velto\nPIN: {pin}")


def holds(text, pin):
    """Whether text holds the PIN as a number of its own (a longer number
    that merely contains its digits, such as a time stamp, does not count)."""
    return re.search(rf"(?<!\d){pin}(?!\d)", text) is not None


def read_proc(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return None


def serving_xclips(display):
    """(pid, argv, environment entries) of each xclip on this display."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or (read_proc(entry, "comm") or b"").strip() != b"xclip":
            continue
        environment = (read_proc(entry, "environ") or b"").split(b"\0")
        if b"DISPLAY=" + display.encode() not in environment:
            continue
        argv = [a.decode(errors="replace") for a in (read_proc(entry, "cmdline") or b"").split(b"\0") if a]
        found.append((int(entry), argv, environment))
    return found


def main():
    for tool in ("Xvfb", "xclip"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    build_dir = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="connection-info-", dir=scratch_parent(build_dir))
    server, display = start_xvfb("640x480x24")
    host = Host(build_dir, home, extra_env={"DISPLAY": display})
    host.binary = os.path.join(build_dir, "tests", "programs", "connection_info_host")
    checks = Checks()
    try:
        run(host, display, checks)
    finally:
        host.stop()
        if checks.failures:
            host.print_log_tail(4000)
        # The serving xclip ends with its X server.
        server.terminate()
        server.wait(timeout=60)
        shutil.rmtree(home, ignore_errors=True)
    checks.finish()


def run(host, display, checks):
    _, pin, _ = host.start_and_wait(checks)
    host.process.send_signal(signal.SIGUSR1)
    copied, _ = host.output.wait_for(r"^copied$")
    if not checks.expect(copied is not None, "the copy returns once xclip has the text", host.stderr()[-2000:]):
        return

    read = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env={**os.environ, "DISPLAY": display},
                          capture_output=True, timeout=60)
    text = read.stdout.decode("utf-8", "replace")
    checks.expect(read.returncode == 0 and text == expected_details(host.ports, pin),
                  "another X client reads exactly the connection details", (text, read.stderr))
    checks.expect(len(text.split("\n")) == 8, "the details are eight lines", text.split("\n"))

    # xclip -o was answered, so the selection's owner serves it now.
    servers = serving_xclips(display)
    checks.expect(len(servers) == 1, "one xclip serves the selection", servers)
    for pid, argv, environment in servers:
        checks.expect(argv == ["xclip", "-selection", "clipboard", "-in"],
                      "the serving xclip was started with the fixed arguments only", argv)
        checks.expect(not any(holds(arg, pin) for arg in argv), "the PIN is not on xclip's command line", pid)
        checks.expect(not any(holds(entry.decode(errors="replace"), pin) for entry in environment),
                      "the PIN is not in xclip's environment", pid)
    # The host writes its log on a thread of its own, a moment after the lines.
    told = host.wait_for_log("remote access on public=" + PUBLIC_IP)
    log = host.log_until_now()
    checks.expect(told and log is not None and not holds(log, pin),
                  "the host's log tells of internet access and never holds the PIN")
    checks.expect(not holds(host.stderr(), pin), "the host's standard error never holds the PIN")


if __name__ == "__main__":
    main()
