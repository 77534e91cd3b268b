"""The loopback media HTTP bridge of the real headless host, watching a
private Xvfb desktop (the pattern client drawing) whose display is made the
stream target over agent RPC, with simulators from the stand-in tool:

- curl: answers list their header lines sorted by name; a preflight answers
  204 with its exact headers; a foreign Origin and a foreign Host get 403;
  an unknown path gets the help text and POST gets "use GET";
- `curl -N` on "/media/h264.sse" gets "retry: 1000" and data events whose
  Base64, decoded and joined, ffprobe reads as Constrained Baseline and
  ffmpeg decodes without a word;
- a raw socket: a head whose lines end with bare line feeds, and a head held
  open, each get 400 after the 10 s head deadline;
- "/media/shot.png": a PNG of a booted simulator with the three shot headers
  exposed to scripts; 404, 400, 409 and 502 with their bodies;
- stopping the host ends every stream, and each subscriber logs "closed"
  exactly once."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

import bridge_host  # noqa: E402
import checks as checklib  # noqa: E402
import sim_standin  # noqa: E402
from h264_checks import decode_quietly, nal_types, stream_profile  # noqa: E402
from sse_curl import CurlEvents  # noqa: E402
from x_desktop import Desktop  # noqa: E402

TOOLS = ("Xvfb", "ffmpeg", "ffprobe", "curl")
ALLOWED = "http://127.0.0.1:5999"
SHOT_DEVICE = "5A1E0C55-0B1D-4C4E-9A43-6F0000000001"
SHUTDOWN_DEVICE = "5A1E0C55-0B1D-4C4E-9A43-6F0000000002"
DARK_DEVICE = "5A1E0C55-0B1D-4C4E-9A43-6F0000000003"
# Booted through the stand-in, with a screen; shut down; booted in the table
# only, so it has no screen to shoot.
DEVICES = [{"udid": SHOT_DEVICE, "name": "iPhone 15", "state": "Shutdown", "isAvailable": True},
           {"udid": SHUTDOWN_DEVICE, "name": "iPhone SE", "state": "Shutdown", "isAvailable": True},
           {"udid": DARK_DEVICE, "name": "iPad", "state": "Booted", "isAvailable": True}]
EVENTS_TO_DECODE = 60
HELP = ("try /media/h264.sse[?tier=quality][&target=sim:<udid>], /media/shot.png[?udid=<udid>] or "
        "/media/sessions[?view=capacity]\n")


def curl(port, path, *options):
    """(status, [(name, value)] in the order sent, body bytes) of one `curl -si` request."""
    done = subprocess.run(["curl", "-si", "--max-time", "60", *options, f"http://127.0.0.1:{port}{path}"],
                          capture_output=True, timeout=90)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = [tuple(line.split(": ", 1)) for line in lines[1:] if ": " in line]
    return status, headers, body


def check_answers(port, checks):
    status, headers, body = curl(port, "/media/sessions", "-H", "Origin: " + ALLOWED)
    names = [name for name, _ in headers]
    checks.expect(status == 200 and names == sorted(names) and dict(headers).get("Access-Control-Allow-Origin") ==
                  ALLOWED, "an answer's header lines come sorted by name", headers)
    sessions = json.loads(body or b"null")
    checks.expect(isinstance(sessions, list) and sessions and sessions[0].get("isDefault") is True,
                  "/media/sessions lists the default session first", sessions)

    done = subprocess.run(["curl", "-si", "-X", "OPTIONS", "-H", "Origin: " + ALLOWED, "-H",
                           "Access-Control-Request-Headers: x-probe", "-H",
                           "Access-Control-Request-Private-Network: true", f"http://127.0.0.1:{port}/media/sessions"],
                          capture_output=True, timeout=90)
    expected = ("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Headers: x-probe\r\n"
                "Access-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Origin: " + ALLOWED + "\r\n"
                "Access-Control-Allow-Private-Network: true\r\nAccess-Control-Max-Age: 600\r\n"
                "Connection: close\r\nContent-Length: 0\r\nVary: Origin\r\n\r\n").encode()
    checks.expect(done.stdout == expected, "a preflight answers 204 with exactly its headers", done.stdout)

    for what, option, body_text in (("a foreign Origin", "Origin: https://evil.example", b"origin not allowed\n"),
                                     ("a foreign Host", "Host: evil.example", b"host not allowed\n")):
        status, headers, body = curl(port, "/media/sessions", "-H", option)
        checks.expect(status == 403 and body == body_text and ("Vary", "Origin") in headers and
                      "Access-Control-Allow-Origin" not in dict(headers), f"{what} gets 403", (status, body))
    status, _, body = curl(port, "/media/nothing")
    checks.expect(status == 404 and body == HELP.encode(), "an unknown path gets the help text", (status, body))
    status, _, body = curl(port, "/media/sessions", "-X", "POST")
    checks.expect(status == 405 and body == b"use GET\n", "POST gets 405 \"use GET\"", (status, body))


def check_stream(port, root, checks):
    events = CurlEvents(f"http://127.0.0.1:{port}/media/h264.sse?tier=quality")
    try:
        events.wait(lambda s: len(s.events) >= EVENTS_TO_DECODE, timeout=120)
        checks.expect(events.text.startswith("retry: 1000\n\n"), "the stream starts with \"retry: 1000\"",
                      events.text[:40])
        units = events.access_units()[:EVENTS_TO_DECODE]
        checks.expect(len(units) == EVENTS_TO_DECODE, f"{EVENTS_TO_DECODE} data events arrive", len(units))
        checks.expect(bool(units) and nal_types(units[0])[:1] == [7], "the first event's access unit leads with SPS",
                      units[:1] and nal_types(units[0]))
        path = os.path.join(root, "stream.h264")
        frames, words = decode_quietly(units, path)
        checks.expect(frames >= EVENTS_TO_DECODE - 1 and words == "", "ffmpeg decodes the events without a word",
                      (frames, words))
        profile = stream_profile(path)
        checks.expect(profile is not None and profile[0] == "Constrained Baseline",
                      "ffprobe reads Constrained Baseline", profile)
    finally:
        events.stop()


def raw_head(port, data, results, key):
    """Sends bytes and keeps the connection open; records (answer, seconds until it came)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(data)
        answer = b""
        try:
            while True:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
    results[key] = (answer, time.monotonic() - started)


def check_head_deadline(port, checks):
    results = {}
    threads = [threading.Thread(target=raw_head, args=(port, data, results, key)) for key, data in
               (("bare", b"GET /media/sessions HTTP/1.1\nHost: 127.0.0.1\n\n"),
                ("held", b"GET /media/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n"))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(90)
    for key, what in (("bare", "a head with bare line feeds"), ("held", "a head held open")):
        answer, seconds = results.get(key, (b"", 0))
        checks.expect(answer.startswith(b"HTTP/1.1 400 Bad Request\r\n") and answer.endswith(b"bad request\n")
                      and seconds >= 9.5, f"{what} gets 400 after the head deadline", (answer[:40], seconds))


def check_shots(port, build, table, host, checks):
    status, headers, body = curl(port, "/media/shot.png?udid=" + SHOT_DEVICE.lower(), "-H", "Origin: " + ALLOWED)
    fields = dict(headers)
    path = os.path.join(table, "shot.png")
    with open(path, "wb") as out:
        out.write(body)
    probed = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path],
                            capture_output=True, text=True, timeout=60)
    checks.expect(status == 200 and fields.get("Content-Type") == "image/png" and probed.stdout.strip() == "png",
                  "a booted simulator's screenshot is a PNG", (status, fields, probed.stdout))
    checks.expect(fields.get("X-Velto-Shot-UDID") == SHOT_DEVICE and fields.get("X-Velto-Shot-Source") ==
                  "query-udid" and fields.get("X-Velto-Shot-Ms", "").isdigit() and
                  fields.get("Access-Control-Expose-Headers") ==
                  "X-Velto-Shot-Ms, X-Velto-Shot-UDID, X-Velto-Shot-Source", "the shot headers are exposed", fields)

    for query, code, text in (
            ("?udid=NOPE", 404, "unknown simulator NOPE: not in `xcrun simctl list devices`\nrun `xcrun simctl "
                                "list devices` to list the UDIDs this Mac knows\n"),
            ("?udid=" + SHUTDOWN_DEVICE, 400, f"simulator {SHUTDOWN_DEVICE} is Shutdown, not Booted\nboot it first: "
                                              f"`xcrun simctl boot {SHUTDOWN_DEVICE}`\n"),
            ("?udid=" + DARK_DEVICE, 502, "simulator screenshot failed\n")):
        status, _, body = curl(port, "/media/shot.png" + query)
        checks.expect(status == code and body == text.encode(), f"a shot of {query} answers {code}", (status, body))

    sim_standin.shutdown_all(build, table)
    status, _, body = curl(port, "/media/shot.png")
    checks.expect(status == 409 and body == b"no booted simulator on this Mac\nboot one (`xcrun simctl boot <udid>`)"
                  b" or pass ?udid=<udid>\n", "with no booted simulator a shot answers 409", (status, body))
    # The log is written on its own thread, a moment after the answer.
    shots = ("media http 404 /media/shot.png unknown simulator NOPE", "media http 200 /media/shot.png bytes=")
    checks.expect(all(host.wait_for_log(line) for line in shots), "the shots are logged")


def check_stopping(port, host, checks):
    def opened_so_far():
        return [int(n) for n in re.findall(r"media http sse open #(\d+)", host.log())]

    earlier = len(opened_so_far())
    streams = [CurlEvents(f"http://127.0.0.1:{port}/media/h264.sse") for _ in range(2)]
    for stream in streams:
        stream.wait(lambda s: s.text.startswith("retry: 1000\n\n"))
    # The log is written on its own thread, a moment after the stream starts.
    host.wait_for_log(re.compile(r"media http sse open #(\d+)"), count=earlier + 2)
    opened = opened_so_far()[earlier:]
    checks.expect(len(opened) == 2, "both streams' opening is logged", opened)
    host.stop()
    for stream in streams:
        checks.expect(stream.wait_ended(), "stopping the host ends a curl -N stream")
        stream.stop()
    log = host.log()
    for number in opened:
        lines = re.findall(rf"media http sse #{number} closed", log)
        checks.expect(len(lines) == 1, f"subscriber #{number} logs \"closed\" exactly once", len(lines))


def main():
    build = os.path.abspath(sys.argv[1])
    checklib.require_tools(TOOLS)
    checks = checklib.Checks()
    root = tempfile.mkdtemp(prefix="media-bridge-")
    table = os.path.join(root, "sims")
    desktop = Desktop(build, root)
    host = None
    try:
        shown = desktop.pattern("640x360+0+0")
        checks.expect(shown is not None, "the pattern client shows its window",
                      None if shown is not None else desktop.pattern_problem())
        bridge_host.seed_devices(build, table, DEVICES, [SHOT_DEVICE])
        host = bridge_host.start_host(build, os.path.join(root, "home"), table, desktop, ALLOWED, checks)
        port = host.ports[3]
        for name, check in (("answers", lambda: check_answers(port, checks)),
                            ("stream", lambda: check_stream(port, root, checks)),
                            ("deadline", lambda: check_head_deadline(port, checks)),
                            ("shots", lambda: check_shots(port, build, table, host, checks)),
                            ("stopping", lambda: check_stopping(port, host, checks))):
            if len(sys.argv) > 2 and name not in sys.argv[2:]:
                continue
            print(f"-- {name}", flush=True)
            check()
    finally:
        bridge_host.stop(host, build, table, desktop, checks)
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
