"""What an outsider on the network finds first, tried with real peers on
127.0.0.1: wrong PINs from one party (here the owner's own processes, which
the host counts as "local:owner" whatever loopback address they use) pause it
across connections (OpenSSH ssh with sshpass), a login method the host does not offer is logged
while the "none" question is not (paramiko), and a hundred silent connections of another account (a party
of its own on this computer, whatever loopback address it uses) in a process limited to 128
descriptors neither lock out the owner's PIN login nor its agent pings, and are closed
after their grace time."""

import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import call_once, connect  # noqa: E402
from checks import file_text, wait_for_log  # noqa: E402
from ssh_host_fixture import Checks, SSHHost, skip  # noqa: E402

PIN = "530127"
SILENT = 100
DESCRIPTOR_LIMIT = 128
# The silent connections' account (nobody): a party apart from the owner.
SILENT_ACCOUNT = 65534
FORGER_ACCOUNT = 65533


def limit_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))


def ssh_login(host, pin, bind="127.0.0.1", command="echo in"):
    args = ["sshpass", "-p", pin, "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30",
            "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-b", bind,
            "-p", str(host.port), "velto@127.0.0.1", command]
    return subprocess.run(args, capture_output=True, timeout=120)


def silent_connections(port, count):
    """`count` connections of another account, which the host counts apart
    from the owner's own."""
    return [connect(port, account=SILENT_ACCOUNT) for _ in range(count)]


def closed_by_peer(sock, timeout=60):
    """Reads until the host closes the connection; False when it stays open."""
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(4096)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def check_pin_guessing(build_dir, checks):
    host = SSHHost(build_dir, PIN, extra_args=("--pin-clock", "manual"), stdin=subprocess.PIPE)
    try:
        wrong = [ssh_login(host, "%06d" % guess) for guess in range(20)]
        checks.expect(all(r.returncode != 0 for r in wrong), "20 connections with wrong PINs are refused")
        refused = ssh_login(host, PIN)
        checks.expect(refused.returncode != 0 and b"in" not in refused.stdout,
                      "the right PIN is refused while the party is paused")
        elsewhere = ssh_login(host, PIN, bind="127.0.0.2")
        checks.expect(elsewhere.returncode != 0 and b"in" not in elsewhere.stdout,
                      "from another loopback address the owner's right PIN is refused too: it is the same party")
        checks.expect(host.wait_for_log("pin attempts from local:owner paused for 1s"), "the pause is logged")
        checks.expect(host.advance_pin_clock(1000), "the host's PIN clock moved past the pause")
        accepted = ssh_login(host, PIN)
        checks.expect(accepted.returncode == 0 and accepted.stdout == b"in\n",
                      "after the pause the right PIN logs in")
        # The login's line comes after whatever the host logged of the
        # guesses before it, so what it did not log is judged once it is in.
        checks.expect(host.wait_for_log("SSH auth OK user=velto via=password"), "the PIN login is logged")
        log = host.log_text()
        checks.expect(log.count("pin attempts from local:owner paused") == 1, "the pause is logged once")
        checks.expect(log.count("SSH auth FAIL user=velto via=password") == 5,
                      "only the first five guesses were checked")
        check_unsupported_method(host, checks)
        check_forged_ssh_user(host, checks)
    finally:
        host.stop()
        if checks.failures:
            print(host.log_text()[-4000:])
        host.cleanup()


def check_unsupported_method(host, checks):
    try:
        import paramiko
    except ImportError:
        checks.expect(False, "paramiko is installed")
        return
    transport = paramiko.Transport(("127.0.0.1", host.port))
    try:
        transport.start_client(timeout=30)
        try:
            transport.auth_none("velto")
            refused = False
        except paramiko.BadAuthenticationType as error:
            refused = set(error.allowed_types) == {"password", "publickey"}
        checks.expect(refused, "auth none is refused and names password and publickey")
        try:
            transport.auth_interactive("velto", lambda title, instructions, prompts: ["530127"] * len(prompts))
            refused = False
        except paramiko.AuthenticationException:
            refused = True
        checks.expect(refused, "keyboard-interactive is refused")
    finally:
        transport.close()
    # The none question comes before keyboard-interactive, so once the
    # latter's line is written the former's would have been too.
    checks.expect(host.wait_for_log("SSH auth FAIL user=velto unsupported method"),
                  "keyboard-interactive logs the unsupported-method line")
    checks.expect(host.log_text().count("SSH auth FAIL user=velto unsupported method") == 1,
                  "auth none, a question every client asks first, logs no failure")


FORGED_STAMP = "2031-01-01T00:00:00Z"
FORGED = f"x\n{FORGED_STAMP} [auth] SSH auth OK user=velto via=password pinLen=6"


def no_forged_line(log):
    return not any(line.startswith(FORGED_STAMP) for line in log.splitlines())


def check_forged_ssh_user(host, checks):
    import paramiko
    transport = paramiko.Transport(("127.0.0.1", host.port))
    try:
        transport.start_client(timeout=30)
        try:
            transport.auth_password(FORGED, "000000")
        except paramiko.AuthenticationException:
            pass
    finally:
        transport.close()
    checks.expect(host.wait_for_log("SSH auth reject user='x\\n" + FORGED_STAMP),
                  "a user name holding a line feed is logged on one line")
    checks.expect(no_forged_line(host.log_text()), "no log line starts with the stamp a user name forged")


def check_silent_ssh(build_dir, checks):
    host = SSHHost(build_dir, PIN, extra_args=("--login-grace-ms", "3000"), preexec_fn=limit_descriptors)
    held = []
    try:
        held = silent_connections(host.port, SILENT)
        login = ssh_login(host, PIN)
        checks.expect(login.returncode == 0 and login.stdout == b"in\n",
                      "a PIN login works beside 100 silent connections")
        checks.expect(all(closed_by_peer(sock) for sock in held), "every silent SSH connection is closed")
        checks.expect(host.wait_for_log("too many connections not logged in"),
                      "connections beyond the caps are refused")
        checks.expect(host.wait_for_log(f"SSH login grace time exceeded for local:uid:{SILENT_ACCOUNT}"),
                      "the held ones end at the grace time")
    finally:
        for sock in held:
            sock.close()
        host.stop()
        if checks.failures:
            print(host.log_text()[-4000:])
        host.cleanup()


def check_silent_agent(build_dir, checks):
    program = os.path.join(build_dir, "tests", "programs", "agent_server_host")
    data = tempfile.mkdtemp(prefix="velto-agent-abuse-")
    process = subprocess.Popen([program, "--data-home", data, "--frame-timeout-ms", "3000"],
                               stdout=subprocess.PIPE, text=True, preexec_fn=limit_descriptors)
    held = []
    try:
        port = json.loads(process.stdout.readline())["agentPort"]
        held = silent_connections(port, SILENT)
        checks.expect((call_once(port, "ping") or {}).get("result") == "pong",
                      "an agent ping works beside 100 silent connections")
        # From a party of its own, so that the request line is not paced out
        # behind the owner's ping of the same second.
        checks.expect((call_once(port, "ping", request_id=FORGED, account=FORGER_ACCOUNT) or {}).get("result")
                      == "pong",
                      "a request whose id holds a line feed is answered")
        checks.expect(all(closed_by_peer(sock) for sock in held), "every silent agent connection is closed")
        log_file = os.path.join(data, "VeltoMacAmbervale", "Logs", "ambervale.log")
        checks.expect(wait_for_log(log_file, "closed: no complete request within 3s of connecting"),
                      "silent agent connections end after the frame time-out")
        checks.expect(wait_for_log(log_file, "RPC \u2190 ping id=x\\n2031-0\n"),
                      "the request id (its first 8 characters) is logged on one line")
        checks.expect(no_forged_line(file_text(log_file)), "no log line starts with the stamp a request id forged")
    finally:
        for sock in held:
            sock.close()
        process.terminate()
        process.wait(timeout=60)
        shutil.rmtree(data, ignore_errors=True)


def main():
    for tool in ("ssh", "sshpass"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    build_dir = sys.argv[1]
    checks = Checks()
    check_pin_guessing(build_dir, checks)
    if os.geteuid() == 0:
        check_silent_ssh(build_dir, checks)
        check_silent_agent(build_dir, checks)
    else:
        print("skipped: the silent connections (they are another account's, which only root can make)")
    checks.finish()


if __name__ == "__main__":
    main()
