"""A folder made with mkdir is a lock that scripts on several computers
share: exactly one of them may make it. Four sshfs mounts of the projects
root race to make a new folder, round after round; in every round one
mkdir succeeds and the other three fail with "File exists". The verdict
counts winners: however the calls interleave, a second winner is a fault.
Needs FUSE; without it the test is skipped and says why."""

import contextlib
import errno
import os
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import require_tools  # noqa: E402
from scratch import scratch_parent  # noqa: E402
from ssh_host_fixture import openssh_key_login, run_against_host, skip  # noqa: E402
from sshfs_mount import fuse_missing, sshfs_mounted  # noqa: E402

PIN = "318406"
USER = "velto"
MOUNTS = 4
ROUNDS = 20


def main():
    require_tools(["sshfs", "fusermount3", "ssh", "ssh-keygen"])
    reason = fuse_missing()
    if reason:
        skip(reason)
    build_dir = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="sftp-mkdir-lock-", dir=scratch_parent(build_dir))
    run_against_host(build_dir, PIN, lambda host, checks: race(host, scratch, checks), log_tail=4000,
                     remove=(scratch,))


def race(host, scratch, checks):
    openssh_key_login(host, USER)
    key = os.path.join(host.root, "client_ed25519")
    with contextlib.ExitStack() as stack:
        mounts = []
        for index in range(MOUNTS):
            mount = os.path.join(scratch, f"mnt{index}")
            os.makedirs(mount)
            failure = stack.enter_context(sshfs_mounted(host.port, USER, key, mount))
            if failure:
                skip(failure)
            mounts.append(mount)
        for round_number in range(ROUNDS):
            name = f"deploy-{round_number}.lock"
            outcomes = one_round([os.path.join(mount, name) for mount in mounts])
            winners = outcomes.count("made")
            losers_told = all(outcome in ("made", "EEXIST") for outcome in outcomes)
            checks.expect(winners == 1 and losers_told and os.path.isdir(os.path.join(host.projects, name)),
                          f"round {round_number}: one mkdir of {MOUNTS} makes the lock, the others get EEXIST",
                          outcomes)


def one_round(paths):
    """Makes each path through its own mount, all released at once; answers
    "made" or the error's name for each."""
    for path in paths:
        if os.path.lexists(path):
            return [f"{path} exists before the round"]
    start = threading.Barrier(len(paths))
    outcomes = [None] * len(paths)

    def attempt(index):
        start.wait(timeout=120)
        try:
            os.mkdir(paths[index])
            outcomes[index] = "made"
        except OSError as error:
            outcomes[index] = errno.errorcode.get(error.errno, str(error))

    threads = [threading.Thread(target=attempt, args=(index,)) for index in range(len(paths))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return outcomes


if __name__ == "__main__":
    main()
