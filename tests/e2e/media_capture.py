"""The capture engine on real X servers (Xvfb, openbox where windows need a
window manager), run by tests/programs/media_capture_probe on the pattern
client tests/programs/x11_test_pattern, with ffprobe and ffmpeg as commands:

- a 1280x720 display at the pinned quality tier is Constrained Baseline at
  1280x720, its 150 frames span no less than 30 fps allows (the engine's own
  stamps), the stream holds every frame reported, keyframes at most 60 frames
  apart, decodes without a word from ffmpeg, and its colour bars come back
  within +-12 per channel in both codecs;
- a covered window still shows its bars; a window closed and reopened by the
  same app is followed;
- with two monitors made by xrandr --setmonitor, the second (found by its
  position, named by its RandR name's atom) shows its own content;
- the fake simulator's "iPhone 15 Pro - iOS 17.2" window is found by name,
  the udid is learned from its title, and the cropped frames hold no grey
  along their edges;
- a still screen encodes nothing, yet a wanted keyframe arrives, one frame;
- the main actor keeps ticking while the X server is stopped, and frames
  return once it runs again; a killed one is logged and the probe stays up;
- a display that refuses the connection is reported once and not retried."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

import checks as checklib  # noqa: E402
import sim_standin  # noqa: E402
from checks import wait_for_log, wait_until  # noqa: E402
from processes import process_state, stop_all  # noqa: E402
from window_manager import start_openbox  # noqa: E402
from xvfb import start_xvfb  # noqa: E402

TOOLS = ("Xvfb", "openbox", "ffmpeg", "ffprobe", "xrandr", "xlsatoms", "wmctrl")
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255),
        (0, 0, 0)]
TOLERANCE = 12
# Five seconds at the quality tier's 30 fps.
TIER_FRAMES = 150
# Three seconds of the probe's 50 ms heartbeat.
STALL_BEATS = 60
RUNTIME = "com.apple.CoreSimulator.SimRuntime.iOS-17-2"
PHONE_UDID = "C0FFEE00-0000-4000-8000-000000000015"


class Lines:
    """A child's standard output, kept with the time each line arrived."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append((time.monotonic(), line.rstrip("\n")))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def wait_for(self, pattern, start=0, timeout=30):
        """The first line at or after index `start` that matches: (match, index, time)."""
        def found():
            for index, (at, line) in enumerate(self.snapshot()[start:], start):
                match = re.search(pattern, line)
                if match:
                    return match, index, at
            return None
        return wait_until(found, timeout) or (None, None, None)


class Desktop:
    """One private X server, the programs started on it and what they left."""

    def __init__(self, build, root, screen="1280x720x24", extra=()):
        self.build = build
        self.root = root
        self.server, self.display = start_xvfb(screen, extra)
        self.processes = []
        self.env = dict(os.environ, DISPLAY=self.display, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"))

    def run(self, argv, env=None):
        return subprocess.run(argv, env=env or self.env, capture_output=True, text=True, timeout=60)

    def manage(self):
        wm_env = {k: v for k, v in self.env.items() if k not in ("XDG_DATA_HOME", "XDG_DATA_DIRS")}
        return start_openbox(wm_env, self.processes)

    def pattern(self, *args):
        """Starts the pattern client; answers (process, its output, its window id)."""
        program = os.path.join(self.build, "tests", "programs", "x11_test_pattern")
        process = subprocess.Popen([program, *args], env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        self.processes.append(process)
        output = Lines(process.stdout)
        ready, _, _ = output.wait_for(r"^READY (\d+)$")
        return process, output, int(ready.group(1)) if ready else None

    def probe(self, name, *args, env=None):
        out = os.path.join(self.root, name)
        os.makedirs(out, exist_ok=True)
        program = os.path.join(self.build, "tests", "programs", "media_capture_probe")
        with open(os.path.join(out, "stderr.txt"), "w", encoding="utf-8") as errors:
            process = subprocess.Popen([program, "--out", out, "--display", self.display, *args],
                                       env=env or self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=errors, text=True)
        self.processes.append(process)
        return Probe(process, out)

    def stop(self):
        # A server a test stopped must run again to take the signal.
        for process in self.processes + [self.server]:
            if process.poll() is None:
                os.kill(process.pid, signal.SIGCONT)
        stop_all(self.processes + [self.server])


class Probe:
    def __init__(self, process, out):
        self.process = process
        self.out = out
        self.output = Lines(process.stdout)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def frames(self, start=0):
        """The FRAME lines from index `start` on: (time, number, width, height, idr)."""
        listed = []
        for at, line in self.output.snapshot()[start:]:
            match = re.match(r"^FRAME (\d+) (\d+)x(\d+) idr=([01])", line)
            if match:
                listed.append((at, int(match.group(1)), int(match.group(2)), int(match.group(3)),
                               match.group(4) == "1"))
        return listed

    def diagnosis(self):
        """What a failed wait shows: whether the probe still runs, its last lines, log and errors."""
        try:
            with open(os.path.join(self.out, "stderr.txt"), encoding="utf-8", errors="replace") as f:
                errors = f.read()
        except OSError:
            errors = ""
        # A sanitizer's report names its cause at its start, not its end.
        report = errors.find("ERROR: ")
        said = errors[report:report + 2500] if report >= 0 else errors[-800:]
        return {"status": self.process.poll(), "output": [line for _, line in self.output.snapshot()[-5:]],
                "log": self.log()[-1500:], "stderr": said}

    def quit(self):
        if self.process.poll() is None:
            self.send("quit")
        try:
            return self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def log(self):
        try:
            with open(os.path.join(self.out, "logs", "ambervale.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stamps(self):
        """The engine's own times of the FRAME lines, in milliseconds."""
        return [int(m.group(1)) for m in (re.search(r" at=(\d+)$", line) for _, line in self.output.snapshot()
                                          if line.startswith("FRAME ")) if m]

    def heartbeats(self):
        with open(os.path.join(self.out, "heartbeat.txt"), encoding="utf-8") as f:
            return [int(line) for line in f.read().split()]

    def jpeg_from(self, start, every, timeout=30):
        """The JPEG of the first frame at or after output line `start` that the
        probe wrote one for (every `every`-th frame): (path, width, height)."""
        def found():
            for at, number, width, height, _ in self.frames(start):
                if (number - 1) % every == 0:
                    return os.path.join(self.out, f"frame-{number:05d}.jpg"), width, height
            return None
        return wait_until(found, timeout) or (None, 0, 0)


def decode_rgb(argv_input, width, height, index=0):
    """One decoded picture as rows of (r, g, b) via ffmpeg; None when it fails."""
    command = ["ffmpeg", "-v", "error", *argv_input, "-vf", f"select=eq(n\\,{index})", "-frames:v", "1",
               "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
    result = subprocess.run(command, capture_output=True, timeout=120)
    if result.returncode != 0 or len(result.stdout) != width * height * 3:
        return None
    return result.stdout


def pixel(picture, width, x, y):
    at = (y * width + x) * 3
    return tuple(picture[at:at + 3])


def bars_differences(picture, width, height):
    """Per bar, the largest channel difference from the colour it should be."""
    strip = height // 8
    y = strip + (height - strip) // 2
    bar = width // 8
    return [max(abs(a - b) for a, b in zip(pixel(picture, width, bar * i + bar // 2, y), colour))
            for i, colour in enumerate(BARS)]


def bars_hold(picture, width, height):
    return picture is not None and max(bars_differences(picture, width, height)) <= TOLERANCE


def ffprobe_frames(stream):
    """Per decoded frame of the raw H.264 file, whether it is a keyframe."""
    result = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-i", stream, "-show_frames",
                             "-show_entries", "frame=key_frame", "-of", "csv=p=0"],
                            capture_output=True, text=True, timeout=120)
    return [line.strip().startswith("1") for line in result.stdout.split() if line.strip()]


def ffprobe_stream(stream):
    result = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-i", stream, "-show_entries",
                             "stream=profile,width,height", "-of", "default=noprint_wrappers=1"],
                            capture_output=True, text=True, timeout=60)
    return dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)


def check_display(build, root, checks):
    desktop = Desktop(build, root)
    try:
        desktop.pattern("--geometry", "1280x720+0+0", "--fps", "60")
        probe = desktop.probe("display", "--target", "display", "--jpeg-every", "30")
        _, first, _ = probe.output.wait_for(r"^FRAME 1 ")
        checks.expect(first is not None, "the display's first frame is encoded")
        if first is None:
            return
        last, _, _ = probe.output.wait_for(rf"^FRAME {TIER_FRAMES} ", timeout=180)
        checks.expect(last is not None, f"{TIER_FRAMES} frames are encoded")
        checks.expect(probe.quit() == 0, "the probe ends cleanly", probe.diagnosis())
        stream = os.path.join(probe.out, "stream.h264")
        described = ffprobe_stream(stream)
        checks.expect(described == {"profile": "Constrained Baseline", "width": "1280", "height": "720"},
                      "ffprobe reads Constrained Baseline at 1280x720", described)
        keys = ffprobe_frames(stream)
        reported = probe.frames()
        checks.expect(len(keys) == len(reported) >= TIER_FRAMES, "the stream holds every frame reported",
                      (len(keys), len(reported)))
        # The pattern draws at 60 fps; the engine's own stamps show it keeps
        # to the tier's 30 fps (how soon each tick comes is the tick
        # schedule's unit tests' business: a loaded machine only slows it).
        stamps = probe.stamps()
        span = (stamps[TIER_FRAMES - 1] - stamps[0]) / 1000 if len(stamps) >= TIER_FRAMES else None
        checks.expect(span is not None and span >= 0.8 * (TIER_FRAMES - 1) / 30,
                      f"{TIER_FRAMES} frames span no less than the quality tier's 30 fps allows", span)
        positions = [i for i, key in enumerate(keys) if key]
        gaps = [b - a for a, b in zip(positions, positions[1:] + [len(keys)])]
        checks.expect(positions[:1] == [0] and max(gaps, default=0) <= 60, "keyframes are at most 60 frames apart",
                      positions)
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", stream, "-f", "null", "-"],
                                 capture_output=True, text=True, timeout=120)
        checks.expect(decoded.returncode == 0 and decoded.stdout == "" and decoded.stderr == "",
                      "ffmpeg decodes the stream without a word", decoded.stderr[:400])
        h264 = decode_rgb(["-f", "h264", "-i", stream], 1280, 720, index=len(keys) // 2)
        checks.expect(bars_hold(h264, 1280, 720), "the bars come back from H.264 within +-12",
                      h264 and bars_differences(h264, 1280, 720))
        jpeg_path = os.path.join(probe.out, "frame-00031.jpg")
        jpeg = decode_rgb(["-i", jpeg_path], 1280, 720) if os.path.exists(jpeg_path) else None
        checks.expect(bars_hold(jpeg, 1280, 720), "the bars come back from JPEG within +-12",
                      jpeg and bars_differences(jpeg, 1280, 720))
    finally:
        desktop.stop()


def install_pattern_entry(desktop):
    """A desktop entry for the pattern client, so its windows have a bundle id."""
    folder = os.path.join(desktop.env["XDG_DATA_HOME"], "applications")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "testpattern.desktop"), "w", encoding="utf-8") as out:
        out.write("[Desktop Entry]\nType=Application\nName=Test Pattern\nExec=x11_test_pattern\n"
                  "StartupWMClass=TestPattern\n")
    return "testpattern.desktop"


def jpeg_from(probe, start, every):
    """The picture of the probe's first JPEG from output line `start` on: (rgb, width, height)."""
    path, width, height = probe.jpeg_from(start, every)
    return (decode_rgb(["-i", path], width, height) if path else None), width, height


def check_windows(build, root, checks):
    desktop = Desktop(build, root)
    try:
        bundle = install_pattern_entry(desktop)
        checks.expect(desktop.manage(), "openbox manages the desktop")
        pattern, said, window = desktop.pattern("--geometry", "320x240+100+100", "--fps", "60", "--class",
                                                "TestPattern")
        probe = desktop.probe("window", "--target", "window", "--id", str(window), "--bundle-id", bundle,
                              "--jpeg-every", "5")
        frame, _, _ = probe.output.wait_for(r"^FRAME \d+ (\d+)x(\d+) ")
        checks.expect(frame is not None, "the window's frames are encoded", None if frame else probe.diagnosis())
        if frame is None:
            return
        width, height = int(frame.group(1)), int(frame.group(2))
        checks.expect((width, height) == (320, 240), "the window's frames are its own size", (width, height))
        pattern.stdin.write("cover\n")
        pattern.stdin.flush()
        covered = said.wait_for(r"^COVERED$")[0]
        picture, width, height = jpeg_from(probe, len(probe.output.snapshot()), 5) if covered else (None, 0, 0)
        checks.expect(bars_hold(picture, width, height), "a covered window still shows its bars",
                      picture and bars_differences(picture, width, height))

        pattern.stdin.write("close\nreopen\n")
        pattern.stdin.flush()
        reopened, _, _ = said.wait_for(r"^READY (\d+)$", start=1)
        new_window = int(reopened.group(1)) if reopened else None
        checks.expect(new_window is not None and new_window != window, "the app reopens its window with a new id")
        checks.expect(wait_for_log(probe.log, f"window rebound to {new_window} "),
                      "the stream follows the reopened window")
        index = len(probe.output.snapshot())
        checks.expect(probe.output.wait_for(r"^FRAME ", start=index)[0] is not None,
                      "frames come from the reopened window")
        checks.expect(probe.quit() == 0, "the probe ends cleanly", probe.diagnosis())
    finally:
        desktop.stop()


def monitor_id(desktop, x):
    """The RandR monitor at that x position, as the id of its name's atom."""
    for line in desktop.run(["xrandr", "--listmonitors"]).stdout.splitlines():
        match = re.match(r"^\s*\d+:\s+[+*]*(\S+)\s+\d+/\d+x\d+/\d+\+(\d+)\+(\d+)", line)
        if match and int(match.group(2)) == x:
            atoms = desktop.run(["xlsatoms", "-name", match.group(1)]).stdout.split()
            return int(atoms[0]) if atoms else None
    return None


def check_monitors(build, root, checks):
    desktop = Desktop(build, root, screen="2560x720x24")
    try:
        for name, geometry in (("left", "1280/338x720/190+0+0"), ("right", "1280/338x720/190+1280+0")):
            desktop.run(["xrandr", "--setmonitor", name, geometry, "none"])
        second = monitor_id(desktop, 1280)
        checks.expect(second is not None, "the second monitor is listed at x=1280")
        desktop.pattern("--geometry", "1280x720+1280+0", "--fps", "30")
        probe = desktop.probe("monitor", "--target", "display", "--id", str(second), "--jpeg-every", "1")
        frame, _, at = probe.output.wait_for(r"^FRAME \d+ (\d+)x(\d+) ")
        checks.expect(frame is not None and frame.groups() == ("1280", "720"), "display 2 is captured at its size",
                      frame and frame.groups())
        picture, _, _ = jpeg_from(probe, 0, 1) if frame else (None, 0, 0)
        checks.expect(bars_hold(picture, 1280, 720), "display 2 shows its own content (the bars placed there)",
                      picture and bars_differences(picture, 1280, 720))
        checks.expect(probe.quit() == 0, "the probe ends cleanly", probe.diagnosis())
    finally:
        desktop.stop()


def check_simulator(build, root, checks):
    desktop = Desktop(build, root)
    table = os.path.join(root, "table")
    try:
        os.makedirs(table, exist_ok=True)
        with open(os.path.join(table, "devices.json"), "w", encoding="utf-8") as out:
            out.write('{"devices": {"%s": [{"udid": "%s", "name": "iPhone 15 Pro", "state": "Shutdown", '
                      '"isAvailable": true}]}}' % (RUNTIME, PHONE_UDID))
        env = sim_standin.standin_environment(build, table, desktop.env)
        checks.expect(desktop.manage(), "openbox manages the desktop")
        booted = subprocess.run(["xcrun", "simctl", "boot", PHONE_UDID], env=env, timeout=60, capture_output=True,
                                text=True)
        checks.expect(booted.returncode == 0, "the stand-in boots the phone",
                      {"status": booted.returncode, "stderr": booted.stderr[-800:]})
        app = subprocess.Popen([os.path.join(build, "tests", "programs", "fake_simulator")], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        desktop.processes.append(app)
        checks.expect(Lines(app.stdout).wait_for(r"^READY 1$")[0] is not None, "the simulator app shows the phone")
        probe = desktop.probe("simulator", "--target", "simulator", "--name", "iPhone 15 Pro", "--jpeg-every", "1",
                              env=env)
        learned, _, _ = probe.output.wait_for(r"^UDID (\S+)$")
        checks.expect(learned is not None and learned.group(1) == PHONE_UDID, "the udid is learned from the title",
                      learned and learned.group(1))
        checks.expect(wait_for_log(probe.log, "guest screen raw 1179x2556px"),
                      "the stand-in's 1179x2556 screen is read")
        # Frames after the screen size is known are cropped to the screen; the
        # window is still, so one is asked for.
        index = len(probe.output.snapshot())
        probe.send("keyframe")
        frame, _, at = probe.output.wait_for(r"^FRAME \d+ (\d+)x(\d+) ", start=index)
        checks.expect(frame is not None, "the simulator's frames are encoded")
        if frame:
            picture, width, height = jpeg_from(probe, index, 1)
            colour = sim_standin.device_colour(PHONE_UDID)
            edges = []
            if picture:
                for x in range(width):
                    edges += [pixel(picture, width, x, 0), pixel(picture, width, x, height - 1)]
                for y in range(height):
                    edges += [pixel(picture, width, 0, y), pixel(picture, width, width - 1, y)]
            worst = max((max(abs(a - b) for a, b in zip(p, colour)) for p in edges), default=999)
            checks.expect(worst <= TOLERANCE, "the cropped frames hold no grey along their edges",
                          (worst, width, height))
        checks.expect(probe.quit() == 0, "the probe ends cleanly", probe.diagnosis())
        sim_standin.shutdown_all(build, table)
    finally:
        desktop.stop()


def check_static_screen(build, root, checks):
    desktop = Desktop(build, root)
    try:
        desktop.pattern("--geometry", "1280x720+0+0")
        probe = desktop.probe("static", "--target", "display")
        checks.expect(probe.output.wait_for(r"^FRAME 1 ")[0] is not None, "the still screen's first frame comes",
                      (probe.output.snapshot()[-5:], probe.log()[-1500:]))
        # A still screen: one further second brings no frame.
        settled = wait_until(lambda: probe.frames() and time.monotonic() - probe.frames()[-1][0] >= 1.0, 15)
        checks.expect(settled, "a still screen encodes nothing")
        before = len(probe.frames())
        probe.send("keyframe")
        _, index, _ = probe.output.wait_for(r"^KEYFRAME_WANTED$")
        frame, _, _ = probe.output.wait_for(r"^FRAME \d+ \S+ idr=1", start=index or 0, timeout=60)
        # Without the forced grab no frame would come at all.
        checks.expect(frame is not None and index is not None,
                      "a wanted keyframe arrives, with nothing on screen changed", probe.output.snapshot()[-3:])
        checks.expect(len(probe.frames()) == before + 1, "exactly one frame is forced", len(probe.frames()) - before)
        checks.expect(probe.quit() == 0, "the probe ends cleanly", probe.diagnosis())
    finally:
        desktop.stop()


def check_stalled_and_lost_server(build, root, checks):
    desktop = Desktop(build, root)
    try:
        desktop.pattern("--geometry", "1280x720+0+0", "--fps", "30")
        probe = desktop.probe("stall", "--target", "display", "--jpeg-every", "0")
        checks.expect(probe.output.wait_for(r"^FRAME 5 ")[0] is not None, "frames flow before the stall")
        os.kill(desktop.server.pid, signal.SIGSTOP)
        try:
            # The capture's X calls hang from here on; the main actor's ticks
            # must go on while they do (the server runs again only after them).
            stopped = wait_until(lambda: process_state(desktop.server.pid) == "T", timeout=30)
            beats = len(probe.heartbeats())
            ticked = wait_until(lambda: len(probe.heartbeats()) >= beats + STALL_BEATS, timeout=60)
            still_stopped = process_state(desktop.server.pid) == "T"
        finally:
            os.kill(desktop.server.pid, signal.SIGCONT)
        checks.expect(stopped and ticked and still_stopped,
                      f"the main actor ticks {STALL_BEATS} times while the X server is stopped",
                      (stopped, ticked, still_stopped))
        index = len(probe.output.snapshot())
        checks.expect(probe.output.wait_for(r"^FRAME ", start=index)[0] is not None, "frames return after SIGCONT")

        desktop.server.kill()
        desktop.server.wait()
        lost_at = len(probe.heartbeats())
        checks.expect(wait_for_log(probe.log, re.compile("capture failed|lost")),
                      "a lost X server is logged", probe.log()[-600:])
        checks.expect(wait_until(lambda: len(probe.heartbeats()) > lost_at + 10) and probe.process.poll() is None,
                      "the probe stays up without its X server")
        checks.expect(probe.quit() == 0, "the probe ends cleanly without its X server", probe.diagnosis())
    finally:
        desktop.stop()


def xauth_entry(family, address, number, name, data):
    """One entry of an X authority file: a family, then four length-prefixed fields."""
    return struct.pack(">H", family) + b"".join(struct.pack(">H", len(field)) + field
                                                for field in (address, number, name, data))


def advanced_log_count(probe, milliseconds, text):
    """Moves the probe's manual clock on; answers how often its log then holds text, none without an answer."""
    index = len(probe.output.snapshot())
    probe.send(f"advance {milliseconds}")
    if probe.output.wait_for(rf"^ADVANCED {milliseconds}$", start=index)[0] is None:
        return None
    return probe.log().count(text)


def check_refused_display(build, root, checks):
    # The server checks a cookie only when its file holds one; the probe is
    # given none.
    cookies = os.path.join(root, "server-cookies")
    with open(cookies, "wb") as out:
        out.write(xauth_entry(256, socket.gethostname().encode(), b"0", b"MIT-MAGIC-COOKIE-1", os.urandom(16)))
    desktop = Desktop(build, root, extra=("-auth", cookies))
    try:
        env = dict(desktop.env, XAUTHORITY=os.path.join(root, "absent-authority"))
        # The engine's time is the probe's manual clock: the watchdog's
        # periods pass on command instead of in real time.
        probe = desktop.probe("refused", "--target", "display", "--clock", "manual", env=env)
        report, _, _ = probe.output.wait_for(r"^PERMISSION 0 (.*)$")
        checks.expect(report is not None and report.group(1).startswith("The X display refuses capture"),
                      "a refused display is reported as a refused capture", report and report.group(0))
        refusal = re.compile(r"screen capture not authorized: the X display \S+ refused the connection \(")
        checks.expect(wait_for_log(probe.log, refusal), "the log names the refusal and its display",
                      probe.log()[-600:])
        # The start and the target switch made at once may each meet the
        # refusal; after that the watchdog (every 2.5 s) must not try again.
        # Counted once the switch has answered and one watchdog period has
        # passed, and again after three more.
        checks.expect(probe.output.wait_for(r"^(TARGET|REFUSED) ")[0] is not None, "the target switch answers")
        blocked = advanced_log_count(probe, 2500, "capture refused by the X display")
        later = advanced_log_count(probe, 7500, "capture refused by the X display")
        reports = [line for _, line in probe.output.snapshot() if line.startswith("PERMISSION")]
        checks.expect(len(reports) == 1, "the refusal is reported once", reports)
        checks.expect(blocked is not None and 1 <= blocked <= 2 and later == blocked,
                      "the refused display is not tried again", (blocked, later))
        checks.expect(probe.quit() == 0, "the probe ends cleanly", probe.diagnosis())
    finally:
        desktop.stop()


def main():
    build = os.path.abspath(sys.argv[1])
    checklib.require_tools(TOOLS)
    checks = checklib.Checks()
    with tempfile.TemporaryDirectory(prefix="media-capture-") as root:
        for name, check in (("display", check_display), ("windows", check_windows), ("monitors", check_monitors),
                            ("simulator", check_simulator), ("static", check_static_screen),
                            ("stall", check_stalled_and_lost_server), ("refused", check_refused_display)):
            if len(sys.argv) > 2 and name not in sys.argv[2:]:
                continue
            print(f"-- {name}", flush=True)
            folder = os.path.join(root, name)
            os.makedirs(folder)
            check(build, folder, checks)
    checks.finish()


if __name__ == "__main__":
    main()
