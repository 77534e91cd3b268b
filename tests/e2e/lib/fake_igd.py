#!/usr/bin/python3
"""A scripted UPnP gateway on 127.0.0.1, standard library only.

Usage: fake_igd.py <script.json> <log file>

The script is a JSON object:
  "http":  {"<METHOD> <path>[ <SOAP action>]": [reply, ...]}  replies are
           used in order, the last one again once they run out; a reply is
           {"status": int, "body": text}. "{base}" in a body becomes
           "http://127.0.0.1:<http port>". POSTs are looked up by method,
           path and the action after "#" in SOAPACTION, then by method and
           path alone. Unscripted routes answer 404 with an empty body.
  "ssdp":  [datagram text, ...]  sent back to the sender of every M-SEARCH,
           with "{base}" replaced as above.

Prints {"http": port, "ssdp": port} as its first line. Every request is
appended to the log file as one JSON line ({"kind": "http", "method",
"path", "headers", "body"} or {"kind": "ssdp", "text"}) and flushed before
the reply goes out, so a caller that has its reply can read the log.
"""
import http.server
import json
import socket
import sys
import threading

script = json.load(open(sys.argv[1]))
log_file = open(sys.argv[2], "a", encoding="utf-8")
log_lock = threading.Lock()
used = {}


def record(entry):
    with log_lock:
        log_file.write(json.dumps(entry) + "\n")
        log_file.flush()


def next_reply(key):
    replies = script.get("http", {}).get(key)
    if not replies:
        return None
    index = used.get(key, 0)
    used[key] = index + 1
    return replies[min(index, len(replies) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        record({"kind": "http", "method": method, "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
        action = (self.headers.get("SOAPACTION") or "").strip('"').rpartition("#")[2]
        reply = next_reply(f"{method} {self.path} {action}") if action else None
        reply = reply or next_reply(f"{method} {self.path}") or {"status": 404, "body": ""}
        data = reply.get("body", "").replace("{base}", base).encode("utf-8")
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")


http_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
http_server.daemon_threads = True
base = f"http://127.0.0.1:{http_server.server_address[1]}"
ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ssdp.bind(("127.0.0.1", 0))


def serve_ssdp():
    while True:
        data, sender = ssdp.recvfrom(65536)
        record({"kind": "ssdp", "text": data.decode("utf-8", "replace")})
        for answer in script.get("ssdp", []):
            ssdp.sendto(answer.replace("{base}", base).encode("utf-8"), sender)


threading.Thread(target=serve_ssdp, daemon=True).start()
print(json.dumps({"http": http_server.server_address[1], "ssdp": ssdp.getsockname()[1]}), flush=True)
http_server.serve_forever()
