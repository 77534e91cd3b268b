"""The verdict of one end-to-end script: every check is printed as it runs and
a failed one does not stop the others, so one run reports every broken
behaviour. Exit status 77 marks a script that cannot run on this machine."""

import atexit
import itertools
import os
import re
import shutil
import sys
import time


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(77)


def run_parts(parts):
    """Runs each (name, check) in order, or only the parts named on the
    command line after the build folder, each under a heading; the time a
    part took is printed after it, for finding where a slow run went (it
    is no verdict)."""
    wanted = sys.argv[2:]
    for name, check in parts:
        if wanted and name not in wanted:
            continue
        print(f"-- {name}", flush=True)
        started = time.monotonic()
        check()
        print(f"-- {name} took {time.monotonic() - started:.1f} s", flush=True)


def require_tools(tools):
    """Skips the test, naming them, when programs it drives are not installed."""
    missing = [tool for tool in tools if not shutil.which(tool)]
    if missing:
        skip("missing " + ", ".join(missing))


class Checks:
    def __init__(self):
        self.failures = []
        self.count = 0
        self.finished = False
        atexit.register(self._fail_unfinished)

    def expect(self, condition, what, detail=None):
        self.count += 1
        if condition:
            print(f"ok   {what}", flush=True)
        else:
            self.failures.append(what)
            print(f"FAIL {what}" + (f": {detail!r}" if detail is not None else ""), flush=True)
        return condition

    def finish(self):
        self.finished = True
        print(f"{self.count - len(self.failures)}/{self.count} checks passed")
        sys.exit(1 if self.failures else 0)

    def _fail_unfinished(self):
        """A script that gives up after a failed check (a return before its
        finish()) would otherwise end with status 0 and pass."""
        if self.finished or not self.failures:
            return
        print(f"{self.count - len(self.failures)}/{self.count} checks passed (ended early)", flush=True)
        sys.stderr.flush()
        os._exit(1)


# How long a wait for something the host writes may take: long enough that
# only a hung run reaches it, whatever the machine's speed or build.
HUNG_RUN_SECONDS = 60


def file_text(path):
    """The text of a file as it stands now; empty while it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for_log(read, pattern, count=1, start=0, timeout=HUNG_RUN_SECONDS):
    """Waits until the text the host writes holds `pattern` `count` times
    from character `start` on; answers the last of those matches (an
    re.Match), or None once `timeout` seconds passed.

    The host writes its log on a thread of its own, a little after the event
    it tells of, so a line is read only by waiting for it. `read` answers the
    whole text each time (a host's log(), or a file's path); `pattern` is a
    literal string or a compiled regular expression."""
    if not callable(read):
        path = read
        read = lambda: file_text(path)  # noqa: E731
    regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))

    def found():
        matches = list(itertools.islice(regex.finditer(read(), start), count))
        return matches[-1] if len(matches) == count else None

    return wait_until(found, timeout)


def wait_until(predicate, timeout=60):
    """Polls something a peer reports (a log line, a window, a socket) until
    it holds or `timeout` seconds pass; answers its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()
