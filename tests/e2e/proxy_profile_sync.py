#!/usr/bin/python3
"""The account's proxy profile synchronised end to end against the stand-in
cloud, one row of the scenario table per run (proxy_flow's "sync": the
host's flow, its cloud client, git and the editor settings of an account,
the approved root helper), each row checked by the PUT bodies the cloud
recorded, nulls included. On the private machine of proxy_sandbox.py the
applied proxies are then used for real: a git clone over dumb HTTP through
tinyproxy, one through microsocks as socks5h, and curl with the profile's
environment honouring NO_PROXY, all to origins on addresses that are not
loopback.

Usage: proxy_profile_sync.py <build folder>
"""

import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, wait_until  # noqa: E402
from cloud_standin_process import StandIn  # noqa: E402
import proxy_sandbox as box  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NEEDED = ("tinyproxy", "microsocks", "git", "curl", "gsettings", "dconf", "openssl")
PROFILE_ROUTE = "GET /v1/proxy-profile"
DEVICE = "dev-1"
PUT_ROUTE = "PUT /v1/devices/%s/proxy" % DEVICE
# The second origin, which the profiles' bypass list names.
BYPASSED_ADDRESS = "10.77.0.2"
APPROVAL_TEXT = "Um administrador aprova o helper com “sudo VeltoProxyHelper --approve <uid>” para aplicar o proxy do sistema."
APPLIED_AT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


def profile(pid, **fields):
    base = {"id": pid, "managedBy": "quillmere", "label": "Office", "updatedAt": "2026-01-01", "enabled": True,
            "mode": "explicit", "bypass": [BYPASSED_ADDRESS]}
    base.update(fields)
    return base


def state(system, git=False, ide=False, env=False, profile_id=None, applied=False, error=None):
    """A PUT body; applied_at is True when a time must be there."""
    return {"system_proxy": system, "user_scope": {"git": git, "ide": ide, "env": env}, "profile_id": profile_id,
            "applied_at": True if applied else None, "last_error": error}


def same_body(body, expected):
    body = dict(body)
    stamped = body.get("applied_at")
    if expected["applied_at"] is True:
        if not isinstance(stamped, str) or not APPLIED_AT.match(stamped):
            return False
        body["applied_at"] = True
    elif "applied_at" not in body:
        return False
    if callable(expected["last_error"]):
        if not expected["last_error"](body.get("last_error")):
            return False
        body["last_error"] = expected["last_error"]
    return body == expected


def communication_failure(text):
    return isinstance(text, str) and text.startswith("Couldn’t communicate with a helper application: ")


class Machine:
    """The account, the approved helper, the peers and the stand-in cloud."""

    def __init__(self):
        self.program = box.stage_program(os.path.join(BUILD, "tests", "programs", "proxy_flow"), "/mnt/bin")
        self.home = box.account_home(box.ACCOUNT, "owner")
        self.settings = os.path.join(self.home, ".config", "Code", "User", "settings.json")
        os.makedirs(os.path.dirname(self.settings))
        with open(self.settings, "w") as out:
            out.write('{\n  // the owner\'s own\n  "editor.fontSize": 13\n}\n')
        subprocess.run(["chown", "-R", "%d:%d" % (box.ACCOUNT, box.ACCOUNT), os.path.join(self.home, ".config")],
                       check=True)
        self.proxy = box.Tinyproxy("/mnt")
        self.socks = box.Microsocks()
        subprocess.run(["ip", "addr", "add", BYPASSED_ADDRESS + "/32", "dev", "lo"], check=True)
        self.site = "/mnt/site"
        os.makedirs(self.site)
        self.origin = box.Origin(self.site)
        os.makedirs("/mnt/cloud", mode=0o755)
        self.cloud = StandIn("/mnt/cloud")
        tokens = self.cloud.command(op="session", expires_in=3600)
        self.tokens = (tokens["access_token"], tokens["refresh_token"])

    def approve(self):
        self.flow("register")
        subprocess.run([os.path.join(box.BUNDLE, "libexec", "VeltoProxyHelper"), "--approve", str(box.ACCOUNT)],
                       check=True, capture_output=True, timeout=60)
        return wait_until(lambda: self.flow("availability") == ["{\"availability\":\"ready\"}"], 30)

    def run(self, *argv, env=None):
        return box.as_account(box.ACCOUNT, self.home, list(argv), env=env or {})

    def flow(self, *argv):
        return self.run(*self.program, box.BUNDLE, *argv).stdout.splitlines()

    def sync(self, served_profile, runs=1, fetches=1):
        """Sync runs with the cloud serving this profile (None: none, a
        text: that raw body) to each of the fetches of each run; answers the
        printed lines and the new PUTs."""
        before = len(self.cloud.requests(PUT_ROUTE))
        body = served_profile if isinstance(served_profile, str) else json.dumps({"profile": served_profile})
        replies = [{"status": 200, "body": body}] * (runs * fetches)
        self.cloud.command(op="script", route=PROFILE_ROUTE, replies=replies)
        lines = [json.loads(line) for line in self.flow("sync", self.cloud.url, self.cloud.ca, *self.tokens, DEVICE,
                                                        str(runs))]
        puts = [json.loads(r["body"]) for r in self.cloud.requests(PUT_ROUTE)[before:]]
        return lines, puts

    def git_proxy(self):
        return self.run("git", "config", "--global", "--get", "http.proxy").stdout.strip()

    def editor_text(self):
        with open(self.settings) as text:
            return text.read()

    def helper_log(self):
        with open(box.HELPER_LOG, errors="replace") as log:
            return log.read()


def table(checks, m):
    http = profile("p-http", http={"host": "127.0.0.1", "port": m.proxy.port})
    socks = profile("p-socks", socks5={"host": "127.0.0.1", "port": m.socks.port})
    pac_url = m.origin.url + "/proxy.pac"
    pac = profile("p-pac", mode="pac", pacUrl=pac_url)
    foreign = dict(http, id="p-foreign", managedBy="another-tenant")
    disabled = dict(http, id="p-off", enabled=False)
    http_url = "http://127.0.0.1:%d" % m.proxy.port
    socks_url = "socks5h://127.0.0.1:%d" % m.socks.port

    # name, served profile, the PUT bodies, what else must hold afterwards
    rows = [
        ("an explicit profile while the helper is ready", http,
         [state("applied", True, True, True, "p-http", True)],
         lambda: m.git_proxy() == http_url and '"http.proxy": "%s"' % http_url in m.editor_text()
         and os.path.exists(m.settings + ".velto-backup") and "setHTTP 127.0.0.1:%d bypass=12" % m.proxy.port in m.helper_log()),
        ("a profile another tenant manages", foreign,
         [state("failed", error="Perfil não é gerenciado pelo Quillmere; recusado.")],
         lambda: m.git_proxy() == http_url),
        ("no profile while the helper is ready", None,
         [state("cleared")],
         lambda: m.git_proxy() == "" and "http.proxy" not in m.editor_text()
         and m.helper_log().count("clearPAC limpos=1 verified=true") == 1),
        ("a disabled profile", disabled,
         [state("cleared", profile_id="p-off")],
         lambda: m.helper_log().count("clearPAC limpos=1 verified=true") == 2),
        ("a PAC profile while the helper is ready", pac,
         [state("applied", profile_id="p-pac", applied=True)],
         lambda: m.git_proxy() == "" and "setPAC url=%s aplicados=1 falhas=0 verified=true" % pac_url in m.helper_log()),
        ("a socks5-only profile while the helper is ready", socks,
         [state("applied", True, True, True, "p-socks", True)],
         lambda: m.git_proxy() == socks_url and m.helper_log().count("setHTTP") == 1),
        ("a cloud answer that does not decode", "{not json",
         [state("failed", error="Unexpected cloud response.")],
         lambda: m.git_proxy() == socks_url),
    ]
    for name, served, bodies, after in rows:
        lines, puts = m.sync(served)
        checks.expect(len(puts) == len(bodies) and all(map(same_body, puts, bodies)), name, (puts, lines))
        checks.expect(after(), name + ": applied or cleared as it says")


def approval_rows(checks, m):
    """The account taken off the allow list: the helper awaits approval."""
    with open("/etc/velto/proxy-helper.conf") as allow:
        kept = allow.read()
    with open("/etc/velto/proxy-helper.conf", "w") as allow:
        allow.write("")
    try:
        http = profile("p-http", http={"host": "127.0.0.1", "port": m.proxy.port})
        cleared_before = m.helper_log().count("clearPAC")
        lines, puts = m.sync(None)
        checks.expect(len(puts) == 1 and same_body(puts[0], state("cleared")) and
                      m.helper_log().count("clearPAC") == cleared_before,
                      "no profile while the helper awaits approval: cleared without calling it", (puts, lines))
        lines, puts = m.sync(http, runs=2)
        expected = state("requires_approval", True, True, True, "p-http", True, APPROVAL_TEXT)
        checks.expect(len(puts) == 2 and all(same_body(p, expected) for p in puts),
                      "an explicit profile while the helper awaits approval", (puts, lines))
        prompts = [l for l in lines if l.get("notification", {}).get("identifier") == "proxy-helper-approval"]
        checks.expect(len(prompts) == 1 and "--approve %d" % box.ACCOUNT in prompts[0]["notification"]["body"],
                      "the owner is asked once per launch, with the approval command", prompts)
        checks.expect([l.get("prompt") for l in lines if "state" in l] == [True, True],
                      "the prompt is affirmative", lines)
    finally:
        with open("/etc/velto/proxy-helper.conf", "w") as allow:
            allow.write(kept)


def silent_helper_row(checks, m):
    """A current helper that hangs up on every apply: one reload, which
    synchronises again inside, then one more apply; both runs report the
    failure."""
    http = profile("p-http", http={"host": "127.0.0.1", "port": m.proxy.port})
    with box.HelperStub("apply-hang-up", 0, "/run/velto/silent"):
        # The reload's inner run fetches the profile too.
        lines, puts = m.sync(http, fetches=2)
    expected = state("failed", True, True, True, "p-http", True, communication_failure)
    checks.expect(len(puts) == 2 and all(same_body(p, expected) for p in puts),
                  "a helper that hangs up: the inner and the outer run report the failure", (puts, lines))
    order = [("reloading", l["reloading"]) if "reloading" in l else "state" for l in lines if "notification" not in l]
    checks.expect(order == [("reloading", True), "state", ("reloading", False), "state"],
                  "one reload, published while it runs, with the inner run inside it", order)


def through_proxies(checks, m):
    """The applied proxies carry real traffic to the origins."""
    repo = os.path.join(m.site, "repo.git")
    subprocess.run(["git", "init", "-q", "--bare", repo], check=True)
    work = "/mnt/work"
    subprocess.run(["git", "init", "-q", work], check=True)
    with open(os.path.join(work, "README"), "w") as readme:
        readme.write("cloned through the proxy\n")
    for argv in (["add", "README"], ["-c", "user.name=t", "-c", "user.email=t@e", "commit", "-qm", "one"],
                 ["push", "-q", repo, "HEAD:refs/heads/main"]):
        subprocess.run(["git", "-C", work, *argv], check=True)
    subprocess.run(["git", "-C", repo, "symbolic-ref", "HEAD", "refs/heads/main"], check=True)
    subprocess.run(["git", "-C", repo, "update-server-info"], check=True)

    http = profile("p-http", http={"host": "127.0.0.1", "port": m.proxy.port})
    m.sync(http)
    clone = m.run("git", "clone", "-q", m.origin.url + "/repo.git", os.path.join(m.home, "via-http"))
    proxied = m.proxy.requests("GET %s/repo.git/info/refs" % m.origin.url)
    checks.expect(clone.returncode == 0 and os.path.exists(os.path.join(m.home, "via-http", "README")) and proxied,
                  "git clone over dumb HTTP goes through tinyproxy", clone.stderr[-500:])

    m.sync(profile("p-socks", socks5={"host": "127.0.0.1", "port": m.socks.port}))
    before = len(m.origin.paths)
    env = {"GIT_TRACE_CURL": "1", "GIT_TRACE_CURL_NO_DATA": "1"}
    clone = m.run("git", "clone", "-q", m.origin.url + "/repo.git", os.path.join(m.home, "via-socks"), env=env)
    checks.expect(clone.returncode == 0 and len(m.origin.paths) > before and
                  "SOCKS5 connect to %s:%d" % (box.ORIGIN_ADDRESS, m.origin.port) in clone.stderr,
                  "git clone with socks5h goes through microsocks", clone.stderr[-800:])

    environment = json.loads(m.run(*m.program, "environment", json.dumps(http)).stdout)
    with open(os.path.join(m.site, "page.html"), "w") as page:
        page.write("origin page\n")
    bypassed = box.Origin(m.site, BYPASSED_ADDRESS)
    proxied_before = len(m.proxy.requests(""))
    via = m.run("curl", "-sS", m.origin.url + "/page.html?curl", env=environment)
    checks.expect(via.stdout == "origin page\n" and len(m.proxy.requests("/page.html?curl")) == 1,
                  "curl with the profile's environment goes through tinyproxy", via.stderr)
    direct = m.run("curl", "-sS", bypassed.url + "/page.html?bypassed", env=environment)
    checks.expect(direct.stdout == "origin page\n" and "/page.html?bypassed" in bypassed.paths and
                  len(m.proxy.requests("")) == proxied_before + 1,
                  "and honours NO_PROXY for the bypassed origin", (environment.get("NO_PROXY"), direct.stderr))


def main():
    box.enter_namespace(NEEDED)
    box.prepare_machine()
    box.stage_bundle(BUILD, SOURCE)
    checks = Checks()
    m = Machine()
    if not checks.expect(m.approve(), "the helper is approved and ready"):
        checks.finish()
    table(checks, m)
    approval_rows(checks, m)
    silent_helper_row(checks, m)
    through_proxies(checks, m)
    m.cloud.stop()
    checks.finish()


if __name__ == "__main__":
    main()
