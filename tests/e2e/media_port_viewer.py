"""Viewers on the media port of the real headless host, watching a private
Xvfb desktop (openbox, the pattern client drawing at 60 fps), with targets
chosen over agent RPC with the PIN from the banner:

- a viewer gets a JPEG first; "streamHello" brings a status with the eight
  keys always present; after "streamCaps h264" the first H.264 access unit
  starts with a sequence parameter set, and 150 access units of the first
  viewer and of a late joiner each decode without a word from ffmpeg;
- "stream.info", "mac.stream.getTarget" and "mac.stream.setTarget" (display,
  window, and a window id of 0, which is refused) answer with the target;
- a sixth viewer gets "viewer-ceiling" with its exact text and is closed;
  "streamTarget disp:<id>" moves a viewer to another capture session;
- a declared length of 2 MiB closes the viewer and the agent port still
  answers "ping";
- a tap and a scroll on a display move the X pointer there, and the window
  under it gets them as the X server's own events (synthetic NO);
- on a window target, xev sees a tap, a scroll, a double click, the typed
  text "\u00e9\U0001F600" and KeyA with cmd and shift arrive as synthetic
  events at the mapped window coordinates;
- on the fake Simulator, whose device the HID bridge cannot reach, a tap
  arrives as events sent to its window, never through XTest;
- a viewer that reads 5 frames a second and reports so steps the tier down,
  after its switch to "auto";
- while one of five H.264 viewers stops reading, each of the other four still
  receives 90 % of the frames the host captured, and the host grows by less
  than 16 MiB over 30 of its status seconds, and the stalled viewer's stream
  decodes cleanly once it reads again;
- while the X server is stopped the agent port still answers "ping", again
  and again, and frames flow again once it runs.

No check judges by the wall clock: rates are counted against the host's own
status seconds, and each wait ends only a hung run."""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

import agent_client  # noqa: E402
import checks as checklib  # noqa: E402
from checks import wait_until  # noqa: E402
from h264_checks import decode_quietly, nal_types  # noqa: E402
from headless_host import Host  # noqa: E402
from processes import process_state  # noqa: E402
import sim_standin  # noqa: E402
import x_desktop  # noqa: E402
from x_desktop import display_id_of  # noqa: E402

TOOLS = ("Xvfb", "openbox", "ffmpeg", "ffprobe", "wmctrl", "xdotool", "xev", "xprop", "xwininfo", "stdbuf")
STATUS_KEYS = {"type", "tier", "locked", "fps", "targetFPS", "dropPercent", "maxEdge", "targetKind"}
H264_TAG = 0x01
FRAMES_TO_DECODE = 150
MESSAGE_CAP = 1 << 20
DOUBLE_CLICK_MS = 500
PINGS_WHILE_STOPPED = 30


class Viewer:
    """One media-port connection: a reader thread keeps every payload the
    host sends, in order, and notes when the host closes the connection.

    A viewer can stop reading (`pause`) and read again (`resume`), or read
    no faster than one payload per `pace` seconds, as a stalled or slow
    device would; `receive_buffer` shrinks its socket's receive buffer so
    the host feels either soon."""

    def __init__(self, port, receive_buffer=None, pace=None, source=None, account=None):
        self.sock = agent_client.connect(port, source or agent_client.next_viewer_source(), account)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        # A stalled viewer may sit unread far longer than a request would.
        self.sock.settimeout(None)
        self.pace = pace
        self.reading = threading.Event()
        self.reading.set()
        self.payloads = []
        self.closed = False
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        try:
            while True:
                self.reading.wait()
                chunk = self.sock.recv(1 << 16)
                if not chunk:
                    break
                buffer += chunk
                while len(buffer) >= 4:
                    (length,) = struct.unpack(">I", buffer[:4])
                    if len(buffer) < 4 + length:
                        break
                    with self.changed:
                        self.payloads.append(buffer[4:4 + length])
                        self.changed.notify_all()
                    buffer = buffer[4 + length:]
                    if self.pace:
                        # The slow device's own pace of work, not a wait for the host.
                        threading.Event().wait(self.pace)
        except OSError:
            pass
        with self.changed:
            self.closed = True
            self.changed.notify_all()

    def send(self, kind, text=None, **fields):
        message = {"type": kind, "x": fields.pop("x", 0), "y": fields.pop("y", 0), **fields}
        if text is not None:
            message["text"] = text
        self.send_raw(json.dumps(message).encode("utf-8"))

    def send_raw(self, payload, declared=None):
        self.sock.sendall(struct.pack(">I", len(payload) if declared is None else declared) + payload)

    def wait(self, predicate, timeout=30):
        """Waits until predicate(payloads, closed) answers something true; answers it (or its last value)."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                value = predicate(self.payloads, self.closed)
                remaining = deadline - time.monotonic()
                if value or remaining <= 0:
                    return value
                self.changed.wait(remaining)

    def first(self, test, start=0, timeout=30):
        """The index of the first payload at or after `start` that passes `test`, or None."""
        def found(payloads, _):
            return next((i for i in range(start, len(payloads)) if test(payloads[i])), None)
        self.wait(lambda p, c: found(p, c) is not None or c, timeout)
        with self.changed:
            return found(self.payloads, self.closed)

    def wait_closed(self, timeout=30):
        return self.wait(lambda _, closed: closed, timeout)

    def count(self):
        with self.changed:
            return len(self.payloads)

    def taken(self, start=0):
        with self.changed:
            return list(self.payloads[start:])

    def frames(self, start=0):
        """How many video payloads (JPEG or H.264) arrived from index `start` on."""
        with self.changed:
            return sum(1 for p in self.payloads[start:] if is_jpeg(p) or is_h264(p))

    def pause(self):
        self.reading.clear()

    def resume(self):
        self.reading.set()

    def close(self):
        self.reading.set()
        try:
            # Shutting down first wakes the reader and sends the host a FIN
            # even while no payload is coming; a bare close would wait for one.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


def is_jpeg(payload):
    return payload[:2] == b"\xff\xd8"


def is_h264(payload):
    return payload[:1] == bytes([H264_TAG])


def json_of(payload, kind):
    if payload[:1] != b"{":
        return None
    try:
        message = json.loads(payload)
    except ValueError:
        return None
    return message if message.get("type") == kind else None


class Desktop(x_desktop.Desktop):
    """The shared private desktop, with the window reads and xev watches
    the input checks need."""

    def geometry(self, window):
        """(width, height) of a window as the X server has it."""
        info = self.run(["xwininfo", "-id", str(window)]).stdout
        width, height = re.search(r"Width: (\d+)", info), re.search(r"Height: (\d+)", info)
        return (int(width.group(1)), int(height.group(1))) if width and height else None

    def watch(self, window):
        """An xev on the window, its words gathered by a thread; answers it once
        xev is seen to report the window's events (a property the test sets)."""
        watcher = XevWatch(["stdbuf", "-oL", "xev", "-id", str(window)], self.env)
        self.processes.append(watcher.process)
        probe = iter(range(1 << 30))

        def reported():
            self.run(["xprop", "-id", str(window), "-f", "VELTO_XEV_PROBE", "32c", "-set", "VELTO_XEV_PROBE",
                      str(next(probe))])
            return "VELTO_XEV_PROBE" in watcher.text()
        return watcher if wait_until(reported, timeout=30) else None

class EventWatch:
    """A program whose standard output is gathered as it comes."""

    def __init__(self, argv, env):
        self.process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line)

    def mark(self):
        """Where the output stands now, for `text` to start from."""
        with self.lock:
            return len(self.lines)

    def text(self, start=0):
        with self.lock:
            return "".join(self.lines[start:])


class XevWatch(EventWatch):
    """An xev's report, read as events."""

    def wait_for(self, kind, enough, mark=0, timeout=30, **fields):
        """The events of one kind reported since `mark` whose fields match
        (one value or a tuple of them), once `enough` of that list holds or
        `timeout` seconds passed. An event xev is still writing is left out
        until its button or keysym line has come."""
        last = "button" if kind.startswith("Button") else "keysym"

        def matches(event):
            return event[last] is not None and all(
                event[name] in (wanted if isinstance(wanted, tuple) else (wanted,)) for name, wanted in fields.items())

        def found():
            return [e for e in xev_events(self.text(mark), kind) if matches(e)]
        wait_until(lambda: enough(found()), timeout)
        return found()


def xev_events(text, kind):
    """The events of one kind in xev's report: dicts with synthetic, time,
    point, root (the point on the screen), state, button and keysym (those
    the kind has)."""
    found = []
    for block in re.split(r"\n\s*\n", text):
        if not block.strip().startswith(kind + " event"):
            continue
        where = re.search(r"time (\d+), \((-?\d+),(-?\d+)\), root:\((-?\d+),(-?\d+)\)", block)
        state = re.search(r"state (0x[0-9a-f]+)", block)
        button = re.search(r"button (\d+)", block)
        keysym = re.search(r"keysym 0x[0-9a-f]+, ([^)]+)\)", block)
        found.append({"synthetic": "synthetic YES" in block,
                      "time": int(where.group(1)) if where else None,
                      "point": (int(where.group(2)), int(where.group(3))) if where else None,
                      "root": (int(where.group(4)), int(where.group(5))) if where else None,
                      "state": int(state.group(1), 16) if state else None,
                      "button": int(button.group(1)) if button else None,
                      "keysym": keysym.group(1) if keysym else None})
    return found


def near(point, expected):
    return point is not None and abs(point[0] - expected[0]) <= 1 and abs(point[1] - expected[1]) <= 1


def check_stream_start(media_port, root, checks):
    viewer = Viewer(media_port)
    try:
        first = viewer.first(lambda _: True)
        checks.expect(first == 0 and is_jpeg(viewer.taken()[0]), "a new viewer's first payload is a JPEG",
                      viewer.taken()[:1] and viewer.taken()[0][:4])
        start = viewer.count()
        viewer.send("streamHello")
        at = viewer.first(lambda p: json_of(p, "streamStatus") is not None, start)
        status = json_of(viewer.taken()[at], "streamStatus") if at is not None else {}
        checks.expect(STATUS_KEYS <= set(status) and status.get("targetKind") == "display",
                      "streamHello brings a display status with the eight keys", status)

        start = viewer.count()
        viewer.send("streamCaps", "h264")
        viewer.send("streamPrefs", "quality")
        at = viewer.first(is_h264, start)
        units = [p[1:] for p in viewer.taken(at)] if at is not None else []
        checks.expect(bool(units) and nal_types(units[0])[:1] == [7],
                      "the first H.264 access unit starts with a sequence parameter set",
                      units[:1] and nal_types(units[0]))
        late = Viewer(media_port)
        try:
            late.first(is_jpeg)
            late_start = late.count()
            late.send("streamHello")
            late.send("streamCaps", "h264")
            for who, client, begin in (("the first viewer", viewer, at or 0), ("a late joiner", late, late_start)):
                client.wait(lambda p, c: sum(1 for x in p[begin:] if is_h264(x)) >= FRAMES_TO_DECODE or c,
                            timeout=60)
                units = [p[1:] for p in client.taken(begin) if is_h264(p)][:FRAMES_TO_DECODE]
                frames, words = decode_quietly(units, os.path.join(root, who.replace(" ", "-") + ".h264"))
                checks.expect(len(units) == FRAMES_TO_DECODE and frames == FRAMES_TO_DECODE and words == "",
                              f"{FRAMES_TO_DECODE} access units sent to {who} decode without a word",
                              (len(units), frames, words[:400]))
                checks.expect(units[:1] and nal_types(units[0])[:1] == [7] and 5 in nal_types(units[0]),
                              f"{who} starts on a keyframe with its parameter sets", units[:1] and nal_types(units[0]))
        finally:
            late.close()
    finally:
        viewer.close()


def check_rpc(client, window, display_id, checks):
    info = client.result("stream.info")
    width, height = info.get("width", 0), info.get("height", 0)
    checks.expect(info.get("transport") == "framed-jpeg" and width > 0 and width * 9 == height * 16
                  and info.get("sessionKey") == f"disp:{display_id}" and info.get("sessionLimit") == 4
                  and info.get("sessionCount", 0) >= 1, "stream.info describes the display session", info)
    target = client.result("mac.stream.getTarget")
    checks.expect(target.get("kind") == "display" and target.get("displayID") == display_id
                  and target.get("targetKey") == f"disp:{display_id}", "mac.stream.getTarget names the display",
                  target)
    moved = client.result("mac.stream.setTarget", {"kind": "window", "windowID": window})
    checks.expect(moved.get("kind") == "window" and moved.get("windowID") == window
                  and moved.get("targetKey") == f"win:{window}", "mac.stream.setTarget moves to a window", moved)
    refused = client.ask("mac.stream.setTarget", {"kind": "window", "windowID": 0})
    message = refused.get("error", {}).get("message", "")
    checks.expect("error" in refused and "needs a device UDID, a window ID or a display ID" in message,
                  "mac.stream.setTarget with window id 0 is refused", refused)
    checks.expect(client.result("mac.stream.getTarget").get("windowID") == window,
                  "the refused target leaves the window in place")
    back = client.result("mac.stream.setTarget", {"kind": "display", "displayID": display_id})
    checks.expect(back.get("kind") == "display" and back.get("targetKey") == f"disp:{display_id}",
                  "mac.stream.setTarget returns to the display", back)


def viewers_left(log):
    """Per session label, the viewer count of its last attach or detach line."""
    counts = {}
    for match in re.finditer(r"media viewer (?:attached|detached) \(n=(\d+) session=([^ )]+)", log):
        counts[match.group(2)] = int(match.group(1))
    return counts


def expect_viewers_gone(host, checks):
    """Viewers an earlier check closed count against the ceiling until the host notices."""
    checks.expect(wait_until(lambda: not any(viewers_left(host.log()).values()), timeout=30),
                  "the earlier viewers have left", viewers_left(host.log()))


def check_ceilings(media_port, client, host, window, display_id, checks):
    expect_viewers_gone(host, checks)
    viewers = [Viewer(media_port) for _ in range(5)]
    try:
        admitted = all(v.first(is_jpeg) is not None for v in viewers)
        checks.expect(admitted, "five viewers are admitted and get a JPEG")
        sixth = Viewer(media_port)
        try:
            at = sixth.first(lambda p: json_of(p, "streamError") is not None)
            refusal = json_of(sixth.taken()[at], "streamError") if at is not None else {}
            label = f"disp:{display_id}"
            expected = {"type": "streamError", "code": "viewer-ceiling", "limit": 5, "active": 5,
                        "message": f"This Mac Ambervale is already streaming to 5 viewers on session {label} "
                                   "(limit 5). Retry when a viewer leaves, or ask the host to raise the viewer "
                                   "ceiling. Nothing else was changed."}
            checks.expect(refusal == expected, "a sixth viewer is refused with the viewer ceiling", refusal)
            checks.expect(sixth.wait_closed(), "the refused viewer's connection is closed")
        finally:
            sixth.close()

        # A window session beside the display's: the moved viewer's next status names it.
        mover = viewers[0]
        start = mover.count()
        mover.send("streamHello")
        mover.send("streamTarget", f"win:{window}")
        at = mover.first(lambda p: (json_of(p, "streamStatus") or {}).get("targetKind") == "window", start)
        checks.expect(at is not None, "streamTarget win:<id> moves a viewer to the window's session")
        start = mover.count()
        mover.send("streamTarget", f" DISP:{display_id} ")
        at = mover.first(lambda p: (json_of(p, "streamStatus") or {}).get("targetKind") == "display", start)
        checks.expect(at is not None and not mover.closed, "streamTarget disp:<id> moves it back to the display")
        info = client.result("stream.info")
        checks.expect(info.get("sessionKey") == f"disp:{display_id}", "the default session stays the display", info)
    finally:
        for v in viewers:
            v.close()


def check_oversized(media_port, client, host, checks):
    expect_viewers_gone(host, checks)
    viewer = Viewer(media_port)
    try:
        checks.expect(viewer.first(is_jpeg) == 0, "the viewer is admitted")
        declared = 2 * MESSAGE_CAP
        viewer.send_raw(b"{", declared=declared)
        checks.expect(viewer.wait_closed(), "a declared length of 2 MiB closes the viewer")
        checks.expect(host.wait_for_log(f"media viewer rx: message of {declared} bytes exceeds {MESSAGE_CAP}"),
                      "the oversized message is logged")
    finally:
        viewer.close()
    checks.expect(client.result("ping") == "pong", "the agent port still answers ping")


def check_display_input(media_port, host, desktop, xev, checks):
    expect_viewers_gone(host, checks)
    viewer = Viewer(media_port)
    try:
        checks.expect(viewer.first(is_jpeg) == 0, "the viewer is admitted")
        # Both spots lie on the pattern window, so xev sees what the X server
        # made of the input there. The scroll goes first: a tap's release
        # follows it a moment later and warps back to the tap's spot, so a
        # scroll sent in that moment would be undone by it.
        scroll_spot, tap_spot = (160, 180), (320, 180)
        mark = xev.mark()
        viewer.send("scroll", x=0.125, y=0.25, scrollDY=-40)
        checks.expect(wait_until(lambda: desktop.pointer() == scroll_spot, timeout=30),
                      f"a scroll on the display warps the pointer to {scroll_spot}", desktop.pointer())
        wheel = xev.wait_for("ButtonPress", lambda found: len(found) >= 2, mark, button=4)
        checks.expect(len(wheel) == 2 and all(not e["synthetic"] and e["root"] == scroll_spot for e in wheel),
                      f"a scroll of 40 points up on the display reaches the window under {scroll_spot} as two "
                      "button 4 presses of the X server's own (synthetic NO)", wheel)

        mark = xev.mark()
        viewer.send("tap", x=0.25, y=0.25)
        checks.expect(wait_until(lambda: desktop.pointer() == tap_spot, timeout=30),
                      f"a tap on the display warps the pointer to {tap_spot}", desktop.pointer())
        released = xev.wait_for("ButtonRelease", lambda found: found, mark, button=1)
        pressed = [e for e in xev_events(xev.text(mark), "ButtonPress") if e["button"] == 1]
        checks.expect(len(pressed) == 1 and len(released) == 1
                      and all(not e["synthetic"] and e["root"] == tap_spot for e in pressed + released),
                      f"a tap on the display reaches the window under {tap_spot} as a press and a release of the "
                      "X server's own (synthetic NO)", (pressed, released))
    finally:
        viewer.close()


def check_window_input(media_port, client, host, desktop, xev, window, display_id, checks):
    expect_viewers_gone(host, checks)
    size = desktop.geometry(window)
    if not checks.expect(size, "the pattern window has a size", size):
        return
    client.result("mac.stream.setTarget", {"kind": "window", "windowID": window})
    viewer = Viewer(media_port)
    try:
        checks.expect(viewer.first(is_jpeg) == 0, "the viewer is admitted to the window's session")
        width, height = size
        tap = (round(0.25 * width), round(0.5 * height))
        mark = xev.mark()
        viewer.send("tap", x=0.25, y=0.5)
        # The release follows a moment later; the checks after this one must
        # not take it for theirs.
        releases = xev.wait_for("ButtonRelease", lambda found: found, mark, button=1)
        presses = [e for e in xev_events(xev.text(mark), "ButtonPress") if e["button"] == 1]
        checks.expect(len(presses) == 1 and len(releases) == 1
                      and all(e["synthetic"] and near(e["point"], tap) for e in presses + releases),
                      f"a tap on the window arrives as a synthetic press and release at {tap}", (presses, releases))

        scroll = (round(0.75 * width), round(0.25 * height))
        mark = xev.mark()
        # Twenty points of scrolling turn the wheel one step; up is button 4.
        viewer.send("scroll", x=0.75, y=0.25, scrollDY=-40)
        wheel = xev.wait_for("ButtonPress", lambda found: len(found) >= 2, mark, button=(4, 5, 6, 7))
        checks.expect(wheel and [e["button"] for e in wheel] == [4, 4]
                      and all(e["synthetic"] and near(e["point"], scroll) for e in wheel),
                      f"a scroll of 40 points up on the window arrives as two synthetic button 4 presses at {scroll}",
                      wheel)

        check_double_click(viewer, xev, tap, checks)
        check_typed_text(viewer, xev, checks)

        mark = xev.mark()
        viewer.send("key", key="KeyA", modifiers="cmd,shift")
        keys = xev.wait_for("KeyPress", lambda found: found, mark, keysym=("a", "A"))
        shift, mod4 = 0x1, 0x40
        checks.expect(keys and all(e["synthetic"] for e in keys) and keys[0]["state"] is not None
                      and keys[0]["state"] & (shift | mod4) == shift | mod4,
                      "KeyA with cmd and shift arrives as a synthetic KeyPress with Shift and Mod4", keys)
    finally:
        viewer.close()
        client.result("mac.stream.setTarget", {"kind": "display", "displayID": display_id})


def check_double_click(viewer, xev, tap, checks):
    """Two taps on one spot: a receiver counts presses as one double click
    when they come on the same spot within its double-click interval, by the
    times they carry (the server's, in milliseconds)."""
    mark = xev.mark()
    viewer.send("tap", x=0.25, y=0.5)
    viewer.send("tap", x=0.25, y=0.5)
    # The releases follow their presses a moment later and may fall between them.
    releases = xev.wait_for("ButtonRelease", lambda found: len(found) >= 2, mark, button=1)
    presses = [e for e in xev_events(xev.text(mark), "ButtonPress") if e["button"] == 1]
    checks.expect(len(presses) == 2 and len(releases) == 2
                  and all(e["synthetic"] and near(e["point"], tap) for e in presses + releases),
                  f"a double click on the window arrives as two synthetic presses and releases at {tap}",
                  (presses, releases))
    times = [e["time"] for e in presses]
    checks.expect(len(times) == 2 and times[0] > 0 and 0 <= times[1] - times[0] <= DOUBLE_CLICK_MS,
                  f"the double click's presses carry server times at most {DOUBLE_CLICK_MS} ms apart", times)


def check_typed_text(viewer, xev, checks):
    """The server's US keymap has no key for either character, so both are
    typed through spare keycodes. xev names a keysym beyond the 16-bit plane
    by eight hex digits."""
    mark = xev.mark()
    viewer.send("typeText", text="\u00e9\U0001F600")
    releases = xev.wait_for("KeyRelease", lambda found: len(found) >= 2, mark)
    presses = xev_events(xev.text(mark), "KeyPress")
    checks.expect([e["keysym"] for e in presses] == ["eacute", "U0001F600"]
                  and [e["keysym"] for e in releases] == ["eacute", "U0001F600"]
                  and all(e["synthetic"] for e in presses + releases),
                  "typed text \"\u00e9\U0001F600\" arrives as synthetic presses and releases of eacute and U1F600, "
                  "in order", (presses, releases))


SIMULATOR_UDID = "0D1E5E7A-6C2B-4F11-9A3D-55E1C0FFEE01"


def seed_simulator_table(table):
    """One device the stand-in lists as booted without a screen of its own, so
    the HID bridge cannot reach it and input has to go to the window."""
    os.makedirs(table, exist_ok=True)
    with open(os.path.join(table, "devices.json"), "w", encoding="utf-8") as out:
        json.dump({"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-17-2": [
            {"udid": SIMULATOR_UDID, "name": "iPhone 15", "state": "Booted", "isAvailable": True}]}}, out)


def check_simulator_input(media_port, client, host, desktop, build, table, display_id, checks):
    expect_viewers_gone(host, checks)
    app = EventWatch([os.path.join(build, "tests", "programs", "fake_simulator")],
                     sim_standin.standin_environment(build, table, desktop.env))
    desktop.processes.append(app.process)
    if not checks.expect(wait_until(lambda: "READY 1" in app.text(), timeout=60), "the fake Simulator shows its window"):
        return
    client.result("mac.stream.setTarget", {"kind": "simulator", "udid": SIMULATOR_UDID})
    viewer = Viewer(media_port)
    received = os.path.join(table, "simulator-input.log")

    def lines():
        try:
            with open(received, encoding="utf-8") as f:
                return f.readlines()
        except OSError:
            return []
    try:
        checks.expect(viewer.first(is_jpeg) == 0, "the viewer is admitted to the simulator's session")
        viewer.send("tap", x=0.5, y=0.5)
        checks.expect(wait_until(lambda: any(line.startswith("INPUT ButtonRelease") for line in lines()), timeout=60),
                      "a tap reaches the fake Simulator's window", host.log()[-2000:])
        got = lines()
        checks.expect(got and all(line.rstrip().endswith("synthetic=YES") for line in got),
                      "with the HID bridge unreachable every event the fake Simulator got was sent to it, none "
                      "came through XTest", got)
    finally:
        viewer.close()
        client.result("mac.stream.setTarget", {"kind": "display", "displayID": display_id})


def h264_viewers(media_port, count, receive_buffer=None):
    viewers = [Viewer(media_port, receive_buffer=receive_buffer) for _ in range(count)]
    for viewer in viewers:
        viewer.first(is_jpeg)
        viewer.send("streamHello")
        viewer.send("streamCaps", "h264")
    return viewers


def status_seconds(viewer, start, seconds, timeout=180):
    """The frames a viewer received over `seconds` of the host's own status
    ticks from payload index `start` on, and the frames the host captured in
    those seconds: (received, captured), or None when the statuses stopped.
    Each status reports the second that ended with it, and goes out after
    that second's frames, so the frames between two statuses are the ones
    the later status counts."""
    def indices(payloads):
        return [i for i in range(start, len(payloads)) if json_of(payloads[i], "streamStatus")]
    if not viewer.wait(lambda p, c: len(indices(p)) > seconds or c, timeout):
        return None
    payloads = viewer.taken()
    marks = indices(payloads)[:seconds + 1]
    received = sum(1 for p in payloads[marks[0]:marks[-1]] if is_h264(p))
    captured = sum(json_of(payloads[i], "streamStatus").get("captureFPS", 0) for i in marks[1:])
    return received, captured


def keeps_up(counts):
    """A viewer received at least 90 % of what the host captured, and the host captured something."""
    return counts is not None and counts[1] > 0 and counts[0] >= 0.9 * counts[1]


def resident_bytes(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024


def check_stalled_viewer(media_port, host, pid, root, checks):
    expect_viewers_gone(host, checks)
    viewers = h264_viewers(media_port, 5, receive_buffer=1 << 16)
    stalled, steady = viewers[0], viewers[1:]
    try:
        # A pinned tier keeps each steady viewer's frame rate still while it
        # is measured: on "auto" a viewer may step down and skip frames.
        for viewer in steady:
            viewer.send("streamPrefs", "quality")
        flowing = all(v.wait(lambda p, c: sum(1 for x in p if is_h264(x)) >= 30 or c, timeout=60) for v in viewers)
        if not checks.expect(flowing, "five H.264 viewers receive frames"):
            return
        marks = [v.count() for v in steady]
        before = [status_seconds(v, mark, 10) for v, mark in zip(steady, marks)]
        checks.expect(all(keeps_up(b) for b in before),
                      "the four steady viewers each receive 90 % of the frames the host captures", before)
        memory = resident_bytes(pid)
        stalled.pause()
        # The stalled viewer's socket fills within a few frames; the host's
        # statuses from here on count the seconds of the stall.
        marks = [v.count() for v in steady]
        during = [status_seconds(v, mark, 30) for v, mark in zip(steady, marks)]
        grown = resident_bytes(pid) - memory
        checks.expect(all(keeps_up(d) for d in during),
                      "while one viewer stops reading the four others still receive 90 % of the frames captured",
                      (before, during))
        checks.expect(grown < 16 << 20, "the host's memory grows by less than 16 MiB over 30 status seconds", grown)

        stalled.resume()
        start = stalled.count()
        stalled.wait(lambda p, c: sum(1 for x in p[start:] if is_h264(x)) >= 60 or c, timeout=60)
        begin = stalled.first(is_h264)
        units = [p[1:] for p in stalled.taken(begin or 0) if is_h264(p)]
        frames, words = decode_quietly(units, os.path.join(root, "stalled.h264"))
        checks.expect(units and frames == len(units) and words == "",
                      "the stalled viewer's stream decodes cleanly once it reads again", (len(units), frames, words[:400]))
    finally:
        for v in viewers:
            v.close()


def check_slow_viewer(media_port, host, checks):
    expect_viewers_gone(host, checks)
    viewer = Viewer(media_port, receive_buffer=1 << 16, pace=0.2)
    try:
        checks.expect(viewer.first(is_jpeg) == 0, "the slow viewer is admitted")
        viewer.send("streamHello")
        viewer.send("streamPrefs", "quality")
        checks.expect(viewer.first(lambda p: (json_of(p, "streamStatus") or {}).get("tier") == "quality") is not None,
                      "the slow viewer starts at the quality tier")
        mark = len(host.log())
        viewer.send("streamPrefs", "auto")
        stop = threading.Event()

        def report_health():
            # Once a second, as a device does: the frames it showed in that second.
            seen = viewer.frames()
            while not stop.wait(1.0) and not viewer.closed:
                now = viewer.frames()
                viewer.send("streamHealth", str(now - seen))
                seen = now
        threading.Thread(target=report_health, daemon=True).start()
        # How soon the step comes is the engine's clock's business, tested
        # with a manual clock; here it must come, after the switch to auto.
        stepped = host.wait_for_log(re.compile(r"stream tier quality \u2192 balanced \("), start=mark, timeout=120)
        stop.set()
        auto = host.log().find("stream prefs auto (adaptive from quality)", mark)
        checks.expect(stepped and 0 <= auto < stepped.start(),
                      "a viewer reading 5 frames a second steps the tier down after its switch to auto",
                      (auto, stepped and stepped.group(0)))
    finally:
        viewer.close()


def check_stalled_x_server(media_port, client, host, desktop, checks):
    expect_viewers_gone(host, checks)
    viewer = Viewer(media_port)
    try:
        checks.expect(viewer.wait(lambda p, c: len(p) >= 10 or c, timeout=60) and not viewer.closed,
                      "a viewer receives frames")
        os.kill(desktop.server.pid, signal.SIGSTOP)
        try:
            # Back-to-back pings while the capture's X calls hang: each must be
            # answered while the server is still stopped (it runs again only
            # after them, so a ping that waited for X would end the run at the
            # client's deadline).
            checks.expect(wait_until(lambda: process_state(desktop.server.pid) == "T", timeout=30),
                          "the X server is stopped")
            answers = [client.result("ping") for _ in range(PINGS_WHILE_STOPPED)]
            still_stopped = process_state(desktop.server.pid) == "T"
        finally:
            os.kill(desktop.server.pid, signal.SIGCONT)
        checks.expect(answers == ["pong"] * PINGS_WHILE_STOPPED and still_stopped,
                      "while the X server is stopped ping answers, again and again", (answers, still_stopped))
        start = viewer.count()
        checks.expect(viewer.wait(lambda p, c: sum(1 for x in p[start:] if is_jpeg(x)) >= 30 or c, timeout=60)
                      and not viewer.closed, "frames flow again once the X server runs")
    finally:
        viewer.close()


def main():
    build = os.path.abspath(sys.argv[1])
    checklib.require_tools(TOOLS)
    checks = checklib.Checks()
    root = tempfile.mkdtemp(prefix="media-port-viewer-")
    table = os.path.join(root, "simulators")
    desktop = Desktop(build, root)
    host = None
    try:
        checks.expect(desktop.manage(), "openbox manages the desktop")
        window = desktop.pattern("640x360+0+0")
        checks.expect(window is not None, "the pattern client shows its window",
                      None if window is not None else desktop.pattern_problem())
        seed_simulator_table(table)
        host_env = sim_standin.standin_environment(build, table, {"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        host = Host(build, os.path.join(root, "home"),
                    extra_env={"DISPLAY": desktop.display, "PATH": host_env["PATH"],
                               "VELTO_SIM_STANDIN_DIR": table,
                               # A sanitizer build keeps up to 256 MiB of freed memory
                               # aside by default, which would pass for growth of the
                               # host's own in the stalled viewer's check.
                               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")
                               + ":quarantine_size_mb=1"})
        os.makedirs(host.home)
        sim_standin.install_simulator_entry(build, os.path.join(host.home, ".local", "share"))
        host.start()
        banner = host.accepting()
        if not checks.expect(banner is not None, "the host starts and prints its PIN"):
            return
        media_port = host.ports[2]
        client = agent_client.PinnedClient(host.ports[1], banner[1])
        proofs = agent_client.prove_viewer_sources(host.ports[1], banner[1])  # noqa: F841 (held open)
        display_id = display_id_of(client)
        # One xev for every input check: a window lets one client at a time
        # take its button presses, and a watch that ended might not have
        # given them back by the time the next one asks.
        xev = desktop.watch(window)
        checks.expect(xev, "xev watches the pattern window")
        target = client.result("mac.stream.setTarget", {"kind": "display", "displayID": display_id})
        checks.expect(target.get("kind") == "display", "the display becomes the stream target", target)
        checklib.run_parts((("start", lambda: check_stream_start(media_port, root, checks)),
                            ("rpc", lambda: check_rpc(client, window, display_id, checks)),
                            ("ceilings", lambda: check_ceilings(media_port, client, host, window, display_id, checks)),
                            ("oversized", lambda: check_oversized(media_port, client, host, checks)),
                            ("input", lambda: xev and check_display_input(media_port, host, desktop, xev, checks)),
                            ("window-input", lambda: xev and check_window_input(media_port, client, host, desktop, xev,
                                                                        window, display_id, checks)),
                            ("simulator-input", lambda: check_simulator_input(media_port, client, host, desktop,
                                                                              build, table, display_id, checks)),
                            ("slow", lambda: check_slow_viewer(media_port, host, checks)),
                            ("stalled", lambda: check_stalled_viewer(media_port, host, banner[0], root, checks)),
                            ("x-stall", lambda: check_stalled_x_server(media_port, client, host, desktop, checks))))
    finally:
        if host:
            host.stop()
        desktop.stop()
        if checks.failures and host:
            host.print_log_tail(8000)
        sim_standin.shutdown_all(build, table)
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
