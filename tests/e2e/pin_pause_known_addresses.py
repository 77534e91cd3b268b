"""Wrong PINs from twenty parties (other accounts of this computer, each on a
loopback address of its own, 127.0.0.2 - .21), four each, pause PIN attempts
host-wide; a party that logged in before is spared, and one never seen is
not. The agent port's part is run again with twenty addresses of another
computer (a network namespace of the test's own, a free 10.213.x.0/24, the host
listening on its side of a veth pair), which the host counts and knows by
address. On this computer a client is counted by its party, not its loopback
address ("local:uid:<n>" for another account, "local:owner" for the owner's
processes). The limiters count on clocks that stand still (--pin-clock
manual), so the host-wide pause holds however slowly the machine runs:
- agent port (agent_server_host): the known account gave the right PIN from
  127.0.0.40 before the flood and gets in with it at once, from there and
  from another loopback address; the never-seen account and the guessers
  are paused; the known account's own wrong PINs still pause it; after a
  restart the host still knows it from its 0600 known-addresses file;
- SSH (ssh_server_host, OpenSSH and paramiko as clients): the owner logged
  in with its key from 127.0.0.50 before the flood and gets in with the
  right PIN at once; a never-seen account is paused."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import call, connect  # noqa: E402
from checks import Checks, require_tools, skip, wait_for_log  # noqa: E402
from netns_peers import RemotePeers, Unavailable  # noqa: E402
from scratch import scratch_parent  # noqa: E402
from ssh_host_fixture import SSHHost, openssh_key_login  # noqa: E402

PIN = "530127"
WRONG = "000000"
# (loopback address, account) of each guesser.
GUESSERS = [("127.0.0.%d" % n, 60000 + n) for n in range(2, 22)]
KNOWN, KNOWN_ACCOUNT = "127.0.0.40", 60040
NEW, NEW_ACCOUNT = "127.0.0.41", 60041
SSH_NEW, SSH_NEW_ACCOUNT = "127.0.0.51", 60051


class LocalClients:
    """Clients on this computer: each (loopback address, account) a party
    of its own, which the host names by its account."""
    what, whats = "party", "parties"
    guessers = GUESSERS
    known, new = (KNOWN, KNOWN_ACCOUNT), (NEW, NEW_ACCOUNT)
    # The known party from another loopback address: still that party.
    known_elsewhere = ("127.0.0.42", KNOWN_ACCOUNT)

    def connect(self, port, client):
        return connect(port, *client)

    def key(self, client):
        return f"local:uid:{client[1]}"


class RemoteClients:
    """Clients on another computer (a network namespace of the test's own):
    each address a client of its own, which the host names by its address."""
    what, whats = "address", "addresses"
    guessers = list(range(2, 22))
    known, new = 40, 41
    known_elsewhere = None

    def __init__(self, peers):
        self.peers = peers

    def connect(self, port, client):
        return self.peers.connect(port, client)

    def key(self, client):
        return self.peers.address(client)
GUESSES_EACH = 4  # below each address's own pause (five), 80 in all: past the host-wide 60
KNOWN_FILE = "pin-known-addresses.json"
HOST_PAUSED = "pin attempts from addresses without a recent login paused"


class AgentHost:
    """agent_server_host with the PIN on a manual clock, in `data`."""

    def __init__(self, build, data, listen="127.0.0.1"):
        program = os.path.join(build, "tests", "programs", "agent_server_host")
        self.app_folder = os.path.join(data, "VeltoMacAmbervale")
        self.process = subprocess.Popen([program, "--data-home", data, "--pin", PIN, "--pin-clock", "manual",
                                         "--host", listen],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self.process.stdout.readline())["agentPort"]

    def advance(self, milliseconds):
        self.process.stdin.write(f"advance {milliseconds}\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip() == "ADVANCED"

    def log(self):
        try:
            with open(os.path.join(self.app_folder, "Logs", "ambervale.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self, checks):
        """Stops the host; prints the end of its log when a check failed."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=60)
        if checks.failures:
            print(self.log()[-6000:])


def pin_request(port, clients, client, pin, tag):
    """A request that needs the PIN, from `client`; answers whether it ran."""
    with clients.connect(port, client) as sock:
        reply = call(sock, "logs.report", tag, params={"level": "info", "message": f"{tag} from {client}"}, pin=pin)
    return "result" in reply


def agent_guessing(port, clients):
    """Four wrong PINs from each guesser, side by side; answers whether every one was refused."""
    refused = []

    def guess(client):
        with clients.connect(port, client) as sock:
            for n in range(GUESSES_EACH):
                reply = call(sock, "logs.report", f"g{n}", params={"message": "guess"}, pin=WRONG)
                refused.append("error" in reply)

    threads = [threading.Thread(target=guess, args=(guesser,)) for guesser in clients.guessers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return len(refused) == len(clients.guessers) * GUESSES_EACH and all(refused)


def check_agent_port(build, scratch, checks, clients, listen="127.0.0.1"):
    what = clients.what
    data = os.path.join(scratch, "agent-" + what)
    host = AgentHost(build, data, listen)
    known, new = clients.known, clients.new

    def request(client, pin, tag, on=host):
        return pin_request(on.port, clients, client, pin, tag)

    try:
        checks.expect(request(known, PIN, "before"), f"the known {what} gives the right PIN")
        checks.expect(agent_guessing(host.port, clients), f"80 wrong PINs from 20 {clients.whats} are refused")
        checks.expect(wait_for_log(host.log, HOST_PAUSED), "the host-wide pause is on and logged")
        checks.expect(not request(new, PIN, "new"), f"a never-seen {what} is paused: its right PIN is refused")
        checks.expect(not request(clients.guessers[0], PIN, "guesser"),
                      f"a guessing {what} is paused: its right PIN is refused")
        checks.expect(request(known, PIN, "during"), f"the {what} that logged in before gets in with the right PIN at once")
        if clients.known_elsewhere:
            checks.expect(request(clients.known_elsewhere, PIN, "elsewhere"),
                          "and so it does from another loopback address: it is the same party")

        for n in range(5):
            request(known, WRONG, f"own{n}")
        checks.expect(not request(known, PIN, "self-paused"), f"its own five wrong PINs pause the known {what}")
        checks.expect(host.advance(1000), "the PIN clock moves one second")
        checks.expect(request(known, PIN, "after"), f"after its own pause the known {what} gets in again")
    finally:
        host.stop(checks)

    known_file = os.path.join(host.app_folder, KNOWN_FILE)
    mode = stat.S_IMODE(os.stat(known_file).st_mode) if os.path.exists(known_file) else None
    checks.expect(mode == 0o600, "the known addresses are kept in an owner-only file", mode)
    addresses = {}
    if mode is not None:
        with open(known_file) as f:
            addresses = json.load(f).get("addresses", {})
    checks.expect(sorted(addresses) == [clients.key(known)], f"it holds the {what} that logged in, and only it",
                  sorted(addresses))

    restarted = AgentHost(build, data, listen)
    try:
        checks.expect(agent_guessing(restarted.port, clients), "after a restart 80 wrong PINs are refused again")
        checks.expect(not request(new, PIN, "new-again", restarted), f"after a restart the never-seen {what} is paused")
        checks.expect(request(known, PIN, "restarted", restarted),
                      f"after a restart the {what} that logged in before still gets in at once")
    finally:
        restarted.stop(checks)


def ssh_password_login(host, source, pin):
    args = ["sshpass", "-p", pin, "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30",
            "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-b", source,
            "-p", str(host.port), "velto@127.0.0.1", "echo in"]
    result = subprocess.run(args, capture_output=True, timeout=120)
    return result.returncode == 0 and result.stdout == b"in\n"


def ssh_pin_accepted(port, source, account, pin):
    """Whether a paramiko login of `account` with `pin` gets in."""
    import paramiko
    transport = paramiko.Transport(connect(port, source, account))
    try:
        transport.start_client(timeout=30)
        transport.auth_password("velto", pin)
        return transport.is_authenticated()
    except paramiko.AuthenticationException:
        return False
    finally:
        transport.close()


def ssh_guesses(port, source, account, count):
    """`count` wrong PINs of `account` from `source` over paramiko, on as few
    connections as the server allows; answers how many were refused."""
    import paramiko
    refused = 0
    while refused < count:
        sock = connect(port, source, account)
        transport = paramiko.Transport(sock)
        try:
            transport.start_client(timeout=30)
            while refused < count and transport.is_active():
                try:
                    transport.auth_password("velto", WRONG)
                    return refused
                except paramiko.AuthenticationException:
                    refused += 1
                except paramiko.SSHException:
                    break
        finally:
            transport.close()
    return refused


def check_ssh(build, checks):
    host = SSHHost(build, PIN, extra_args=("--pin-clock", "manual"), stdin=subprocess.PIPE)
    try:
        key_login = openssh_key_login(host, "velto")
        result = subprocess.run(key_login("-b", "127.0.0.50") + ["echo in"], capture_output=True, timeout=120)
        checks.expect(result.returncode == 0 and result.stdout == b"in\n", "the owner logs in with its key",
                      result.stderr[-500:])
        counts = []
        threads = [threading.Thread(target=lambda g=guesser: counts.append(ssh_guesses(host.port, *g, GUESSES_EACH)))
                   for guesser in GUESSERS]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        checks.expect(counts == [GUESSES_EACH] * len(GUESSERS), "80 wrong PINs from 20 parties are refused",
                      counts)
        checks.expect(host.wait_for_log(HOST_PAUSED), "the host-wide pause is on and logged")
        checks.expect(not ssh_pin_accepted(host.port, SSH_NEW, SSH_NEW_ACCOUNT, PIN),
                      "a never-seen party is paused: its right PIN is refused")
        checks.expect(ssh_password_login(host, "127.0.0.50", PIN),
                      "the owner, which logged in with its key, gets in with the right PIN at once")
        checks.expect(host.wait_for_log("SSH auth OK user=velto via=password"), "that login was by PIN")
    finally:
        host.stop()
        if checks.failures:
            print(host.log_text()[-6000:])
        host.cleanup()


def main():
    require_tools(["ssh", "sshpass", "ssh-keygen"])
    if os.geteuid() != 0:
        skip("the guessers are other accounts of this computer, which only root can make")
    build = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="velto-pin-known-", dir=scratch_parent(build))
    checks = Checks()
    try:
        check_agent_port(build, scratch, checks, LocalClients())
        try:
            peers = RemotePeers()
        except Unavailable as reason:
            print(f"skipped: the agent port's remote addresses ({reason})")
        else:
            try:
                check_agent_port(build, scratch, checks, RemoteClients(peers), peers.host_address)
            finally:
                peers.close()
        check_ssh(build, checks)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
