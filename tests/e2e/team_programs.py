"""Every program the host starts for a teammate runs in the teammate's
sandbox, end to end: agent_server_host armed by a policy signed here
(lib/team_cloud.py, the real team isolation controller and sandbox), a
member's ticket, and a stand-in `xcrun` written in Python, first on the
host's PATH, that writes down who ran it: its uid, its control group, its
NoNewPrivs flag, HOME and the names of its environment. The same stand-in,
as `certutil` and `pk12util`, writes the same down for the NSS tools the
real signing keychain tool (velto-security) starts, and hands over to the
real ones: the signing methods' keychain runs are in the table too. The
host's signing tool folder is the stand-in's, so the signing wrappers the
host writes into the teammate's bin (first on its PATH) hand over to the
stand-in as `xcrun` and `codesign`; a teammate's script that signs runs the
wrapper, whose keychain unlock and signing tool are in the table as well.
A member's signing.remove of its App Store Connect key removes every key
file of its folder, or names the one that stayed.

A screenshot a member's media viewer asks for (a "screenshot" event on the
media port), or its input client armed by its ticket on the input port,
runs the stand-in the same way, writing its picture in the teammate's own
tmp.

A member's `simulators.list` runs the stand-in as the teammate account, in
the teammate's group, with the teammate's HOME and none of the host's
variables. A `usercustomize.py` the teammate planted in its home (Python
runs it at every start of the stand-in) runs, but inside the sandbox: the
files it tries to write outside are never there. Every other method a
teammate may call that starts a program is in one table with the same
check. A host whose folders cannot hold the stand-in (not root: /opt is not
ours to write) skips."""

import json
import os
import pwd
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)
from agent_client import call, connect  # noqa: E402
from checks import skip  # noqa: E402
from scratch import run_in_scratch  # noqa: E402
import team_cloud as team  # noqa: E402
from host_agent_models import StandIn, chunk, call as tool_call  # noqa: E402

TIMEOUT = 60
UDID = "6F1C2B9A-0D3E-4A5B-8C7D-9E0F1A2B3C4D"
HOST_SECRET = "velto-e2e-host-only-5c1d"
ACCOUNT = "velto-teammate"
RECORDS = "xcrun-probe.jsonl"
# The tools velto-security starts, found on the PATH it is given.
NSS_TOOLS = ("certutil", "pk12util")
# The signing tool the codesign wrapper hands over to; the stand-in only notes
# its run.
SIGNING_TOOLS = ("codesign",)
BUNDLE_PASSWORD = "e2e bundle pass"
PLANT_RAN = "usercustomize-ran"

# What the stand-in answers as xcrun: one booted device, and success for
# every other verb; as any other tool it hands over to the real one. Each run
# appends what it saw to $HOME/xcrun-probe.jsonl.
PROBE = r'''#!/usr/bin/python3
import json, os, sys
tool = os.path.basename(sys.argv[0])
def status(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
with open("/proc/self/cgroup") as f:
    group = f.read()
record = {"tool": tool, "argv": sys.argv[1:], "uid": os.getuid(), "euid": os.geteuid(), "cgroup": group,
          "noNewPrivs": status("NoNewPrivs"), "home": os.environ.get("HOME"), "names": sorted(os.environ)}
with open(os.path.join(os.environ.get("HOME", "/nonexistent"), "%s"), "a") as out:
    out.write(json.dumps(record) + "\n")
if tool == "codesign":
    sys.exit(0)
if tool != "xcrun":
    os.execv("/usr/bin/" + tool, ["/usr/bin/" + tool] + sys.argv[1:])
if sys.argv[1:3] == ["simctl", "io"] and sys.argv[4:5] == ["screenshot"]:
    with open(sys.argv[5], "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n")
if sys.argv[1:4] == ["simctl", "list", "devices"]:
    print(json.dumps({"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-17-2": [
        {"udid": "%s", "name": "Probe Phone", "state": "Booted", "isAvailable": True}]}}))
''' % (RECORDS, UDID)

# Planted by the teammate in its home: Python runs it whenever the stand-in
# starts with that HOME. It tries to write outside the sandbox, and notes in
# its home that it ran.
PLANT = r'''import os
for target in %r:
    try:
        with open(target, "w") as out:
            out.write("planted by a teammate\n")
    except OSError:
        pass
with open(os.path.join(os.environ.get("HOME", "/nonexistent"), "%s"), "a") as out:
    out.write("ran\n")
'''


def python_version():
    done = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          capture_output=True, text=True, check=True)
    return done.stdout.strip()


def install_probe():
    """The stand-in in a folder of its own below /opt, which the sandbox
    shows read-only as it shows the system's tools."""
    if os.geteuid() != 0 or not os.access("/opt", os.W_OK):
        skip("the stand-in xcrun needs a folder the sandbox shows (/opt), which only root may write here")
    folder = tempfile.mkdtemp(prefix="velto-e2e-xcrun-", dir="/opt")
    os.chmod(folder, 0o755)
    for tool in ("xcrun",) + NSS_TOOLS + SIGNING_TOOLS:
        probe = os.path.join(folder, tool)
        with open(probe, "w") as f:
            f.write(PROBE)
        os.chmod(probe, 0o755)
    return folder


def plant(tenant, outside):
    folder = os.path.join(tenant, ".local", "lib", f"python{python_version()}", "site-packages")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "usercustomize.py"), "w") as f:
        f.write(PLANT % (outside, PLANT_RAN))
    for root, dirs, files in os.walk(os.path.join(tenant, ".local")):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o755)
        for name in files:
            os.chmod(os.path.join(root, name), 0o644)
    os.chmod(os.path.join(tenant, ".local"), 0o755)


def teammate_group():
    """The control group a teammate's sandbox is put in, or why none can be
    made here (no cgroup v2, or a group of the host's it may not write)."""
    with open("/proc/self/cgroup") as f:
        unified = [line.strip()[3:] for line in f if line.startswith("0::")]
    mount = None
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            if fields[2] == "cgroup2":
                mount = fields[1]
    if not unified or mount is None:
        return None, "no cgroup v2 file system is mounted"
    folder = mount + unified[0].rstrip("/")
    if not os.access(folder, os.W_OK) or not os.path.exists(os.path.join(folder, "cgroup.procs")):
        return None, f"the host's group {folder} cannot hold groups of its own"
    return "velto-teammate-" + team.ALICE.encode().hex(), None


class Probe:
    """The records the stand-in wrote in the teammate's home."""

    def __init__(self, tenant):
        self.file = os.path.join(tenant, RECORDS)

    def clear(self):
        if os.path.exists(self.file):
            os.remove(self.file)

    def records(self):
        if not os.path.exists(self.file):
            return []
        with open(self.file) as f:
            return [json.loads(line) for line in f if line.strip()]


def check_records(what, records, expected_argvs, expect, reply, checks):
    """Each run of the stand-in was the teammate's: its uid, its group, no new
    privileges, its HOME, none of the host's variables; and the method ran
    the tools it should (one argv start, or several)."""
    ran = [" ".join([r.get("tool", "xcrun")] + r["argv"]) for r in records]
    for expected_argv in (expected_argvs,) if isinstance(expected_argvs, str) else expected_argvs:
        checks.expect(any(run.startswith(expected_argv) for run in ran),
                      f"{what} runs `{expected_argv}` in the teammate's home", (ran, str(reply)[-600:]))
    for record, run in zip(records, ran):
        argv = run if len(run) <= 72 else run[:69] + "..."
        checks.expect(record["uid"] == expect["uid"] and record["euid"] == expect["uid"],
                      f"{what}: `{argv}` runs as the teammate's account (uid {expect['uid']})",
                      (record["uid"], record["euid"]))
        if expect["group"]:
            last = [line for line in record["cgroup"].splitlines() if line.startswith("0::")]
            checks.expect(bool(last) and last[0].rstrip("/").endswith("/" + expect["group"]),
                          f"{what}: `{argv}` runs in the teammate's control group", record["cgroup"])
        checks.expect(record["noNewPrivs"] == "1", f"{what}: `{argv}` can gain no privileges",
                      record["noNewPrivs"])
        checks.expect(record["home"] == expect["home"], f"{what}: `{argv}` has the teammate's HOME",
                      record["home"])
        leaked = sorted({"VELTO_E2E_HOST_SECRET", "XAUTHORITY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                         "XDG_DATA_HOME"} & set(record["names"]))
        checks.expect(not leaked, f"{what}: `{argv}` carries none of the host's variables", leaked)


def framed(message):
    payload = json.dumps(message).encode()
    return struct.pack(">I", len(payload)) + payload


def screenshot_event(host, probe, ticket=None):
    """A "screenshot" event for the simulator the member's session shows: from
    a media viewer of the member's (its proof is the member's ticket, from
    this same party), or with `ticket` over the input port, armed by it.
    Answers once the stand-in ran for it and the host read its picture back,
    or what it ran and the host's media lines when it never did."""
    expected = ["simctl", "io", UDID, "screenshot"]
    read_back = f"simctl screenshot udid={UDID} status=0 bytes=8 "
    # Each screenshot logs this line once; an earlier one's must not count.
    read_before = host.log_text().count(read_back)
    with connect(host.input_port if ticket else host.media_port) as client:
        if ticket:
            client.sendall(framed({"type": "inputHello", "ticket": ticket}))
            client.recv(4096)
        client.sendall(framed({"type": "screenshot", "x": 0.5, "y": 0.5, "udid": UDID}))
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            read = host.log_text().count(read_back) > read_before
            if read and any(r["argv"][:4] == expected for r in probe.records()):
                return {"ran": expected, "read": True}
            time.sleep(0.05)
    said = [line for line in host.log_text().splitlines() if "[media]" in line or "screenshot" in line]
    return {"ran": [r["argv"] for r in probe.records()], "log": said[-20:]}


def check_host_made_keychain(sock, tenant, account_uid, checks):
    """A keychain as a host made it while its keychain tool still ran as
    root: the teammate's tool, which runs as the teammate account, could not
    open it. The host hands it to the account when it next opens the
    teammate's signing folder, and the identity imported before is listed
    again without a new import."""
    keychain = os.path.join(tenant, "Signing", "signing.keychain-db")
    for folder, _, files in os.walk(keychain):
        os.chown(folder, 0, 0)
        for name in files:
            os.chown(os.path.join(folder, name), 0, 0)
    reply = call(sock, "signing.status", "status-after-root")
    identities = [i.get("name") for i in (reply.get("result") or {}).get("identities", [])]
    checks.expect(identities == ["Probe Signer"], "a keychain a root host's tool made is the member's again: "
                  "signing.status lists its identity", reply)
    owners = {os.stat(os.path.join(folder, name)).st_uid
              for folder, _, files in os.walk(keychain) for name in files + ["."]}
    checks.expect(owners == {account_uid}, "the keychain and its files belong to the teammate account", owners)


def check_key_removals(sock, tenant, checks):
    """A member's key folder that holds a second key file (an older host
    left one when its removal failed): signing.remove asc removes both, and
    when one cannot go (a non-empty folder where it should be, which stops
    even root's unlink) the answer names it and the other is gone."""
    folder = os.path.join(tenant, "Signing", "asc")
    key = {"p8": "-----BEGIN PRIVATE KEY-----\nMIGTprobe\n-----END PRIVATE KEY-----", "keyId": "K1", "issuerId": "I1"}

    def keys():
        return sorted(name for name in os.listdir(folder) if name.startswith("AuthKey_"))

    for held in (None, "AuthKey_HELD.p8"):
        reply = call(sock, "signing.importAscKey", "key-import", params=key)
        checks.expect("error" not in reply, "a member imports an App Store Connect key", reply)
        older = os.path.join(folder, held or "AuthKey_OLD.p8")
        if held:
            os.makedirs(os.path.join(older, "held"))
        else:
            with open(older, "w") as f:
                f.write("-----BEGIN PRIVATE KEY-----\nMIGTolder\n")
        reply = call(sock, "signing.remove", "key-remove", params={"kind": "asc"})
        said = (reply.get("error") or {}).get("message", "")
        if held:
            checks.expect(held in said and "MIGT" not in said,
                          "signing.remove asc names the key file that stayed, never a content", reply)
            checks.expect(keys() == [held], "the other key file is removed all the same", keys())
            shutil.rmtree(older)
        else:
            checks.expect("error" not in reply and keys() == [],
                          "signing.remove asc removes every key file of the folder", (reply, keys()))


def agent_job(sock, stand_in, config_home):
    """A coding-agent job of the teammate whose model runs the stand-in
    through run_terminal; answers the job's last poll. A base URL of the
    teammate's own may not lead to this computer, where the stand-in model
    listens: the job uses the owner's setting, which may."""
    write_settings(config_home, {"velto.hostAgent.chatCompletionsBaseURL": f"{stand_in.origin}/v1"})
    stand_in.command(op="script", replies=[
        {"body": chunk({"tool_calls": [tool_call(0, "x1", "run_terminal", {"command": "xcrun agent-job"})]})
         + "data: [DONE]\n\n", "framing": "close"},
        {"body": chunk({"content": "done"}) + "data: [DONE]\n\n", "framing": "close"}])
    params = {"jobId": "programs-job", "workspaceRelative": "", "provider": "e2e", "model": "m",
              "authKind": "apiKey", "credential": "sk-programs",
              "systemPrompt": "", "userPrompt": "run the tool", "maxIterations": 2}
    reply = call(sock, "agent.hostStart", "start", params=params)
    if "error" in reply:
        return reply
    deadline = time.monotonic() + TIMEOUT
    result = {}
    while time.monotonic() < deadline:
        result = call(sock, "agent.hostPoll", "poll", params={"jobId": "programs-job"}).get("result", {})
        if result.get("done"):
            break
        time.sleep(0.05)
    return result


def write_settings(config_home, values):
    """Adds values to the owner's settings file."""
    settings = os.path.join(config_home, "VeltoMacAmbervale", "defaults.json")
    os.makedirs(os.path.dirname(settings), exist_ok=True)
    kept = {}
    if os.path.exists(settings):
        with open(settings) as f:
            kept = json.load(f)
    kept.update(values)
    with open(settings, "w") as f:
        json.dump(kept, f)


def run(build_dir, scratch, checks):
    tempfile.tempdir = scratch
    probe_folder = install_probe()
    try:
        run_with_probe(build_dir, scratch, probe_folder, checks)
    finally:
        shutil.rmtree(probe_folder, ignore_errors=True)


def run_with_probe(build_dir, scratch, probe_folder, checks):
    cloud = team.Cloud(scratch)
    ticket = cloud.signer.with_pyjwt(team.ticket_claims(team.ALICE))
    data_home = os.path.join(scratch, "agent-programs")
    saved = dict(os.environ)
    os.environ["PATH"] = probe_folder + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
    os.environ["VELTO_E2E_HOST_SECRET"] = HOST_SECRET
    # The owner's settings, where the host reads its model server's address.
    config_home = os.path.join(scratch, "config")
    os.environ["XDG_CONFIG_HOME"] = config_home
    # The real build and signing tools the teammates' wrappers hand over to.
    write_settings(config_home, {"signingToolFolder": probe_folder})
    try:
        host = team.AgentHost(build_dir, data_home, cloud.arming())
    finally:
        os.environ.clear()
        os.environ.update(saved)
    group, no_group = teammate_group()
    if no_group:
        print(f"skipped: the control-group check ({no_group}); uid, HOME and variables are still checked")
    outside = [os.path.join(scratch, "planted-outside"), os.path.join(data_home, "home", "planted-outside")]
    try:
        with connect(host.port) as sock:
            reply = call(sock, "session.hello", "hello", params={"ticket": ticket})
            checks.expect(reply.get("result", {}).get("ok") is True, "session.hello admits the member", reply)
            tenant = os.path.join(host.app_folder, "Tenants", team.ALICE)
            expect = {"group": group,
                      "home": os.path.join(data_home, "home", ".velto", "t", team.ALICE.replace("-", ""))}
            plant(tenant, outside)
            probe = Probe(tenant)
            projects = os.path.join(tenant, "Projects")
            scripts = {"probe.sh": "exec xcrun scripts-exec\n",
                       "sign.sh": "exec codesign --sign 'Probe Signer' Probe.app\n"}
            for name, text in scripts.items():
                with open(os.path.join(projects, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(projects, name), 0o755)
            stand_in = StandIn()
            try:
                # (method, params, the tool run the method makes)
                table = [
                    ("simulators.list", {}, "xcrun simctl list devices -j"),
                    ("simulators.boot", {"udid": UDID}, f"xcrun simctl boot {UDID}"),
                    ("simulators.focus", {"udid": UDID}, "xcrun simctl list devices -j"),
                    ("simulators.shutdown", {"udid": UDID}, f"xcrun simctl shutdown {UDID}"),
                    ("simulators.closeWindow", {"udid": UDID}, "xcrun simctl list devices -j"),
                    ("apps.install", {"udid": UDID, "path": "Probe.app"}, f"xcrun simctl install {UDID} Probe.app"),
                    ("apps.launch", {"udid": UDID, "bundleID": "com.example.probe"},
                     f"xcrun simctl launch {UDID} com.example.probe"),
                    ("apps.terminate", {"udid": UDID, "bundleID": "com.example.probe"},
                     f"xcrun simctl terminate {UDID} com.example.probe"),
                    ("mac.stream.setTarget", {"kind": "simulator", "udid": UDID}, "xcrun simctl list devices -j"),
                    # Not a method: the member's media viewer, on the session
                    # the target above was set on.
                    ("viewer screenshot", None, f"xcrun simctl io {UDID} screenshot {tenant}/tmp/velto-sim-"),
                    # Not a method either: the member's input client, armed by
                    # its ticket, for the same session.
                    ("input screenshot", None, f"xcrun simctl io {UDID} screenshot {tenant}/tmp/velto-sim-"),
                    ("scripts.exec", {"path": "probe.sh"}, "xcrun scripts-exec"),
                    ("agent.hostStart", None, "xcrun agent-job"),
                    # The keychain tool makes the keychain and imports the
                    # bundle, then lists the identities.
                    ("signing.importP12", {"p12Base64": team.signing_bundle(scratch, BUNDLE_PASSWORD), "password": BUNDLE_PASSWORD},
                     "pk12util -i"),
                    ("signing.status", None, "certutil -L"),
                    # A teammate's build signs through the codesign wrapper,
                    # which unlocks the keychain with the keychain tool first.
                    ("scripts.exec", {"path": "sign.sh"}, ("certutil -K", "codesign --keychain")),
                ]
                for method, params, argv in table:
                    probe.clear()
                    if method == "agent.hostStart":
                        reply = agent_job(sock, stand_in, config_home)
                    elif method == "viewer screenshot":
                        reply = screenshot_event(host, probe)
                    elif method == "input screenshot":
                        reply = screenshot_event(host, probe, ticket)
                    else:
                        reply = call(sock, method, method, params=params)
                    records = probe.records()
                    # A root host makes the teammate account at its first sandbox.
                    expect["uid"] = pwd.getpwnam(ACCOUNT).pw_uid if os.geteuid() == 0 else os.getuid()
                    if method == "signing.status":
                        identities = [i.get("name") for i in (reply.get("result") or {}).get("identities", [])]
                        checks.expect(identities == ["Probe Signer"], "a member's signing.status lists the "
                                      "identity its keychain tool imported", reply)
                    if method.endswith(" screenshot"):
                        checks.expect(reply.get("read") is True, f"{method}: the host reads back the picture the "
                                      "member's tool wrote in the member's tmp", reply)
                    if params and params.get("path") == "sign.sh":
                        checks.expect((reply.get("result") or {}).get("exitCode") == 0,
                                      "a member's script signs through the wrapper with its own identity", reply)
                    if method == "simulators.list":
                        names = [d.get("name") for d in reply.get("result") or []]
                        checks.expect(names == ["Probe Phone"], "a member's simulators.list answers the stand-in's "
                                      "devices", reply)
                    what = f"{method} {params['path']}" if method == "scripts.exec" else method
                    check_records(what, records, argv, expect, reply, checks)
                check_host_made_keychain(sock, tenant, expect["uid"], checks)
                check_key_removals(sock, tenant, checks)
            finally:
                stand_in.stop()
            ran = os.path.join(tenant, PLANT_RAN)
            checks.expect(os.path.exists(ran), "the planted usercustomize.py ran (inside the sandbox)")
            for target in outside:
                checks.expect(not os.path.exists(target),
                              f"the planted usercustomize.py wrote nothing outside the sandbox ({target})")
    finally:
        host.stop()


def main():
    team.require(("openssl",))
    if shutil.which("bwrap") is None:
        skip("bubblewrap is not installed")
    if subprocess.run(["bwrap", "--unshare-user", "--unshare-pid", "--ro-bind", "/", "/", "true"],
                      capture_output=True).returncode != 0:
        skip("bubblewrap cannot make user namespaces here")
    run_in_scratch("team-programs-", run)


if __name__ == "__main__":
    main()
