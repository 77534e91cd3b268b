"""The loopback media HTTP bridge as headless Chromium meets it. Pages are
served from 127.0.0.1:<p> (written into the allow-list before the host
starts) and from http://localhost:<q> (not listed); they post what they saw
back to the server that served them:

- the listed page: an EventSource gets at least 20 events in 3 s, the first
  an IDR access unit led by a sequence parameter set; WebCodecs decodes 20
  frames at the tier's size when it supports the codec, else the page posts
  the payloads and ffprobe decodes them; a fetch with a custom header passes
  the preflight and reads the default session; an <img> of "/media/shot.png"
  loads the PNG;
- the page that is not listed: its EventSource errs and the host logs the
  403; its <img> of "/media/shot.png" is refused and no shot is taken;
- a page loaded through a rebound name (rebind.test mapped to 127.0.0.1)
  shows "host not allowed"."""

import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

import bridge_host  # noqa: E402
import checks as checklib  # noqa: E402
from h264_checks import decode_quietly, nal_types  # noqa: E402
from processes import stop_all  # noqa: E402
from x_desktop import Desktop  # noqa: E402

TOOLS = ("Xvfb", "ffprobe", "ffmpeg")
DEVICE = "5A1E0C55-0B1D-4C4E-9A43-6F00000000B1"

COMMON_SCRIPT = """
const bridge = "http://127.0.0.1:%(bridge)d";
function post(name, value) {
  return fetch("/result?name=" + name, {method: "POST", body: JSON.stringify(value)});
}
function bytesOf(text) {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}
function holdsIDR(bytes) {
  for (let i = 0; i + 3 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 5) return true;
  }
  return false;
}
"""

LISTED_PAGE = """<!doctype html><html><body><script>%(common)s
function collectEvents() {
  return new Promise((resolve) => {
    const source = new EventSource(bridge + "/media/h264.sse");
    const events = [];
    // Twenty events, or what came before a deadline that only ends a hung run.
    const done = () => { source.close(); resolve(events); };
    source.onmessage = (e) => { events.push(e.data); if (events.length >= 20) done(); };
    setTimeout(done, 45000);
  });
}
async function decodeFrames() {
  const support = await VideoDecoder.isConfigSupported({codec: "avc1.42E01F"}).catch(() => ({supported: false}));
  if (!support.supported) {
    const source = new EventSource(bridge + "/media/h264.sse");
    const events = [];
    await new Promise((resolve) => {
      source.onmessage = (e) => { events.push(e.data); if (events.length >= 40) resolve(); };
      setTimeout(resolve, 45000);
    });
    source.close();
    return {webcodecs: false, payloads: events};
  }
  let decoded = 0, width = 0, height = 0, started = false, timestamp = 0;
  const decoder = new VideoDecoder({
    output: (frame) => { decoded++; width = frame.displayWidth; height = frame.displayHeight; frame.close(); },
    error: () => {},
  });
  decoder.configure({codec: "avc1.42E01F", optimizeForLatency: true});
  const source = new EventSource(bridge + "/media/h264.sse");
  await new Promise((resolve) => {
    source.onmessage = (e) => {
      const bytes = bytesOf(e.data);
      const key = holdsIDR(bytes);
      if (!started && !key) return;
      started = true;
      decoder.decode(new EncodedVideoChunk({type: key ? "key" : "delta", timestamp: timestamp += 33333, data: bytes}));
      if (decoded >= 20) resolve();
    };
    setTimeout(resolve, 45000);
  });
  source.close();
  await decoder.flush().catch(() => {});
  return {webcodecs: true, decoded, width, height};
}
function loadImage() {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({loaded: true, width: img.naturalWidth});
    img.onerror = () => resolve({loaded: false});
    img.src = bridge + "/media/shot.png";
  });
}
(async () => {
  const events = await collectEvents();
  await post("events", {count: events.length, first: events[0] || ""});
  await post("decode", await decodeFrames());
  try {
    const answer = await fetch(bridge + "/media/sessions", {headers: {"X-Probe": "1"}});
    await post("sessions", {status: answer.status, body: await answer.json()});
  } catch (error) {
    await post("sessions", {error: String(error)});
  }
  await post("image", await loadImage());
})();
</script></body></html>"""

FOREIGN_PAGE = """<!doctype html><html><body><script>%(common)s
(async () => {
  const failed = await new Promise((resolve) => {
    const source = new EventSource(bridge + "/media/h264.sse");
    source.onmessage = () => { source.close(); resolve(false); };
    source.onerror = () => { source.close(); resolve(true); };
  });
  await post("foreignEvents", {errored: failed});
  const image = await new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({loaded: true});
    img.onerror = () => resolve({loaded: false});
    img.src = bridge + "/media/shot.png";
  });
  await post("foreignImage", image);
})();
</script></body></html>"""


class PageServer:
    """Serves the two pages and keeps what they post, on one port of 127.0.0.1."""

    def __init__(self, pages):
        self.results = {}
        self.changed = threading.Condition()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                page = pages.get(self.path)
                self.send_response(200 if page else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.end_headers()
                self.wfile.write((page or "").encode())

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"null")
                name = self.path.partition("name=")[2]
                with outer.changed:
                    outer.results[name] = body
                    outer.changed.notify_all()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_for(self, name, timeout=60):
        with self.changed:
            self.changed.wait_for(lambda: name in self.results, timeout)
            return self.results.get(name)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def chromium_argv(profile, *extra):
    # Every name but the pages' resolves nowhere, so the browser reaches
    # nothing beyond this machine's loopback.
    return ["chromium", "--headless", "--no-sandbox", "--user-data-dir=" + profile, "--no-first-run",
            "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--host-resolver-rules=MAP rebind.test 127.0.0.1, MAP localhost 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", *extra]


def open_page(root, url):
    profile = tempfile.mkdtemp(prefix="profile-", dir=root)
    return subprocess.Popen(chromium_argv(profile, url), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)


def check_foreign_page(root, pages, bridge, host, checks):
    pages["/foreign.html"] = FOREIGN_PAGE % {"common": COMMON_SCRIPT % {"bridge": bridge}}
    server = PageServer(pages)
    browser = open_page(root, f"http://localhost:{server.port}/foreign.html")
    try:
        events = server.wait_for("foreignEvents")
        checks.expect(events == {"errored": True}, "an EventSource on a page that is not listed errs", events)
        image = server.wait_for("foreignImage")
        checks.expect(image == {"loaded": False}, "an <img> of the shot on that page is refused", image)
    finally:
        stop_all([browser])
        server.close()
    refusal = f'media http 403 /media/h264.sse origin="http://localhost:{server.port}" not in allowlist'
    checks.expect(host.wait_for_log(refusal), "the host logs the 403 of that page")
    log = host.log_until_now()
    checks.expect(log is not None and "/media/shot.png shot udid=" not in log, "the refused <img> took no shot")


def check_listed_page(root, server, host, checks):
    browser = open_page(root, f"http://127.0.0.1:{server.port}/listed.html")
    try:
        events = server.wait_for("events", timeout=120) or {}
        first = base64.b64decode(events.get("first", "")) if events.get("first") else b""
        types = nal_types(first)
        checks.expect(events.get("count", 0) >= 20, "an EventSource gets 20 events", events.get("count"))
        checks.expect(types[:1] == [7] and 5 in types, "the first event is an IDR led by SPS", types)
        decoded = server.wait_for("decode", timeout=90) or {}
        if decoded.get("webcodecs"):
            checks.expect(decoded.get("decoded", 0) >= 20 and decoded.get("width", 0) > 0,
                          "WebCodecs decodes 20 frames of the stream", decoded)
        else:
            units = [base64.b64decode(p) for p in decoded.get("payloads", [])]
            frames, words = decode_quietly(units, os.path.join(root, "browser.h264"))
            checks.expect(frames >= 20 and words == "", "ffmpeg decodes what the page received", (frames, words))
        sessions = server.wait_for("sessions") or {}
        body = sessions.get("body") or [{}]
        checks.expect(sessions.get("status") == 200 and body[0].get("isDefault") is True,
                      "a fetch with a custom header passes the preflight and reads the sessions", sessions)
        image = server.wait_for("image")
        checks.expect(image and image.get("loaded") is True, "an <img> of the shot loads on the listed page", image)
    finally:
        stop_all([browser])
    checks.expect(host.wait_for_log("media http 200 /media/shot.png"),
                  "the listed page's shot is taken and logged")


def check_rebound_name(root, bridge, checks):
    profile = tempfile.mkdtemp(prefix="profile-", dir=root)
    shown = subprocess.run(chromium_argv(profile, "--dump-dom", f"http://rebind.test:{bridge}/media/sessions"),
                           capture_output=True, text=True, timeout=120)
    checks.expect("host not allowed" in shown.stdout, "a rebound name shows \"host not allowed\"", shown.stdout[-300:])


def main():
    build = os.path.abspath(sys.argv[1])
    if not shutil.which("chromium"):
        checklib.skip("chromium is not installed (scripts/install-deps.sh installs it)")
    checklib.require_tools(TOOLS)
    checks = checklib.Checks()
    root = tempfile.mkdtemp(prefix="media-bridge-browser-")
    table = os.path.join(root, "sims")
    desktop = Desktop(build, root)
    host = None
    pages = {}
    listed = PageServer(pages)
    try:
        shown = desktop.pattern("640x360+0+0")
        checks.expect(shown is not None, "the pattern client shows its window",
                      None if shown is not None else desktop.pattern_problem())
        bridge_host.seed_devices(build, table, [{"udid": DEVICE, "name": "iPhone 15", "state": "Shutdown",
                                                 "isAvailable": True}], [DEVICE])
        host = bridge_host.start_host(build, os.path.join(root, "home"), table, desktop,
                                      f"http://127.0.0.1:{listed.port}", checks)
        bridge = host.ports[3]
        pages["/listed.html"] = LISTED_PAGE % {"common": COMMON_SCRIPT % {"bridge": bridge}}
        check_foreign_page(root, pages, bridge, host, checks)
        check_listed_page(root, listed, host, checks)
        check_rebound_name(root, bridge, checks)
    finally:
        listed.close()
        bridge_host.stop(host, build, table, desktop, checks)
        shutil.rmtree(root, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
