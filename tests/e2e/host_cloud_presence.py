#!/usr/bin/python3
"""The headless host in the cloud's device directory, against the stand-in
cloud: registration (with one refused token refreshed), the immediate
heartbeat, the team snapshot, the final heartbeat at SIGTERM, and a session
the cloud ends at the next launch while SSH goes on accepting.

The host trusts only the system's CA bundle, so the test runs in a network
and mount namespace of its own (only lo up) with the stand-in's CA bound
over that bundle; nothing outside the namespace sees either. The session
comes from the browser sign-in program, as an owner's would.

Usage: host_cloud_presence.py <build folder>
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip  # noqa: E402
from cloud_standin_process import StandIn  # noqa: E402
from headless_host import Host, listening  # noqa: E402
from scratch import scratch_parent  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SIGN_IN = os.path.join(BUILD, "tests", "programs", "cloud_sign_in")
HOST = os.path.join(BUILD, "app", "VeltoMacAmbervale")
SYSTEM_CA = "/etc/ssl/certs/ca-certificates.crt"
TIMEOUT = 60
INSIDE = "VELTO_PRESENCE_NAMESPACE"

# Plays the browser: asks the authorize page, then opens the callback the
# way the scheme's desktop entry would.
XDG_OPEN = r'''#!/bin/sh
location=$(curl -sS --cacert "$STANDIN_CA" -o /dev/null -w '%{redirect_url}' "$1") || exit 1
exec "$HOST_BINARY" "$location"
'''

REGISTER = "POST /v1/devices/register"
HEARTBEAT = "POST /v1/devices/dev-1/heartbeat"
HEARTBEAT_KEYS = {"online", "accepting", "app_version", "hostname", "display_name", "public_host",
                  "public_ssh_port", "public_agent_port", "public_media_port", "direct_addresses"}


def enter_namespace():
    """Runs this script again in its own network and mount namespace."""
    if os.environ.get(INSIDE):
        return
    if not shutil.which("unshare") or subprocess.run(["unshare", "-n", "-m", "true"],
                                                     capture_output=True).returncode != 0:
        skip("no network and mount namespaces here")
    os.execvpe("unshare", ["unshare", "-n", "-m", "--propagation", "private", sys.executable, *sys.argv],
               dict(os.environ, **{INSIDE: "1"}))


def sign_in(stand_in, home, scratch):
    """The owner's session, stored where the host will find it."""
    bin_folder = os.path.join(scratch, "bin")
    os.makedirs(bin_folder)
    with open(os.path.join(bin_folder, "xdg-open"), "w") as out:
        out.write(XDG_OPEN)
    os.chmod(os.path.join(bin_folder, "xdg-open"), 0o755)
    runtime = tempfile.mkdtemp(prefix="runtime-", dir=scratch)
    env = {"HOME": home, "PATH": bin_folder + ":/usr/bin:/bin", "XDG_RUNTIME_DIR": runtime,
           "STANDIN_CA": stand_in.ca, "HOST_BINARY": HOST, "LANG": "C.UTF-8",
           "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-session-bus"),
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}
    run = subprocess.run([SIGN_IN, "--base", stand_in.url, "--ca", stand_in.ca, "--sign-in"], env=env,
                         capture_output=True, text=True, timeout=TIMEOUT)
    return "attempt 1 done" in run.stdout, run.stdout + run.stderr


def write_defaults(home, base_url):
    folder = os.path.join(home, ".config", "VeltoMacAmbervale")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "defaults.json")
    with open(path, "w") as out:
        json.dump({"cloudBaseURL": base_url, "cloudRelayEnabled": False}, out)
    os.chmod(path, 0o600)


def body(request):
    return json.loads(request["body"])


def main():
    enter_namespace()
    if not os.access(SIGN_IN, os.X_OK) or not os.access(HOST, os.X_OK):
        skip("the programs are not built")
    if not shutil.which("curl"):
        skip("curl is not installed")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="cloud-presence-", dir=scratch_parent(BUILD))
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    os.makedirs(os.path.join(scratch, "standin"))
    stand_in = StandIn(os.path.join(scratch, "standin"))
    subprocess.run(["mount", "--bind", stand_in.ca, SYSTEM_CA], check=True)
    host = None
    try:
        signed, detail = sign_in(stand_in, home, scratch)
        if not checks.expect(signed, "the browser sign-in stores a session", detail):
            return checks.finish()
        write_defaults(home, stand_in.url)

        # ---- first launch: a registration refused once, refreshed, repeated
        stand_in.command(op="script", route=REGISTER, replies=[{"status": 401, "body": '{"error":"expired"}'}])
        refreshes = stand_in.command(op="stats")["refreshes"]
        host = Host(BUILD, home)
        host.start()
        checks.expect(host.accepting() is not None, "the host accepts clients")
        stand_in.command(op="wait_served", route=HEARTBEAT, status=200, count=1)
        registrations = stand_in.requests(REGISTER)
        checks.expect(len(registrations) == 2, "a refused registration is repeated once", len(registrations))
        checks.expect(stand_in.command(op="stats")["refreshes"] == refreshes + 1, "with one token refresh")
        checks.expect(set(body(registrations[-1])) == {"machine_id", "display_name", "hostname", "app_version"},
                      "the registration carries its 4 keys", registrations[-1]["body"])
        beat = body(stand_in.requests(HEARTBEAT)[0])
        checks.expect(set(beat) == HEARTBEAT_KEYS, "the heartbeat carries exactly its 10 keys", beat)
        checks.expect(beat["online"] is False and beat["accepting"] is False,
                      "with only lo up the host is not reachable", beat)
        stand_in.command(op="wait_served", route="GET /v1/team", status=200, count=1)
        checks.expect(True, "the team snapshot is fetched")

        # ---- SIGTERM: the final heartbeat, then a clean exit. The launch
        # ends with a second team snapshot; the stop comes after it.
        stand_in.command(op="wait_served", route="GET /v1/team", status=200, count=2)
        host.process.send_signal(signal.SIGTERM)
        code = host.process.wait(timeout=TIMEOUT)
        checks.expect(code == 0, "SIGTERM ends the host with status 0", code)
        beats = stand_in.requests(HEARTBEAT)
        final = body(beats[-1]) if beats else {}
        checks.expect(len(beats) == 2 and final.get("online") is False and final.get("app_version") == ""
                      and final.get("direct_addresses") == [], "the final heartbeat goes out before the exit", beats)
        host.close_output()

        # ---- next launch: the cloud refuses the refresh; SSH goes on
        stand_in.command(op="revoke")
        stand_in.command(op="script", route="POST /v1/auth/refresh",
                         replies=[{"status": 403, "body": '{"error":"refresh revoked"}'}])
        host = Host(BUILD, home)
        host.start()
        checks.expect(host.accepting() is not None, "the host accepts clients again")
        stand_in.command(op="wait_served", route="POST /v1/auth/refresh", status=403, count=1)
        checks.expect(host.wait_for_log("cloud session expired"),
                      "the refused refresh ends the session")
        checks.expect(listening(host.ports[0]), "SSH still accepts after the session ended")
        checks.expect(len(stand_in.requests(REGISTER)) == 2, "a host without a session does not register")
        issued = stand_in.command(op="stats")["issued"]
        text = host.log() + "\n".join(host.output.lines) + host.stderr()
        leaked = [token for token in issued if token in text]
        checks.expect(not leaked, "no token reaches the log or the output", len(leaked))
    finally:
        if host:
            if checks.failures:
                host.print_log_tail()
            host.stop()
        stand_in.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
