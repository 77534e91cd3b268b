"""A private X server for end-to-end tests: Xvfb picks a free display number
and announces it on a pipe, so no number is guessed or raced for."""

import os
import subprocess


def start_xvfb(screen, extra=()):
    """Starts Xvfb with one screen of the given geometry ("1280x800x24") and
    any further options (such as "-auth", FILE); answers (process, display
    name such as ":5")."""
    read_end, write_end = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
                                "-noreset", *extra], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        number = announced.readline().strip()
    if not number:
        process.kill()
        process.wait()
        raise RuntimeError("Xvfb did not announce a display")
    return process, ":" + number
