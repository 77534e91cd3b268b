"""An sshfs mount of the SSH host's "/" (its projects root) for end-to-end
tests, and whether this machine can make one at all."""

import contextlib
import os
import shutil
import subprocess


def fuse_missing():
    """Why no FUSE mount can be made here, or None when one can."""
    if not shutil.which("sshfs") or not shutil.which("fusermount3"):
        return "sshfs or fusermount3 is not installed"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse does not exist"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        return f"/dev/fuse cannot be opened: {error}"
    return None


@contextlib.contextmanager
def sshfs_mounted(port, user, key, mount, extra_options=()):
    """Mounts user@127.0.0.1:/ on `mount` with the client key `key`; hands
    the block None once mounted, or the reason the mount failed; unmounts
    afterwards."""
    done = subprocess.run(
        ["sshfs", "-F", "/dev/null", "-p", str(port), "-o", f"IdentityFile={key}", "-o", "IdentitiesOnly=yes",
         "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         *extra_options, f"{user}@127.0.0.1:/", mount],
        capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        yield f"the mount failed here: {done.stderr.strip()}"
        return
    try:
        yield None
    finally:
        subprocess.run(["fusermount3", "-u", "-z", mount], capture_output=True)
