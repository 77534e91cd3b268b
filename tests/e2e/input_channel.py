"""The input port of the real host, headless on 127.0.0.1 on a desktop the
test makes itself (Xvfb), against an independent client written with Python's
standard library from the wire format: a 4-byte big-endian length, then that
many bytes of JSON, in both directions.

Simulators come from the stand-in tool first on PATH; each booted device has
a 390x844 display of its own. Two observers of one device's display, `xev
-root` and then `xinput test-xi2 --root` (one at a time: the server hands a
window's events to an XI2 selection instead of a core one), see what the host
injects; `xinput test-xi2 --root` on the desktop must see nothing meanwhile.

Checked: framing (bad lengths, the largest frame, split and joined frames),
credentials (control requests without hello, PIN and ticket hellos, a PIN on
one event, the sixth refused PIN), device errors (missing, unknown, not
booted, booted after the last listing) and what a tap, a swipe, a key with
modifiers, typed text and the home button look like on the device display."""

import fcntl
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip, wait_until  # noqa: E402
from headless_host import Host, listening  # noqa: E402
import sim_standin  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

TOOLS = ("Xvfb", "xev", "xinput", "xte", "stdbuf")
RUNTIME = "com.apple.CoreSimulator.SimRuntime.iOS-17-2"
PHONE = "1F0C0A00-0000-4000-8000-0000000000A1"   # observed
SECOND = "1F0C0A00-0000-4000-8000-0000000000B2"  # booted, not observed
ASLEEP = "1F0C0A00-0000-4000-8000-0000000000C3"  # stays shut down
LATE = "1F0C0A00-0000-4000-8000-0000000000D4"    # added and booted while the host runs
TIMEOUT = 60
MAX_PAYLOAD = 65536
CREDENTIAL_TEXT = ('credential required: send a valid session.hello ticket or set "pin" on the request '
                   'with the Ambervale pairing PIN (see docs/ambervale/agent-protocol.md)')


# ---- The client, from the wire format --------------------------------------

class Connection:
    """One client of the input port; every read is bounded by TIMEOUT."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    @staticmethod
    def frame(payload):
        return struct.pack(">I", len(payload)) + payload

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, message):
        self.send_raw(self.frame(json.dumps(message).encode("utf-8")))

    def host_has_read(self):
        """Whether the host's end of this connection has read all that was
        sent: in /proc/net/tcp nothing of ours waits for its acknowledgement
        and the host's receive queue is empty (the kernel lists loopback
        addresses as little-endian hex)."""
        def address(pair):
            return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(pair[0]))[0], pair[1])
        ours, theirs = address(self.sock.getsockname()), address(self.sock.getpeername())
        queues = {}
        with open("/proc/net/tcp", encoding="ascii") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                tx, rx = (int(q, 16) for q in fields[4].split(":"))
                queues[(fields[1], fields[2])] = (tx, rx)
        return queues.get((ours, theirs), (1, 0))[0] == 0 and queues.get((theirs, ours), (0, 1))[1] == 0

    def read_exactly(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def receive(self):
        """The next reply, or None when the host closed the connection first."""
        header = self.read_exactly(4)
        if header is None:
            return None
        payload = self.read_exactly(struct.unpack(">I", header)[0])
        return None if payload is None else json.loads(payload)

    def request(self, message):
        self.send(message)
        return self.receive()

    def closed_by_host(self):
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def tap(udid, x=0.25, y=0.5, **extra):
    return dict({"type": "tap", "x": x, "y": y, "udid": udid}, **extra)


# ---- Displays and observers ------------------------------------------------

XEV_BLOCK = re.compile(r"^(\w+) event, serial")
XEV_WHERE = re.compile(r"time (\d+), \((-?\d+),(-?\d+)\), root:\((-?\d+),(-?\d+)\)")
XEV_BUTTON = re.compile(r"button (\d+),")
XEV_KEY = re.compile(r"keycode (\d+) \(keysym 0x[0-9a-f]+, ([^)]+)\)")
XI_BLOCK = re.compile(r"^EVENT type \d+ \((\w+)\)")
XI_DEVICE = re.compile(r"device: (\d+) \(")
XI_DETAIL = re.compile(r"detail: (\d+)")
XI_ROOT = re.compile(r"root: (-?[\d.]+)/(-?[\d.]+)")
KINDS = {"MotionNotify": "motion", "ButtonPress": "press", "ButtonRelease": "release", "KeyPress": "keydown",
         "KeyRelease": "keyup", "Motion": "motion"}
XI_MASTERS = {"2", "3"}  # the core pointer and keyboard; their slaves repeat every event


def parse_xev(text):
    events = []
    for block in text.split("\n\n"):
        block = block.strip()
        head = XEV_BLOCK.match(block)
        where = XEV_WHERE.search(block)
        if not head or head.group(1) not in KINDS or not where:
            continue
        event = {"kind": KINDS[head.group(1)], "time": int(where.group(1)),
                 "x": int(where.group(4)), "y": int(where.group(5))}
        if (button := XEV_BUTTON.search(block)):
            event["button"] = int(button.group(1))
        if (key := XEV_KEY.search(block)):
            event["keycode"], event["keysym"] = int(key.group(1)), key.group(2)
        events.append(event)
    return events


def parse_xinput(text):
    events = []
    for block in re.split(r"\n(?=EVENT type)", text):
        head = XI_BLOCK.match(block.strip())
        device = XI_DEVICE.search(block)
        if not head or head.group(1) not in KINDS or not device or device.group(1) not in XI_MASTERS:
            continue
        event = {"kind": KINDS[head.group(1)], "detail": int(XI_DETAIL.search(block).group(1))}
        if (root := XI_ROOT.search(block)):
            event["x"], event["y"] = round(float(root.group(1))), round(float(root.group(2)))
        events.append(event)
    return events


class Observer:
    """An X event printer on one display; its output goes to a file, line-buffered."""

    def __init__(self, argv, display, path, parse):
        self.path = path
        self.parse = parse
        with open(path, "wb") as out:
            self.process = subprocess.Popen(["stdbuf", "-oL"] + argv, env=dict(os.environ, DISPLAY=display),
                                            stdout=out, stderr=subprocess.STDOUT)

    def events(self):
        with open(self.path, encoding="utf-8", errors="replace") as f:
            return self.parse(f.read())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


class Watch:
    """Observers of one display, read in segments: a sentinel pointer motion to
    (389, n), made with xte, closes each segment once every observer printed it."""

    SENTINEL_X = 389

    def __init__(self, display, observers):
        self.display = display
        self.observers = observers
        self.sentinel = 0
        self.seen = [0] * len(observers)

    def _move(self):
        self.sentinel += 1
        subprocess.run(["xte", f"mousemove {self.SENTINEL_X} {self.sentinel}"],
                       env=dict(os.environ, DISPLAY=self.display), check=True, timeout=30)
        return self.sentinel

    @classmethod
    def _at(cls, event, n):
        return event["kind"] == "motion" and event.get("x") == cls.SENTINEL_X and event.get("y") == n

    def _wait_for(self, n, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(any(self._at(e, n) for e in o.events()) for o in self.observers):
                return True
            time.sleep(0.02)
        return False

    def ready(self):
        """Repeats the sentinel until every observer has selected its events."""
        for _ in range(200):
            if self._wait_for(self._move(), 0.5):
                self.segment_ends()
                return True
        return False

    def segment_ends(self):
        """Each observer's events since the last sentinel, up to a new one."""
        n = self._move()
        if not self._wait_for(n, TIMEOUT):
            return None
        segments = []
        for index, observer in enumerate(self.observers):
            events = observer.events()
            end = next(i for i, e in enumerate(events) if self._at(e, n))
            segments.append([e for e in events[self.seen[index]:end] if not self._at(e, n - 1)])
            self.seen[index] = end + 1
        return segments


# ---- The simulators ----------------------------------------------------------

def xcrun(build, table, *args):
    return subprocess.run([os.path.join(sim_standin.standin_folder(build), "xcrun"), "simctl", *args],
                          env=sim_standin.standin_environment(build, table), capture_output=True, text=True,
                          timeout=60)


def seed_devices(table):
    os.makedirs(table, exist_ok=True)
    listed = [{"udid": udid, "name": name, "state": "Shutdown", "isAvailable": True}
              for udid, name in ((PHONE, "iPhone 15"), (SECOND, "iPhone 15 Pro"), (ASLEEP, "iPad Air"))]
    with open(os.path.join(table, "devices.json"), "w", encoding="utf-8") as out:
        json.dump({"devices": {RUNTIME: listed}}, out)


def add_device(table, udid, name):
    """Adds a shut-down device to the stand-in's table under the stand-in's own lock."""
    with open(os.path.join(table, ".lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        path = os.path.join(table, "devices.json")
        with open(path, encoding="utf-8") as f:
            content = json.load(f)
        content["devices"][RUNTIME].append({"udid": udid, "name": name, "state": "Shutdown", "isAvailable": True})
        with open(path + ".new", "w", encoding="utf-8") as out:
            json.dump(content, out)
        os.rename(path + ".new", path)


# ---- Checks ------------------------------------------------------------------

def check_framing(port, checks):
    for length in (0, MAX_PAYLOAD + 1):
        conn = Connection(port)
        conn.send_raw(struct.pack(">I", length))
        reply = conn.receive() or {}
        checks.expect(reply.get("code") == "bad-request" and f"frame length {length} outside" in reply.get("message", ""),
                      f"a frame length of {length} is answered bad-request", reply)
        checks.expect(conn.closed_by_host(), f"and the connection with length {length} is closed")
        conn.close()

    conn = Connection(port)
    head, tail = b'{"type":"inputPing","padding":"', b'"}'
    largest = head + b"x" * (MAX_PAYLOAD - len(head) - len(tail)) + tail
    conn.send_raw(Connection.frame(largest))
    checks.expect((conn.receive() or {}).get("type") == "inputPong", "a frame of 65536 bytes is read")

    ping = Connection.frame(b'{"type":"inputPing"}')
    delivered = []
    for part in (ping[:3], ping[3:9], ping[9:]):
        # Three reads, not one: each part waits until the host took the last.
        conn.send_raw(part)
        delivered.append(wait_until(conn.host_has_read, TIMEOUT))
    checks.expect(all(delivered), "the host reads each part of the split frame as it comes", delivered)
    conn.send({"type": "inputInfo"})
    replies = [(conn.receive() or {}).get("type") for _ in range(2)]
    checks.expect(replies == ["inputPong", "workerCapacity"],
                  "a frame split over three writes is answered once, before the next", replies)
    conn.send_raw(Connection.frame(b'{"type":"inputInfo"}') + Connection.frame(b'{"type":"inputPing"}'))
    first, second = conn.receive() or {}, conn.receive() or {}
    checks.expect(first.get("type") == "workerCapacity" and second.get("type") == "inputPong",
                  "two frames in one write are answered in order", (first.get("type"), second.get("type")))
    conn.send({"type": "inputPing"})
    checks.expect((conn.receive() or {}).get("type") == "inputPong", "and each only once")
    conn.close()


def check_control_requests(port, checks):
    conn = Connection(port)
    pong = conn.request({"type": "inputPing"})
    checks.expect(pong == {"type": "inputPong", "inputPort": port}, "inputPing is answered without hello", pong)
    info = {}
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:  # the catalog's first listing may still be under way
        info = conn.request({"type": "inputInfo"}) or {}
        if sorted(info.get("inputDeviceUDIDs", [])) == sorted([PHONE, SECOND]):
            break
        time.sleep(0.1)
    states = {d.get("udid"): d.get("state") for d in info.get("devices", [])}
    checks.expect(info.get("type") == "workerCapacity" and info.get("inputPort") == port
                  and sorted(info.get("inputDeviceUDIDs", [])) == sorted([PHONE, SECOND])
                  and states.get(PHONE) == "Booted" and states.get(ASLEEP) == "Shutdown"
                  and info.get("bootedDeviceCount") == 2,
                  "inputInfo without hello lists the two booted devices", info)
    conn.close()


def check_credentials(port, pin, checks):
    conn = Connection(port)
    refused = conn.request(tap(SECOND, seq=1))
    checks.expect(refused == {"type": "inputError", "seq": 1, "code": "credential-required", "udid": SECOND,
                              "message": CREDENTIAL_TEXT}, "an event without a credential is refused", refused)
    ack = conn.request(tap(SECOND, seq=2, pin=pin))
    checks.expect(ack and ack.get("type") == "inputAck" and ack.get("applied") is True and ack.get("seq") == 2,
                  "an event carrying the right pin is applied", ack)
    again = conn.request(tap(SECOND, seq=3))
    checks.expect(again and again.get("code") == "credential-required",
                  "the next event without the pin is refused", again)
    wrong = conn.request({"type": "inputHello", "pin": "000000", "seq": 4})
    checks.expect(wrong and wrong.get("code") == "credential-required"
                  and wrong.get("message") == "inputHello needs a valid ticket or pin: " + CREDENTIAL_TEXT,
                  "a wrong PIN is refused", wrong)
    checks.expect(conn.request({"type": "inputPing"}) == {"type": "inputPong", "inputPort": port},
                  "and leaves the connection open")
    ticket = conn.request({"type": "inputHello", "ticket": "not-a-ticket", "pin": pin})
    checks.expect(ticket and ticket.get("code") == "credential-required"
                  and ticket.get("message", "").startswith("ticket rejected: "),
                  "a bad ticket with the right PIN is refused as a rejected ticket", ticket)
    hello = conn.request({"type": "inputHello", "pin": pin})
    checks.expect(hello == {"type": "inputHello", "ok": True, "armed": True, "inputPort": port,
                            "credential": "pin", "message": "connection armed by pairing PIN"},
                  "the right PIN arms the connection", hello)
    armed = conn.request(tap(SECOND, seq=5))
    checks.expect(armed and armed.get("type") == "inputAck" and armed.get("appliedTotal") == 2,
                  "an armed connection's events are applied without a pin", armed)
    conn.close()


def armed_connection(port, pin):
    conn = Connection(port)
    hello = conn.request({"type": "inputHello", "pin": pin})
    if not hello or not hello.get("armed"):
        raise RuntimeError(f"the PIN did not arm a connection: {hello!r}")
    return conn


def check_device_errors(port, pin, build, table, checks):
    conn = armed_connection(port, pin)
    booted = [PHONE, SECOND]

    def listed(reply):
        return sorted(d.get("udid") for d in reply.get("bootedDevices", []))

    missing = conn.request({"type": "tap", "x": 0.5, "y": 0.5, "seq": 1}) or {}
    checks.expect(missing.get("code") == "missing-udid" and listed(missing) == sorted(booted),
                  "an event without udid is missing-udid with the booted devices", missing)
    unknown = conn.request(tap("NOT-A-DEVICE")) or {}
    checks.expect(unknown.get("code") == "unknown-device" and unknown.get("udid") == "not-a-device"
                  and listed(unknown) == sorted(booted),
                  "an unknown udid is unknown-device with the booted devices", unknown)
    asleep = conn.request(tap(ASLEEP)) or {}
    checks.expect(asleep.get("code") == "device-not-booted" and asleep.get("udid") == ASLEEP
                  and listed(asleep) == sorted(booted),
                  "a shut-down device is device-not-booted with the booted devices", asleep)

    add_device(table, LATE, "iPhone SE")
    booted_late = xcrun(build, table, "boot", LATE)
    late = conn.request(tap(LATE.lower(), seq=9)) or {}
    checks.expect(booted_late.returncode == 0 and late.get("type") == "inputAck" and late.get("udid") == LATE
                  and late.get("applied") is True,
                  "a device booted after the last listing is applied after one refresh", (late, booted_late.stderr))
    conn.close()

    conn = armed_connection(port, pin)
    totals = [(conn.request(tap(SECOND)) or {}).get("appliedTotal") for _ in range(2)]
    checks.expect(totals == [1, 2], "two taps on a connection are acknowledged with appliedTotal 1 then 2", totals)
    conn.close()


def acknowledged(conn, event, checks, what):
    ack = conn.request(dict(event, udid=PHONE)) or {}
    checks.expect(ack.get("type") == "inputAck" and ack.get("applied") is True and ack.get("path") == "indigo-hid",
                  f"{what} is acknowledged as applied", ack)


def presses(events):
    return [e for e in events if e["kind"] in ("press", "release")]


SHIFTED = {"H": "h", "Z": "z", "exclam": "1"}
KEY_CASES = (
    ({"type": "key", "x": 0, "y": 0, "key": "KeyZ", "modifiers": "cmd+shift"},
     [("keydown", "Super_L"), ("keydown", "Shift_L"), ("keydown", "z"),
      ("keyup", "z"), ("keyup", "Shift_L"), ("keyup", "Super_L")],
     '"KeyZ" with "cmd+shift" as Super_L, Shift_L and z, released in reverse'),
    ({"type": "typeText", "x": 0, "y": 0, "text": "Hi!"},
     [("keydown", "Shift_L"), ("keydown", "h"), ("keyup", "h"), ("keyup", "Shift_L"),
      ("keydown", "i"), ("keyup", "i"),
      ("keydown", "Shift_L"), ("keydown", "1"), ("keyup", "1"), ("keyup", "Shift_L")],
     'typeText "Hi!" with Shift held around h and 1'),
    ({"type": "home", "x": 0, "y": 0}, [("keydown", "XF86HomePage"), ("keyup", "XF86HomePage")],
     '"home" as XF86HomePage'))


def keys(events, keycodes):
    """(down or up, keysym), shifted symbols as their key's own. xev names the
    keysym and is remembered in keycodes; XI2 gives the keycode only."""
    named = []
    for e in events:
        if e["kind"] not in ("keydown", "keyup"):
            continue
        if "keysym" in e:
            keycodes[e["keycode"]] = e["keysym"]
        symbol = e.get("keysym", keycodes.get(e.get("detail")))
        named.append((e["kind"], SHIFTED.get(symbol, symbol)))
    return named


def check_observed(port, pin, watch, name, keycodes, checks):
    """One observer watches the device's root window at a time: the server
    gives a window's XI2 selection an event before, and instead of, the core one."""
    conn = armed_connection(port, pin)
    acknowledged(conn, {"type": "tap", "x": 0.25, "y": 0.5}, checks, "a tap at (0.25, 0.5)")
    seen = (watch.segment_ends() or [[]])[0]
    pressed = presses(seen)
    checks.expect([(e["kind"], e.get("button", e.get("detail")), e.get("x"), e.get("y")) for e in pressed]
                  == [("press", 1, 97, 422), ("release", 1, 97, 422)],
                  f"{name} sees the tap as button 1 press and release at (97, 422)", pressed)
    if name == "xev":
        checks.expect(len(pressed) == 2 and pressed[1]["time"] - pressed[0]["time"] >= 120,
                      "at least 120 ms apart by server time", [e["time"] for e in pressed])

    acknowledged(conn, {"type": "swipe", "x": 0.1, "y": 0.1, "endX": 0.9, "endY": 0.9}, checks, "a swipe")
    seen = (watch.segment_ends() or [[]])[0]
    kinds = [e["kind"] for e in seen if e["kind"] in ("motion", "press", "release")]
    between = []
    if kinds.count("press") == 1 and kinds.count("release") == 1 and kinds.index("press") < kinds.index("release"):
        between = kinds[kinds.index("press") + 1:kinds.index("release")]
    checks.expect(len(between) >= 17 and set(between) == {"motion"},
                  f"{name} sees the swipe as at least 17 motions between press and release", kinds)
    ends = presses(seen)
    checks.expect([(e.get("x"), e.get("y")) for e in ends] == [(39, 84), (351, 759)],
                  f"{name} sees the swipe press at (0.1, 0.1) and release at (0.9, 0.9)", ends)

    for event, expected, what in KEY_CASES:
        acknowledged(conn, event, checks, event["type"])
        seen = (watch.segment_ends() or [[]])[0]
        checks.expect(keys(seen, keycodes) == expected, f"{name} sees {what}", keys(seen, keycodes))
    conn.close()


def check_sixth_refusal(port, checks):
    """Last: five wrong PINs pause this address in the host-wide limiter."""
    conn = Connection(port)
    replies = [conn.request({"type": "inputHello", "pin": "000000"}) or {} for _ in range(6)]
    checks.expect(all(r.get("code") == "credential-required" for r in replies),
                  "six wrong PINs are each answered", replies)
    checks.expect(conn.closed_by_host(), "the sixth refused PIN closes the connection")
    conn.close()


def main():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        skip("not installed: " + ", ".join(missing))
    build = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="velto-input-e2e-")
    table = os.path.join(root, "simulators")
    seed_devices(table)
    checks = Checks()
    processes, observers, host = [], [], None
    try:
        desktop, desktop_display = start_xvfb("1280x800x24")
        processes.append(desktop)
        for udid in (PHONE, SECOND):
            booted = xcrun(build, table, "boot", udid)
            if not checks.expect(booted.returncode == 0, f"the stand-in boots {udid}", booted.stderr):
                return
        device_display = xcrun(build, table, "getenv", PHONE, "DISPLAY").stdout.strip()
        desktop_observer = Observer(["xinput", "test-xi2", "--root"], desktop_display,
                                    os.path.join(root, "desktop.txt"), parse_xinput)
        observers = [desktop_observer]
        desktop_watch = Watch(desktop_display, [desktop_observer])
        if not checks.expect(desktop_watch.ready(), "xinput test-xi2 watches the desktop display"):
            return

        environment = sim_standin.standin_environment(build, table, {"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        environment["DISPLAY"] = desktop_display
        host = Host(build, os.path.join(root, "home"), extra_env=environment)
        os.makedirs(host.home)
        host.start()
        banner = host.accepting()
        port = host.ports[4]
        if not checks.expect(banner is not None and listening(port), "the host starts, prints its PIN and listens"):
            return
        pin = banner[1]

        check_framing(port, checks)
        check_control_requests(port, checks)
        check_credentials(port, pin, checks)
        check_device_errors(port, pin, build, table, checks)
        keycodes = {}
        for name, argv, parse in (("xev", ["xev", "-root"], parse_xev),
                                  ("xinput test-xi2", ["xinput", "test-xi2", "--root"], parse_xinput)):
            observer = Observer(argv, device_display, os.path.join(root, name.split()[0] + ".txt"), parse)
            observers.append(observer)
            watch = Watch(device_display, [observer])
            if checks.expect(watch.ready(), f"{name} watches the device display"):
                check_observed(port, pin, watch, name, keycodes, checks)
            observer.stop()
        desktop_seen = desktop_watch.segment_ends()
        checks.expect(desktop_seen == [[]], "xinput test-xi2 --root on the desktop display sees nothing",
                      desktop_seen)
        check_sixth_refusal(port, checks)
    finally:
        for observer in observers:
            observer.stop()
        if host:
            host.stop()
        sim_standin.shutdown_all(build, table)
        for process in processes:
            process.terminate()
            process.wait(timeout=30)
        if checks.failures and host:
            host.print_log_tail(8000)
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
