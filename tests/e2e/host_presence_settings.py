"""The real host, headless, in a temporary home on 127.0.0.1: the input port
comes from "inputPort" in the settings file when the command line names
none, and five SSH logins (OpenSSH's ssh with sshpass) count as five users
online while they are open and as none once they have all closed, as the
host's log tells."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks  # noqa: E402
from headless_host import Host, free_ports, listening, require_host  # noqa: E402

USER = "velto"
LOGINS = 5
# Limits that only detect a hang; nothing is judged by the time taken.
HANG = 120


def write_settings(home, settings):
    folder = os.path.join(home, ".config", "VeltoMacAmbervale")
    os.makedirs(folder, mode=0o700)
    path = os.path.join(folder, "defaults.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        json.dump(settings, f)


def open_login(port, pin):
    """An SSH login whose command waits for its standard input to end."""
    return subprocess.Popen(
        ["sshpass", "-p", pin, "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30",
         "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-p", str(port),
         f"{USER}@127.0.0.1", "cat"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def presence_lines(host, sign):
    return re.findall(rf"\[clients\] client {sign} .*", host.log())


def run(host, checks, input_port):
    banner = host.start_and_wait(checks)
    _, pin, index = banner
    printed, _ = host.output.wait_for(r"^\s+Input port:\s+(\d+)$", start=index)
    checks.expect(printed is not None and int(printed.group(1)) == input_port,
                  f"the input port is the settings file's {input_port} ({printed and printed.group(0)})")
    checks.expect(listening(input_port), "the input channel listens on the settings file's port")

    logins = [open_login(host.ports[0], pin) for _ in range(LOGINS)]
    try:
        joined = host.wait_for_log(re.compile(rf"\[clients\] client \+ ssh .*users={LOGINS} planes={LOGINS}"),
                                   timeout=HANG)
        checks.expect(joined, f"{LOGINS} open SSH logins count as {LOGINS} users online")
        for login in logins:
            login.stdin.close()
        statuses = [login.wait(timeout=HANG) for login in logins]
        checks.expect(statuses == [0] * LOGINS, f"the logins end cleanly ({statuses})")
    finally:
        for login in logins:
            if login.poll() is None:
                login.kill()
                login.wait()
    left = host.wait_for_log(re.compile(r"\[clients\] client \u2212 .*"), count=LOGINS, timeout=HANG)
    leaves = presence_lines(host, "\u2212")
    checks.expect(left and len(leaves) == LOGINS, f"each closed login leaves presence ({len(leaves)} leaves)")
    checks.expect(bool(leaves) and leaves[-1].endswith("total=0"),
                  f"once all have closed no one is online ({leaves[-1:] or 'none'})")


def main():
    build_dir = sys.argv[1]
    require_host(build_dir)
    home = tempfile.mkdtemp(prefix="velto-presence-e2e-")
    ports = free_ports(5)
    write_settings(home, {"inputPort": ports[4]})
    # The command line names the other four ports only.
    host = Host(build_dir, home, ports=ports[:4])
    checks = Checks()
    try:
        run(host, checks, ports[4])
    finally:
        host.stop()
    if checks.failures:
        host.print_log_tail(20000)
    shutil.rmtree(home, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
