"""Who the media and input ports serve, against the real headless host on a
private Xvfb desktop (openbox, the pattern client, xev on its window), from
another account of this computer (nobody, as a stranger: on this computer a
peer is who made its socket, not its loopback address) and from the owner's
processes:

- a viewer of a party that never signed in gets "streamError" with the
  code "unauthenticated" and is closed; no frame or status reaches it and
  neither its tap nor its text reaches the X server, although the owner's
  agent connection from 127.0.0.1 has passed the PIN;
- once that party passed the PIN on the agent port its viewer is served,
  and its tap and typed text arrive in the pattern window;
- when that agent connection has been closed longer than the proof window
  (shortened for the test), the served viewer is refused and closed, and a
  new one is refused;
- 64 idle connections of another account on the input and the media port
  leave the owner able to watch, to arm an input connection and to ping,
  while that account's own input connection, from another loopback
  address, finds its share of the input port full (a local party is its
  account, whatever loopback address it uses);
- one admitted viewer sends a million taps: the host grows by less than
  32 MiB, another viewer's streamTarget still moves it meanwhile, and once
  the flooding viewer has gone at most a bounded number of its taps still
  reach the window."""

import json
import os
import socket
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import agent_client  # noqa: E402
import checks as checklib  # noqa: E402
from checks import wait_until  # noqa: E402
from headless_host import Host  # noqa: E402
from media_port_viewer import Desktop, Viewer, is_jpeg, json_of, near, xev_events  # noqa: E402
from x_desktop import display_id_of  # noqa: E402

TOOLS = ("Xvfb", "openbox", "wmctrl", "xdotool", "xev", "xprop", "xwininfo", "stdbuf")
# The stranger's connections are made by another account, from a loopback
# address of their own.
STRANGER = "127.0.0.2"
STRANGER_ACCOUNT = 65534
# The idle connections are another account's, a party of its own; its
# connections from another loopback address are still that party's.
IDLER = "127.0.0.3"
IDLER_ACCOUNT = 65533
IDLER_OTHER_ADDRESS = "127.0.0.4"
# Input connections a party may hold at once.
INPUT_SHARE = 8
# How long a closed agent connection's proof lasts, and how long the media
# port holds a viewer without a proof before refusing it (ten seconds
# otherwise, which each refusal of a never-proven viewer would wait out).
PROOF_SECONDS = 3
TAPS = 1_000_000
# Taps of a viewer that has gone which may still reach the window: the
# engine's waiting room and the one under way.
AFTER_LEAVING = 257


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def refusal_of(viewer):
    at = viewer.first(lambda p: json_of(p, "streamError") is not None, timeout=60)
    return json_of(viewer.taken()[at], "streamError") if at is not None else None


def check_stranger_refused(media_port, desktop, xev, checks):
    mark = xev.mark()
    viewer = Viewer(media_port, source=STRANGER, account=STRANGER_ACCOUNT)
    try:
        viewer.send("streamHello")
        viewer.send("tap", x=0.25, y=0.25)
        viewer.send("typeText", "id")
        refusal = refusal_of(viewer)
        checks.expect(refusal is not None and refusal.get("code") == "unauthenticated" and refusal.get("message"),
                      "a viewer of a party that never signed in is refused as unauthenticated", refusal)
        checks.expect(viewer.wait_closed(), "and its connection is closed")
        checks.expect(viewer.taken() and all(json_of(p, "streamError") for p in viewer.taken()),
                      "no frame or status reached it", [p[:16] for p in viewer.taken()])
        text = xev.text(mark)
        checks.expect(not xev_events(text, "ButtonPress") and not xev_events(text, "KeyPress"),
                      "neither its tap nor its text reached the window", text[-400:])
    finally:
        viewer.close()


def check_proven_stranger(agent_port, media_port, pin, desktop, xev, checks):
    proof = agent_client.prove(agent_port, pin, STRANGER, STRANGER_ACCOUNT)
    viewer = Viewer(media_port, source=STRANGER, account=STRANGER_ACCOUNT)
    try:
        checks.expect(viewer.first(is_jpeg) is not None, "after its PIN on the agent port its viewer gets a JPEG")
        viewer.send("streamHello")
        checks.expect(viewer.first(lambda p: json_of(p, "streamStatus") is not None) is not None,
                      "and a status")
        mark = xev.mark()
        viewer.send("tap", x=0.25, y=0.25)
        pressed = xev.wait_for("ButtonPress", lambda found: found, mark, button=1)
        checks.expect(pressed, "its tap reaches the window", xev.text(mark)[-400:])
        mark = xev.mark()
        viewer.send("typeText", "id")
        typed = xev.wait_for("KeyPress", lambda found: len(found) >= 2, mark, keysym=("i", "d"))
        checks.expect([e["keysym"] for e in typed] == ["i", "d"], "its text reaches the window as i, d",
                      xev.text(mark)[-600:])

        proof.close()
        refusal = refusal_of(viewer)
        checks.expect(refusal is not None and refusal.get("code") == "unauthenticated",
                      f"{PROOF_SECONDS} s after its agent connection closed, the served viewer is refused", refusal)
        checks.expect(viewer.wait_closed(), "and closed")
    finally:
        viewer.close()
    late = Viewer(media_port, source=STRANGER, account=STRANGER_ACCOUNT)
    try:
        refusal = refusal_of(late)
        checks.expect(refusal is not None and refusal.get("code") == "unauthenticated" and late.wait_closed(),
                      "a new viewer of that party is refused again", refusal)
    finally:
        late.close()


def check_idle_connections(host, pin, checks):
    agent_port, media_port, input_port = host.ports[1], host.ports[2], host.ports[4]
    idle = []
    try:
        for port in (input_port, media_port):
            for _ in range(64):
                try:
                    idle.append(agent_client.connect(port, IDLER, IDLER_ACCOUNT))
                except OSError:
                    pass
                if port == input_port and len(idle) == INPUT_SHARE:
                    # The first connection past the account's share comes
                    # from another address: it is refused all the same.
                    other = agent_client.connect(port, IDLER_OTHER_ADDRESS, IDLER_ACCOUNT)
                    checks.expect(host.wait_for_log(f"input client local:uid:{IDLER_ACCOUNT} refused: "
                                                    "too many connections") and
                                  agent_client.read_until_closed(other) == b"",
                                  f"past its share, the idle account's input connection from {IDLER_OTHER_ADDRESS} "
                                  "is refused: a local party is its account, whatever loopback address it uses")
                    other.close()
        owner = Viewer(media_port, source="127.0.0.1")
        try:
            checks.expect(owner.first(is_jpeg) is not None,
                          "with 64 idle connections of another account on each port the owner still watches")
        finally:
            owner.close()
        with agent_client.connect(input_port) as sock:
            body = json.dumps({"type": "inputHello", "pin": pin}).encode()
            sock.sendall(struct.pack(">I", len(body)) + body)
            (length,) = struct.unpack(">I", agent_client.read_exactly(sock, 4))
            hello = json.loads(agent_client.read_exactly(sock, length))
            checks.expect(hello.get("armed") is True, "and arms an input connection", hello)
        reply = agent_client.call_once(agent_port, "ping")
        checks.expect(reply is not None and reply.get("result") == "pong", "and pings", reply)
    finally:
        for sock in idle:
            sock.close()


def check_flood(media_port, pid, window, xev, checks):
    # (0.125, 0.125) of the 1280x720 display lies on the pattern window, at (160, 90).
    tap = json.dumps({"type": "tap", "x": 0.125, "y": 0.125}).encode()
    burst = (struct.pack(">I", len(tap)) + tap) * 10_000
    flooder = Viewer(media_port, source="127.0.0.1")
    mover = Viewer(media_port, source="127.0.0.1")
    try:
        checks.expect(flooder.first(is_jpeg) is not None and mover.first(is_jpeg) is not None,
                      "two viewers of the owner are served")
        before = rss_kib(pid)
        start = 0
        for n in range(TAPS // 10_000):
            flooder.sock.sendall(burst)
            if n == TAPS // 20_000:
                start = mover.count()
                mover.send("streamHello")
                mover.send("streamTarget", f"win:{window}")
        moved = mover.first(lambda p: (json_of(p, "streamStatus") or {}).get("targetKind") == "window", start)
        checks.expect(moved is not None, "while one viewer floods, another's streamTarget moves it")
        grown = rss_kib(pid) - before
        checks.expect(grown < 32 * 1024, f"a million taps grow the host by less than 32 MiB ({grown} KiB)")
        mark = xev.mark()
        flooder.close()
        # The mover's tap reaches the window's own session, which sends it as
        # a synthetic press; the flood's taps went through XTest onto the
        # display, so the window sees them as real presses.
        mover.send("tap", x=0.9, y=0.9)
        spot = (round(0.9 * 640), round(0.9 * 360))
        sentinel = xev.wait_for("ButtonPress", lambda found: found, mark, timeout=120, synthetic=True)
        presses = xev_events(xev.text(mark), "ButtonPress")
        first_sentinel = next((i for i, e in enumerate(presses) if e["synthetic"]), len(presses))
        flooded = [e for e in presses[:first_sentinel] if not e["synthetic"]]
        checks.expect(sentinel and near(sentinel[0]["point"], spot),
                      f"once the flood stopped, the other viewer's tap reaches the window at {spot}",
                      sentinel[:1] or xev.text(mark)[-1500:])
        checks.expect(len(flooded) <= AFTER_LEAVING,
                      f"once the flooding viewer left, at most {AFTER_LEAVING} of its taps still arrive", len(flooded))
    finally:
        flooder.close()
        mover.close()


def main():
    build = os.path.abspath(sys.argv[1])
    checklib.require_tools(TOOLS)
    try:
        with socket.create_connection(("127.0.0.1", 9), source_address=(STRANGER, 0), timeout=5):
            pass
    except ConnectionRefusedError:
        pass
    except OSError as error:
        checklib.skip(f"cannot connect from {STRANGER}: {error}")
    checks = checklib.Checks()
    root = tempfile.mkdtemp(prefix="media-admission-")
    desktop = Desktop(build, root)
    host = None
    try:
        checks.expect(desktop.manage(), "openbox manages the desktop")
        window = desktop.pattern("640x360+0+0")
        if not checks.expect(window is not None, "the pattern client shows its window"):
            return
        host = Host(build, os.path.join(root, "home"),
                    extra_env={"DISPLAY": desktop.display, "VELTO_PEER_PROOF_SECONDS": str(PROOF_SECONDS),
                               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")
                               + ":quarantine_size_mb=1"})
        os.makedirs(host.home)
        host.start()
        banner = host.accepting()
        if not checks.expect(banner is not None, "the host starts and prints its PIN"):
            return
        pid, pin = banner[0], banner[1]
        owner = agent_client.PinnedClient(host.ports[1], pin)
        owner.result("mac.stream.setTarget", {"kind": "display", "displayID": display_id_of(owner)})
        xev = desktop.watch(window)
        if not checks.expect(xev, "xev watches the pattern window"):
            return
        parts = [("stranger", lambda: check_stranger_refused(host.ports[2], desktop, xev, checks)),
                 ("proven", lambda: check_proven_stranger(host.ports[1], host.ports[2], pin, desktop, xev, checks)),
                 ("idle", lambda: check_idle_connections(host, pin, checks)),
                 ("flood", lambda: check_flood(host.ports[2], pid, window, xev, checks))]
        if os.geteuid() != 0:
            print("skipped: the stranger's and the idle account's parts (their connections are another account's, which only root can make)")
            parts = parts[3:]
        checklib.run_parts(parts)
    finally:
        if host:
            host.stop()
        desktop.stop()
    checks.finish()


if __name__ == "__main__":
    main()
