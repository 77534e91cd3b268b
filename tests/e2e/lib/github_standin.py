#!/usr/bin/python3
"""A stand-in for GitHub's REST API and for the web servers the agent's URL
fetch reads, for tests of the GitHub tools.

Started as a subprocess with a scratch folder:

    /usr/bin/python3 github_standin.py <folder> [--address <IPv4 address>]

It makes a test certificate authority (and a second one nobody trusts) with
the openssl command line, listens on 127.0.0.1 (or the address given, which
the certificates then name too) on ports the system chooses, and prints one
JSON line naming them:

    {"tls": p, "untrusted": p, "plain": p, "ca": "<folder>/ca.pem"}

  tls        HTTPS, certificate for 127.0.0.1 and localhost from the test CA
  untrusted  HTTPS, the same names, from the CA the client was not told about
  plain      HTTP

All three serve the same routes and share one state. The test drives it with
one JSON command per line on standard input and reads one JSON answer line
each on standard output; end of input stops it. Commands ("op"):

  script       {"route": "GET /user", "replies": [entry, ...]}: the route's
               next replies, used once each in order
  log          every request so far: listener, method, path, headers in
               order, body
  endless      waits until the body of GET /endless has stopped going out
               (the client hung up) and answers {"sent": bytes written}

A script entry may hold "status" (200), "body" (text), "body_hex" (raw
bytes), "body_size" (that many "x") and "headers" ({name: value} or [[name, value], ...]).

Routes without a script (GET only):

  /bytes/<n>       n bytes of "a"
  /utf8/<n>        n - 1 bytes of "a", "é" (two bytes), then "tail"
  /binary          1000 bytes that are not UTF-8
  /status/<code>   that status; a body "status <code>" unless it is 204
  /redirect?to=<address>&status=<3xx>   Location: the address
  /endless         a body of 1 GiB announced by Content-Length, made while
                   it is sent, so it costs no memory
Anything else answers 404 with a GitHub error object.
"""

import json
import os
import select
import socket
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_standin  # noqa: E402
from cloud_standin import make_ca, make_server_cert  # noqa: E402

ENDLESS_SIZE = 1 << 30
CHUNK = 64 * 1024


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.scripts = {}       # route -> [entry, ...]
        self.log = []
        self.endless_sent = None
        self.stalls = []        # per stalled reply: "stalled", then how it ended
        self.released = set()   # stalled replies the test let go

    def next_script(self, route):
        with self.lock:
            queue = self.scripts.get(route)
            return queue.pop(0) if queue else None


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    listener = "?"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass  # the request log is kept in STATE, never printed

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        route = "%s %s" % (self.command, self.path)
        with STATE.lock:
            STATE.log.append({"listener": self.listener, "method": self.command, "path": self.path,
                              "headers": list(self.headers.items()), "body": raw.decode("utf-8", "replace")})
        script = STATE.next_script(route)
        if script is not None:
            self.reply_scripted(script)
        elif self.command == "GET":
            self.serve_file()
        else:
            self.not_found()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET

    def reply_scripted(self, script):
        if script.get("stall"):
            self.serve_stall()
            return
        if "body_hex" in script:
            body = bytes.fromhex(script["body_hex"])
        elif "body_size" in script:
            body = b"x" * script["body_size"]
        else:
            body = script.get("body", "").encode()
        headers = script.get("headers", [])
        self.send(script.get("status", 200), body, headers.items() if isinstance(headers, dict) else headers)

    def send(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def not_found(self):
        self.send(404, json.dumps({"message": "Not Found",
                                   "documentation_url": "https://docs.example/rest"}).encode(),
                  [("Content-Type", "application/json")])

    def serve_file(self):
        parts = urllib.parse.urlsplit(self.path)
        segments = parts.path.strip("/").split("/")
        query = dict(urllib.parse.parse_qsl(parts.query))
        if len(segments) == 2 and segments[0] == "bytes" and segments[1].isdigit():
            self.send(200, b"a" * int(segments[1]))
        elif len(segments) == 2 and segments[0] == "utf8" and segments[1].isdigit():
            self.send(200, b"a" * (int(segments[1]) - 1) + "é".encode() + b"tail")
        elif segments == ["binary"]:
            self.send(200, bytes(range(256)) * 3 + b"\xff" * 232)
        elif len(segments) == 2 and segments[0] == "status" and segments[1].isdigit():
            self.send(int(segments[1]), ("status " + segments[1]).encode())
        elif segments == ["redirect"] and "to" in query:
            self.send(int(query.get("status", "302")), b"moved", [("Location", query["to"])])
        elif segments == ["endless"]:
            self.serve_endless()
        elif segments == ["stall"]:
            self.serve_stall()
        else:
            self.not_found()

    def serve_endless(self):
        self.send_response(200)
        self.send_header("Content-Length", str(ENDLESS_SIZE))
        self.end_headers()
        chunk, sent = b"a" * CHUNK, 0
        try:
            while sent < ENDLESS_SIZE:
                self.wfile.write(chunk)
                sent += len(chunk)
        except OSError:
            self.close_connection = True
        with STATE.lock:
            STATE.endless_sent = sent
            STATE.lock.notify_all()


    def peer_hung_up(self):
        """Whether the client's end is closed, seen on the raw socket (below
        any TLS layer) without taking a byte."""
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return socket.socket.recv(self.connection, 1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def serve_stall(self):
        """A body that never ends: a byte now and then, so no idle time-out
        fires, until the client hangs up or the test releases it."""
        self.send_response(200)
        self.send_header("Content-Length", str(ENDLESS_SIZE))
        self.end_headers()
        with STATE.lock:
            index = len(STATE.stalls)
            STATE.stalls.append("stalled")
            STATE.lock.notify_all()
        outcome = "released"
        try:
            while True:
                if self.peer_hung_up():
                    raise ConnectionResetError("client hung up")
                self.wfile.write(b"a")
                self.wfile.flush()
                with STATE.lock:
                    released = STATE.lock.wait_for(lambda: index in STATE.released, timeout=0.2)
                # A client that hung up before the test let the reply go
                # counts as closed: a write alone notices that only a round later.
                if released:
                    if self.peer_hung_up():
                        outcome = "client closed"
                    break
        except OSError:
            outcome = "client closed"
        self.close_connection = True
        with STATE.lock:
            STATE.stalls[index] = outcome
            STATE.lock.notify_all()


def listen(name, address, certificate=None):
    return cloud_standin.listen(certificate, type("Handler_" + name, (Handler,), {"listener": name}), address)


def command(line):
    request = json.loads(line)
    op = request["op"]
    if op == "script":
        with STATE.lock:
            STATE.scripts.setdefault(request["route"], []).extend(request["replies"])
        return {}
    if op == "log":
        with STATE.lock:
            return {"requests": list(STATE.log)}
    if op == "endless":
        with STATE.lock:
            STATE.lock.wait_for(lambda: STATE.endless_sent is not None)
            return {"sent": STATE.endless_sent}
    if op == "wait_stall":
        with STATE.lock:
            STATE.lock.wait_for(lambda: len(STATE.stalls) > request["index"])
        return {}
    if op == "release":
        with STATE.lock:
            STATE.released.add(request["index"])
            STATE.lock.notify_all()
        return {}
    if op == "stall_outcome":
        # With "timeout", answers "stalled" when the reply is still going
        # by then; without, waits for its end.
        with STATE.lock:
            STATE.lock.wait_for(lambda: STATE.stalls[request["index"]] != "stalled", request.get("timeout"))
            return {"outcome": STATE.stalls[request["index"]]}
    return {"error": "unknown op " + op}


def main():
    folder = sys.argv[1]
    address = sys.argv[3] if sys.argv[2:3] == ["--address"] else "127.0.0.1"
    trusted = make_ca(folder, "ca")
    untrusted_ca = make_ca(folder, "other-ca")
    names = "IP:127.0.0.1,DNS:localhost" + ("" if address == "127.0.0.1" else ",IP:" + address)
    ports = {
        "tls": listen("tls", address, make_server_cert(folder, "server", trusted, names)),
        "untrusted": listen("untrusted", address, make_server_cert(folder, "untrusted", untrusted_ca, names)),
        "plain": listen("plain", address),
        "ca": trusted[1],
    }
    cloud_standin.serve_commands(ports, command)


if __name__ == "__main__":
    main()
