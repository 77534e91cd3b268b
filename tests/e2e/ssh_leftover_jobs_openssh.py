"""A background job that a command leaves behind runs on after the command's
exit has been reported, as under sshd, driven with OpenSSH's client (ssh,
sshpass) against the SSH test program:

- `sh -c '(…) & echo started'` and `nohup sh -c '…' &` on pipes: ssh returns
  with the command's own output and status while the job still waits (for a
  gate the test opens only once ssh has returned); then the job writes more
  than a pipe holds to its standard output and a line to its standard error,
  which go nowhere, and makes its file;
- on a terminal (`ssh -tt`) a job deaf to the hangup writes to the closed
  terminal, which fails, and still makes its file, as with sshd;
- the host lets go of the jobs' pipes once they have ended;
- for a teammate, a command on pipes answers as soon as it has ended: its
  sandbox ends with the command, and the jobs in it with the sandbox.

A job that died shows as its processes gone without its file; every wait is
bounded only against a hang."""

import os
import subprocess
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from checks import HUNG_RUN_SECONDS, require_tools, wait_until  # noqa: E402
from processes import marked_processes, process_state  # noqa: E402
from scratch import run_in_scratch  # noqa: E402
from ssh_host_fixture import SSHHost, serving  # noqa: E402
import team_cloud as team  # noqa: E402

OWNER = "velto"


# What the job does once the gate opens: more than a pipe's buffer on its
# standard output, a line on its standard error, then its file. A job whose
# writes meet a pipe without a reader dies of SIGPIPE before the file.
JOB = "read go < {gate}; head -c 300000 /dev/zero; echo progress; echo warning >&2; touch {made}"

# (what, ssh's options, the remote command for a job, what ssh prints)
CASES = (
    ("a subshell left by sh -c", (), "sh -c '({job}) & echo started'", b"started\n"),
    ("a job started with nohup", (), "nohup sh -c '{job}' &", b""),
    ("a job deaf to the hangup, on a terminal", ("-tt",),
     "sh -c 'trap \"\" HUP; ({job}) & echo started'", b"started\r\n"),
)


def ssh_args(host, user, extra, remote, ticket=None):
    return ["sshpass", "-p", team.PIN, "ssh", *team.client_options(ticket), "-o", "NumberOfPasswordPrompts=1",
            "-p", str(host.port), *extra, f"{user}@127.0.0.1", remote]


def check_jobs(host, checks, folder, who, user=OWNER, ticket=None, runs_on=True, cases=CASES):
    """folder: where the test makes the gate, which the job sees at the same
    path. runs_on: whether the job outlives its command (a teammate's ends
    with its sandbox, which ends with the command)."""
    before = pipes_of(host.process.pid)
    for what, extra, template, said in cases:
        marker = f"job-{uuid.uuid4().hex[:12]}"
        gate, made = os.path.join(folder, f"{marker}.gate"), os.path.join(folder, f"{marker}.made")
        os.mkfifo(gate)
        job = JOB.format(gate=gate, made=made)
        result = subprocess.run(ssh_args(host, user, extra, template.format(job=job), ticket),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=HUNG_RUN_SECONDS)
        # The gate opens only now: whatever the job does next comes after
        # ssh had its answer. Held open for reading and writing, it takes
        # the line whether or not the job has opened it yet.
        waiting = wait_until(lambda: marked_processes(marker), HUNG_RUN_SECONDS) if runs_on else []
        gate_fd = os.open(gate, os.O_RDWR | os.O_NONBLOCK)
        try:
            os.write(gate_fd, b"go\n")
            checks.expect(result.returncode == 0 and result.stdout == said and not os.path.exists(made),
                          f"{who}: {what}: ssh returns the command's answer while the job waits",
                          (result.returncode, result.stdout, result.stderr, waiting))
            if runs_on:
                # By pid: a command line reads empty while its process execs.
                wait_until(lambda: os.path.exists(made) or not any(map(running, waiting)), HUNG_RUN_SECONDS)
                checks.expect(os.path.exists(made), f"{who}: {what}: the job writes on after the channel "
                              "ended and makes its file", [pid for pid in waiting if running(pid)])
        finally:
            os.close(gate_fd)
    # Every job has ended: the host holds no pipe of theirs any more.
    kept = wait_until(lambda: pipes_of(host.process.pid) <= before, HUNG_RUN_SECONDS)
    checks.expect(kept, f"{who}: the host lets go of every pipe once the jobs that held it ended",
                  (before, pipes_of(host.process.pid)))


def check_owner(build_dir, checks):
    with serving(SSHHost(build_dir, team.PIN), checks, 6000) as host:
        folder = os.path.join(host.root, "jobs")
        os.makedirs(folder)
        check_jobs(host, checks, folder, "the owner")


def running(pid):
    return process_state(pid) not in (None, "Z")


def pipes_of(pid):
    """The pipes the process holds."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("pipe:"):
            found.add(target)
    return found


def check_teammate(build_dir, scratch, checks):
    cloud = team.Cloud(scratch)
    ticket = cloud.signer.with_pyjwt(team.ticket_claims(team.ALICE))
    host = SSHHost(build_dir, team.PIN, extra_args=cloud.arming())
    with serving(host, checks, 6000):
        user = f"u_{team.ALICE}"
        probe = team.ssh(host, user, "true", ticket)
        if "teammate sandbox unavailable" in probe.stderr or probe.returncode != 0:
            print(f"SKIP the teammate's part: {probe.stderr.strip()}")
            return
        folder = os.path.join(host.app_folder, "Tenants", team.ALICE, "Projects")
        # The host hands the teammate's pipes on as the owner's, but the
        # sandbox, and every process in it, ends with the command.
        on_pipes = [case for case in CASES if not case[1]]
        check_jobs(host, checks, folder, "a teammate", user, ticket, runs_on=False, cases=on_pipes)


def run(build_dir, scratch, checks):
    check_owner(build_dir, checks)
    check_teammate(build_dir, scratch, checks)


def main():
    require_tools(("ssh", "sshpass", "sh"))
    run_in_scratch("ssh-leftover-jobs-", run)


if __name__ == "__main__":
    main()
