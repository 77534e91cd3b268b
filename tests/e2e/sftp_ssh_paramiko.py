"""paramiko's SFTP client through our SSH server on 127.0.0.1: the calls an
editor or a script makes, errors as paramiko reports them, and the jail."""

import errno
import hashlib
import os
import stat
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from scratch import scratch_parent  # noqa: E402
from ssh_host_fixture import run_against_host, skip  # noqa: E402

try:
    import paramiko
except ImportError:
    skip("python3-paramiko is not installed")

PIN = "603918"
USER = "velto"


def main():
    build_dir = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="sftp-paramiko-ssh-", dir=scratch_parent(build_dir))

    def over_sftp(host, checks):
        client = paramiko.SSHClient()
        client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        try:
            client.connect("127.0.0.1", port=host.port, username=USER, password=PIN, allow_agent=False,
                           look_for_keys=False, timeout=30)
            sftp = client.open_sftp()
            run_checks(sftp, host.projects, scratch, checks)
            sftp.close()
        finally:
            client.close()

    run_against_host(build_dir, PIN, over_sftp, log_tail=6000, remove=(scratch,))


def error_of(call):
    try:
        call()
    except IOError as error:
        return error
    return None


def run_checks(sftp, root, scratch, checks):
    outside = os.path.join(scratch, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "secret"), "w") as f:
        f.write("secret")

    checks.expect(sftp.normalize(".") == "/", "the session starts at /")

    sftp.mkdir("/deploy.lock")
    again = error_of(lambda: sftp.mkdir("/deploy.lock"))
    checks.expect(again is not None and "File exists" in str(again),
                  "a second mkdir of the same name fails, so a mkdir lock has one holder", again)
    sftp.rmdir("/deploy.lock")

    sftp.mkdir("/many")
    for i in range(45):
        with sftp.open(f"/many/f{i:02}", "w") as f:
            f.write(b"y" * i)
    entries = sftp.listdir_attr("/many")
    checks.expect(len(entries) == 45, "listing of 45 entries")
    checks.expect({e.filename: e.st_size for e in entries}.get("f44") == 44, "listed sizes")

    data = os.urandom(24 * 1024 * 1024 + 5)
    local = os.path.join(scratch, "data.bin")
    with open(local, "wb") as f:
        f.write(data)
    sftp.put(local, "/data.bin")
    sftp.get("/data.bin", local + ".copy")
    want = hashlib.sha256(data).hexdigest()
    checks.expect(hashlib.sha256(open(os.path.join(root, "data.bin"), "rb").read()).hexdigest() == want,
                  "put keeps every byte")
    checks.expect(hashlib.sha256(open(local + ".copy", "rb").read()).hexdigest() == want, "get keeps every byte")

    with sftp.open("/notes.txt", "w") as f:
        f.write(b"one")
    with sftp.open("/notes.txt", "a") as f:
        f.write(b"+two")
    checks.expect(open(os.path.join(root, "notes.txt"), "rb").read() == b"one+two", "append mode appends")
    checks.expect(error_of(lambda: sftp.open("/notes.txt", "x")) is not None, "exclusive create refuses a file")
    sftp.chmod("/notes.txt", 0o604)
    checks.expect(stat.S_IMODE(sftp.stat("/notes.txt").st_mode) == 0o604, "chmod visible in stat")
    sftp.utime("/notes.txt", (1500000000, 1600000000))
    checks.expect(sftp.stat("/notes.txt").st_mtime == 1600000000, "utime visible in stat")

    sftp.symlink("/notes.txt", "/notes-link")
    checks.expect(stat.S_ISLNK(sftp.lstat("/notes-link").st_mode), "symlink then lstat sees a link")
    sftp.remove("/notes-link")
    checks.expect(os.path.exists(os.path.join(root, "notes.txt")), "removing the link keeps the file")
    sftp.rename("/notes.txt", "/many/notes.txt")
    checks.expect(os.path.exists(os.path.join(root, "many", "notes.txt")), "rename")
    sftp.remove("/many/notes.txt")
    refused = error_of(lambda: sftp.rmdir("/many"))
    checks.expect(refused is not None and len(os.listdir(os.path.join(root, "many"))) == 45,
                  "rmdir of a folder with files fails and keeps them", refused)
    sftp.remove("/many")
    checks.expect(not os.path.exists(os.path.join(root, "many")), "remove of a folder takes its files with it")

    missing = error_of(lambda: sftp.stat("/missing"))
    checks.expect(missing is not None and missing.errno == errno.ENOENT, "stat of a missing file is ENOENT")

    os.symlink(outside, os.path.join(root, "out"))
    for call, what in [
        (lambda: sftp.open("/../../../../../../etc/passwd"), "/../.. climb"),
        (lambda: sftp.open("/tmp/../etc/passwd"), "/tmp/../etc/passwd"),
        (lambda: sftp.open("/out/secret"), "a link pointing out"),
        (lambda: sftp.open("/out/planted", "w"), "writing through a link pointing out"),
        (lambda: sftp.rename("/", "/moved"), "rename of /"),
        (lambda: sftp.rmdir("/"), "rmdir of /"),
    ]:
        checks.expect(error_of(call) is not None, f"refused: {what}")
    checks.expect(not os.path.exists(os.path.join(outside, "planted")), "nothing written outside")
    checks.expect(os.path.isdir(root), "the root is still there")


if __name__ == "__main__":
    main()
