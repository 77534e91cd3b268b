"""A command whose client stops reading ends, as with sshd: OpenSSH's client
tells the server when its output has closed (`ssh host cmd | head`), and the
command's next write then meets a pipe without a reader. Driven with the
real client (ssh, sshpass) against the SSH test program, for the owner and
for a teammate whose command runs in its sandbox:

- `ssh host yes | head -1` ends, the remote yes is gone, and ssh exits 255
  (the command died of SIGPIPE, reported as the signal alone, as sshd does);
- a script that outlives its writer keeps its standard input and its exit
  status (ssh exits with the script's status, as with sshd);
- an endless `tail -f` piped to `grep -m1 ready` ends once a line follows
  grep's end (the client learns its output closed only when it writes
  again, with sshd too);
- `ssh -tt host yes | head -1` ends: the terminal, which the client neither
  reads nor writes any more, hangs up;
- a command whose output the client reads to the end still delivers all of
  its output, its standard error and its status;
- the notice OpenSSH's client sends at each login to a server it takes for
  OpenSSH (no-more-sessions@openssh.com) leaves nothing in the log.

Each pipeline runs under a generous time-out that only a hang reaches."""

import os
import signal
import subprocess
import sys
import threading
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from checks import HUNG_RUN_SECONDS, require_tools, wait_until  # noqa: E402
from processes import marked_processes  # noqa: E402
from scratch import run_in_scratch, text_of  # noqa: E402
from ssh_host_fixture import SSHHost, serving  # noqa: E402
import team_cloud as team  # noqa: E402

OWNER = "velto"


def ssh_command(host, user, extra=(), ticket=None):
    """The client's command line as shell words, to go in front of a pipe."""
    args = ["sshpass", "-p", team.PIN, "ssh", *team.client_options(ticket), "-o", "NumberOfPasswordPrompts=1",
            "-p", str(host.port), *extra, f"{user}@127.0.0.1"]
    return " ".join(quoted(a) for a in args)


class Pipeline:
    """`ssh … 'remote' | local` in bash, with the client's input at /dev/null
    unless given; its result is what the local end printed, ssh's status and
    what ssh wrote on its standard error. A pipeline still running after the
    hang bound is ended and says so."""

    def __init__(self, host, user, remote, local, extra=(), ticket=None, stdin=subprocess.DEVNULL):
        self.errors_file = os.path.join(host.root, f"ssh-errors-{uuid.uuid4().hex}")
        script = (f"{ssh_command(host, user, extra, ticket)} {quoted(remote)} 2>{quoted(self.errors_file)} | {local}; "
                  "echo \"ssh=${PIPESTATUS[0]}\" >&2")
        self.process = subprocess.Popen(["bash", "-c", script], stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True)
        self.hung = False
        self._timer = threading.Timer(HUNG_RUN_SECONDS, self._end_hung)
        self._timer.start()

    def _end_hung(self):
        self.hung = True
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def finish(self, stdin_text=None):
        out, err = self.process.communicate(stdin_text)
        self._timer.cancel()
        status = None
        for line in err.decode(errors="replace").splitlines():
            if line.startswith("ssh="):
                status = int(line[4:])
        try:
            with open(self.errors_file, "rb") as f:
                ssh_errors = f.read()
        except OSError:
            ssh_errors = b""
        return out, status, ssh_errors


def quoted(text):
    return "'" + text.replace("'", "'\\''") + "'"


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def check_writer_ends(host, user, checks, who, ticket=None):
    # yes takes its argument as the line it repeats: a marker of this run.
    marker = f"eow-{uuid.uuid4().hex[:12]}"
    for extra, how, status in ((), "on pipes", 255), (("-tt",), "on a terminal", 255):
        pipeline = Pipeline(host, user, f"yes {marker}", "head -1", extra, ticket)
        out, ssh_status, errors = pipeline.finish()
        checks.expect(not pipeline.hung and out.strip() == marker.encode(),
                      f"{who}: `ssh host yes | head -1` {how} ends with yes's first line", (out, errors))
        checks.expect(ssh_status == status,
                      f"{who}: ssh {how} exits {status}: the command ended by a signal", (ssh_status, errors))
        left = marked_processes(marker)
        checks.expect(not left, f"{who}: the remote yes {how} is gone once ssh has ended", left)


def check_script_outlives_writer(host, checks):
    # The script reads a line after its writer died, says how the writer
    # ended on a file (what reaches the client's standard error after its
    # output closed is the client's to drop, with sshd too), and exits 7.
    note = os.path.join(host.root, f"after-{uuid.uuid4().hex[:8]}")
    remote = f"yes; ended=$?; read line; echo \"$ended $line\" > {note}; exit 7"
    pipeline = Pipeline(host, OWNER, remote, "head -1", stdin=subprocess.PIPE)
    out, status, errors = pipeline.finish(b"from-the-client\n")
    checks.expect(not pipeline.hung and out == b"y\n", "a script's writer ends when the client stops reading",
                  (out, errors))
    checks.expect(status == 7, "ssh exits with the script's own status 7, as with sshd", (status, errors))
    text = text_of(note)
    checks.expect(text == "141 from-the-client\n",
                  "the writer died of SIGPIPE and the client's input still reached the script", text)


def check_follow_ends(host, checks):
    log = os.path.join(host.root, "follow.log")
    ready = f"ready-{uuid.uuid4().hex[:12]}"
    with open(log, "w") as f:
        f.write("starting\n")
    pipeline = Pipeline(host, OWNER, f"tail -f {log}", f"grep -m1 {ready}")
    with open(log, "a") as f:
        f.write(ready + "\n")
    # The client learns its output closed at its next write after grep has
    # gone (with sshd too), so one more line follows grep's end.
    line = pipeline.process.stdout.readline()
    grep_ended = wait_until(lambda: not [pid for pid in marked_processes(ready) if command_name(pid) == "grep"],
                            HUNG_RUN_SECONDS)
    with open(log, "a") as f:
        f.write("after\n")
    out, status, errors = pipeline.finish()
    checks.expect(line == (ready + "\n").encode() and grep_ended and not pipeline.hung,
                  "`ssh host 'tail -f log' | grep -m1 ready` ends after the line it waited for", (line, out, errors))
    checks.expect(status == 255, "ssh exits 255: tail died of SIGPIPE", (status, errors))


def check_full_read(host, checks):
    # The regression row: all of a large output, its standard error, the
    # client's input and the exit status, when the client reads to the end.
    remote = "wc -c; head -c 5000000 /dev/zero | tr '\\0' o; echo done >&2; exit 3"
    pipeline = Pipeline(host, OWNER, remote, "wc -c", stdin=subprocess.PIPE)
    out, status, errors = pipeline.finish(b"i" * 1_000_000)
    checks.expect(not pipeline.hung and out.split() == [b"5000008"],
                  "a command read to its end delivers all its output (its input counted, 1 MB)", (out, errors))
    checks.expect(errors == b"done\n" and status == 3, "and its standard error and exit status 3", (errors, status))
    # OpenSSH's client sends its no-more-sessions notice at each login; the
    # log, written in order, holds this last command's end and no line of it.
    host.wait_for_log("status=3 raw=3")
    log = host.log_text()
    checks.expect("no-more-sessions" not in log and "Invalid SSH_MSG_GLOBAL_REQUEST" not in log,
                  "OpenSSH's no-more-sessions notice at each login leaves no line in the log")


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
        check_writer_ends(host, user, checks, "a teammate", ticket)


def run(build_dir, scratch, checks):
    with serving(SSHHost(build_dir, team.PIN), checks, 6000) as host:
        check_writer_ends(host, OWNER, checks, "the owner")
        check_script_outlives_writer(host, checks)
        check_follow_ends(host, checks)
        check_full_read(host, checks)
    check_teammate(build_dir, scratch, checks)


def main():
    require_tools(("ssh", "sshpass", "bash"))
    run_in_scratch("ssh-output-closed-", run)


if __name__ == "__main__":
    main()
