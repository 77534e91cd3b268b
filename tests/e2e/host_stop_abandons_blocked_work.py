#!/usr/bin/python3
"""SIGTERM while a client's request is blocked on a program: the headless
host stops, says in its log which blocked work it leaves, and ends; it does
not wait for that work.

The owner boots a simulator through a stand-in `xcrun` whose boot never
ends: it leaves a helper in a session of its own holding the tool's output
pipes, so even once the stop has ended the tool's process group, the run
waits for the pipes until its time limit, minutes away. The host is
signalled once the stand-in runs, and must end well before that limit.

Usage: host_stop_abandons_blocked_work.py <build folder>
"""

import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import connect, frame, request_bytes  # noqa: E402
from checks import Checks, file_text, wait_until  # noqa: E402
from headless_host import Host, require_host  # noqa: E402
from scratch import scratch_parent  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])

# A boot that never ends. The helper writes its pid (where the test can end
# it) from inside its own session, so that the host is signalled only once
# the helper is out of the tool's process group: $! after a plain
# `setsid sleep &` is known before the child has left the group.
STANDIN = """#!/bin/sh
if [ "$2" = boot ]; then
    setsid sh -c 'echo $$ > "$VELTO_STUCK_HELPER.tmp"; mv "$VELTO_STUCK_HELPER.tmp" "$VELTO_STUCK_HELPER"; exec sleep 3600' &
    exec sleep 3600
fi
echo "unexpected: $*" >&2
exit 1
"""


def end_helper(path):
    text = file_text(path).strip()
    if text.isdigit():
        try:
            os.kill(int(text), signal.SIGKILL)
        except ProcessLookupError:
            pass


def main():
    require_host(BUILD, tools=("setsid",))
    checks = Checks()
    root = tempfile.mkdtemp(prefix="stop-abandons-", dir=scratch_parent(BUILD))
    tools = os.path.join(root, "bin")
    os.makedirs(tools)
    with open(os.path.join(tools, "xcrun"), "w") as out:
        out.write(STANDIN)
    os.chmod(os.path.join(tools, "xcrun"), 0o755)
    helper = os.path.join(root, "helper.pid")
    home = os.path.join(root, "home")
    os.makedirs(home)
    host = Host(BUILD, home, extra_env={"PATH": tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                                        "VELTO_STUCK_HELPER": helper})
    _, pin, _ = host.start_and_wait(checks)
    try:
        owner = connect(host.ports[1])
        owner.sendall(frame(request_bytes("simulators.boot", "stuck-boot", {"udid": "STUCK-1"}, pin=pin)))
        if not checks.expect(wait_until(lambda: file_text(helper).strip().isdigit()),
                             "the stand-in's boot runs, its helper holding the output"):
            host.print_log_tail()
            sys.exit(1)
        host.process.send_signal(signal.SIGTERM)
        # A guard against a hang: the host's own bound is seconds.
        try:
            status = host.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        checks.expect(status == 0, "SIGTERM ends the host, with status 0, though the boot is still blocked", status)
        log = host.log()
        checks.expect("stop accepting" in log, "the host stopped accepting")
        if not checks.expect("stopping: 1 blocked job abandoned (a thread of its own)" in log,
                             "the log says which blocked work the stop left"):
            host.print_log_tail()
        owner.close()
    finally:
        end_helper(helper)
        if host.process and host.process.poll() is None:
            host.process.kill()
            host.process.wait(timeout=60)
        host.close_output()
    checks.finish()


if __name__ == "__main__":
    main()
