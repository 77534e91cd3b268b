"""paramiko's SFTP client against the stand-alone SFTP server over a socket
pair (no SSH in between): the calls an editor or a script makes, the errors
it expects for missing files, and the jail refusing ways out of the root."""

import errno
import hashlib
import os
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from scratch import scratch_parent  # noqa: E402

try:
    import paramiko
except ImportError:
    print("python3-paramiko is not installed")
    sys.exit(77)

BUILD = os.path.abspath(sys.argv[1])
SERVER = os.path.join(BUILD, "app", "VeltoSFTPServer")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def refused(call, what, expected_errno=None):
    try:
        call()
    except IOError as error:
        if expected_errno is not None:
            check(error.errno == expected_errno, "%s: errno %s, wanted %s" % (what, error.errno, expected_errno))
        return
    check(False, "not refused: " + what)


class NamedSocket(socket.socket):
    """A plain socket with the two channel calls paramiko's SFTP client makes
    besides send and recv."""

    def get_name(self):
        return "sftp-direct"

    def recv_ready(self):
        readable, _, _ = select.select([self], [], [], 0)
        return bool(readable)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    # Not under /tmp: the server's second root is the system's /tmp.
    scratch = tempfile.mkdtemp(prefix="sftp-paramiko-", dir=scratch_parent(BUILD))
    root = os.path.join(scratch, "root")
    outside = os.path.join(scratch, "outside")
    local = os.path.join(scratch, "local")
    for folder in (root, outside, local):
        os.makedirs(folder)
    with open(os.path.join(outside, "secret"), "w") as f:
        f.write("secret")

    first, theirs = socket.socketpair()
    ours = NamedSocket(fileno=first.detach())
    log = open(os.path.join(scratch, "server.log"), "wb")
    server = subprocess.Popen([SERVER, "-e", "-d", root], stdin=theirs, stdout=theirs, stderr=log)
    theirs.close()
    try:
        sftp = paramiko.SFTPClient(ours)
        exercise(sftp, root, outside, local)
        sftp.close()
    finally:
        ours.close()
        server.wait(timeout=30)
        log.close()
        if failures:
            with open(os.path.join(scratch, "server.log"), "rb") as f:
                print("--- server log (tail)")
                print(b"".join(f.readlines()[-20:]).decode(errors="replace"))
        shutil.rmtree(scratch, ignore_errors=True)
    return 1 if failures else 0


def exercise(sftp, root, outside, local):
    check(sftp.normalize(".") == "/", "the client's start folder is /")

    # A listing longer than one READDIR batch, with attributes.
    sftp.mkdir("/many")
    for i in range(57):
        with sftp.open("/many/f%02d" % i, "w") as f:
            f.write(b"x" * i)
    entries = sftp.listdir_attr("/many")
    check(len(entries) == 57, "listing has %d of 57 entries" % len(entries))
    sizes = {e.filename: e.st_size for e in entries}
    check(sizes.get("f10") == 10, "listed size of f10")

    # A file up and back down, compared by SHA-256.
    source = os.path.join(local, "data.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(20 * 1024 * 1024 + 123))
    sftp.put(source, "/data.bin")
    sftp.get("/data.bin", os.path.join(local, "data.copy"))
    want = sha256_of(source)
    check(sha256_of(os.path.join(root, "data.bin")) == want, "uploaded file differs")
    check(sha256_of(os.path.join(local, "data.copy")) == want, "downloaded file differs")

    # Open modes: truncate, append, exclusive create.
    with sftp.open("/modes.txt", "w") as f:
        f.write(b"first")
    with sftp.open("/modes.txt", "a") as f:
        f.write(b"+more")
    check(open(os.path.join(root, "modes.txt"), "rb").read() == b"first+more", "append appends")
    with sftp.open("/modes.txt", "w") as f:
        f.write(b"new")
    check(open(os.path.join(root, "modes.txt"), "rb").read() == b"new", "write truncates")
    refused(lambda: sftp.open("/modes.txt", "x"), "exclusive create of an existing file")
    check(open(os.path.join(root, "modes.txt"), "rb").read() == b"new", "exclusive create kept the file")

    # Attributes: chmod and times applied and seen again; truncate.
    sftp.chmod("/modes.txt", 0o600)
    check(stat.S_IMODE(sftp.stat("/modes.txt").st_mode) == 0o600, "chmod visible in stat")
    sftp.utime("/modes.txt", (1000000000, 1100000000))
    check(sftp.stat("/modes.txt").st_mtime == 1100000000, "utime visible in stat")
    sftp.truncate("/modes.txt", 1)
    check(sftp.stat("/modes.txt").st_size == 1, "truncate applied")

    # Folders, rename, links.
    sftp.mkdir("/dir")
    sftp.rename("/modes.txt", "/dir/moved.txt")
    check(os.path.exists(os.path.join(root, "dir", "moved.txt")), "rename moved the file")
    refused(lambda: sftp.rename("/data.bin", "/dir/moved.txt"), "rename onto an existing file")
    sftp.symlink("/dir/moved.txt", "/link")
    check(os.path.islink(os.path.join(root, "link")), "symlink made a link")
    check(sftp.lstat("/link").st_mode is not None and stat.S_ISLNK(sftp.lstat("/link").st_mode), "lstat sees a link")
    check(os.readlink(os.path.join(root, "link")) == os.path.join(root, "dir", "moved.txt"),
          "the link holds the host path of the client's absolute target")
    check(sftp.readlink("/link") == "/dir/moved.txt", "readlink answers the target as the client named it")
    sftp.remove("/link")
    check(os.path.exists(os.path.join(root, "dir", "moved.txt")), "removing a link keeps its target")
    sftp.remove("/dir/moved.txt")
    sftp.rmdir("/dir")
    check(not os.path.exists(os.path.join(root, "dir")), "rmdir removed the folder")

    # Errors as clients expect them.
    refused(lambda: sftp.stat("/missing"), "stat of a missing file", errno.ENOENT)
    refused(lambda: sftp.open("/missing", "r"), "open of a missing file", errno.ENOENT)
    with sftp.open("/other", "w") as f:
        f.write(b"replaced")
    sftp.posix_rename("/data.bin", "/other")
    check(sha256_of(os.path.join(root, "other")) == want and not os.path.exists(os.path.join(root, "data.bin")),
          "posix_rename replaces an existing file")
    refused(lambda: sftp._request(paramiko.sftp.CMD_EXTENDED, "unknown@example.invalid"),
            "an extension we do not offer")

    # Ways out of the root.
    os.symlink(outside, os.path.join(root, "out"))
    refused(lambda: sftp.open("/../../../../../../etc/passwd", "r"), "/../.. climb")
    refused(lambda: sftp.open("/tmp/../etc/passwd", "r"), "/tmp/../etc/passwd")
    refused(lambda: sftp.open("/out/secret", "r"), "a link inside the root pointing out")
    refused(lambda: sftp.listdir("/out"), "listing through a link pointing out")
    refused(lambda: sftp.open("/out/planted", "w"), "writing through a link pointing out")
    refused(lambda: sftp.rename("/", "/renamed"), "rename of /")
    refused(lambda: sftp.rmdir("/"), "rmdir of /")
    refused(lambda: sftp.remove("."), "remove of .")
    check(not os.path.exists(os.path.join(outside, "planted")), "nothing planted outside")
    check(os.path.isdir(root), "the root is still there")


if __name__ == "__main__":
    sys.exit(main())
