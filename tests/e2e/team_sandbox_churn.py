"""A member's sandboxes started from many agent connections at once, end to
end on agent_server_host armed by a policy this script signs (the real
isolation controller, sandbox and relay), with a process limit of 64:

- Every sandbox reads, from inside, that its processes run in the member's
  control groups: the group holding "pids" and the one holding "memory" are
  the member's (as sandboxes end, their relays remove the member's groups
  while others are made and joined; none may start outside them).
  A relay puts the limit on a group before it joins it, or refuses, so a
  sandbox in the member's groups is under the member's limit of 64.

Where the limit cannot be put on a sandbox at all, team_sandbox_limits_refused.py
shows the refusal.
"""

import os
import sys
import textwrap
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from agent_client import TicketClient  # noqa: E402
from team_cloud import ALICE, AgentHost, agent_host_main, member_scratch  # noqa: E402

LIMIT = 64
CONNECTIONS = 16
RUNS_EACH = 12
GROUP = "velto-teammate-" + ALICE.encode().hex()

REPORT = """\
    #!/bin/sh
    cat /proc/self/cgroup
    """


def group_holding(cgroup_text, controller):
    """The group of `controller` in /proc/<pid>/cgroup text: its v1 line, or
    the v2 line where no v1 hierarchy has it."""
    unified = None
    for line in cgroup_text.splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        if not parts[1]:
            unified = parts[2]
        elif controller in parts[1].split(","):
            return parts[2]
    return unified


def write_script(host):
    script = os.path.join(host.app_folder, "Tenants", ALICE, "Projects", "report.sh")
    with open(script, "w") as f:
        f.write(textwrap.dedent(REPORT))
    os.chmod(script, 0o755)
    return script


def churn(host, ticket, script):
    """Runs the script RUNS_EACH times on each of CONNECTIONS connections at
    once; answers every reply."""
    replies = []
    lock = threading.Lock()

    def one_connection():
        member = TicketClient(host.port, ticket)
        try:
            for _ in range(RUNS_EACH):
                reply = member.ask("scripts.exec", {"path": script, "timeoutSec": 120})
                with lock:
                    replies.append(reply)
        finally:
            member.close()

    threads = [threading.Thread(target=one_connection) for _ in range(CONNECTIONS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return replies


def run(build_dir, scratch, checks):
    cloud, data_home, ticket = member_scratch(scratch)
    host = AgentHost(build_dir, data_home, cloud.arming() + ["--sandbox-pids-max", str(LIMIT)])
    try:
        TicketClient(host.port, ticket).close()  # the member's tree is made at its ticket
        script = write_script(host)
        replies = churn(host, ticket, script)
        ran = [r["result"] for r in replies if (r.get("result") or {}).get("ok")]
        checks.expect(len(ran) == CONNECTIONS * RUNS_EACH, "every sandbox ran",
                      [r for r in replies if not (r.get("result") or {}).get("ok")][:3])
        for controller in ("pids", "memory"):
            outside = [r["stdout"] for r in ran if not (group_holding(r.get("stdout", ""), controller) or "")
                       .endswith("/" + GROUP)]
            checks.expect(not outside, f"every sandbox reads the member's {controller} group from inside",
                          outside[:2])
    finally:
        host.stop()


def main():
    agent_host_main("team-sandbox-churn-", run, without_bwrap="there is no teammate sandbox")


if __name__ == "__main__":
    main()
