"""Server-sent events read by curl (`curl -sN`), the way a command-line peer
reads the media HTTP bridge's stream: a reader thread keeps the raw text and
every event's data, and notes when curl's output ends."""

import base64
import subprocess
import threading
import time


class CurlEvents:
    def __init__(self, url, extra=()):
        self.process = subprocess.Popen(["curl", "-sN", *extra, url], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.text = ""
        self.events = []
        self.ended = False
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = ""
        for raw in iter(lambda: self.process.stdout.readline(), b""):
            line = raw.decode("utf-8", errors="replace")
            with self.changed:
                self.text += line
                if line == "\n":
                    if pending:
                        self.events.append(pending)
                    pending = ""
                elif line.startswith("data: "):
                    pending += line[len("data: "):].rstrip("\n")
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait(self, predicate, timeout=60):
        """Waits until predicate(self) holds or curl's output ends; answers predicate's last value."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                value = predicate(self)
                remaining = deadline - time.monotonic()
                if value or self.ended or remaining <= 0:
                    return value
                self.changed.wait(remaining)

    def wait_ended(self, timeout=60):
        return self.wait(lambda s: s.ended, timeout)

    def access_units(self):
        """The events' data, Base64-decoded."""
        with self.changed:
            return [base64.b64decode(event) for event in self.events]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=30)
