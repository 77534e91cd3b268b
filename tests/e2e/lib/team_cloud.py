"""What the private-workspaces tests share: the cloud's part played here (an
Ed25519 key made by openssl, the isolation policy it signs for this device,
tickets for two teammates signed by two signers that share no code with the
host: `openssl pkeyutl -sign -rawin` over segments encoded below, and
python3-jwt), the agent test program armed by that policy and OpenSSH's ssh
as a teammate."""

import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid

from checks import require_tools, skip
from scratch import run_in_scratch

PIN = "604718"
DEVICE = "device-" + str(uuid.uuid4())
ORG = "org-e2e"
ALICE = str(uuid.uuid4())
BOB = str(uuid.uuid4())
TIMEOUT = 60


def require(tools):
    """Skips the test unless the programs it drives and python3-jwt are installed."""
    require_tools(tools)
    try:
        import jwt  # noqa: F401
    except ImportError:
        skip("python3-jwt is not installed")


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


def signing_bundle(folder, password):
    """A code-signing certificate and its key in a PKCS#12 bundle sealed
    with `password`, made by openssl; answers it in Base64."""
    key, cert, bundle = (os.path.join(folder, name) for name in ("k.pem", "c.pem", "b.p12"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "30", "-subj", "/CN=Probe Signer", "-addext", "extendedKeyUsage=codeSigning"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", bundle,
                    "-passout", "pass:" + password], check=True, capture_output=True)
    with open(bundle, "rb") as f:
        return base64.b64encode(f.read()).decode()


def isolation_args(policy_file, key_x):
    return ["--isolation-policy", policy_file, "--isolation-key", key_x, "--isolation-device", DEVICE]


class Cloud:
    """The signer in the scratch folder and the policy it signed with openssl,
    which arms a host started with `arming()`."""

    def __init__(self, scratch):
        self.signer = Signer(os.path.join(scratch, "cloud"))
        self.policy_file = os.path.join(scratch, "policy.jwt")
        with open(self.policy_file, "w") as f:
            f.write(self.signer.with_openssl(policy_claims()))

    def arming(self):
        return isolation_args(self.policy_file, self.signer.key_x)


def agent_host_main(scratch_prefix, run, without_bwrap=None, tools=("openssl",)):
    """The main of a test that drives agent_server_host (its build folder is
    the first argument): skips where the program or `tools` are missing,
    and, given why a sandbox is needed, where bwrap is; then runs
    run(build_dir, scratch, checks) in a scratch folder of its own."""
    require(tools)
    build_dir = os.path.abspath(sys.argv[1])
    if not os.access(os.path.join(build_dir, "tests", "programs", "agent_server_host"), os.X_OK):
        skip("agent_server_host is not built")
    if without_bwrap and not shutil.which("bwrap"):
        skip(f"bwrap is missing, so {without_bwrap}")
    run_in_scratch(scratch_prefix, run)


def member_scratch(scratch):
    """The cloud, the data folder (HOME is its home, with no session bus) and
    Alice's ticket signed by openssl, for a test of a member's sandbox."""
    cloud = Cloud(scratch)
    data_home = os.path.join(scratch, "data")
    os.environ["HOME"] = os.path.join(data_home, "home")
    os.makedirs(os.environ["HOME"])
    os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return cloud, data_home, cloud.signer.with_openssl(ticket_claims(ALICE))


# ---- The agent port ---------------------------------------------------------

class AgentHost:
    """agent_server_host armed by the policy, in a data folder that may
    outlive it so a second process can start where the first stopped."""

    def __init__(self, build_dir, data_home, arming, prefix=()):
        """prefix: a command the host runs under (it ends by exec'ing the rest)."""
        program = os.path.join(build_dir, "tests", "programs", "agent_server_host")
        self.data_home = data_home
        self.process = subprocess.Popen([*prefix, program, "--data-home", data_home, "--host", "127.0.0.1", *arming],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"agent_server_host did not start: {self.process.stderr.read()}")
        ports = json.loads(line)
        self.port = ports["agentPort"]
        self.media_port = ports["mediaPort"]
        self.input_port = ports["inputPort"]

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
