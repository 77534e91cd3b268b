"""The SSH server's log under logins with huge user names from 250 parties
(other accounts of this computer, each from a loopback address of its own,
127.0.0.2 - .251; on this computer a client is counted by its account, not
its address), on a host armed for private workspaces, with
python3-paramiko: each party logs in with a 250 KB user name nobody has
and with a teammate's name padded with 250 KB of blanks and a wrong PIN (a
checked wrong PIN is written however full the share of clients without
proof is). No party holds more than two logins at once, within its share,
so the host answers every one.

Before the flood a login from 127.0.0.1 under a unique name writes a marker
line. The verdict is taken from the files once the server has stopped, by
the bytes written and not by the time the flood took:
- the marker is still in the kept files;
- every line since the marker is short: the names are cut to their bound
  with their full length noted, the lines written "always" included;
- all lines since the marker weigh no more than a bounded line for each
  login attempt, however long the names were;
- the log and its older copies are within the logger's budget."""

import concurrent.futures
import logging
import os
import socket
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import socket_of  # noqa: E402
from scratch import run_in_scratch  # noqa: E402
from ssh_host_fixture import SSHHost, skip  # noqa: E402
import team_cloud as team  # noqa: E402

try:
    import paramiko
except ImportError:
    skip("python3-paramiko is not installed")
# A connection the server refuses before its banner is an expected outcome
# here: paramiko's thread would print a traceback for each.
logging.getLogger("paramiko").setLevel(logging.CRITICAL)

ADDRESSES = ["127.0.0.%d" % n for n in range(2, 252)]
# Each address's logins are made by an account of its own.
FIRST_ACCOUNT = 62000
NAME_BYTES = 250000
WRONG = "000000"
WORKERS = 4
# A line with one user name at its cut, the time stamp, category and a
# held-back count: well below this.
LINE_BOUND = 1024
TRIM_THRESHOLD = 2000001
OLDER_COPY_LIMIT = 10000000
OLDER_COPIES = 5
CUT_NOTE = "\u2026(%d bytes)"
REFUSED_EARLY = "refused before login"


def attempt(port, source, user, account=None):
    """One password login from `source` (by `account`, else this process's):
    True when the server refused the login, "refused before login" when it
    refused the connection itself, otherwise what went wrong."""
    if account is None:
        sock = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    else:
        sock = socket_of(account)
        sock.settimeout(60)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
    transport = paramiko.Transport(sock)
    try:
        try:
            transport.start_client(timeout=60)
        except (EOFError, ConnectionResetError, paramiko.SSHException):
            return REFUSED_EARLY
        try:
            transport.auth_password(user, WRONG)
            return "accepted"
        except paramiko.AuthenticationException:
            return True
        except paramiko.SSHException as error:
            return f"{source}: {error}"
    finally:
        transport.close()


def flood(port):
    """Each party: one login under a name nobody has, one under the
    teammate's name padded with blanks. Answers the outcomes."""
    plain = "n" * NAME_BYTES
    padded = f"u_{team.ALICE}" + " " * NAME_BYTES
    jobs = [(source, FIRST_ACCOUNT + n, user) for n, source in enumerate(ADDRESSES) for user in (plain, padded)]
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        futures = [pool.submit(attempt, port, source, user, account) for source, account, user in jobs]
        outcomes = []
        for future in futures:
            try:
                outcomes.append(future.result())
            except (OSError, EOFError, paramiko.SSHException) as error:
                outcomes.append(str(error))
    return outcomes


def kept_files(logs):
    return sorted(name for name in os.listdir(logs) if name.startswith("ambervale.log"))


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def run(build_dir, scratch, checks):
    team.require(("openssl",))
    if os.geteuid() != 0:
        skip("the flood's logins are other accounts' of this computer, which only root can make")
    cloud = team.Cloud(scratch)
    host = SSHHost(build_dir, team.PIN, extra_args=cloud.arming())
    marker = f"marker-{uuid.uuid4()}"
    try:
        checks.expect(attempt(host.port, "127.0.0.1", marker) is True, "the marker's login is refused")
        checks.expect(host.wait_for_log(marker) is not None, "the marker is in the log")
        outcomes = flood(host.port)
    finally:
        host.stop()
    failed = [outcome for outcome in outcomes if outcome is not True]
    checks.expect(not failed, "every login of the flood was answered and refused at login",
                  (outcomes.count(REFUSED_EARLY), failed[:3]))
    answered = outcomes.count(True)

    logs = os.path.dirname(host.log_file)
    names = kept_files(logs)
    allowed = ["ambervale.log"] + [f"ambervale.log.{n}" for n in range(1, OLDER_COPIES + 1)]
    checks.expect(set(names) <= set(allowed), "only the log and at most five older copies are kept", names)
    sizes = {name: os.path.getsize(os.path.join(logs, name)) for name in names}
    checks.expect(sizes.get("ambervale.log", 0) < TRIM_THRESHOLD, "the log is below the size it is cut at", sizes)
    checks.expect(all(size <= OLDER_COPY_LIMIT for name, size in sizes.items() if name != "ambervale.log"),
                  "every older copy is within its limit", sizes)

    text = "".join(read(os.path.join(logs, name)) for name in reversed(names[1:]))
    text += read(os.path.join(logs, "ambervale.log")) if "ambervale.log" in names else ""
    at = text.find(marker)
    checks.expect(at >= 0, "the marker written before the flood is in the kept files")
    since = text[text.rfind("\n", 0, at) + 1:] if at >= 0 else ""
    lines = since.splitlines()
    longest = max((len(line.encode()) for line in lines), default=0)
    checks.expect(longest < LINE_BOUND, f"every line since the marker is below {LINE_BOUND} bytes", longest)
    attempts = 1 + len(ADDRESSES) * 2
    written = len(since.encode())
    # Besides one line an attempt at most: the server's own lines as it stops.
    budget = (attempts + 20) * LINE_BOUND
    print(f"flood: {attempts} logins ({answered} refused at login) with {NAME_BYTES}-byte names, {len(lines)} lines and {written} bytes "
          f"written since the marker (at most {budget}); kept files {sizes}")
    checks.expect(written <= budget, "the lines since the marker weigh at most a bounded line an attempt", written)
    note = CUT_NOTE % NAME_BYTES
    checks.expect(any("SSH auth reject user='" + "n" * 16 in line and note in line for line in lines),
                  "a name nobody has is written cut, with its full length noted")
    padded_note = CUT_NOTE % (len(f"u_{team.ALICE}") + NAME_BYTES)
    checks.expect(any(f"SSH auth FAIL user=u_{team.ALICE} " in line and padded_note in line
                      and "via=password" in line for line in lines),
                  "the checked wrong PIN under the padded name is written, cut, with its full length noted")
    if checks.failures:
        print("---- log since the marker (start) ----")
        print(since[:4000])


if __name__ == "__main__":
    run_in_scratch("log-flood-ssh-", run)
