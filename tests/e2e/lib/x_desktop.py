"""A private Xvfb desktop for media end-to-end tests: the X server, an
optional window manager, the pattern client that keeps the screen changing,
and the main display's id as the host reports it over agent RPC."""

import os
import queue
import re
import subprocess
import threading

from processes import stop_all
from window_manager import start_openbox
from xvfb import start_xvfb


class Desktop:
    """The private X server with its window manager and the pattern client."""

    def __init__(self, build, root, screen="1280x720x24"):
        self.build = build
        self.root = root
        self.server, self.display = start_xvfb(screen)
        self.processes = []
        self.env = dict(os.environ, DISPLAY=self.display, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"))

    def run(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=60)

    def manage(self):
        return start_openbox(self.env, self.processes)

    def pattern(self, geometry, patience=60):
        """Starts the pattern client; answers its window id once it is shown, else None
        (also when it has not shown within `patience` seconds)."""
        program = os.path.join(self.build, "tests", "programs", "x11_test_pattern")
        self.pattern_errors = os.path.join(self.root, f"pattern-{len(self.processes)}.stderr")
        with open(self.pattern_errors, "w", encoding="utf-8") as errors:
            process = subprocess.Popen([program, "--geometry", geometry, "--fps", "60"], env=self.env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True)
        self.processes.append(process)
        shown = queue.Queue()

        def read():
            # Reads to the end: the client keeps talking and its pipe must not fill up.
            for line in process.stdout:
                ready = re.match(r"^READY (\d+)$", line.strip())
                if ready:
                    shown.put(int(ready.group(1)))
            shown.put(None)

        threading.Thread(target=read, daemon=True).start()
        try:
            return shown.get(timeout=patience)
        except queue.Empty:
            return None

    def pattern_problem(self):
        """Why the last pattern client showed no window: whether it still runs, and its errors."""
        try:
            with open(self.pattern_errors, encoding="utf-8", errors="replace") as f:
                errors = f.read()[-800:]
        except (AttributeError, OSError):
            errors = ""
        pattern = next((p for p in reversed(self.processes) if "x11_test_pattern" in str(p.args)), None)
        return {"status": pattern.poll() if pattern else None, "stderr": errors}

    def pointer(self):
        located = re.match(r"x:(\d+) y:(\d+)", self.run(["xdotool", "getmouselocation"]).stdout)
        return (int(located.group(1)), int(located.group(2))) if located else None

    def stop(self):
        stop_all(self.processes + [self.server])


def display_id_of(client):
    """The main display's id from "mac.displays.list" (the first one when none is main)."""
    displays = client.result("mac.displays.list")
    main = [d for d in displays if d.get("isMain")] or displays
    return main[0]["displayID"] if main else None
