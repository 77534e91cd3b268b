"""Direct TCP/IP forwarding through our SSH server with the real OpenSSH
client on 127.0.0.1: ssh -L to an echo service (several connections at once,
exact bytes, end of input both ways), ssh -D with curl --socks5-hostname to a
local HTTP server, ssh -W with end of file and with a service that answers
and closes, a refused target port, and a reader that stops reading in either
direction while the server's share of the data in flight stays bounded."""

import concurrent.futures
import hashlib
import http.server
import os
import shutil
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from forward_peers import (Flood, Forwarder, Service, Sink, answer_then_close, closed_port,  # noqa: E402
                           digest_then_close, echo, free_port, open_sockets, pattern, rss_kib, wait_for_stall,
                           wait_until)
from ssh_host_fixture import openssh_key_login, run_against_host, skip  # noqa: E402

PIN = "615204"
USER = "velto"
MiB = 1 << 20


def main():
    for tool in ("ssh", "ssh-keygen", "curl"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")

    def with_key(host, checks):
        ssh_base = openssh_key_login(host, USER)
        run_checks(host, ssh_base, checks)

    run_against_host(sys.argv[1], PIN, with_key)


def local_forward(host, ssh_base, forward_for_port):
    """ssh -L/-D on a port the OS picked; retried when another program took it."""
    for _ in range(5):
        port = free_port()
        forwarder = Forwarder(ssh_base, host.root, forward_for_port(port))
        if forwarder.ok:
            return forwarder, port
    raise RuntimeError(f"forwarding did not start: {forwarder.stderr()}")


def echo_round_trip(port, payload):
    """Sends payload, ends its input, and answers everything that came back
    before the far end closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as conn:
        received = bytearray()

        def reader():
            while True:
                data = conn.recv(MiB)
                if not data:
                    return
                received.extend(data)

        thread = threading.Thread(target=reader)
        thread.start()
        conn.sendall(payload)
        conn.shutdown(socket.SHUT_WR)
        thread.join(180)
        return bytes(received), not thread.is_alive()


def run_checks(host, ssh_base, checks):
    baseline = open_sockets(host.process.pid)
    echo_service = Service(echo)
    check_local_forward(host, ssh_base, checks, echo_service)
    check_dynamic_forward(host, ssh_base, checks)
    check_stdio_forward(host, ssh_base, checks)
    check_slow_readers(host, ssh_base, checks)
    # Every client has gone: what the server holds must be what it held before.
    checks.expect(wait_until(lambda: open_sockets(host.process.pid) == baseline, 60),
                  f"no socket is left open once the clients are gone "
                  f"({len(open_sockets(host.process.pid) - baseline)} extra)")


def check_local_forward(host, ssh_base, checks, echo_service):
    forwarder, port = local_forward(host, ssh_base, lambda p: ("-L", f"127.0.0.1:{p}:127.0.0.1:{echo_service.port}"))
    try:
        sizes = [1, 1000, 64 * 1024, MiB + 7, 8 * MiB, 0, 300 * 1024, 3 * MiB]
        payloads = [pattern(size, seed=i) for i, size in enumerate(sizes)]
        with concurrent.futures.ThreadPoolExecutor(len(payloads)) as pool:
            results = list(pool.map(lambda p: echo_round_trip(port, p), payloads))
        exact = all(done and got == sent for (got, done), sent in zip(results, payloads))
        checks.expect(exact, f"ssh -L: {len(payloads)} simultaneous connections get their exact bytes back, "
                             "and end of input reaches the service and comes back")
        # The host writes its log from a thread of its own: wait for the lines.
        checks.expect(host.wait_for_log(f"direct-tcpip \u2192 127.0.0.1:{echo_service.port} user={USER}") and
                      host.wait_for_log(f"direct-tcpip connected 127.0.0.1:{echo_service.port}"),
                      "the request and the connected target are logged")
    finally:
        forwarder.stop()


class Page(http.server.BaseHTTPRequestHandler):
    body = pattern(200 * 1024, seed=77)

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def check_dynamic_forward(host, ssh_base, checks):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    forwarder, socks = local_forward(host, ssh_base, lambda p: ("-D", f"127.0.0.1:{p}"))
    try:
        outputs = []
        for _ in range(3):
            result = subprocess.run(
                ["curl", "-sS", "--max-time", "120", "--socks5-hostname", f"127.0.0.1:{socks}",
                 f"http://localhost:{server.server_address[1]}/page"], capture_output=True, timeout=180)
            outputs.append(result.returncode == 0 and result.stdout == Page.body)
        checks.expect(all(outputs), "ssh -D: curl through the SOCKS proxy gets the page, three times")
        checks.expect(host.wait_for_log(f"direct-tcpip \u2192 localhost:{server.server_address[1]} user={USER}"),
                      "ssh -D: the host name is resolved on the server and logged as the client sent it")
    finally:
        forwarder.stop()
        server.shutdown()


def check_stdio_forward(host, ssh_base, checks):
    digest = Service(digest_then_close)
    payload = pattern(2 * MiB + 3, seed=5)
    result = subprocess.run(ssh_base("-W", f"127.0.0.1:{digest.port}"), input=payload, capture_output=True,
                            timeout=180)
    expected = f"{len(payload)} {hashlib.sha256(payload).hexdigest()}\n".encode()
    checks.expect(result.returncode == 0 and result.stdout == expected,
                  "ssh -W: the service gets every byte and the end of file, and its answer comes back "
                  f"(rc={result.returncode} out={result.stdout[:80]!r} err={result.stderr[-200:]!r})")

    answering = Service(answer_then_close)
    client = subprocess.Popen(ssh_base("-W", f"127.0.0.1:{answering.port}"), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        # Its input stays open the whole time: only the service's close can end it.
        client.wait(timeout=60)
        finished = True
    except subprocess.TimeoutExpired:
        finished = False
        client.kill()
        client.wait()
    out = client.stdout.read() if finished else b""
    client.stdin.close()
    client.stdout.close()
    checks.expect(finished and out == b"answer\n",
                  "ssh -W with its input still open ends when the service answers and closes")

    reserved, port = closed_port()
    result = subprocess.run(ssh_base("-W", f"127.0.0.1:{port}"), input=b"", capture_output=True, timeout=120)
    checks.expect(result.returncode != 0 and b"forwarding failed" in result.stderr,
                  f"ssh -W to a refused port: the channel open fails ({result.stderr[-200:]!r})")
    failure_logged = host.wait_for_log(f"direct-tcpip FAIL 127.0.0.1:{port}: Connection refused")
    checks.expect(failure_logged and f"direct-tcpip connected 127.0.0.1:{port}" not in host.log_text(),
                  "a refused target is logged as a failure and never as connected")
    reserved.close()


def check_slow_readers(host, ssh_base, checks):
    total = 96 * MiB
    # Data in flight that kernel buffers and the two SSH windows can hold; a
    # server that queued what its client could not take would hold far more.
    bound = 48 * MiB
    flood = Flood(total)
    forwarder, port = local_forward(host, ssh_base, lambda p: ("-L", f"127.0.0.1:{p}:127.0.0.1:{flood.service.port}"))
    try:
        before = rss_kib(host.process.pid)
        conn = socket.create_connection(("127.0.0.1", port), timeout=120)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        stalled = wait_for_stall(lambda: flood.written)
        grown = rss_kib(host.process.pid) - before
        print(f"     service wrote {stalled / MiB:.1f} MiB to a reader that reads nothing; "
              f"server resident memory grew by {grown / 1024:.1f} MiB")
        checks.expect(stalled < bound, "ssh -L, reader stopped: the service is held back once the windows are full")
        checks.expect(grown * 1024 < bound, "ssh -L, reader stopped: the server's memory does not grow with the data")
        received = bytearray()
        while len(received) < total:
            data = conn.recv(MiB)
            if not data:
                break
            received.extend(data)
        checks.expect(bytes(received) == flood.data, "ssh -L, reader resumed: every byte arrives in order")
        conn.close()
    finally:
        forwarder.stop()

    sink = Sink()
    forwarder, port = local_forward(host, ssh_base, lambda p: ("-L", f"127.0.0.1:{p}:127.0.0.1:{sink.service.port}"))
    try:
        data = pattern(total, seed=11)
        sent = [0]
        conn = socket.create_connection(("127.0.0.1", port), timeout=120)

        def writer():
            view = memoryview(data)
            while sent[0] < len(data):
                sent[0] += conn.send(view[sent[0]:sent[0] + MiB])
            conn.shutdown(socket.SHUT_WR)

        thread = threading.Thread(target=writer, daemon=True)
        thread.start()
        stalled = wait_for_stall(lambda: sent[0])
        checks.expect(stalled < bound,
                      f"ssh -L, service stopped reading: the client is held back ({stalled / MiB:.1f} MiB taken)")
        sink.release.set()
        checks.expect(sink.finished.wait(300) and sink.length == len(data) and
                      sink.sha == hashlib.sha256(data).hexdigest(),
                      "ssh -L, service resumed: every byte and the end of input arrive")
        thread.join(60)
        conn.close()
    finally:
        forwarder.stop()


if __name__ == "__main__":
    main()
