#!/usr/bin/python3
"""SIGTERM while the headless host's launch is still starting: the host
stops cleanly and exits 0, never with the "Not accepting" exit of a start
it gave up on.

The launch is held in its start's recovery: the host listens on a
documentation address this machine does not have, so every bind fails and
the start retries after 1, 2, 4... seconds. The signal comes
once the log shows the first failure, and once more in a second run after
the first retry.

Usage: host_stop_during_launch.py <build folder>
"""

import errno
import os
import signal
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip  # noqa: E402
from headless_host import Host, free_ports  # noqa: E402
from scratch import scratch_parent  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
# Documentation addresses; some machines number their own interfaces from these.
CANDIDATES = ["198.51.100.7", "203.0.113.7", "192.0.2.254"]


def unassigned_address():
    """A candidate that no interface here has, or none."""
    for address in CANDIDATES:
        with socket.socket() as probe:
            try:
                probe.bind((address, 0))
            except OSError as error:
                if error.errno == errno.EADDRNOTAVAIL:
                    return address
    return None


class UnbindableHost(Host):
    address = None

    def arguments(self):
        return [self.address if value == "127.0.0.1" else value for value in super().arguments()]


def stop_while_recovering(checks, scratch, name, held_at):
    home = tempfile.mkdtemp(prefix=name + "-", dir=scratch)
    host = UnbindableHost(BUILD, home, free_ports(5))
    host.start()
    try:
        held = host.wait_for_log(held_at)
        checks.expect(held, "%s: the launch is held in its start's recovery" % name)
        host.process.send_signal(signal.SIGTERM)
        status = host.process.wait(timeout=60)
        checks.expect(status == 0, "%s: SIGTERM during the launch exits 0" % name, status)
        checks.expect("Not accepting" not in host.stderr(), "%s: no start is reported as given up" % name,
                      host.stderr())
        if not checks.expect("stop accepting" in host.log(), "%s: the host stopped accepting" % name):
            host.print_log_tail()
    finally:
        host.stop()


def main():
    if not os.access(os.path.join(BUILD, "app", "VeltoMacAmbervale"), os.X_OK):
        skip("the host is not built")
    UnbindableHost.address = unassigned_address()
    if not UnbindableHost.address:
        skip("every documentation address is assigned here")
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="stop-during-launch-", dir=scratch_parent(BUILD))
    stop_while_recovering(checks, scratch, "first failure", "start failed")
    stop_while_recovering(checks, scratch, "after a retry", "retry Accepting after 1s")
    checks.finish()


if __name__ == "__main__":
    main()
