"""A slow reader on either end of the cloud relay keeps both ends' memory
bounded. The host's tunnel and the client bridge run as two relay_endpoints
programs against the stand-in relay in join mode; the tunnel's ports lead to
a service of this test. 256 MiB go each way while the far reader reads
nothing: the sender must be held back, and neither program's peak resident
size may grow by more than its flow control allows. Once the reader reads,
every byte arrives in order.

What each end may hold for one stream: the tunnel pauses its local reads
while 4 MiB wait for the WebSocket and pauses WebSocket reads while 4 MiB
wait for the local port; the bridge does the same with its own 4 MiB marks.
On top of a mark come the message that crossed it (at most 1 MiB) and
Beast's buffers for one message. PEAK_GROWTH leaves room for allocator
slack (after the warm-up below, the sanitizer build's ends grew by 0.3 to
5 MiB here); an end that buffered everything grows by about 256 MiB.

The peak resident size also counts the pages of the programs' code and
read-only data. The first relayed connection pages in some 15 MiB of them in
the sanitizer build, which is not memory the program holds for a stream, so
one short transfer each way runs before any baseline is taken."""

import hashlib
import os
import random
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip  # noqa: E402
from relay_endpoints import Endpoints  # noqa: E402

MiB = 1024 * 1024
TOTAL = 256 * MiB
BLOCK = 1 * MiB
PEAK_GROWTH = 24 * MiB
# No byte taken for this long while nothing is read: the buffers on the way
# are taken to be full and reading starts. A busy machine may pause the
# pipeline sooner; the bounds hold at every moment, so starting early can
# only spare a fault, never fail a sound relay.
QUIET_SECONDS = 2.0
WARM_UP = 8 * MiB
WAIT_SECONDS = 300
# ASan's quarantine keeps freed blocks resident by design (256 MiB by
# default), which would hide what the program itself holds.
ASAN_OPTIONS = "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"


def block(index):
    """The index-th MiB of the stream: the same bytes for sender and checker."""
    return random.Random(index).randbytes(BLOCK)


class Sender(threading.Thread):
    """Writes TOTAL bytes to a socket, then ends its writing side; counts
    what the socket has taken so far."""

    def __init__(self, sock, total=TOTAL):
        super().__init__(daemon=True)
        self.sock = sock
        self.total = total
        self.cond = threading.Condition()
        self.taken = 0
        self.done = False
        self.error = None
        self.digest = hashlib.sha256()

    def run(self):
        try:
            for index in range(self.total // BLOCK):
                data = block(index)
                self.digest.update(data)
                view = memoryview(data)
                while view:
                    count = self.sock.send(view[:65536])
                    view = view[count:]
                    with self.cond:
                        self.taken += count
                        self.cond.notify_all()
            self.sock.shutdown(socket.SHUT_WR)
        except OSError as error:
            self.error = error
        with self.cond:
            self.done = True
            self.cond.notify_all()

    def wait_held_back(self):
        """True once the socket has taken nothing for QUIET_SECONDS; false
        when the sender finished (or failed) first."""
        with self.cond:
            while not self.done:
                before = self.taken
                if not self.cond.wait_for(lambda: self.done or self.taken != before, QUIET_SECONDS):
                    return True
            return False

    def wait_done(self):
        with self.cond:
            return self.cond.wait_for(lambda: self.done, WAIT_SECONDS)


def read_all(sock):
    """(byte count, sha256 hex) of everything until the peer ends."""
    digest = hashlib.sha256()
    count = 0
    while True:
        data = sock.recv(BLOCK)
        if not data:
            return count, digest.hexdigest()
        count += len(data)
        digest.update(data)


def main():
    try:
        from relay_standin import RelayStandIn
    except ImportError as error:
        skip(f"python3-websockets is missing ({error})")
    build_dir = os.path.abspath(sys.argv[1])
    checks = Checks()
    relay = RelayStandIn(record_payloads=False)
    service = socket.create_server(("127.0.0.1", 0))
    service.settimeout(WAIT_SECONDS)
    port = str(service.getsockname()[1])
    host = Endpoints(build_dir, "--tunnel", relay.tunnel_url(), "--ssh-port", port, "--agent-port", port,
                     "--media-port", port, asan_options=ASAN_OPTIONS)
    client = Endpoints(build_dir, "--bridge", relay.client_base(), "--session", "s-1", "--token", "t-1",
                       asan_options=ASAN_OPTIONS)
    try:
        run(host, client, service, checks)
    finally:
        for name, endpoints in (("tunnel", host), ("bridge", client)):
            checks.expect(endpoints.stop() == 0, f"the {name} program stops cleanly")
        service.close()
        relay.stop()
    checks.finish()


def run(host, client, service, checks):
    if not checks.expect(host.wait_for(r"^state connected$") is not None, "the tunnel reaches the relay"):
        return
    ports = client.wait_for(r"^bridge (\d+) (\d+) (\d+)$")
    if not checks.expect(ports is not None, "the bridge listens"):
        return
    bridge_ssh = int(ports.group(1))

    if not warm_up(checks, bridge_ssh, service):
        return

    # Towards the host: the client writes, the host's local port reads nothing at first.
    transfer(checks, "to the host's port", host, client, bridge_ssh, service, host_sends=False)
    # Towards the client: the host's local port writes, the bridge's client reads nothing at first.
    transfer(checks, "to the bridge's client", host, client, bridge_ssh, service, host_sends=True)


def accept_relayed(checks, what, bridge_port, service):
    """(outside, inside): a connection to the bridge's port and the service's
    end of it; None when the service is not reached."""
    outside = socket.create_connection(("127.0.0.1", bridge_port), timeout=WAIT_SECONDS)
    try:
        inside, _ = service.accept()
    except OSError as error:
        outside.close()
        checks.expect(False, f"{what}: the relayed connection reaches the service", str(error))
        return None
    inside.settimeout(WAIT_SECONDS)
    return outside, inside


def warm_up(checks, bridge_port, service):
    """WARM_UP bytes each way, one relayed connection per direction, read at once."""
    whole = True
    for host_sends in (False, True):
        pair = accept_relayed(checks, "warm-up", bridge_port, service)
        if pair is None:
            return False
        outside, inside = pair
        sending, reading = (inside, outside) if host_sends else (outside, inside)
        try:
            sender = Sender(sending, WARM_UP)
            sender.start()
            count, digest = read_all(reading)
            whole = whole and sender.wait_done() and sender.error is None and count == WARM_UP \
                and digest == sender.digest.hexdigest()
        finally:
            inside.close()
            outside.close()
    return checks.expect(whole, f"warm-up: {WARM_UP // MiB} MiB cross each way")


def transfer(checks, direction, host, client, bridge_port, service, host_sends):
    baseline = {"tunnel": host.peak_memory(), "bridge": client.peak_memory()}
    pair = accept_relayed(checks, direction, bridge_port, service)
    if pair is None:
        return
    outside, inside = pair
    sending, reading = (inside, outside) if host_sends else (outside, inside)
    try:
        sender = Sender(sending)
        sender.start()
        held = sender.wait_held_back()
        checks.expect(held, f"{direction}: the sender is held back while nothing is read",
                      f"{sender.taken} of {TOTAL} bytes taken" + (f", {sender.error}" if sender.error else ""))
        print(f"     {direction}: {sender.taken / MiB:.1f} MiB on the way when the sender was held back")
        check_peaks(checks, f"{direction}, reader stopped", host, client, baseline)

        count, digest = read_all(reading)
        checks.expect(sender.wait_done() and sender.error is None, f"{direction}: the sender finishes",
                      sender.error)
        checks.expect(count == TOTAL and digest == sender.digest.hexdigest(),
                      f"{direction}: all 256 MiB arrive in order once the reader reads", count)
        check_peaks(checks, f"{direction}, whole transfer", host, client, baseline)
    finally:
        inside.close()
        outside.close()


def check_peaks(checks, when, host, client, baseline):
    for name, endpoints in (("tunnel", host), ("bridge", client)):
        growth = endpoints.peak_memory() - baseline[name]
        checks.expect(growth <= PEAK_GROWTH,
                      f"{when}: the {name}'s peak resident size grows by at most {PEAK_GROWTH // MiB} MiB"
                      f" ({growth / MiB:.1f} MiB)", f"grew by {growth / MiB:.1f} MiB")


if __name__ == "__main__":
    main()
