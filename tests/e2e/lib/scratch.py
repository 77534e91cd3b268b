"""Where end-to-end tests keep their files (see scratch.sh for why not /tmp)."""
import os


def scratch_parent(build):
    build = os.path.realpath(build)
    if build == "/tmp" or build.startswith("/tmp/"):
        parent = "/var/tmp/velto-e2e-scratch"
    else:
        parent = os.path.join(build, "e2e-scratch")
    os.makedirs(parent, exist_ok=True)
    return parent
