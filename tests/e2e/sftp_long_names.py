"""OpenSSH's sftp prints a folder's `ls -l` with the long names the server
writes. Each kind of entry must show what `ls -l` on the host shows for it:
type and permission letters, link count, owner and group, size and date
(time for recent files, year for old ones)."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import require_tools  # noqa: E402
from scratch import scratch_parent  # noqa: E402
from ssh_host_fixture import run_against_host  # noqa: E402

PIN = "370518"
USER = "velto"
# Both sides write dates in local time: the same zone for the server and ls.
ZONE = {"TZ": "UTC", "LC_ALL": "C"}


def main():
    require_tools(["sftp", "sshpass", "ls"])
    build_dir = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="sftp-long-names-", dir=scratch_parent(build_dir))
    run_against_host(build_dir, PIN, run_checks, log_tail=4000, remove=(scratch,), env=ZONE)


def make_entries(folder):
    """name -> what the entry is, for the rows of the table."""
    os.makedirs(folder)
    entries = {}

    def file(name, mode, content, what):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
        entries[name] = what
        return path

    file("script.sh", 0o755, "#!/bin/sh\necho hi\n", "a 0755 file")
    file("private.txt", 0o600, "only me\n", "a 0600 file")
    old = file("old.txt", 0o644, "from 2001\n", "a file modified in 2001")
    os.utime(old, (1000000000, 1000000000))
    os.makedirs(os.path.join(folder, "folder", "inner"))
    os.chmod(os.path.join(folder, "folder"), 0o750)
    entries["folder"] = "a folder holding a folder"
    os.symlink("script.sh", os.path.join(folder, "link"))
    entries["link"] = "a symbolic link"
    if os.geteuid() == 0:
        os.chown(file("orphan.txt", 0o644, "nobody's\n", "a file of ids no account has"), 54321, 54321)
    return entries


def columns(line):
    """(mode, links, owner, group, size, date, name) of one `ls -l` line; the
    mode without a trailing ACL or security-context mark, the name without
    a link's "-> target"."""
    fields = line.split()
    if len(fields) < 9:
        return None
    return (fields[0][:10], fields[1], fields[2], fields[3], fields[4], " ".join(fields[5:8]), fields[8])


def by_name(text):
    rows = {}
    for line in text.splitlines():
        row = columns(line)
        if row:
            rows[row[-1]] = row
    return rows


def run_checks(host, checks):
    folder = os.path.join(host.projects, "listing")
    entries = make_entries(folder)
    done = subprocess.run(
        ["sshpass", "-p", PIN, "sftp", "-o", "BatchMode=no", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "PubkeyAuthentication=no",
         "-P", str(host.port), "-b", "-", f"{USER}@127.0.0.1"],
        input="ls -l /listing\n", capture_output=True, text=True, timeout=300)
    checks.expect(done.returncode == 0, "sftp ls -l of a folder", done.stderr)
    shown = by_name(done.stdout)
    local = subprocess.run(["ls", "-l", folder], capture_output=True, text=True, env=dict(os.environ, **ZONE))
    expected = by_name(local.stdout)
    print(done.stdout, local.stdout, sep="\n", flush=True)
    for name, what in entries.items():
        checks.expect(name in expected and shown.get(name) == expected[name], f"{what} is listed as ls -l shows it",
                      (shown.get(name), expected.get(name)))
    checks.expect(shown.get("old.txt", ("",) * 7)[5] == "Sep 9 2001", "the old file shows its year",
                  shown.get("old.txt"))
    checks.expect(sorted(shown) == sorted(entries), "every entry is listed once", sorted(shown))


if __name__ == "__main__":
    main()
