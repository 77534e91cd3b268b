"""A capture engine on a computer without a display (no DISPLAY at all), run
by tests/programs/media_capture_probe on a manual clock: the engine's
watchdog retries the capture every 2.5 s for as long as it runs, and the log
says so once, then at most once a minute with the number of repeats.

The clock is moved on 2.5 s at a time for 65 s of the engine's time; the
probe writes a mark into the same log once each step's work has run, so a
"capture failed" line after the n-th mark was written after the clock
passed n times 2.5 s."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip, wait_for_log  # noqa: E402

STEP_MS = 2500
STEPS = 26  # 65 s
FAILED = "[media] capture failed: No X display is set (DISPLAY is empty)."
MARK = "[media] probe clock advanced "


def main():
    build = os.path.abspath(sys.argv[1])
    program = os.path.join(build, "tests", "programs", "media_capture_probe")
    if not os.access(program, os.X_OK):
        skip(f"{program} is not built")
    root = tempfile.mkdtemp(prefix="velto-no-display-e2e-")
    out = os.path.join(root, "probe")
    log_path = os.path.join(out, "logs", "ambervale.log")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY")}
    env.update(HOME=root, XDG_DATA_HOME=os.path.join(root, "data"))
    checks = Checks()

    def log_lines():
        try:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    with open(os.path.join(root, "stderr.txt"), "w", encoding="utf-8") as errors:
        probe = subprocess.Popen([program, "--out", out, "--clock", "manual", "--jpeg-every", "0"], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True)
    try:
        # Events of the engine ("TARGET display", ...) may come before it.
        started = probe.stdout.readline().strip()
        while started and started != "STARTED":
            started = probe.stdout.readline().strip()
        if not checks.expect(started == "STARTED", "the probe starts without a display", started):
            return
        checks.expect(wait_for_log(log_path, FAILED), "the capture that cannot start is logged", log_lines()[-10:])
        for _ in range(STEPS):
            probe.stdin.write(f"advance {STEP_MS}\n")
            probe.stdin.flush()
            # Other events ("TARGET display", ...) may come first.
            answer = probe.stdout.readline().strip()
            while answer and not answer.startswith("ADVANCED"):
                answer = probe.stdout.readline().strip()
            if not checks.expect(answer == f"ADVANCED {STEP_MS}", "the clock moves on 2.5 s", answer):
                return
        # The retry that came due at 60 s may still be finishing.
        checks.expect(wait_for_log(log_path, FAILED, count=2), "the failure is logged again after a minute",
                      log_lines()[-10:])
        lines = log_lines()
        written = [index for index, line in enumerate(lines) if FAILED in line]
        checks.expect(len(written) == 2, "over 65 s of retries the failure is logged twice", written)
        if len(written) >= 2:
            # The mark of a step follows what the step ran: a line after the
            # 23rd mark was written once the clock had reached 60 s.
            marks_before = sum(1 for line in lines[:written[1]] if MARK in line)
            checks.expect(marks_before >= 60000 // STEP_MS - 1,
                          "the second line comes no earlier than 60 s of engine time after the first",
                          marks_before)
            repeats = re.search(r"\((\d+) more since the last line\)$", lines[written[1]])
            checks.expect(repeats is not None and int(repeats.group(1)) >= 1,
                          "and tells how many retries failed meanwhile", lines[written[1]])
        checks.expect(bool(written) and lines[written[0]].endswith(FAILED), "the first line carries the reason alone",
                      lines[written[0]] if written else None)
    finally:
        if probe.poll() is None:
            probe.stdin.write("quit\n")
            probe.stdin.flush()
        try:
            probe.wait(timeout=60)
        except subprocess.TimeoutExpired:
            probe.kill()
            probe.wait()
        if checks.failures:
            print("\n".join(log_lines()[-40:]))
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
