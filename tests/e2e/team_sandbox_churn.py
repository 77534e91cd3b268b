"""A member's sandboxes started from many agent connections at once, end to
end on agent_server_host armed by a policy this script signs (the real
isolation controller, sandbox and relay), with a process limit of 64:

- Every sandbox reads, from inside, that its processes run in the member's
  control groups: the group holding "pids" and the one holding "memory" are
  the member's (as sandboxes end, their relays remove the member's groups
  while others are made and joined; none may start outside them).
  A relay puts the limit on a group before it joins it, or refuses, so a
  sandbox in the member's groups is under the member's limit of 64.
- A host whose cgroup file systems are read-only (its own mount namespace)
  cannot put the limit on a sandbox: the member's scripts.exec is refused
  with the reason, nothing runs, and the host logs the cause once.
"""

import os
import subprocess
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


# The host in a mount namespace of its own where every cgroup file system
# is bound onto itself read-only: no group can be made, limited or joined.
READ_ONLY_CGROUPS = ["unshare", "--mount", "--propagation", "private", "sh", "-c", """
    for point in $(awk '$0 ~ / - cgroup2? / { print $5 }' /proc/self/mountinfo); do
        mount --bind "$point" "$point" && mount -o remount,bind,ro "$point" || exit 77
    done
    exec "$@"
    """, "sh"]


def namespace_refused():
    """Why this run may not make a mount namespace, or None."""
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    return None if probe.returncode == 0 else f"unshare --mount: {probe.stderr.strip()}"


def check_refused_without_limits(build_dir, data_home, cloud, ticket, checks):
    reason = namespace_refused()
    if reason:
        print(f"note: {reason}; the refusal row is not tried")
        return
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


def run_all(build_dir, scratch, checks):
    run(build_dir, scratch, checks)
    cloud, data_home, ticket = member_scratch(os.path.join(scratch, "refused"))
    check_refused_without_limits(build_dir, data_home, cloud, ticket, checks)


def main():
    agent_host_main("team-sandbox-churn-", run_all, without_bwrap="there is no teammate sandbox")


if __name__ == "__main__":
    main()
