"""A host that runs as root, end to end: the SSH test program, armed as the
other private-workspace tests arm it (lib/team_cloud.py), runs teammate A's
commands as the teammate account, never with root's file access. Over
OpenSSH's ssh A cannot read /etc/shadow, the SSH host keys, or a root-only
file the host keeps in A's own Projects; A has no capability and can make no
user namespace; what A writes in its Projects, its /tmp and its home is
A's account's, a set-user-ID bit A sets makes nothing run as root, and A
cannot move the folders the host keeps in its tree. The account is named in
the host's log. What A uploads over SFTP is the account's too, and A's shell
goes on working in it. A link A plants where the host makes a folder of its
tree is reported (the log, A's next command) and nothing is made where it
points. Runs only as root, with a usable bubblewrap."""

import os
import pwd
import shutil
import stat
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from checks import skip  # noqa: E402
from scratch import run_in_scratch  # noqa: E402
from ssh_host_fixture import SSHHost, serving  # noqa: E402
import team_cloud as team  # noqa: E402

ACCOUNT = "velto-teammate"


def root_only_files(projects):
    """What root keeps to itself, as the sandbox shows it: the system's
    secrets and a 0600 file of root's in A's own Projects."""
    own = os.path.join(projects, "host-only.key")
    with open(own, "w") as f:
        f.write("root's own\n")
    os.chmod(own, 0o600)
    files = [own, "/etc/shadow"]
    ssh_keys = "/etc/ssh"
    if os.path.isdir(ssh_keys):
        files += sorted(os.path.join(ssh_keys, name) for name in os.listdir(ssh_keys)
                        if name.startswith("ssh_host_") and name.endswith("_key"))
    return [path for path in files if os.path.exists(path)]


def check_root_files(host, ticket, checks):
    projects = os.path.join(host.app_folder, "Tenants", team.ALICE, "Projects")
    for path in root_only_files(projects):
        mode = stat.S_IMODE(os.stat(path).st_mode)
        done = team.ssh(host, f"u_{team.ALICE}", f"cat {path}", ticket)
        checks.expect(done.returncode != 0 and done.stdout == "" and "Permission denied" in done.stderr,
                      f"A cannot read {path} (mode {oct(mode)})", (done.returncode, done.stdout[:80], done.stderr[-300:]))


def check_identity(host, ticket, account, checks):
    cases = [
        ("A's commands run as the teammate account", "id -u; id -g; id -G", 0,
         f"{account.pw_uid}\n{account.pw_gid}\n{account.pw_gid}\n"),
        ("A holds no capability",
         "grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb):' /proc/self/status | awk '{print $2}' | sort -u", 0,
         "0000000000000000\n"),
        ("A cannot make a user namespace", "unshare -U true", None, None),
        ("A cannot move a folder the host keeps in its tree", "mv ../bin ../bin-moved", None, None),
    ]
    for what, command, status, output in cases:
        done = team.ssh(host, f"u_{team.ALICE}", command, ticket)
        ok = done.returncode != 0 if status is None else done.returncode == status
        if output is not None:
            ok = ok and done.stdout == output
        checks.expect(ok, what, (command, done.returncode, done.stdout, done.stderr[-300:]))


def check_writes(host, ticket, account, checks):
    tenant = os.path.join(host.app_folder, "Tenants", team.ALICE)
    command = ("echo work > written && mkdir -p made/deeper && echo t > /tmp/tmp-written && "
               "echo h > ~/.history-e2e && cp /bin/true suid-true && chmod u+s suid-true")
    done = team.ssh(host, f"u_{team.ALICE}", command, ticket)
    checks.expect(done.returncode == 0, "A writes in its Projects, its /tmp and its home",
                  (done.returncode, done.stderr[-400:]))
    for relative in ("Projects/written", "Projects/made/deeper", "tmp/tmp-written", ".history-e2e",
                     "Projects/suid-true"):
        path = os.path.join(tenant, relative)
        owner = os.lstat(path).st_uid if os.path.lexists(path) else None
        checks.expect(owner == account.pw_uid, f"{relative} belongs to {ACCOUNT}", owner)


def sftp(host, ticket, commands, cwd):
    """sftp -b as A; BatchMode=no so that sshpass can give the PIN."""
    args = ["sshpass", "-p", team.PIN, "sftp", "-o", "BatchMode=no", *team.client_options(ticket), "-P",
            str(host.port), "-b", "-", f"u_{team.ALICE}@127.0.0.1"]
    done = subprocess.run(args, input="\n".join(commands) + "\n", capture_output=True, text=True, cwd=cwd,
                          timeout=300)
    return done.returncode, done.stdout + done.stderr


def check_sftp(host, scratch, ticket, account, checks):
    """What A uploads is A's account's, as what its shell makes: its shell
    then goes on working in it; A cannot give a file to root, nor fetch
    root's own file."""
    projects = os.path.join(host.app_folder, "Tenants", team.ALICE, "Projects")
    local = os.path.join(scratch, "sftp-local")
    os.makedirs(local)
    with open(os.path.join(local, "up.txt"), "w") as f:
        f.write("uploaded\n")
    status, output = sftp(host, ticket, ["put up.txt /uploaded.txt", "mkdir /uploaded-folder",
                                         "put up.txt /uploaded-folder/inner.txt", "-chown 0 /uploaded.txt",
                                         "-get /host-only.key fetched.key"], local)
    checks.expect(status == 0, "A uploads a file and a folder over SFTP", output[-600:])
    for relative in ("uploaded.txt", "uploaded-folder", "uploaded-folder/inner.txt"):
        path = os.path.join(projects, relative)
        owner = os.lstat(path).st_uid if os.path.lexists(path) else None
        checks.expect(owner == account.pw_uid, f"{relative}, uploaded by A, belongs to {ACCOUNT}", owner)
    checks.expect(not os.path.exists(os.path.join(local, "fetched.key")), "A cannot fetch root's own file over SFTP")
    done = team.ssh(host, f"u_{team.ALICE}", "echo more >> uploaded-folder/inner.txt && touch uploaded-folder/shell",
                    ticket)
    checks.expect(done.returncode == 0, "A's shell goes on working in what it uploaded",
                  (done.returncode, done.stderr[-300:]))


def check_planted_link(host, scratch, ticket, checks):
    """A link A plants where the host makes a folder of A's tree (its
    Library/Developer, pointing at a folder only root may write in) is
    reported and not followed: A's next command fails with the reason, and
    nothing is made or lent where the link points."""
    root_only = os.path.join(scratch, "root-only")
    os.mkdir(root_only, 0o700)
    planted = team.ssh(host, f"u_{team.ALICE}",
                       f"mv ~/Library/Developer ~/Library/Developer.moved && ln -s {root_only} ~/Library/Developer",
                       ticket)
    checks.expect(planted.returncode == 0, "A plants a link in its Library", planted.stderr[-300:])
    after = team.ssh(host, f"u_{team.ALICE}", "true", ticket)
    link = os.path.join(host.app_folder, "Tenants", team.ALICE, "Library", "Developer")
    checks.expect(after.returncode != 0 and f"{link} is a link, which the host does not follow" in after.stderr,
                  "A's next command is refused with the reason", (after.returncode, after.stderr[-400:]))
    checks.expect(os.listdir(root_only) == [] and stat.S_IMODE(os.stat(root_only).st_mode) == 0o700
                  and os.stat(root_only).st_gid == 0,
                  "nothing is made or lent where the link points", os.listdir(root_only))
    return link


def check_logged(host, account, checks, link=None):
    host.stop()
    log = host.log_text()
    if link:
        checks.expect(f"tenant folder refused: {link} is a link" in log, "the host's log reports the planted link")
    checks.expect("teammates' processes run as" in log and f"{ACCOUNT} (uid {account.pw_uid})" in log,
                  "the host's log names the account teammates run as",
                  [line for line in log.splitlines() if "isolation" in line][-5:])


def main():
    if os.geteuid() != 0:
        skip("the host runs as root only when the tests do")
    team.require(("ssh", "sshpass", "openssl"))
    if shutil.which("bwrap") is None:
        skip("bubblewrap is not installed")
    if subprocess.run(["bwrap", "--unshare-pid", "--ro-bind", "/", "/", "true"], capture_output=True).returncode != 0:
        skip("bubblewrap cannot make a sandbox here")
    run_in_scratch("team-root-host-", run)


def run(build_dir, scratch, checks):
    cloud = team.Cloud(scratch)
    ticket = cloud.signer.with_pyjwt(team.ticket_claims(team.ALICE))
    host = SSHHost(build_dir, team.PIN, extra_args=cloud.arming())
    with serving(host, checks, 6000):
        first = team.ssh(host, f"u_{team.ALICE}", "true", ticket)
        if "teammate sandbox unavailable" in first.stderr:
            skip(first.stderr.strip().splitlines()[-1])
        checks.expect(first.returncode == 0, "A's first command runs", (first.returncode, first.stderr[-400:]))
        account = pwd.getpwnam(ACCOUNT)
        check_root_files(host, ticket, checks)
        check_identity(host, ticket, account, checks)
        check_writes(host, ticket, account, checks)
        check_sftp(host, scratch, ticket, account, checks)
        link = check_planted_link(host, scratch, ticket, checks)
        check_logged(host, account, checks, link)


if __name__ == "__main__":
    main()
