"""Who on this computer the loopback media HTTP bridge and the media port
serve, against the real headless host on a private Xvfb desktop, signed in
to the stand-in cloud whose policy (signed here, as in team_cloud.py) arms
private workspaces. The owner's agent connection from 127.0.0.1 has
presented the owner's ticket and stays open, so the owner's processes are
proven. Teammate A's client runs as another account (nobody), as a
teammate's computer would be another, and logs in over SSH with A's ticket.

One table, every row a way A's side reaches the desktop from this computer:
- from a command A runs in its sandbox: the bridge's H.264 stream of the
  display without an Origin, and with the allowed Origin forged, gets the
  403 "origin not allowed" and no event; a media-port viewer gets
  "streamError" "unauthenticated" and no frame;
- through A's `ssh -L` to the bridge and to the media port (connections the
  host itself opens for A): the same answers.
The owner's own stay served: the owner's media-port viewer gets JPEGs, and a
headless Chromium page of the allowed origin gets the bridge's events.

The host trusts only the system's CA bundle, so the test runs in a network
and mount namespace of its own (only lo up) with the stand-in's CA bound
over that bundle."""

import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)

import agent_client  # noqa: E402
import checks as checklib  # noqa: E402
import team_cloud as team  # noqa: E402
from checks import wait_until  # noqa: E402
from cloud_standin_process import StandIn  # noqa: E402
from headless_host import Host, free_ports  # noqa: E402
from host_cloud_presence import enter_namespace, sign_in  # noqa: E402
from media_bridge_browser import PageServer, open_page  # noqa: E402
from media_port_viewer import Viewer, is_jpeg, json_of  # noqa: E402
from processes import stop_all  # noqa: E402
from scratch import scratch_parent  # noqa: E402
from x_desktop import Desktop, display_id_of  # noqa: E402

TOOLS = ("Xvfb", "ssh", "sshpass", "chromium", "curl", "bwrap", "openssl")
DEVICE_ID = "dev-1"  # the stand-in cloud's device
OWNER = "00000000-0000-4000-8000-0000000000aa"
NOBODY = 65534
TIMEOUT = 120
# How long the media port holds a viewer without a proof (ten seconds otherwise).
PROOF_SECONDS = 3
REGISTER = "POST /v1/devices/register"
JWKS = "GET /.well-known/jwks.json"

# What A's sandboxed command does: the bridge's stream of the display with
# the given extra headers, then a media-port viewer; one JSON line each.
# Every read ends when the host closes the connection or a frame arrives;
# the socket time-out only ends a hung run.
INSIDE = r'''
import json, socket, struct, sys
bridge, media, display, origin = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
def stream(headers):
    s = socket.create_connection(("127.0.0.1", bridge), timeout=90)
    s.sendall(("GET /media/h264.sse?target=disp:%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n"
               % (display, bridge, headers)).encode())
    got = b""
    while b"\ndata:" not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return {"head": got.split(b"\r\n", 1)[0].decode(), "body": got.split(b"\r\n\r\n", 1)[-1].decode(errors="replace"),
            "events": got.count(b"\ndata:")}
def viewer():
    s = socket.create_connection(("127.0.0.1", media), timeout=90)
    hello = json.dumps({"type": "streamHello", "x": 0, "y": 0}).encode()
    s.sendall(struct.pack(">I", len(hello)) + hello)
    got, kinds = b"", []
    while True:
        while len(got) >= 4 and len(got) >= 4 + struct.unpack(">I", got[:4])[0]:
            length = struct.unpack(">I", got[:4])[0]
            payload, got = got[4:4 + length], got[4 + length:]
            kinds.append("jpeg" if payload[:2] == b"\xff\xd8" else json.loads(payload).get("code") or
                         json.loads(payload).get("type"))
        if "jpeg" in kinds:
            break
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return {"payloads": kinds}
print(json.dumps({"bridge without Origin": stream(""),
                  "bridge with the allowed Origin forged": stream("Origin: %s\r\n" % origin),
                  "media-port viewer": viewer()}))
'''


def as_nobody():
    os.setgroups([])
    os.setresgid(NOBODY, NOBODY, NOBODY)
    os.setresuid(NOBODY, NOBODY, NOBODY)


def ssh_argv(host, pin, ticket, *extra):
    return ["sshpass", "-p", pin, "ssh", *team.client_options(ticket), "-o", "NumberOfPasswordPrompts=1",
            *extra, "-p", str(host.ports[0]), f"u_{team.ALICE}@127.0.0.1"]


def arm_through_cloud(stand_in, signer):
    """The stand-in's registration answers with the policy signed here, and
    its key set with the key that signed it."""
    policy = signer.with_openssl(team.policy_claims())
    device = {"id": DEVICE_ID, "machine_id": "m-1", "display_name": "Studio", "hostname": "studio",
              "app_version": "1.0", "online": True, "accepting": True, "created_at": "2026-01-01T00:00:00Z",
              "isolation_policy": policy}
    stand_in.command(op="script", route=REGISTER, replies=[{"status": 200, "body": json.dumps(device)}])
    key_set = json.dumps({"keys": [{"kty": "OKP", "crv": "Ed25519", "x": signer.key_x}]})
    stand_in.command(op="script", route=JWKS, replies=[{"status": 200, "body": key_set}] * 8)


def write_defaults(home, base_url, origin):
    folder = os.path.join(home, ".config", "VeltoMacAmbervale")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "defaults.json"), "w") as out:
        json.dump({"cloudBaseURL": base_url, "cloudRelayEnabled": False, "ambervale.mediaHTTPOrigins": [origin]}, out)


def bridge_stream(port, headers=""):
    """The bridge's answer to a stream request made here: its status line and
    body up to the first event, and how many events came."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(f"GET /media/h264.sse HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{headers}\r\n".encode())
        got = b""
        while b"\ndata:" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return {"head": got.split(b"\r\n", 1)[0].decode(), "body": got.split(b"\r\n\r\n", 1)[-1].decode(errors="replace"),
            "events": got.count(b"\ndata:")}


def viewer_payloads(port):
    """What a media-port viewer connecting to `port` gets: "jpeg" for a
    frame, a refusal's code; until the host closes it or a frame came."""
    viewer = Viewer(port, source="127.0.0.1")
    try:
        viewer.send("streamHello")
        viewer.first(lambda p: is_jpeg(p) or json_of(p, "streamError") is not None, timeout=TIMEOUT)
        if not any(is_jpeg(p) for p in viewer.taken()):
            viewer.wait_closed(timeout=TIMEOUT)
        return ["jpeg" if is_jpeg(p) else (json_of(p, "streamError") or {}).get("code") or p[:1].decode()
                for p in viewer.taken()]
    finally:
        viewer.close()


def refused_stream(answer):
    return (answer.get("head") == "HTTP/1.1 403 Forbidden" and answer.get("body") == "origin not allowed\n"
            and answer.get("events") == 0)


def refused_viewer(answer):
    return answer.get("payloads") == ["unauthenticated"]


def sandbox_rows(host, pin, ticket, display, origin):
    """A's command in its sandbox; its JSON line, or why there is none."""
    command = " ".join(shlex.quote(word) for word in ["/usr/bin/python3", "-c", INSIDE, str(host.ports[3]),
                                                      str(host.ports[2]), str(display), origin])
    done = subprocess.run(ssh_argv(host, pin, ticket, "-T") + [command], capture_output=True, text=True,
                          timeout=300, preexec_fn=as_nobody, env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"})
    try:
        return json.loads(done.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"failed": (done.returncode, done.stdout[-400:], done.stderr[-800:])}


def forward_rows(host, pin, ticket, origin):
    """A's ssh -L to the bridge and the media port, asked from here."""
    bridge_local, media_local = free_ports(2)
    forward = subprocess.Popen(
        ssh_argv(host, pin, ticket, "-o", "ExitOnForwardFailure=yes", "-L", f"{bridge_local}:127.0.0.1:{host.ports[3]}",
                 "-L", f"{media_local}:127.0.0.1:{host.ports[2]}") + ["echo ready; exec sleep 600"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=as_nobody,
        env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"})
    try:
        # The command's channel presents A's ticket, which the forwards need.
        if forward.stdout.readline().strip() != "ready":
            return {"failed": forward.stderr.read()[-800:] if forward.poll() is not None else "no ready line"}
        return {"ssh -L to the bridge without Origin": bridge_stream(bridge_local),
                "ssh -L to the bridge with the allowed Origin forged": bridge_stream(bridge_local, f"Origin: {origin}\r\n"),
                "ssh -L to the media port": {"payloads": viewer_payloads(media_local)}}
    finally:
        stop_all([forward])


def owners_page(root, server, host, checks):
    pages = server.pages
    pages["/owner.html"] = """<!doctype html><html><body><script>
const source = new EventSource("http://127.0.0.1:%d/media/h264.sse");
let count = 0;
source.onmessage = () => { if (++count === 5) { source.close(); fetch("/result?name=events", {method: "POST", body: "5"}); } };
source.onerror = () => { source.close(); fetch("/result?name=events", {method: "POST", body: String(-1 - count)}); };
</script></body></html>""" % host.ports[3]
    browser = open_page(root, f"http://127.0.0.1:{server.port}/owner.html")
    try:
        checks.expect(server.wait_for("events", timeout=TIMEOUT) == 5,
                      "the owner's browser page of the allowed origin gets the bridge's events",
                      server.results.get("events"))
    finally:
        stop_all([browser])


def run(build, scratch, checks):
    home = os.path.join(scratch, "home")
    os.makedirs(os.path.join(scratch, "standin"))
    os.makedirs(home)
    stand_in = StandIn(os.path.join(scratch, "standin"))
    subprocess.run(["mount", "--bind", stand_in.ca, "/etc/ssl/certs/ca-certificates.crt"], check=True)
    signer = team.Signer(os.path.join(scratch, "cloud"))
    pages = {}
    server = PageServer(pages)
    server.pages = pages
    origin = f"http://127.0.0.1:{server.port}"
    desktop = Desktop(build, scratch)
    host = None
    try:
        signed, detail = sign_in(stand_in, home, scratch)
        if not checks.expect(signed, "the owner's browser sign-in stores a session", detail):
            return
        write_defaults(home, stand_in.url, origin)
        arm_through_cloud(stand_in, signer)
        checks.expect(desktop.pattern("640x360+0+0") is not None, "the pattern client shows its window")
        host = Host(build, home, extra_env={"DISPLAY": desktop.display, "VELTO_PEER_PROOF_SECONDS": str(PROOF_SECONDS)})
        pin = host.start_and_wait(checks)[1]
        if not checks.expect(host.wait_for_log("isolation policy armed", timeout=TIMEOUT),
                             "the cloud's policy arms private workspaces", host.log()[-2000:]):
            return
        owner = agent_client.PinnedClient(host.ports[1], pin)
        hello = owner.result("session.hello", {"ticket": signer.with_openssl(team.ticket_claims(OWNER, orole="owner"))})
        checks.expect(hello.get("user_id") == OWNER, "the owner's agent connection from 127.0.0.1 presents its ticket")
        display = display_id_of(owner)
        owner.result("mac.stream.setTarget", {"kind": "display", "displayID": display})

        ticket = signer.with_openssl(team.ticket_claims(team.ALICE))
        rows = sandbox_rows(host, pin, ticket, display, origin)
        rows.update(forward_rows(host, pin, ticket, origin))
        for what in ("bridge without Origin", "bridge with the allowed Origin forged",
                     "ssh -L to the bridge without Origin", "ssh -L to the bridge with the allowed Origin forged"):
            checks.expect(refused_stream(rows.get(what) or {}), f"A's {what}: 403 and no event", rows.get(what, rows))
        for what in ("media-port viewer", "ssh -L to the media port"):
            checks.expect(refused_viewer(rows.get(what) or {}), f"A's {what}: unauthenticated and no frame",
                          rows.get(what, rows))
        checks.expect(host.wait_for_log(f'peer="local:teammate:{team.ALICE}" is not one of the owner'),
                      "the host logs the bridge's refusal of A's sandbox by its party")

        checks.expect(viewer_payloads(host.ports[2])[:1] == ["jpeg"], "the owner's media-port viewer gets a frame")
        owners_page(scratch, server, host, checks)
    finally:
        server.close()
        if host:
            if checks.failures:
                host.print_log_tail()
            host.stop()
        desktop.stop()
        stand_in.stop()


def main():
    enter_namespace()
    checklib.require_tools(TOOLS)
    if os.geteuid() != 0:
        checklib.skip("the teammate's client runs as another account, which only root can start")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    build = os.path.abspath(sys.argv[1])
    # The stand-in cloud's device.
    team.DEVICE = DEVICE_ID
    checks = checklib.Checks()
    scratch = tempfile.mkdtemp(prefix="local-parties-", dir=scratch_parent(build))
    os.chmod(scratch, 0o755)
    try:
        run(build, scratch, checks)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
