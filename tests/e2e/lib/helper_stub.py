#!/usr/bin/python3
"""Stand-ins for the proxy helper on its socket, for the peer and reload
checks: prints "listening" once the socket is up, then serves until killed.

    helper_stub.py <socket> hang-up        accepts and hangs up at once
    helper_stub.py <socket> stale          answers every call ok with protocolVersion 2
    helper_stub.py <socket> apply-hang-up  answers status as a current helper,
                                           hangs up on every other call

The socket is made 0666, as the helper's own is: the peer checks decide."""

import json
import os
import socket
import struct
import sys


def answer(connection, reply):
    body = json.dumps({"ok": reply["ok"], "reply": json.dumps(reply, separators=(",", ":"))}).encode()
    connection.sendall(struct.pack(">I", len(body)) + body)


def request(connection):
    size = struct.unpack(">I", connection.recv(4, socket.MSG_WAITALL))[0]
    return json.loads(connection.recv(size, socket.MSG_WAITALL))


def serve(connection, mode):
    if mode == "stale":
        request(connection)
        answer(connection, {"ok": True, "detail": "ok", "protocolVersion": 2})
    elif mode == "apply-hang-up" and request(connection)["call"] == "status":
        answer(connection, {"ok": True, "detail": "ok", "verified": False, "protocolVersion": 3})


def main():
    path, mode = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(path)
    os.chmod(path, 0o666)
    listener.listen(8)
    print("listening", flush=True)
    while True:
        connection, _ = listener.accept()
        with connection:
            serve(connection, mode)


if __name__ == "__main__":
    main()
