"""The SSH server against the real OpenSSH client (ssh, sshpass, ssh-keygen,
ssh-keyscan) on 127.0.0.1: logins, the host key, exit statuses, a large
output tail, the separation of client environments and the connection's
SSH_CONNECTION and SSH_CLIENT, in a host started from another SSH login."""

import concurrent.futures
import hashlib
import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import wait_until  # noqa: E402
from ssh_host_fixture import run_against_host, skip  # noqa: E402
from ssh_session_variables import client_port, local_tcp_ports, origin_faults, seen_while_connected  # noqa: E402

PIN = "482913"
USER = "velto"
# What a host started from an SSH login finds in its own environment: none of
# it describes the sessions the host serves.
LOGIN_OF_THE_HOST = {"SSH_CONNECTION": "10.9.8.7 50022 10.9.8.1 22", "SSH_CLIENT": "10.9.8.7 50022 22",
                     "SSH_TTY": "/dev/pts/97"}
# Prints what a session carries, then waits for the end of its input, so
# that the client's connection is still open when the line is read.
PRINT_ORIGIN = 'printf "%s|%s|%s\\n" "$SSH_CONNECTION" "$SSH_CLIENT" "${SSH_TTY-unset}"; read -r _'


def main():
    for tool in ("ssh", "sshpass", "ssh-keygen", "ssh-keyscan"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")

    def with_key(host, checks):
        key = os.path.join(host.root, "client_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e", "-f", key], check=True)
        with open(key + ".pub") as f:
            host.write_authorized_keys("# the test client\n" + f.read())
        run_checks(host, key, checks)

    run_against_host(sys.argv[1], PIN, with_key, env=LOGIN_OF_THE_HOST)


def ssh_base(host, user=USER, extra=()):
    return ["ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30", "-p", str(host.port), *extra, f"{user}@127.0.0.1"]


def with_pin(host, command, pin=PIN, user=USER, extra=(), **kwargs):
    args = ["sshpass", "-p", pin] + ssh_base(
        host, user, ("-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", *extra))
    if command is not None:
        args.append(command)
    return subprocess.run(args, capture_output=True, timeout=300, **kwargs)


def with_key(host, key, command, extra=()):
    args = ssh_base(host, USER, ("-i", key, "-o", "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no",
                                 "-o", "BatchMode=yes", *extra)) + [command]
    return subprocess.run(args, capture_output=True, timeout=300)


def run_checks(host, key, checks):
    # Logins.
    result = with_pin(host, "echo pin-login")
    checks.expect(result.returncode == 0 and result.stdout == b"pin-login\n", "PIN login runs the command")
    checks.expect(host.wait_auth_ok(1), "a PIN login reports one authentication success")
    # OpenSSH asks for the "none" method before the password: that question
    # is no failed login, and the log, written in order, says none.
    logged_in = host.wait_for_log("SSH auth OK user=velto via=password")
    checks.expect(logged_in and "SSH auth FAIL" not in host.log_text(),
                  "a good OpenSSH login writes no FAIL line", host.log_text()[-2000:])

    result = with_pin(host, "echo should-not-run", pin="000000" if PIN != "000000" else "111111")
    checks.expect(result.returncode != 0 and b"should-not-run" not in result.stdout, "a wrong PIN is refused")
    checks.expect(host.wait_for_log("SSH auth FAIL user=velto via=password offeredPinLen=6"),
                  "and the wrong PIN writes a FAIL line")

    result = with_pin(host, "echo should-not-run", user="Velto")
    checks.expect(result.returncode != 0 and b"should-not-run" not in result.stdout,
                  "the login name with a capital letter is refused even with the right PIN")

    before = host.auth_ok
    result = with_key(host, key, "echo key-login")
    checks.expect(result.returncode == 0 and result.stdout == b"key-login\n", "a listed key logs in")
    host.wait_auth_ok(before + 1)
    checks.expect(host.auth_ok == before + 1, "a key login (probe, then signed) reports exactly one success")

    other = os.path.join(host.root, "other_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other], check=True)
    result = with_key(host, other, "echo should-not-run")
    checks.expect(result.returncode != 0 and b"should-not-run" not in result.stdout, "an unlisted key is refused")

    host.write_authorized_keys("")
    result = with_key(host, key, "echo should-not-run")
    checks.expect(result.returncode != 0, "a key removed from the file is refused at the next login")
    with open(key + ".pub") as f:
        host.write_authorized_keys(f.read())

    # The host key.
    mode = stat.S_IMODE(os.stat(host.host_key_file).st_mode)
    checks.expect(mode == 0o600, f"host_ed25519 has mode 0600 (found {oct(mode)})")
    with open(host.host_key_file) as f:
        lines = f.read().splitlines()
    checks.expect(len(lines) == 3 and lines[0] == "-----BEGIN OPENSSH PRIVATE KEY-----"
                  and lines[2] == "-----END OPENSSH PRIVATE KEY-----", "host_ed25519 holds a one-line key body")
    derived = subprocess.run(["ssh-keygen", "-y", "-f", host.host_key_file], capture_output=True, text=True)
    scanned = subprocess.run(["ssh-keyscan", "-t", "ed25519", "-p", str(host.port), "127.0.0.1"],
                             capture_output=True, text=True, timeout=60)
    derived_key = derived.stdout.split()[:2]
    scanned_keys = [line.split()[1:3] for line in scanned.stdout.splitlines() if line and not line.startswith("#")]
    checks.expect(derived.returncode == 0 and derived_key in scanned_keys,
                  "ssh-keyscan shows the key stored in host_ed25519")

    # Exit statuses.
    checks.expect(with_pin(host, "exit 3").returncode == 3, "exit 3 gives exit status 3")
    checks.expect(with_pin(host, "kill -9 $$").returncode == 255,
                  "a child killed by SIGKILL reports the signal alone: ssh exits 255, as with sshd")
    result = with_pin(host, "definitely-not-a-program-here")
    checks.expect(result.returncode == 127 and b"not found" in result.stderr,
                  "a missing program gives 127 and bash's message on standard error")

    # A command bash is given among the words of a bash that reads its
    # script from the channel runs, as with sshd.
    for command in ("bash -lsc 'echo ran'", "bash -sc 'echo ran'", "bash -l -s -c 'echo ran'"):
        result = with_pin(host, command)
        checks.expect(result.returncode == 0 and result.stdout == b"ran\n", f'ssh host "{command}" prints ran',
                      (result.returncode, result.stdout, result.stderr))

    # A large output written just before the exit arrives whole.
    source = os.path.join(host.root, "big.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(50 * 1024 * 1024))
    with open(source, "rb") as f:
        expected = hashlib.sha256(f.read()).hexdigest()
    result = with_pin(host, f"cat {source}; exit 0")
    checks.expect(result.returncode == 0 and hashlib.sha256(result.stdout).hexdigest() == expected,
                  f"50 MB written before exit arrive whole ({len(result.stdout)} bytes)")
    result = with_pin(host, f"cat {source} >&2; exit 5")
    checks.expect(result.returncode == 5 and hashlib.sha256(result.stderr).hexdigest() == expected,
                  "50 MB on standard error arrive whole before the exit status")

    # Standard input reaches the child, and its end-of-file too.
    result = with_pin(host, "wc -c", input=b"x" * 3_000_000)
    checks.expect(result.returncode == 0 and result.stdout.strip() == b"3000000",
                  "3 MB of standard input reach the child, followed by end-of-file")

    # Client environments stay with their own connection.
    values = [f"value-{n}" for n in range(6)]

    def echo_env(value):
        return with_pin(host, 'printf "%s" "$VELTO_E2E_MARK"', extra=("-o", f"SetEnv=VELTO_E2E_MARK={value}"))

    with concurrent.futures.ThreadPoolExecutor(len(values)) as pool:
        results = list(pool.map(echo_env, values))
    seen = [r.stdout.decode() for r in results]
    checks.expect(seen == values, f"concurrent connections each see only their own value ({seen})")

    # A connection whose environment reached only its own shell (one without
    # a terminal, reading an empty script) leaves nothing behind for the next
    # connection.
    with_pin(host, None, extra=("-T", "-o", "SetEnv=VELTO_E2E_LEFTOVER=leaked"), input=b"")
    result = with_pin(host, 'printf "%s" "${VELTO_E2E_LEFTOVER-unset}"')
    checks.expect(result.stdout == b"unset", "a value set on an abandoned channel reaches no other connection")

    # The child's environment and descriptors.
    result = with_pin(host, 'printf "%s|%s|%s|%s" "$VELTO_SSH_DIALECT" "$SHELL_SESSIONS_DISABLE" '
                            '"$VELTO_PROJECTS_ROOT" "$PWD"')
    checks.expect(result.stdout.decode() == f"native|1|{host.projects}|{host.projects}",
                  f"the child runs in the projects root with the host's variables ({result.stdout!r})")
    result = with_pin(host, "ls /proc/self/fd")
    fds = sorted(int(x) for x in result.stdout.split())
    checks.expect(fds == [0, 1, 2, 3], f"the child holds nothing above descriptor 2 but ls's own ({fds})")

    session_origin_checks(host, key, checks)


def session_origin_checks(host, key, checks):
    """A command and a script on pipes carry SSH_CONNECTION and SSH_CLIENT of
    their own connection, and no SSH_TTY; a client's SetEnv does not change them."""
    login = ssh_base(host, USER, ("-i", key, "-o", "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no",
                                  "-o", "BatchMode=yes"))
    cases = [
        ("a command", login + [PRINT_ORIGIN], b""),
        ("a script on pipes", login[:1] + ["-T"] + login[1:], PRINT_ORIGIN.encode() + b"\n"),
        ("a command whose client sets SSH_CONNECTION, SSH_CLIENT and SSH_TTY",
         login[:1] + ["-o", "SetEnv=SSH_CONNECTION=forged SSH_CLIENT=forged SSH_TTY=/dev/pts/66"]
         + login[1:] + [PRINT_ORIGIN], b""),
    ]
    for name, args, script in cases:
        line, ports = seen_while_connected(args, lambda client: local_tcp_ports(client.pid), script)
        fields = line.split("|")
        if not checks.expect(len(fields) == 3, f"{name} prints its session's values", line):
            continue
        connection, client, tty = fields
        faults = origin_faults(connection, client, host.port)
        checks.expect(not faults, f"{name}: SSH_CONNECTION and SSH_CLIENT name 127.0.0.1 and the host's port",
                      faults)
        checks.expect(client_port(connection) in ports,
                      f"{name}: the client port is the client's own ({connection!r}, ssh holds {sorted(ports)})")
        checks.expect(tty == "unset", f"{name}: no SSH_TTY without a terminal", tty)


if __name__ == "__main__":
    main()
