#!/usr/bin/python3
"""What the teammate sandbox costs over SSH, measured against the owner's
unconfined exec in the same run: two SSH test servers of the same build side
by side on 127.0.0.1, one armed by a team policy signed here (teammate A
logs in with its ticket, and its commands run in the sandbox), one unarmed
(the owner's login, no sandbox). OpenSSH's ssh drives both, alternating
round by round. Prints the medians and the ratios:

  connect + exec true     confined / owner  (lower is better; goal <= 1.3)
  1 GiB cat download      confined / owner throughput (higher; goal >= 0.9)

    bench/isolation/confined_exec.py [build-dir] [rounds]

build-dir holds tests/programs/ssh_server_host; without one, a Release
build is made in build/bench-isolation-exec. Both servers read the same
1 GiB file (in A's Projects), so only the sandbox differs."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e", "lib"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from ssh_host_fixture import SSHHost  # noqa: E402
import team_isolation as team  # noqa: E402

SIZE = 1024 * 1024 * 1024


def build(folder):
    print(f"building (Release) in {folder}")
    subprocess.run(["cmake", "-S", REPO, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DVELTO_SANITIZE=OFF", "-DVELTO_TESTS=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "--target", "ssh_server_host"], check=True,
                   stdout=subprocess.DEVNULL)


def timed(host, user, command, ticket):
    """Seconds of one ssh run, its output read and dropped; fails loudly
    when the command did not succeed, so a refused run is never timed."""
    args = ["sshpass", "-p", team.PIN, "ssh", *team.client_options(ticket), "-o", "NumberOfPasswordPrompts=1",
            "-p", str(host.port), f"{user}@127.0.0.1", command]
    start = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise RuntimeError(f"{user}: {command!r} failed ({done.returncode}): {done.stderr.decode()[-400:]}")
    return seconds


def measure(label, rounds, confined, owner):
    """confined and owner: functions of no argument answering seconds."""
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(confined())
        theirs.append(owner())
    a, b = statistics.median(ours), statistics.median(theirs)
    print(f"{label:<34} confined {a:8.3f} s   owner {b:8.3f} s   ratio {a / b:6.2f}")
    return a, b


def main():
    for tool in ("ssh", "sshpass", "openssl", "bwrap"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (scripts/install-deps.sh installs it)")
    folder = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(REPO, "build", "bench-isolation-exec")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if len(sys.argv) < 2 or not os.access(os.path.join(folder, "tests", "programs", "ssh_server_host"), os.X_OK):
        build(folder)
    work = tempfile.mkdtemp(prefix="velto-isolation-bench-", dir="/var/tmp")
    hosts = []
    try:
        team.SIGNER = team.Signer(os.path.join(work, "cloud"))
        policy = os.path.join(work, "policy.jwt")
        with open(policy, "w") as f:
            f.write(team.SIGNER.with_openssl(team.policy_claims()))
        ticket = team.SIGNER.with_pyjwt(team.ticket_claims(team.ALICE, exp=int(time.time()) + 3600))
        armed = SSHHost(folder, team.PIN, extra_args=team.isolation_args(policy, team.SIGNER.key_x))
        hosts.append(armed)
        # An empty home, as the armed host gives A: both login shells read
        # the same (no) start-up files, so only the sandbox differs.
        owner_home = os.path.join(work, "owner-home")
        os.makedirs(owner_home)
        owner = SSHHost(folder, team.PIN, env={"HOME": owner_home})
        hosts.append(owner)
        teammate = f"u_{team.ALICE}"
        # The first exec makes A's folders; the file is then read by both.
        timed(armed, teammate, "true", ticket)
        projects = os.path.join(armed.app_folder, "Tenants", team.ALICE, "Projects")
        big = os.path.join(projects, "gigabyte.bin")
        with open(big, "wb") as f:
            chunk = os.urandom(1024 * 1024)
            for _ in range(SIZE // len(chunk)):
                f.write(chunk)
        print(f"rounds: {rounds} (median); armed port {armed.port}, owner port {owner.port}")
        measure("connect + exec true", rounds, lambda: timed(armed, teammate, "true", ticket),
                lambda: timed(owner, "velto", "true", None))
        a, b = measure("1 GiB cat download (seconds)", max(1, rounds // 2),
                       lambda: timed(armed, teammate, "cat gigabyte.bin", ticket),
                       lambda: timed(owner, "velto", f"cat {big}", None))
        print(f"{'1 GiB cat throughput':<34} confined {SIZE / a / 1e6:8.1f} MB/s owner {SIZE / b / 1e6:8.1f} MB/s "
              f"ratio {b / a:6.2f}")
    finally:
        for host in hosts:
            host.cleanup()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
