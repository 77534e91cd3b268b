"""The stand-in cloud (cloud_standin.py) as a child process of a test: its
ports and CA from its first line, then one JSON command and answer a line.
The other stand-ins of this folder that speak the same way (model_standin.py,
github_standin.py) run as a LineDriven process."""

import json
import os
import subprocess

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cloud_standin.py")


class LineDriven:
    """A stand-in started with `command`: `ready` is its first line, then
    each command is one JSON line out and one back."""

    def __init__(self, command, timeout=60):
        self.timeout = timeout
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = json.loads(self.process.stdout.readline())

    def command(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=self.timeout)


class StandIn(LineDriven):
    def __init__(self, folder, timeout=60):
        super().__init__(["/usr/bin/python3", STANDIN, folder], timeout)
        self.ports = self.ready
        self.url = "https://127.0.0.1:%d" % self.ports["tls"]
        self.ca = self.ports["ca"]

    def requests(self, route):
        """The logged requests of one route, "METHOD /path", in order."""
        method, path = route.split(" ", 1)
        return [r for r in self.command(op="log")["requests"] if r["method"] == method and r["path"] == path]
