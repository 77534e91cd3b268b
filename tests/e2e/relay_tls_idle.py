"""The relay's ends against the stand-in relay over wss and on a manual
clock: a CA made by openssl at test time is trusted only when given; a wrong
CA or a host name the certificate does not carry gives a report and not a
single frame; a relay that stops answering (pongs withheld) is lost with
"relay idle timeout" exactly 45 s after the last thing it sent."""

import os
import shutil
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip  # noqa: E402
from forward_peers import Service, echo  # noqa: E402
from relay_endpoints import Endpoints  # noqa: E402
from scratch import scratch_parent  # noqa: E402


def tunnel_args(url, service, ca=None, manual=False):
    args = ["--tunnel", url, "--ssh-port", str(service.port), "--agent-port", str(service.port), "--media-port", "0"]
    if ca:
        args += ["--ca", ca]
    if manual:
        args.append("--manual-clock")
    return args


def check_tls(build_dir, folder, checks):
    from relay_standin import RelayStandIn, DATA, OPEN, make_tls
    ca, certificate, key = make_tls(os.path.join(folder, "good"))
    other_ca, _, _ = make_tls(os.path.join(folder, "other"))
    relay = RelayStandIn(certificate, key)
    echo_service = Service(echo)
    started = []
    try:
        # The right CA and the certificate's host name: connected, bytes flow.
        ends = Endpoints(build_dir, *tunnel_args(relay.tunnel_url("localhost"), echo_service, ca))
        started.append(ends)
        checks.expect(ends.wait_for(r"^state connected$") is not None, "wss with the test CA connects")
        relay.send_frame(OPEN, 1, 9)
        relay.send_frame(DATA, 1, 9, b"over tls")
        checks.expect(relay.wait(lambda r: r.stream_bytes(9) == b"over tls"), "bytes cross the wss tunnel")
        checks.expect(ends.stop() == 0, "the tunnel stops")
        frames_before, tunnels_before = len(relay.frames()), relay.tunnels()

        # A CA that did not sign the relay's certificate, then a host name the
        # certificate does not carry: a report each, and nothing reaches the relay.
        for label, url, trusted in (("another CA", relay.tunnel_url("localhost"), other_ca),
                                    ("no CA beyond the system's", relay.tunnel_url("localhost"), None),
                                    ("a host name not in the certificate", relay.tunnel_url("127.0.0.1"), ca)):
            ends = Endpoints(build_dir, *tunnel_args(url, echo_service, trusted))
            started.append(ends)
            lost = ends.wait_for(r"^state lost (.+)$")
            checks.expect(lost is not None and "secret-token" not in lost.group(1),
                          f"wss with {label}: a report without the address", lost and lost.group(1))
            checks.expect(ends.wait_for(r"^state connected$", seconds=0) is None, f"wss with {label}: never connected")
            checks.expect(ends.stop() == 0, f"wss with {label}: the tunnel stops")
            checks.expect(len(relay.frames()) == frames_before and relay.tunnels() == tunnels_before,
                          f"wss with {label}: the relay saw no WebSocket and no frame")

        # The bridge checks its peer the same way: its local client is cut off.
        ends = Endpoints(build_dir, "--bridge", relay.client_base("localhost"), "--session", "s", "--token", "t",
                         "--ca", other_ca)
        started.append(ends)
        ports = ends.wait_for(r"^bridge (\d+) ")
        if checks.expect(ports is not None, "the bridge starts"):
            with socket.create_connection(("127.0.0.1", int(ports.group(1))), timeout=60) as client:
                client.sendall(b"SSH-2.0-test\r\n")
                try:
                    ended = client.recv(1) == b""
                except ConnectionResetError:
                    ended = True
            checks.expect(ended, "a bridge connection to a relay with an untrusted certificate is closed")
            checks.expect(not any(t.startswith("/client") for t in relay.targets()),
                          "the untrusted relay never saw the bridge's request")
    finally:
        for ends in started:
            ends.stop()
        relay.stop()


def check_idle(build_dir, checks):
    from relay_standin import RelayStandIn, HELLO
    relay = RelayStandIn()
    relay.withhold_pongs()
    echo_service = Service(echo)
    ends = Endpoints(build_dir, *tunnel_args(relay.tunnel_url(), echo_service, manual=True))
    try:
        if not checks.expect(ends.wait_for(r"^state connected$") is not None, "the tunnel connects"):
            return
        # From now on the relay answers nothing: keep-alive hellos and pings
        # go unanswered.
        relay.withhold_hello_ack()
        # The keep-alive (15 s) and the idle deadline (45 s) are armed.
        ends.command("sleepers 2")
        checks.expect(ends.wait_for(r"^sleepers ok$") is not None, "the tunnel's timers sleep on the manual clock")
        for step, (ms, pings) in enumerate(((15000, 1), (15000, 2), (14999, 2)), start=1):
            ends.command(f"advance {ms}")
            checks.expect(ends.wait_for(r"^advanced$", count=step) is not None, f"the clock moved by step {step}")
            checks.expect(relay.wait(lambda r: r.pings() >= pings), f"{pings} keep-alive ping(s) by step {step}")
        checks.expect(not any(line.startswith("state lost") for line in ends.lines),
                      "nothing lost 44.999 s after the last message from the relay", ends.lines)
        # A keep-alive's hello and ping are separate frames: the ping seen
        # does not mean its hello has been read yet.
        count_hellos = lambda r: sum(1 for f in r.frames() if f[0] == HELLO)  # noqa: E731
        relay.wait(lambda r: count_hellos(r) >= 3)
        hellos = count_hellos(relay)
        checks.expect(hellos == 3, "a hello on open and one per keep-alive", hellos)
        ends.command("advance 1")
        checks.expect(ends.wait_for(r"^state lost relay idle timeout$") is not None,
                      "45 s without a message or pong: relay idle timeout", ends.lines)
    finally:
        ends.stop()
        relay.stop()


def main():
    if shutil.which("openssl") is None:
        skip("openssl is not installed")
    try:
        import relay_standin  # noqa: F401
    except ImportError as error:
        skip(f"python3-websockets is missing ({error})")
    build_dir = os.path.abspath(sys.argv[1])
    folder = tempfile.mkdtemp(prefix="relay-tls-", dir=scratch_parent(build_dir))
    checks = Checks()
    try:
        check_tls(build_dir, folder, checks)
        check_idle(build_dir, checks)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
