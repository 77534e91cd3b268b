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
