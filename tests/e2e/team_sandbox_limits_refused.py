"""A host that cannot put a member's limits on its sandboxes runs none of
them, end to end on agent_server_host armed by a policy this script signs:
in a mount namespace of its own, every cgroup file system is bound onto
itself read-only, so no group can be made, limited or joined. The member's
scripts.exec is refused with the reason, twice, nothing of the script runs,
and the host logs the cause once.

Skipped (exit 77, with the reason) where this run may not make such a
namespace.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from agent_client import TicketClient  # noqa: E402
from checks import skip  # noqa: E402
from team_cloud import ALICE, AgentHost, agent_host_main, member_scratch  # noqa: E402

LIMIT = 64

# Runs the rest of its command line in a mount namespace where every cgroup
# file system is read-only; ends with 77 where a mount is refused.
READ_ONLY_CGROUPS = ["unshare", "--mount", "--propagation", "private", "sh", "-c", """
    for point in $(awk '$0 ~ / - cgroup2? / { print $5 }' /proc/self/mountinfo); do
        mount --bind "$point" "$point" && mount -o remount,bind,ro "$point" || exit 77
    done
    exec "$@"
    """, "sh"]


def namespace_refused():
    """Why this run may not make the read-only namespace, or None."""
    probe = subprocess.run([*READ_ONLY_CGROUPS, "true"], capture_output=True, text=True)
    if probe.returncode == 0:
        return None
    return f"no mount namespace with read-only cgroup mounts (exit {probe.returncode}): {probe.stderr.strip()}"


def run(build_dir, scratch, checks):
    cloud, data_home, ticket = member_scratch(scratch)
    host = AgentHost(build_dir, data_home, cloud.arming() + ["--sandbox-pids-max", str(LIMIT)],
                     prefix=READ_ONLY_CGROUPS)
    marker = os.path.join(host.app_folder, "Tenants", ALICE, "tmp", "ran")
    try:
        member = TicketClient(host.port, ticket)
        script = os.path.join(host.app_folder, "Tenants", ALICE, "Projects", "touch.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\ntouch /tmp/ran\n")
        os.chmod(script, 0o755)
        expected = "teammate sandbox unavailable: the teammate's limits cannot be put on its sandbox: "
        for attempt in ("first", "second"):
            reply = member.ask("scripts.exec", {"path": script, "timeoutSec": 60})
            text = str(reply.get("error") or reply.get("result"))
            checks.expect(expected in text and "Read-only file system" in text,
                          f"the {attempt} scripts.exec is refused with the reason", reply)
        member.close()
        checks.expect(not os.path.exists(marker), "nothing of the script ran")
    finally:
        host.stop()
    # Each refused call also has its line of the agent port's error replies.
    said = [line for line in host.log_text().splitlines() if "[isolation] " + expected in line]
    checks.expect(len(said) == 1, "the host logs the cause once", said)


def main():
    reason = namespace_refused()
    if reason:
        skip(reason)
    agent_host_main("team-sandbox-limits-refused-", run, without_bwrap="there is no teammate sandbox")


if __name__ == "__main__":
    main()
