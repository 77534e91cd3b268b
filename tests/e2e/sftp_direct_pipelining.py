"""A client that sends a long run of READ requests before it reads any reply
(as paramiko's prefetch can, with its sending thread holding the lock its
reading thread needs) must not deadlock the stand-alone SFTP server: the
server has to keep reading requests while its replies wait, or both sides end
up blocked writing to each other on the local socket."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile

BUILD = os.path.abspath(sys.argv[1])
SERVER = os.path.join(BUILD, "app", "VeltoSFTPServer")
REQUESTS = 2000
CHUNK = 32768


def packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def string(data):
    return struct.pack(">I", len(data)) + data


def read_exactly(sock, count):
    data = bytearray()
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise EOFError("the server closed the connection")
        data += piece
    return bytes(data)


def read_packet(sock):
    length, kind = struct.unpack(">IB", read_exactly(sock, 5))
    return kind, read_exactly(sock, length - 1)


def main():
    os.makedirs(os.path.join(BUILD, "e2e-scratch"), exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="sftp-pipelining-", dir=os.path.join(BUILD, "e2e-scratch"))
    content = os.urandom(REQUESTS * CHUNK)
    with open(os.path.join(scratch, "big.bin"), "wb") as f:
        f.write(content)
    ours, theirs = socket.socketpair()
    server = subprocess.Popen([SERVER, "-e", "-d", scratch], stdin=theirs, stdout=theirs,
                              stderr=subprocess.DEVNULL)
    theirs.close()
    # A deadlock shows as a timeout here, not as a hang of the test.
    ours.settimeout(60)
    try:
        ours.sendall(packet(1, struct.pack(">I", 3)))
        kind, _ = read_packet(ours)
        assert kind == 2, "VERSION expected"
        ours.sendall(packet(3, struct.pack(">I", 1) + string(b"/big.bin") + struct.pack(">II", 1, 0)))
        kind, body = read_packet(ours)
        assert kind == 102, "HANDLE expected"
        handle = body[8:8 + struct.unpack(">I", body[4:8])[0]]
        # Every request goes out before a single reply is read.
        for index in range(REQUESTS):
            ours.sendall(packet(5, struct.pack(">I", 100 + index) + string(handle) +
                                struct.pack(">QI", index * CHUNK, CHUNK)))
        received = bytearray()
        for index in range(REQUESTS):
            kind, body = read_packet(ours)
            assert kind == 103, f"DATA expected for request {index}, got {kind}"
            assert struct.unpack(">I", body[:4])[0] == 100 + index, "replies in request order"
            received += body[8:]
        assert bytes(received) == content, "the data read back differs"
    except (AssertionError, EOFError, socket.timeout) as error:
        print("FAIL:", error)
        return 1
    finally:
        ours.close()
        server.wait(timeout=60)
        shutil.rmtree(scratch, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
