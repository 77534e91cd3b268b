#!/usr/bin/python3
"""A stand-in for the cloud account service, for tests of the cloud client.

Started as a subprocess with a scratch folder:

    /usr/bin/python3 cloud_standin.py <folder>

It makes a test certificate authority and three server certificates with the
openssl command line, listens on 127.0.0.1 on ports the system chooses, and
prints one JSON line naming them:

    {"tls": p, "untrusted": p, "wronghost": p, "plain": p, "ca": "<folder>/ca.pem"}

  tls        HTTPS, certificate for 127.0.0.1 and localhost from the test CA
  untrusted  HTTPS, a certificate from a CA the client was not told about
  wronghost  HTTPS, from the test CA, but for the name "wrong.example" only
  plain      HTTP

All four serve the same routes and share one state. The test then drives it
with one JSON command per line on standard input and reads one JSON answer
line each on standard output; end of input stops it. Commands ("op"):

  session      {"expires_in": s}: issue a token pair as a sign-in would
  revoke       make every access token issued so far invalid (answers 401)
  script       {"route": "GET /v1/me", "replies": [entry, ...]}: the route's
               next replies, used once each in order; then it answers normally
  log          every request so far: method, path, headers in order, body
  stats        {"refreshes": n, "issued": [every token issued], "served": {...}}
  file         {"name", "body_hex"}: serve those bytes at GET /downloads/<name>
  wait_served  {"route", "status", "count"}: answers once that many replies
               of that status are going out on that route (a reply counts
               once its headers are decided, before its last byte is sent,
               so a client holding a whole reply always finds it counted)
  oauth_mode   {"mode"}: how the authorize page answers from now on: "ok"
               (code and state), "deny" (error and error_description, the
               description from "description"), "wrong_state", "no_code"
  grant        {"client_id", "redirect_uri", "verifier", "code"?}: a code (the
               given one, else a new one) as if the authorize page had
               issued it for that verifier
  oauth_secrets  every code, state and verifier seen, for leak checks

A script entry may hold: "status", "body" (text), "body_hex" (raw bytes) or
"body_size" (that many "a"),
"headers" ({name: value} or [[name, value], ...]), "delay" (seconds before answering),
"stall" (never answer), "trickle" (seconds between single body bytes),
"wait_for" ({"route", "status", "count"}: hold the reply until then), and
"normal": true (after delay or wait, answer as the route normally does).

Every request is checked the way the client must send it: the headers
Content-Type, Accept, Authorization and User-Agent in that order, JSON
content type and accept, User-Agent "VeltoCloudClient/1", and exactly the
body keys the route expects. A request that breaks a rule is answered 400
and its log entry says why.

Routes are one table (ROUTES) of (method, path) -> (handler, authorised,
body keys); an endpoint is one more row. The download route checks only
that the client sends no header of the API's but its User-Agent.

The browser sign-in's two routes: GET /v1/oauth/authorize is asked by a
browser (no API headers) and checks the query the way the host must build
it (S256, a 43-character challenge, the registered redirect); it answers 302
to the redirect with a code that lives 60 s and serves one exchange.
POST /v1/oauth/token takes that code only with the same client id and
redirect and a verifier whose base64url(SHA-256) is the challenge; anything
else is 400 "invalid_grant".
"""

import base64
import hashlib
import itertools
import json
import os
import re
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER_AGENT = "VeltoCloudClient/1"
HEADER_ORDER = ["content-type", "accept", "authorization", "user-agent"]


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.access = {}          # access token -> valid
        self.refresh = None       # the one refresh token that is valid now
        self.issued = []          # every token handed out, for leak checks
        self.refreshes = 0
        self.scripts = {}         # route -> [entry, ...]
        self.served = {}          # "route status" -> count
        self.log = []
        self.serial = 0
        self.files = {}           # download name -> bytes
        self.codes = {}           # authorization code -> what it was issued for
        self.oauth_mode = "ok"
        self.oauth_description = "The owner denied access"
        self.oauth_secrets = []   # codes, states and verifiers seen

    def issue(self, expires_in):
        """A new pair; the previous refresh token stops working (rotation)."""
        with self.lock:
            self.serial += 1
            access = "at-%d-%s" % (self.serial, secrets.token_hex(12))
            refresh = "rt-%d-%s" % (self.serial, secrets.token_hex(12))
            self.access[access] = True
            self.refresh = refresh
            self.issued += [access, refresh]
            return {"access_token": access, "refresh_token": refresh,
                    "expires_in": expires_in, "token_type": "Bearer"}

    def count_served(self, route, status):
        with self.lock:
            key = "%s %d" % (route, status)
            self.served[key] = self.served.get(key, 0) + 1
            self.lock.notify_all()

    def wait_served(self, route, status, count):
        key = "%s %d" % (route, status)
        with self.lock:
            self.lock.wait_for(lambda: self.served.get(key, 0) >= count)

    def next_script(self, route):
        with self.lock:
            queue = self.scripts.get(route)
            return queue.pop(0) if queue else None


STATE = State()
TOKEN_LIFETIME = 3600


def handle_refresh(request, body):
    with STATE.lock:
        if body["refresh_token"] != STATE.refresh:
            return 401, {"error": "invalid refresh token"}
        STATE.refreshes += 1
    return 200, STATE.issue(TOKEN_LIFETIME)


REDIRECT_URI = "veltomac://oauth/callback"
CODE_LIFETIME = 60


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def challenge_of(verifier):
    return b64url(hashlib.sha256(verifier.encode()).digest())


def grant_code(client_id, redirect_uri, challenge, code=None):
    code = code or "code-" + secrets.token_hex(12)
    with STATE.lock:
        STATE.codes[code] = {"client_id": client_id, "redirect_uri": redirect_uri, "challenge": challenge,
                             "expires": time.monotonic() + CODE_LIFETIME}
        STATE.oauth_secrets.append(code)
    return code


def authorize(path):
    """The authorize page: (status, Location or None, problems)."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True)
    one = {name: values[0] for name, values in query.items() if len(values) == 1}
    expected = {"response_type": "code", "client_id": "velto-mac", "redirect_uri": REDIRECT_URI,
                "code_challenge_method": "S256", "scope": "openid profile", "idp": "apple"}
    problems = ["%s %r" % (name, one.get(name)) for name, value in expected.items() if one.get(name) != value]
    challenge = one.get("code_challenge", "")
    if not re.fullmatch(r"[A-Za-z0-9_-]{43}", challenge):
        problems.append("code_challenge %r" % challenge)
    state = one.get("state", "")
    if not state:
        problems.append("no state")
    if set(query) != set(expected) | {"code_challenge", "state"}:
        problems.append("query items %s" % sorted(query))
    if problems:
        return 400, None, problems
    with STATE.lock:
        STATE.oauth_secrets.append(state)
        mode, description = STATE.oauth_mode, STATE.oauth_description
    if mode == "deny":
        items = {"error": "access_denied", "error_description": description, "state": state}
    elif mode == "wrong_state":
        items = {"code": grant_code("velto-mac", REDIRECT_URI, challenge), "state": "not-" + state}
    elif mode == "no_code":
        items = {"state": state}
    else:
        items = {"code": grant_code("velto-mac", REDIRECT_URI, challenge), "state": state}
    return 302, REDIRECT_URI + "?" + urllib.parse.urlencode(items, quote_via=urllib.parse.quote), []


def handle_token(request, body):
    with STATE.lock:
        STATE.oauth_secrets.append(body["code_verifier"])
        issued = STATE.codes.pop(body["code"], None)  # single use, right or wrong
    if (body["grant_type"] != "authorization_code" or issued is None or time.monotonic() > issued["expires"]
            or body["client_id"] != issued["client_id"] or body["redirect_uri"] != issued["redirect_uri"]
            or challenge_of(body["code_verifier"]) != issued["challenge"]):
        return 400, {"error": "invalid_grant"}
    return 200, STATE.issue(TOKEN_LIFETIME)


def handle_sign_in(request, body):
    return 200, STATE.issue(TOKEN_LIFETIME)


USER = {"id": "u-1", "email": "owner@example.org", "role": "owner",
        "disabled": False, "created_at": "2026-01-01T00:00:00Z"}


def handle_me(request, body):
    return 200, USER


def handle_ack(request, body):
    return 200, {"status": "ok"}


def handle_empty(request, body):
    return 204, None


def device(device_id="dev-1"):
    return {"id": device_id, "machine_id": "m-1", "display_name": "Studio", "hostname": "studio",
            "app_version": "1.0", "online": True, "accepting": True, "created_at": "2026-01-01T00:00:00Z"}


def handle_register(request, body):
    return 200, device()


def handle_device(request, body):
    return 200, device(request.segment(3))


def handle_devices(request, body):
    return 200, {"devices": [device("dev-1"), device("dev-2")]}


def handle_capability(request, body):
    return 200, {"ticket": "ticket-1", "expires_at": "2026-01-01T00:05:00Z", "jti": "jti-1",
                 "device_id": body["device_id"]}


def handle_relay_session(request, body):
    return 200, {"id": "rs-1", "host": "relay.example.org", "ssh_port": 1, "agent_port": 2, "media_port": 3,
                 "expires_at": "2026-01-01T00:05:00Z"}


def handle_team(request, body):
    return 200, {"organization_id": "org-1", "role": "owner",
                 "members": [{"user_id": "u-1", "email": "owner@example.org", "role": "owner",
                              "created_at": "2026-01-01T00:00:00Z"}]}


def handle_invite(request, body):
    return 200, {"id": "inv-1", "email": body["email"], "created_at": "2026-01-01T00:00:00Z",
                 "expires_at": "2026-01-08T00:00:00Z"}


def handle_isolation(request, body):
    return 200, {"device": device(request.segment(3)),
                 "grant": {"allowed": True, "enabled": body["enabled"], "team_shared": False}}


def handle_jwks(request, body):
    return 200, {"keys": [{"kty": "OKP", "crv": "Ed25519", "x": "policy-key-x"}]}


def handle_releases(request, body):
    releases = [dict(RELEASE, version="1.%d" % i, is_latest=(i == 1)) for i in range(2)]
    return 200, {"releases": releases}


RELEASE = {"id": "r-1", "version": "1.0", "build": "100", "sha256": "00", "size_bytes": 1, "notes_en": "",
           "notes_pt": "", "filename": "", "is_latest": False, "published_at": "2026-01-01T00:00:00Z"}


def handle_proxy_profile(request, body):
    return 200, {"profile": {"id": "pp-1", "managedBy": "org-1", "label": "Office", "updatedAt": "2026-01-01",
                             "enabled": True, "mode": "pac", "pacUrl": "https://proxy.example.org/pac"}}


def handle_proxy_state(request, body):
    profile = body.get("profile_id")
    return 200, {"deviceId": request.segment(3), "profileId": profile, "appliedAt": body.get("applied_at"),
                 "lastError": body.get("last_error"), "systemProxy": body.get("system_proxy", "none"),
                 "userScope": body.get("user_scope", {"git": False, "ide": False, "env": False})}


def handle_bug_report(request, body):
    return 200, {"id": "bug-1", "status": "received", "created_at": "2026-01-01T00:00:00Z"}


def handle_download(request, body):
    with STATE.lock:
        data = STATE.files.get(request.segment(2))
    if data is None:
        return 404, {"error": "no such file"}
    return 200, data


def keys(*required, optional=()):
    """The bodies a route takes: exactly these keys, plus any of the optional ones."""
    return [frozenset(required + extra) for n in range(len(optional) + 1)
            for extra in itertools.combinations(optional, n)]


NO_BODY = None
DOWNLOAD = "download"  # sent without the API's own headers

# The call table: (method, path) -> (handler, authorised, body keys). A
# "<name>" in a path is one segment; a request's path must match the whole
# pattern, query included.
ROUTES = {
    ("POST", "/v1/auth/refresh"): (handle_refresh, False, keys("refresh_token", "machine_id")),
    ("POST", "/v1/oauth/token"): (handle_token, False, keys(
        "grant_type", "client_id", "code", "redirect_uri", "code_verifier", "machine_id")),
    ("POST", "/v1/auth/oauth/apple"): (handle_sign_in, False, keys(
        "identity_token", "machine_id", optional=("email", "full_name"))),
    ("POST", "/v1/auth/register"): (handle_sign_in, False, keys("email", "password", "machine_id")),
    ("POST", "/v1/auth/login"): (handle_sign_in, False, keys("email", "password", "machine_id")),
    ("GET", "/v1/me"): (handle_me, True, NO_BODY),
    ("DELETE", "/v1/me"): (handle_ack, True, keys("confirm_email")),
    ("POST", "/v1/devices/register"): (handle_register, True, keys(
        "machine_id", "display_name", "hostname", "app_version")),
    ("POST", "/v1/devices/<device id>/heartbeat"): (handle_device, True, keys(
        "online", "accepting", "app_version", "hostname", "display_name", "public_host", "public_ssh_port",
        "public_agent_port", "public_media_port", "direct_addresses")),
    ("GET", "/v1/devices"): (handle_devices, True, NO_BODY),
    ("DELETE", "/v1/devices/<device id>"): (handle_empty, True, NO_BODY),
    ("POST", "/v1/devices/<device id>/logout"): (handle_empty, True, NO_BODY),
    ("POST", "/v1/capabilities"): (handle_capability, True, keys(
        "device_id", "client_kind", optional=("key_fingerprint",))),
    ("POST", "/v1/relay/sessions"): (handle_relay_session, True, keys("device_id", "client_kind")),
    ("DELETE", "/v1/relay/sessions/<session id>"): (handle_empty, True, NO_BODY),
    ("GET", "/v1/team"): (handle_team, True, NO_BODY),
    ("POST", "/v1/team/invites"): (handle_invite, True, keys("email")),
    ("DELETE", "/v1/team/invites/<invite id>"): (handle_empty, True, NO_BODY),
    ("POST", "/v1/team/invites/<invite id>/accept"): (handle_ack, True, keys()),
    ("DELETE", "/v1/team/members/<user id>"): (handle_empty, True, NO_BODY),
    ("POST", "/v1/devices/<device id>/isolation"): (handle_isolation, True, keys("enabled")),
    ("GET", "/.well-known/jwks.json"): (handle_jwks, False, NO_BODY),
    ("GET", "/v1/releases/mac-ambervale?limit=<limit>"): (handle_releases, False, NO_BODY),
    ("GET", "/v1/proxy-profile"): (handle_proxy_profile, True, NO_BODY),
    # A whole state report, or a bare profile assignment.
    ("PUT", "/v1/devices/<device id>/proxy"): (handle_proxy_state, True, keys(
        "system_proxy", "user_scope", "profile_id", "applied_at", "last_error") + keys("profile_id")),
    ("POST", "/v1/bug-reports"): (handle_bug_report, True, keys(
        "message", "context", "screenshot_base64", "screenshot_mime", "surface", "app_version", "os_version")),
    ("GET", "/downloads/<file>"): (handle_download, DOWNLOAD, NO_BODY),
}


def route_pattern(path):
    parts = re.split(r"<[^>]+>", path)
    return re.compile("[^/?]+".join(re.escape(part) for part in parts))


PATTERNS = [(method, route_pattern(path), value) for (method, path), value in ROUTES.items()]


def find_route(method, path):
    for route_method, pattern, value in PATTERNS:
        if route_method == method and pattern.fullmatch(path):
            return value
    return None


def body_problems(accepted, body):
    return [] if frozenset(body) in accepted else ["body keys %s" % sorted(body)]


def header_problems(headers, authorised):
    names = [name.lower() for name, _ in headers]
    present = [name for name in names if name in HEADER_ORDER]
    expected = [name for name in HEADER_ORDER if name != "authorization" or authorised]
    problems = []
    if present != expected:
        problems.append("headers %s, expected %s" % (present, expected))
    values = {name.lower(): value for name, value in headers}
    if values.get("content-type") != "application/json":
        problems.append("content-type %r" % values.get("content-type"))
    if values.get("accept") != "application/json":
        problems.append("accept %r" % values.get("accept"))
    if values.get("user-agent") != USER_AGENT:
        problems.append("user-agent %r" % values.get("user-agent"))
    return problems


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Head and body go out as separate writes; without this every reply
        # would wait for the client's delayed acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass  # the request log is kept in STATE, never printed

    def segment(self, index):
        """One segment of the request's path, as sent (still percent-encoded)."""
        parts = self.path.split("?")[0].split("/")
        return parts[index] if index < len(parts) else ""

    def do_GET(self):
        self.serve()

    do_POST = do_PUT = do_DELETE = do_GET

    def serve(self):
        if self.command == "GET" and self.path.split("?")[0] == "/v1/oauth/authorize":
            self.serve_authorize()
            return
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        route = "%s %s" % (self.command, self.path)
        headers = list(self.headers.items())
        entry = {"method": self.command, "path": self.path, "headers": headers,
                 "body": raw.decode("utf-8", "replace"), "problems": []}
        with STATE.lock:
            STATE.log.append(entry)
        script = STATE.next_script(route)
        if script is not None:
            if "wait_for" in script:
                wait = script["wait_for"]
                STATE.wait_served(wait["route"], wait["status"], wait["count"])
            if script.get("delay"):
                threading.Event().wait(script["delay"])
            if script.get("stall"):
                # Holds the connection without a byte until the client gives up.
                self.close_connection = True
                try:
                    self.connection.recv(1)
                except OSError:
                    pass
                return
            if not script.get("normal"):
                self.reply_scripted(route, script)
                return
        status, reply = self.answer(route, headers, raw, entry)
        if isinstance(reply, bytes):
            self.send(route, status, reply, "application/octet-stream")
        else:
            self.send(route, status, b"" if reply is None else json.dumps(reply).encode())

    def serve_authorize(self):
        """A browser's request: no API headers, a redirect or a refusal."""
        route = "GET /v1/oauth/authorize"
        status, location, problems = authorize(self.path)
        with STATE.lock:
            STATE.log.append({"method": "GET", "path": self.path, "headers": list(self.headers.items()),
                              "body": "", "problems": problems})
        if location is None:
            self.send(route, status, json.dumps({"error": "; ".join(problems)}).encode())
            return
        self.send_response(status)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        STATE.count_served(route, status)
        self.end_headers()

    def answer(self, route, headers, raw, entry):
        found = find_route(self.command, self.path)
        if found is None:
            return 404, {"error": "no such route"}
        handler, authorised, accepted_bodies = found
        if authorised == DOWNLOAD:
            if [name for name, _ in headers if name.lower() in HEADER_ORDER] != ["User-Agent"]:
                entry["problems"].append("download headers %s" % [name for name, _ in headers])
            authorised = False
        else:
            entry["problems"] += header_problems(headers, authorised)
        body = None
        if accepted_bodies is not None:
            try:
                body = json.loads(raw)
                if not isinstance(body, dict):
                    entry["problems"].append("body is not an object")
                else:
                    entry["problems"] += body_problems(accepted_bodies, body)
            except ValueError:
                entry["problems"].append("body is not JSON")
        elif raw:
            entry["problems"].append("unexpected body")
        if entry["problems"]:
            return 400, {"error": "; ".join(entry["problems"])}
        if authorised:
            token = dict((k.lower(), v) for k, v in headers).get("authorization", "")
            with STATE.lock:
                valid = token.startswith("Bearer ") and STATE.access.get(token[7:], False)
            if not valid:
                return 401, {"error": "invalid token"}
        return handler(self, body)

    def reply_scripted(self, route, script):
        if "body_hex" in script:
            body = bytes.fromhex(script["body_hex"])
        elif "body_size" in script:
            body = b"a" * script["body_size"]
        else:
            body = script.get("body", "").encode()
        status = script.get("status", 200)
        self.send_response(status)
        headers = script.get("headers", [])
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        STATE.count_served(route, status)
        self.end_headers()
        if script.get("trickle"):
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                threading.Event().wait(script["trickle"])
        else:
            self.wfile.write(body)

    def send(self, route, status, body, content_type="application/json"):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        STATE.count_served(route, status)
        self.end_headers()
        self.wfile.write(body)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(folder, name):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return key, cert


def make_server_cert(folder, name, ca, names):
    key, csr, cert = (os.path.join(folder, name + ext) for ext in (".key", ".csr", ".pem"))
    extensions = os.path.join(folder, name + ".ext")
    with open(extensions, "w") as out:
        out.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % names)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
    openssl("x509", "-req", "-in", csr, "-CA", ca[1], "-CAkey", ca[0], "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", extensions)
    return cert, key


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that refuses our certificate or hangs up is what several
        # tests do on purpose; anything else is worth a trace.
        if not isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            super().handle_error(request, client_address)


def listen(certificate=None, handler=None, address="127.0.0.1"):
    server = Server((address, 0), handler or Handler)
    if certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*certificate)
        # The handshake happens in the connection's own thread, so a client that
        # never finishes one does not hold up accepting the next.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def command(line):
    request = json.loads(line)
    op = request["op"]
    if op == "session":
        return STATE.issue(request.get("expires_in", TOKEN_LIFETIME))
    if op == "revoke":
        with STATE.lock:
            STATE.access = {token: False for token in STATE.access}
        return {}
    if op == "script":
        with STATE.lock:
            STATE.scripts.setdefault(request["route"], []).extend(request["replies"])
        return {}
    if op == "log":
        with STATE.lock:
            return {"requests": list(STATE.log)}
    if op == "stats":
        with STATE.lock:
            return {"refreshes": STATE.refreshes, "issued": list(STATE.issued), "served": dict(STATE.served)}
    if op == "file":
        with STATE.lock:
            STATE.files[request["name"]] = bytes.fromhex(request["body_hex"])
        return {}
    if op == "oauth_mode":
        with STATE.lock:
            STATE.oauth_mode = request["mode"]
            STATE.oauth_description = request.get("description", STATE.oauth_description)
        return {}
    if op == "grant":
        return {"code": grant_code(request["client_id"], request["redirect_uri"], challenge_of(request["verifier"]),
                                   request.get("code"))}
    if op == "oauth_secrets":
        with STATE.lock:
            return {"secrets": list(STATE.oauth_secrets)}
    if op == "wait_served":
        STATE.wait_served(request["route"], request["status"], request["count"])
        return {}
    return {"error": "unknown op " + op}


def main():
    folder = sys.argv[1]
    trusted = make_ca(folder, "ca")
    untrusted_ca = make_ca(folder, "other-ca")
    ports = {
        "tls": listen(make_server_cert(folder, "server", trusted, "IP:127.0.0.1,DNS:localhost")),
        "untrusted": listen(make_server_cert(folder, "untrusted", untrusted_ca, "IP:127.0.0.1,DNS:localhost")),
        "wronghost": listen(make_server_cert(folder, "wronghost", trusted, "DNS:wrong.example")),
        "plain": listen(),
        "ca": trusted[1],
    }
    serve_commands(ports, command)


def serve_commands(ports, answer):
    """Prints the ports as one JSON line, then answers each command line of
    standard input with one JSON line, until the input ends."""
    print(json.dumps(ports), flush=True)
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(answer(line)), flush=True)


if __name__ == "__main__":
    main()
