"""Openbox for a test's private X server, waited for until it manages windows.

Openbox sets its check window on the root (what `wmctrl -m` looks for) early
in its start-up, before it is ready for map requests: a window mapped in
between may stay unmapped for good (its client then waits forever for
MapNotify). Openbox runs its `--startup` command once it has started, so a
marker file that command writes is the sign that new windows will be
managed."""

import os
import shlex
import shutil
import subprocess
import tempfile

from checks import wait_until


def start_openbox(env, processes, timeout=60):
    """Starts openbox with `env`, adds it to `processes`, and answers true once
    it manages windows (false when it has not started within `timeout`)."""
    folder = tempfile.mkdtemp(prefix="openbox-")
    marker = os.path.join(folder, "started")
    try:
        process = subprocess.Popen(["openbox", "--sm-disable", "--startup", "touch " + shlex.quote(marker)], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(process)
        wait_until(lambda: os.path.exists(marker) or process.poll() is not None, timeout)
        return os.path.exists(marker)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
