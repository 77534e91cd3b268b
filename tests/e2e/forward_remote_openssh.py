"""Remote port forwarding through our SSH server with the real OpenSSH client
(ssh -R) on 127.0.0.1, and paramiko as a second client: a port the server
chooses reaches the client's service with exact bytes; another connection
cannot cancel it; its owner can; a non-loopback bind address is refused; a
forwarded connection the client cannot serve is closed; and the listener and
every socket are gone once the client disconnects."""

import os
import queue
import re
import shutil
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from forward_peers import Service, closed_port, echo, open_sockets, pattern, wait_until  # noqa: E402
from ssh_host_fixture import run_against_host, skip  # noqa: E402

PIN = "390417"
USER = "velto"
MiB = 1 << 20


def main():
    for tool in ("ssh", "ssh-keygen"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    try:
        import paramiko  # noqa: F401
    except ImportError:
        skip("python3-paramiko is not installed")

    def with_key(host, checks):
        key = os.path.join(host.root, "client_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key], check=True)
        with open(key + ".pub") as f:
            host.write_authorized_keys(f.read())
        run_checks(host, key, checks)

    run_against_host(sys.argv[1], PIN, with_key)


class RemoteForward:
    """ssh -N -R <forward>; `port` is the port the server allocated, or None
    when the forward was refused (the client then exits)."""

    def __init__(self, host, key, forward):
        self.process = subprocess.Popen(
            ["ssh", "-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=INFO",
             "-o", "ExitOnForwardFailure=yes", "-o", "ConnectTimeout=30", "-p", str(host.port),
             "-N", "-R", forward, f"{USER}@127.0.0.1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        self.port = None
        while True:
            try:
                line = self.lines.get(timeout=120)
            except queue.Empty:
                break
            if line is None:
                break
            found = re.search(r"Allocated port (\d+) for remote forward", line)
            if found:
                self.port = int(found.group(1))
                break

    def _read(self):
        for line in self.process.stderr:
            self.stderr.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def exited(self, timeout=60):
        try:
            self.process.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(60)


def round_trip(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=120) as conn:
        received = bytearray()
        thread = threading.Thread(target=lambda: drain(conn, received))
        thread.start()
        conn.sendall(payload)
        conn.shutdown(socket.SHUT_WR)
        thread.join(180)
        return bytes(received)


def drain(conn, into):
    while True:
        data = conn.recv(MiB)
        if not data:
            return
        into.extend(data)


def paramiko_client(host, key):
    import paramiko
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    client.connect("127.0.0.1", port=host.port, username=USER, key_filename=key, look_for_keys=False,
                   allow_agent=False, timeout=30)
    return client


def run_checks(host, key, checks):
    baseline = open_sockets(host.process.pid)
    service = Service(echo)

    forward = RemoteForward(host, key, f"0:127.0.0.1:{service.port}")
    checks.expect(forward.port is not None, f"ssh -R 0: the server allocates a port ({''.join(forward.stderr)!r})")
    if forward.port is None:
        forward.stop()
        return
    port = forward.port
    checks.expect(host.wait_for_log(f"remote forward listen 127.0.0.1:{port}"),
                  "the listener is logged")

    payloads = [pattern(size, seed=size) for size in (1, 70 * 1024, 4 * MiB + 1)]
    results = []
    threads = [threading.Thread(target=lambda p=p: results.append(round_trip(port, p) == p)) for p in payloads]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(300)
    checks.expect(len(results) == len(payloads) and all(results),
                  "ssh -R: connections to the allocated port reach the client's service, exact bytes both ways")

    stranger = paramiko_client(host, key)
    try:
        answer = stranger.get_transport().global_request("cancel-tcpip-forward", ("localhost", port), wait=True)
        checks.expect(answer is None, "another connection's cancel of the listener is refused")
        checks.expect(round_trip(port, b"still here") == b"still here", "the listener still serves after that")
        check_owner_cancel(stranger, checks, host)
    finally:
        stranger.close()

    check_refusals(host, key, checks)

    forward.stop()
    checks.expect(host.wait_for_log(f"remote forward stop 127.0.0.1:{port} (connection ended)"),
                  "the listener closes when the client disconnects")
    probe = socket.socket()
    refused = probe.connect_ex(("127.0.0.1", port)) != 0
    probe.close()
    checks.expect(refused, "nothing accepts on the port afterwards")
    checks.expect(wait_until(lambda: open_sockets(host.process.pid) == baseline, 60),
                  f"no socket is left open once the clients are gone "
                  f"({len(open_sockets(host.process.pid) - baseline)} extra)")
    service.close()


def check_owner_cancel(client, checks, host):
    transport = client.get_transport()
    seen = []

    def serve(channel):
        data = b""
        while not data.endswith(b"\n"):
            chunk = channel.recv(1024)
            if not chunk:
                break
            data += chunk
        channel.sendall(data.upper())
        channel.close()

    # paramiko calls the handler on its transport thread, which must go on
    # reading packets.
    def handler(channel, origin, server):
        seen.append(server)
        threading.Thread(target=serve, args=(channel,), daemon=True).start()

    port = transport.request_port_forward("localhost", 0, handler=handler)
    checks.expect(port > 0, "paramiko gets a port for \"localhost\"")
    checks.expect(round_trip(port, b"via paramiko\n") == b"VIA PARAMIKO\n",
                  "its forwarded connection reaches the paramiko handler and back")
    checks.expect(seen and seen[0][0] == "localhost",
                  f"the forwarded-tcpip channel names the bind address the client asked for ({seen})")
    answer = transport.global_request("cancel-tcpip-forward", ("127.0.0.1", port), wait=True)
    checks.expect(answer is not None, "the owner cancels its listener (named 127.0.0.1 after asking localhost)")
    checks.expect(host.wait_for_log(f"remote forward stop 127.0.0.1:{port}\n"),
                  "the cancel is logged")
    probe = socket.socket()
    checks.expect(probe.connect_ex(("127.0.0.1", port)) != 0, "the cancelled port no longer accepts")
    probe.close()


def check_refusals(host, key, checks):
    outside = RemoteForward(host, key, "0.0.0.0:0:127.0.0.1:9")
    checks.expect(outside.port is None and outside.exited() and outside.process.returncode != 0,
                  "ssh -R on 0.0.0.0 is refused and the client gives up")
    checks.expect(host.wait_for_log("remote forward reject host=0.0.0.0 (loopback only)"),
                  "the refused bind address is logged as the client sent it")

    reserved, closed = closed_port()
    dead_end = RemoteForward(host, key, f"0:127.0.0.1:{closed}")
    try:
        checks.expect(dead_end.port is not None, "ssh -R to a port with nothing behind it still listens")
        if dead_end.port is not None:
            with socket.create_connection(("127.0.0.1", dead_end.port), timeout=60) as conn:
                conn.settimeout(60)
                try:
                    data = conn.recv(100)
                except ConnectionResetError:
                    data = b""
            checks.expect(data == b"", "a forwarded connection the client cannot serve is closed without data")
    finally:
        dead_end.stop()
        reserved.close()


if __name__ == "__main__":
    main()
