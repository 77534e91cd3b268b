"""Where end-to-end tests keep their files (see scratch.sh for why not /tmp)."""
import os
import shutil
import sys
import tempfile

from checks import Checks


def scratch_parent(build):
    build = os.path.realpath(build)
    if any(build == folder or build.startswith(folder + "/") for folder in ("/tmp", "/var/tmp")):
        if os.geteuid() == 0:
            parent = "/var/cache/velto-e2e-scratch"
        else:
            parent = os.path.join(os.path.expanduser("~"), ".cache", "velto-e2e-scratch")
    else:
        parent = os.path.join(build, "e2e-scratch")
    os.makedirs(parent, exist_ok=True)
    return parent


# The longest path a Unix socket can have (sun_path less its final zero).
SOCKET_PATH_MAX = 107


def socket_folder(prefix):
    """A new folder (mode 0700) for the Unix sockets a test binds, directly
    under /tmp: the scratch folder may lie too deep for a socket's path,
    which must fit in 108 bytes. The caller removes it."""
    return tempfile.mkdtemp(prefix=prefix, dir="/tmp")


def socket_path(folder, name):
    """The path of socket `name` in `folder`; one too long to bind is an
    error that names it, never a shortened path."""
    path = os.path.join(folder, name)
    if len(os.fsencode(path)) > SOCKET_PATH_MAX:
        raise ValueError(f"socket path longer than {SOCKET_PATH_MAX} bytes: {path}")
    return path


def run_in_scratch(prefix, run):
    """Runs run(build_dir, scratch, checks) in a scratch folder of its own
    below scratch_parent, removes the folder and exits with the verdict of
    the checks. The build folder is the script's first argument."""
    build_dir = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix=prefix, dir=scratch_parent(build_dir))
    checks = Checks()
    try:
        run(build_dir, scratch, checks)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    checks.finish()


def text_of(path):
    """A file's text for a check, or why it could not be read."""
    try:
        with open(path) as f:
            return f.read()
    except OSError as error:
        return f"unreadable: {error}"


def write(path, text, mode=None):
    """Writes a test's own file, with its mode when one is given."""
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)
