"""Private workspaces end to end: the agent and SSH test programs run the
real team isolation controller, armed by a policy this script signs with
its own Ed25519 key. Tickets are signed here too, by two signers that share
no code with the host: `openssl pkeyutl -sign -rawin` over segments encoded
below, and python3-jwt. Then:

- the agent port's session.hello admits the good ticket and refuses the
  expired, misdirected and not-yet-valid ones; a restarted host restores
  the admitted ticket from its private tickets file;
- OpenSSH's ssh, logged in with the PIN as a teammate's user and sending
  VELTO_SESSION_TICKET, gets the teammate's home link as HOME; without the
  ticket, or with another teammate's, nothing runs;
- OpenSSH's sftp: teammate A writes /Shared/x and teammate B reads it, A
  reaches nothing of B's Projects, and no path leaves A's roots;
- the owner's tools reach a teammate: with node 18.19.1 and 20.11.0 of the
  version manager in the host's home, A's `echo $PATH` over ssh starts with
  A's tenant "bin" (the login profile resets PATH, the host puts it back),
  `node` there links to 20.11.0, and the signing wrappers stay as they were."""

import base64
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import call, connect  # noqa: E402
from scratch import scratch_parent  # noqa: E402
from ssh_host_fixture import Checks, SSHHost, skip  # noqa: E402

PIN = "604718"
DEVICE = "device-" + str(uuid.uuid4())
ORG = "org-e2e"
ALICE = str(uuid.uuid4())
BOB = str(uuid.uuid4())
TIMEOUT = 60


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class Signer:
    """One Ed25519 key, made by openssl, standing in for the cloud's."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.folder = folder
        self.key_file = os.path.join(folder, "signing-key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", self.key_file], check=True)
        der = subprocess.run(["openssl", "pkey", "-in", self.key_file, "-pubout", "-outform", "DER"],
                             check=True, capture_output=True).stdout
        # The SubjectPublicKeyInfo of an Ed25519 key ends with the 32 raw bytes.
        self.key_x = b64url(der[-32:])

    def with_openssl(self, payload):
        header = {"alg": "EdDSA", "typ": "JWT"}
        signing_input = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(payload).encode())
        input_file = os.path.join(self.folder, "signing-input")
        with open(input_file, "w") as f:
            f.write(signing_input)
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", self.key_file,
                                    "-in", input_file], check=True, capture_output=True).stdout
        return signing_input + "." + b64url(signature)

    def with_pyjwt(self, payload):
        import jwt
        with open(self.key_file) as f:
            return jwt.encode(payload, f.read(), algorithm="EdDSA")


def policy_claims(epoch=1):
    thumbprint = hashlib.sha256(f"velto-iso-v1|{DEVICE}|1|{epoch}|{ORG}".encode()).hexdigest()
    return {"aud": "velto-isolation-policy", "iss": "velto-cloud", "did": DEVICE, "iso": True, "n": epoch,
            "org": ORG, "th": thumbprint, "iat": int(time.time())}


def ticket_claims(subject, **changes):
    claims = {"aud": "velto-capability", "iss": "velto-cloud", "did": DEVICE, "sub": subject, "iso": True,
              "org": ORG, "orole": "member", "iat": int(time.time()), "exp": int(time.time()) + 900,
              "jti": str(uuid.uuid4())}
    claims.update(changes)
    return claims


def isolation_args(policy_file, key_x):
    return ["--isolation-policy", policy_file, "--isolation-key", key_x, "--isolation-device", DEVICE]


# ---- The agent port ---------------------------------------------------------

class AgentHost:
    """agent_server_host armed by the policy, in a data folder that may
    outlive it so a second process can start where the first stopped."""

    def __init__(self, build_dir, data_home, arming):
        program = os.path.join(build_dir, "tests", "programs", "agent_server_host")
        self.data_home = data_home
        self.process = subprocess.Popen([program, "--data-home", data_home, "--host", "127.0.0.1", *arming],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"agent_server_host did not start: {self.process.stderr.read()}")
        self.port = json.loads(line)["agentPort"]

    @property
    def app_folder(self):
        return os.path.join(self.data_home, "VeltoMacAmbervale")

    def stop(self):
        """Stops the host; on return every line it logged is in the file.
        Answers how it ended: its exit status, what it printed last and the
        tail of its standard error."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        # Both pipes at once: a host with much to say on standard error
        # must not stall on it while its standard output is read.
        said, errors = self.process.communicate(timeout=TIMEOUT)
        return {"status": self.process.returncode, "stdout": said[-200:], "stderr": errors[-2000:]}

    def log_text(self):
        try:
            with open(os.path.join(self.app_folder, "Logs", "ambervale.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def error_text(reply):
    return reply.get("error", {}).get("message")


def check_agent(build_dir, scratch, signer, policy_file, tickets, checks):
    data_home = os.path.join(scratch, "agent")
    arming = isolation_args(policy_file, signer.key_x)
    host = AgentHost(build_dir, data_home, arming)
    try:
        with connect(host.port) as sock:
            for name, expected in (("expired", "ticket_expired"), ("wrong-audience", "ticket_invalid"),
                                   ("early", "ticket_invalid")):
                reply = call(sock, "session.hello", f"hello-{name}", params={"ticket": tickets[name]})
                checks.expect(error_text(reply) == expected, f"session.hello refuses the {name} ticket", reply)
            reply = call(sock, "stream.info", "after-refusals")
            checks.expect(error_text(reply) == "session.hello ticket required",
                          "refused tickets leave the connection without claims", reply)
            reply = call(sock, "session.hello", "hello-good", params={"ticket": tickets["alice"]})
            checks.expect(reply.get("result") == {"ok": True, "isolation": True, "user_id": ALICE},
                          "session.hello admits the good ticket with its subject", reply)
        tenant = os.path.join(host.app_folder, "Tenants", ALICE)
        checks.expect(os.path.realpath(os.path.join(tenant, "Projects", "Shared"))
                      == os.path.realpath(os.path.join(host.app_folder, "TeamShared", ORG)),
                      "the admitted teammate's Projects/Shared links the organisation's folder")
    finally:
        host.stop()

    tickets_file = os.path.join(host.app_folder, "isolation-tickets.json")
    host = AgentHost(build_dir, data_home, arming)
    ended = host.stop()
    checks.expect(ended["status"] == 0 and "STOPPED" in ended["stdout"],
                  "the restarted host stops cleanly on SIGTERM", ended)
    mode = stat.S_IMODE(os.stat(tickets_file).st_mode) if os.path.exists(tickets_file) else None
    checks.expect(mode == 0o600, f"the tickets file has mode 0600 (found {oct(mode) if mode else mode})")
    restarted_log = host.log_text()
    try:
        with open(tickets_file) as f:
            stored = json.load(f)
        # Who is remembered for which device, never the tickets themselves.
        remembered = {"device_id": stored.get("device_id"), "subjects": sorted(stored.get("tickets", {}))}
    except (OSError, ValueError) as error:
        remembered = repr(error)
    checks.expect("isolation tickets restored n=1" in restarted_log,
                  "a new host process restores the admitted ticket from the file",
                  {"log tail": restarted_log[-3000:], "tickets file": remembered, "host": ended})
    log = host.log_text()
    checks.expect(not any(ticket in log for ticket in tickets.values()), "no ticket reaches the host's log")


def check_refused_policy(build_dir, scratch, policy_file, checks):
    stranger = Signer(os.path.join(scratch, "stranger"))
    program = os.path.join(build_dir, "tests", "programs", "agent_server_host")
    done = subprocess.run([program, "--data-home", os.path.join(scratch, "refused"), "--host", "127.0.0.1",
                           *isolation_args(policy_file, stranger.key_x)],
                          capture_output=True, text=True, timeout=TIMEOUT)
    checks.expect(done.returncode == 1 and "isolation not armed" in done.stderr,
                  "a policy checked against another key does not arm the host", done.stderr)


# ---- OpenSSH ----------------------------------------------------------------

def client_options(ticket):
    options = ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30", "-o", "PubkeyAuthentication=no"]
    if ticket:
        options += ["-o", f"SetEnv=VELTO_SESSION_TICKET={ticket}"]
    return options


def ssh(host, user, command, ticket=None):
    args = ["sshpass", "-p", PIN, "ssh", *client_options(ticket), "-o", "NumberOfPasswordPrompts=1",
            "-p", str(host.port), f"{user}@127.0.0.1", command]
    return subprocess.run(args, capture_output=True, text=True, timeout=300)


def sftp(host, user, commands, cwd, ticket=None):
    """sftp -b with the commands; answers (exit status, output). sftp -b
    turns on BatchMode, which would keep ssh from asking sshpass for the
    PIN; the first value given for an option wins."""
    args = ["sshpass", "-p", PIN, "sftp", "-o", "BatchMode=no", *client_options(ticket), "-P", str(host.port),
            "-b", "-", f"{user}@127.0.0.1"]
    done = subprocess.run(args, input="\n".join(commands) + "\n", capture_output=True, text=True, cwd=cwd,
                          timeout=300)
    return done.returncode, done.stdout + done.stderr


def check_ssh(host, tickets, checks):
    user_a = f"u_{ALICE}"
    home_link = os.path.join(host.root, "data", "home", ".velto", "t", ALICE.replace("-", ""))
    tenant_a = os.path.join(host.app_folder, "Tenants", ALICE)
    done = ssh(host, user_a, 'printf "%s\\n" "$HOME"; pwd -P', tickets["alice"])
    lines = done.stdout.splitlines()
    checks.expect(done.returncode == 0 and lines[:1] == [home_link],
                  "ssh as u_<id> with the ticket gets the home link as HOME", (done.stdout, done.stderr))
    checks.expect(os.path.islink(home_link) and os.path.realpath(home_link) == os.path.realpath(tenant_a),
                  "the home link leads to the teammate's tenant root")
    checks.expect(lines[1:] == [os.path.realpath(os.path.join(tenant_a, "Projects"))],
                  "the command runs in the teammate's Projects", lines)

    refusals = [
        ("without a ticket", None, "ticket=false err=VELTO_SESSION_TICKET required"),
        ("with another teammate's ticket", tickets["bob"], "ticket=true err=ticket subject does not match SSH user"),
        ("with an expired ticket", tickets["expired"], "ticket=true err=ticket_expired"),
    ]
    for what, ticket, reason in refusals:
        done = ssh(host, user_a, "echo should-not-run", ticket)
        checks.expect(done.returncode != 0 and "should-not-run" not in done.stdout,
                      f"ssh as u_<id> {what} runs nothing", (done.returncode, done.stdout, done.stderr))
    # The log is complete once the host has stopped.
    return [(f"the refusal {what} is logged with its reason", f"exec isolation deny user={user_a} {reason}")
            for what, _, reason in refusals]


def check_teammate_tools(host, tickets, checks):
    """Runs before any other session of A: a teammate's tools are linked at
    most once in 30 s."""
    nvm = os.path.join(host.root, "data", "home", ".nvm", "versions", "node")
    for version in ("v18.19.1", "v20.11.0"):
        folder = os.path.join(nvm, version, "bin")
        os.makedirs(folder)
        with open(os.path.join(folder, "node"), "w") as f:
            f.write(f"#!/bin/sh\necho node {version}\n")
        os.chmod(os.path.join(folder, "node"), 0o755)
    tenant_bin = os.path.join(host.app_folder, "Tenants", ALICE, "bin")
    os.makedirs(tenant_bin)
    wrappers = {name: f"#!/bin/sh\n# signing wrapper {name}\n" for name in ("xcodebuild", "codesign", "xcrun",
                                                                             "notarytool")}
    for name, text in wrappers.items():
        with open(os.path.join(tenant_bin, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(tenant_bin, name), 0o755)

    done = ssh(host, f"u_{ALICE}", 'echo "$PATH"; node; readlink "$(command -v node)"', tickets["alice"])
    lines = done.stdout.splitlines()
    checks.expect(done.returncode == 0 and lines[:1] and lines[0].split(":")[0] == tenant_bin,
                  "a teammate's PATH starts with the tenant bin after the login profile", (done.stdout, done.stderr))
    checks.expect(lines[1:] == ["node v20.11.0", os.path.join(nvm, "v20.11.0", "bin", "node")],
                  "node runs the newest version manager node through its link in the tenant bin", lines)
    for name, text in wrappers.items():
        path = os.path.join(tenant_bin, name)
        checks.expect(not os.path.islink(path) and open(path).read() == text,
                      f"the signing wrapper {name} is untouched")


def check_sftp(host, scratch, tickets, checks):
    user_a, user_b = f"u_{ALICE}", f"u_{BOB}"
    local = os.path.join(scratch, "local")
    os.makedirs(local)
    with open(os.path.join(local, "x.txt"), "w") as f:
        f.write("from alice to the team")
    with open(os.path.join(local, "private.txt"), "w") as f:
        f.write("bob's own")

    status, output = sftp(host, user_a, ["put x.txt /Shared/x"], local, tickets["alice"])
    checks.expect(status == 0, "teammate A writes /Shared/x", output)
    status, output = sftp(host, user_b, ["get /Shared/x got-x.txt", "put private.txt /private.txt"], local,
                          tickets["bob"])
    got = os.path.join(local, "got-x.txt")
    checks.expect(status == 0 and os.path.exists(got) and open(got).read() == "from alice to the team",
                  "teammate B reads /Shared/x", output)

    status, output = sftp(host, user_a, ["ls /"], local)
    checks.expect(status != 0 and "Shared" not in output, "sftp as u_<id> without the ticket is refused", output)
    logged = [("the sftp refusal is logged", f"sftp isolation deny user={user_a} ticket=false")]

    tenants = os.path.join(host.app_folder, "Tenants")
    bob_private = os.path.join(tenants, BOB, "Projects", "private.txt")
    checks.expect(os.path.isfile(bob_private), "B's file landed in B's Projects")
    reaches = [
        f"get /../../{BOB}/Projects/private.txt",
        f"get {bob_private}",
        f"get /Shared/../../../Tenants/{BOB}/Projects/private.txt",
        f"get /tmp/../../{BOB}/Projects/private.txt",
    ]
    for index, command in enumerate(reaches):
        status, output = sftp(host, user_a, [f"{command} leaked-{index}.txt"], local, tickets["alice"])
        checks.expect(status != 0 and not os.path.exists(os.path.join(local, f"leaked-{index}.txt")),
                      f"A cannot reach B's Projects: {command}", output)
    # Absolute targets are read inside the roots; a relative one is written as given.
    for target in (os.path.join(tenants, BOB, "Projects"), f"../../{BOB}/Projects"):
        status, output = sftp(host, user_a, ["-rm /peek", f"symlink {target} /peek",
                                             "get /peek/private.txt leaked-link.txt"], local, tickets["alice"])
        checks.expect(status != 0 and not os.path.exists(os.path.join(local, "leaked-link.txt")),
                      f"A cannot reach B's Projects through a link of its own to {target}", output)

    escapes = [
        ("get /../../../../../../etc/passwd climbed.txt", "climbed.txt", "a path climbing above /"),
        ("get /etc/passwd absolute.txt", "absolute.txt", "an absolute host path"),
        ("get /tmp/../../../../etc/passwd tmp-climbed.txt", "tmp-climbed.txt", "a climb out of /tmp"),
    ]
    for command, name, what in escapes:
        status, output = sftp(host, user_a, [command], local, tickets["alice"])
        checks.expect(status != 0 and not os.path.exists(os.path.join(local, name)), f"refused: {what}", output)
    for command, above in (("put x.txt /../escaped.txt", os.path.join(tenants, ALICE)),
                           ("put x.txt /Shared/../../escaped.txt", os.path.join(host.app_folder, "TeamShared"))):
        status, output = sftp(host, user_a, [command], local, tickets["alice"])
        checks.expect(status != 0 and not os.path.exists(os.path.join(above, "escaped.txt")),
                      f"refused: {command}", output)
    return logged


# ---- The run ----------------------------------------------------------------

def main():
    for tool in ("ssh", "sftp", "sshpass", "openssl"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    try:
        import jwt  # noqa: F401
    except ImportError:
        skip("python3-jwt is not installed")
    build_dir = os.path.abspath(sys.argv[1])
    for program in ("agent_server_host", "ssh_server_host"):
        if not os.access(os.path.join(build_dir, "tests", "programs", program), os.X_OK):
            skip(f"{program} is not built")

    # Outside /tmp, which the unisolated SFTP jail also serves.
    scratch = tempfile.mkdtemp(prefix="team-isolation-", dir=scratch_parent(build_dir))
    checks = Checks()
    try:
        run(build_dir, scratch, checks)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    checks.finish()


def run(build_dir, scratch, checks):
    signer = Signer(os.path.join(scratch, "cloud"))
    policy_file = os.path.join(scratch, "policy.jwt")
    with open(policy_file, "w") as f:
        f.write(signer.with_openssl(policy_claims()))
    now = int(time.time())
    tickets = {
        "alice": signer.with_pyjwt(ticket_claims(ALICE)),
        "bob": signer.with_openssl(ticket_claims(BOB)),
        "expired": signer.with_pyjwt(ticket_claims(ALICE, exp=now - 120)),
        "wrong-audience": signer.with_openssl(ticket_claims(ALICE, aud="velto-other-service")),
        "early": signer.with_pyjwt(ticket_claims(ALICE, nbf=now + 400)),
    }

    check_refused_policy(build_dir, scratch, policy_file, checks)
    check_agent(build_dir, scratch, signer, policy_file, tickets, checks)

    host = SSHHost(build_dir, PIN, extra_args=isolation_args(policy_file, signer.key_x))
    completed = False
    try:
        check_teammate_tools(host, tickets, checks)
        logged = check_ssh(host, tickets, checks) + check_sftp(host, scratch, tickets, checks)
        host.stop()
        log = host.log_text()
        for what, line in logged:
            checks.expect(line in log, what, line)
        checks.expect(not any(ticket in log for ticket in tickets.values()), "no ticket reaches the SSH log")
        completed = True
    finally:
        host.stop()
        if checks.failures or not completed:
            print("---- SSH server log ----")
            print(host.log_text()[-8000:])
        host.cleanup()


if __name__ == "__main__":
    main()
