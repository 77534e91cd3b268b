#!/usr/bin/python3
"""A stand-in for the two streamed model services, for tests of the host's
model providers. Standard library only.

    /usr/bin/python3 model_standin.py [--address <IPv4 address>]

It listens on 127.0.0.1 (or the address given) on a port the system chooses
and prints one JSON line naming it: {"port": p}. The test then drives it
with one JSON command per line on standard input and reads one JSON answer
line each on standard output; end of input stops it. Commands ("op"):

  script         {"replies": [reply, ...]}: queue replies; each model request
                 (any method and path) takes the next one. With none queued
                 a request is answered 500 "no reply scripted".
  log            {"requests": [...]} every request so far: method, path,
                 headers ([[name, value], ...] in the order sent), body
                 (text), closed (whether its connection has ended),
                 connection (the number of the accepted connection it came
                 on, from 0, so reuse of a kept-alive connection shows)
  wait_requests  {"count": n}: answers once n requests have arrived
  wait_closed    {"index": i}: answers once request i's connection ended
                 (the client closed it, or the reply was finished with a close)
                 Both answer {"ok": false} after WAIT_LIMIT seconds instead.
  release        {"count": n}: lets n more pieces of "paced" replies go out

A reply may hold:
  status     HTTP status (200)
  headers    [[name, value], ...] (or {name: value}) sent after the status line
  body       the body as text (UTF-8)
  body_hex   the body as raw bytes
  pieces     the body as a list of texts, each written and flushed on its own
  split      "byte": the body written one byte at a time, each flushed
  split_at   n: the body written in two pieces, the first its first n bytes
  framing    "chunked" (default), "close" (no length; the end is the close)
             or "length" (Content-Length)
  echo_authorization  the request's Authorization value appended to body
  paced      each piece waits for one "release" before it goes out
  stall      after the body, keep the connection open and send nothing
             until the client closes it
  hang_up    after the reply, close the connection without having said so,
             as a server ending an idle kept-alive connection does
  close_mid_chunk  chunked framing: announce one more chunk, send half of
             it, then close
  endless    a text written again and again until the client goes away
"""

import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.replies = []
        self.requests = []
        self.released = 0
        self.taken = 0
        self.accepted = 0

    def accept(self):
        with self.lock:
            self.accepted += 1
            return self.accepted - 1

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            index = len(self.requests) - 1
            reply = self.replies.pop(0) if self.replies else None
            self.lock.notify_all()
            return index, reply

    def mark_closed(self, index):
        with self.lock:
            self.requests[index]["closed"] = True
            self.lock.notify_all()

    def wait_release(self):
        with self.lock:
            self.lock.wait_for(lambda: self.released > self.taken)
            self.taken += 1


STATE = State()
WAIT_LIMIT = 120


class ClientGone(Exception):
    pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.connection_number = STATE.accept()

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "closed": False,
            "connection": self.connection_number,
        }
        index, reply = STATE.record(entry)
        if reply is None:
            reply = {"status": 500, "body": "no reply scripted", "framing": "length"}
        try:
            self.answer(reply, entry)
        except (BrokenPipeError, ConnectionResetError, ClientGone):
            self.close_connection = True
        finally:
            if self.close_connection:
                self.finish_socket()
                STATE.mark_closed(index)

    do_GET = do_POST = do_PUT = do_DELETE = handle_one

    def finish_socket(self):
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def pieces_of(self, reply, entry):
        if "body_hex" in reply:
            pieces = [bytes.fromhex(reply["body_hex"])]
        elif "pieces" in reply:
            pieces = [piece.encode("utf-8") for piece in reply["pieces"]]
        else:
            pieces = [reply.get("body", "").encode("utf-8")]
        if reply.get("echo_authorization"):
            auth = dict((k.lower(), v) for k, v in entry["headers"]).get("authorization", "")
            pieces.append(auth.encode("utf-8"))
        whole = b"".join(pieces)
        if reply.get("split") == "byte":
            pieces = [whole[i:i + 1] for i in range(len(whole))]
        elif "split_at" in reply:
            at = reply["split_at"]
            pieces = [whole[:at], whole[at:]]
        return [piece for piece in pieces if piece]

    def answer(self, reply, entry):
        framing = reply.get("framing", "chunked")
        pieces = self.pieces_of(reply, entry)
        self.send_response_only(reply.get("status", 200))
        headers = reply.get("headers", [])
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(name, value)
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif framing == "length":
            self.send_header("Content-Length", str(sum(len(p) for p in pieces)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        for piece in pieces:
            if reply.get("paced"):
                STATE.wait_release()
            self.write(piece, framing)
        if reply.get("endless"):
            line = reply["endless"].encode("utf-8")
            while True:
                self.write(line, framing)
        if reply.get("close_mid_chunk"):
            self.wfile.write(b"40\r\ndata: {\"half")
            self.wfile.flush()
            self.close_connection = True
            return
        if reply.get("stall"):
            self.wait_for_client_close()
            return
        if framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        if reply.get("hang_up"):
            self.close_connection = True

    def write(self, piece, framing):
        if framing == "chunked":
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)
        self.wfile.flush()

    def wait_for_client_close(self):
        # Nothing more is sent; the client's next move is to give up.
        while self.connection.recv(4096):
            pass
        raise ClientGone()


def serve_commands(server):
    for line in sys.stdin:
        command = json.loads(line)
        op = command["op"]
        answer = {"ok": True}
        with STATE.lock:
            if op == "script":
                STATE.replies.extend(command["replies"])
            elif op == "log":
                answer = {"requests": STATE.requests}
            elif op == "wait_requests":
                answer["ok"] = STATE.lock.wait_for(lambda: len(STATE.requests) >= command["count"], WAIT_LIMIT)
            elif op == "wait_closed":
                index = command["index"]
                answer["ok"] = STATE.lock.wait_for(
                    lambda: len(STATE.requests) > index and STATE.requests[index]["closed"], WAIT_LIMIT)
            elif op == "release":
                STATE.released += command.get("count", 1)
                STATE.lock.notify_all()
            else:
                answer = {"error": "unknown op " + op}
        print(json.dumps(answer), flush=True)
    server.shutdown()


def main():
    # Tests open dozens of connections at once; with the default backlog of
    # five the kernel drops their SYNs and they wait seconds for a retry.
    ThreadingHTTPServer.request_queue_size = 128
    address = sys.argv[2] if sys.argv[1:2] == ["--address"] else "127.0.0.1"
    server = ThreadingHTTPServer((address, 0), Handler)
    server.daemon_threads = True
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    threading.Thread(target=serve_commands, args=(server,), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
