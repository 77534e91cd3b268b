"""The SSH server against python3-paramiko on 127.0.0.1: logins by PIN and
by Ed25519, ECDSA and RSA keys, the cap on failed attempts, per-channel
environments, the client dialect, refused requests, and the child's end when
its channel closes."""

import os
import select
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from ssh_host_fixture import run_against_host, skip  # noqa: E402

try:
    import paramiko
except ImportError:
    skip("python3-paramiko is not installed")

PIN = "070719"
USER = "velto"
# Only detects a hang; nothing is judged by the time taken.
HANG = 120


def connect(host):
    sock = socket.create_connection(("127.0.0.1", host.port), timeout=30)
    transport = paramiko.Transport(sock)
    transport.start_client(timeout=30)
    return transport


def login(host, pin=PIN):
    transport = connect(host)
    transport.auth_password(USER, pin)
    return transport


def run(transport, command, environment=None, stdin=None):
    channel = transport.open_session(timeout=30)
    for name, value in (environment or {}).items():
        channel.set_environment_variable(name, value)
    channel.exec_command(command)
    # Input goes out on a thread of its own while output is read here, as a
    # real client does: written first, a large input filled both windows
    # (output the client was not reading, input the blocked child was not
    # taking) and the transfer stood still.
    writer = None
    if stdin is not None:
        def send():
            channel.sendall(stdin)
            channel.shutdown_write()
        writer = threading.Thread(target=send, daemon=True)
        writer.start()
    out, err = bytearray(), bytearray()
    while True:
        data = channel.recv(65536)
        if not data:
            break
        out += data
    if writer:
        writer.join(60)
    while True:
        data = channel.recv_stderr(65536)
        if not data:
            break
        err += data
    status = channel.recv_exit_status()
    channel.close()
    return status, bytes(out), bytes(err)


def auth_fails(action):
    try:
        action()
        return False
    except paramiko.AuthenticationException:
        return True


def main():

    def then_the_log(host, checks):
        run_checks(host, checks)
        host.stop()
        log = host.log_text()
        checks.expect("VELTO_SESSION_TICKET=<present>" in log and "ticket-secret-value" not in log,
                      "a session ticket is logged as present, never by its value")
        checks.expect("SSH auth too many failures (6)" in log, "the log tells why the connection was closed")

    # The PIN-attempt clock stands still until the test moves it past a pause.
    run_against_host(sys.argv[1], PIN, then_the_log, extra_args=("--pin-clock", "manual"), stdin=subprocess.PIPE)


def run_checks(host, checks):
    home = host.home
    keys = {}
    ed25519_file = os.path.join(host.root, "client_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ed25519_file], check=True)
    keys["ed25519"] = paramiko.Ed25519Key.from_private_key_file(ed25519_file)
    keys["ecdsa"] = paramiko.ECDSAKey.generate()
    keys["rsa"] = paramiko.RSAKey.generate(2048)
    stranger = paramiko.ECDSAKey.generate()
    host.write_authorized_keys("\n".join(f"{k.get_name()} {k.get_base64()} {name}" for name, k in keys.items()) + "\n")

    # Logins.
    transport = login(host)
    status, out, err = run(transport, "echo out; echo err >&2; exit 3")
    checks.expect((status, out, err) == (3, b"out\n", b"err\n"), "PIN login, then output, error and exit status 3")

    checks.expect(auth_fails(lambda: login(host, "999999" if PIN != "999999" else "111111")),
                  "a wrong PIN is refused")
    checks.expect(auth_fails(lambda: connect(host).auth_password("u_12345678-1234-1234-1234-123456789012", PIN)),
                  "a team identity is refused while team isolation is off")
    for name, key in keys.items():
        t = connect(host)
        ok = not auth_fails(lambda: t.auth_publickey(USER, key))
        checks.expect(ok and run(t, "printf key")[1] == b"key", f"a listed {name} key logs in")
        t.close()
    checks.expect(auth_fails(lambda: connect(host).auth_publickey(USER, stranger)), "an unlisted key is refused")

    # The cap on failed attempts: five failures leave the connection usable
    # (once the address's pause for wrong PINs is over), the sixth closes it.
    t = connect(host)
    for _ in range(5):
        auth_fails(lambda: t.auth_password(USER, "000000"))
    checks.expect(host.advance_pin_clock(15 * 60 * 1000), "the host's PIN clock moved past any pause")
    t.auth_password(USER, PIN)
    checks.expect(run(t, "printf again")[1] == b"again", "a login after five failed attempts still works")
    t.close()
    t = connect(host)
    failures = sum(auth_fails(lambda: t.auth_password(USER, "000000")) for _ in range(6))
    closed = False
    try:
        t.auth_password(USER, PIN)
    except (paramiko.SSHException, EOFError, OSError):
        closed = True
    checks.expect(failures == 6 and closed, "after six failed attempts the connection is closed")
    t.close()

    # Environments belong to their own channel.
    channels = []
    for value in ("first", "second"):
        channel = transport.open_session()
        channel.set_environment_variable("VELTO_E2E_MARK", value)
        channels.append(channel)
    plain = transport.open_session()
    for channel in channels + [plain]:
        channel.exec_command('printf "%s" "${VELTO_E2E_MARK-unset}"')
    seen = [channel.makefile("rb").read().decode() for channel in channels + [plain]]
    checks.expect(seen == ["first", "second", "unset"], f"each channel sees only its own environment ({seen})")

    # The client dialect.
    status, out, _ = run(transport, "bash -s", stdin=b'printf "%s" "$VELTO_SSH_DIALECT"; exit 4\n')
    checks.expect((status, out) == (4, b"remoteSsh"), "a script piped into 'bash -s' runs as remoteSsh")
    status, out, _ = run(transport, 'printf "%s" "$VELTO_SSH_DIALECT"',
                         environment={"VELTO_CLIENT": "  VSCode-Extension "})
    checks.expect(out == b"remoteSsh", "the editor extension's hint makes any command remoteSsh")
    # A login shell may rewrite PATH in its profile; what the server handed
    # to bash is its initial environment.
    initial = "tr '\\0' '\\n' < /proc/$$/environ | grep -E '^(PATH|TERM)=' | sort"
    _, out, _ = run(transport, initial, environment={"PATH": "/custom/bin"})
    expected = (f"PATH={home}/.local/bin:{home}/.cursor/bin:/opt/homebrew/bin:/usr/local/bin:/custom/bin\n"
                "TERM=dumb\n")
    checks.expect(out.decode() == expected, f"PATH and TERM handed to the child ({out!r})")
    _, out, _ = run(transport, initial, environment={"TERM": "xterm-256color"})
    checks.expect(out.decode().endswith("TERM=xterm-256color\n"), "a TERM sent by the client stays")
    run(transport, "true", environment={"VELTO_SESSION_TICKET": "ticket-secret-value"})

    # Standard input and its end.
    payload = os.urandom(5_000_000)
    status, out, _ = run(transport, "cat", stdin=payload)
    checks.expect(status == 0 and out == payload, "5 MB through cat come back unchanged after end-of-file")

    # Requests the server does not serve are refused at once, and the
    # connection goes on.
    refused = []
    for attempt in (lambda: transport.open_session().invoke_subsystem("velto-no-such-subsystem"),
                    lambda: transport.open_channel("velto-no-such-channel-kind")):
        try:
            attempt()
            refused.append(False)
        except (paramiko.SSHException, paramiko.ChannelException):
            refused.append(True)
    checks.expect(refused == [True, True], f"an unknown subsystem and channel kind are refused ({refused})")
    checks.expect(run(transport, "printf alive")[1] == b"alive", "the connection serves on after the refusals")

    # Closing the channel ends the child.
    channel = transport.open_session()
    channel.exec_command("echo $$; exec sleep 600")
    pid = int(channel.makefile("rb").readline())
    pidfd = os.pidfd_open(pid)
    channel.close()
    ready, _, _ = select.select([pidfd], [], [], 60)
    checks.expect(bool(ready), "closing the channel terminates its child")
    os.close(pidfd)

    end_of_output_checks(transport, checks)
    transport.close()
    no_more_sessions_checks(host, keys["ed25519"], checks)


def send_channel_request(transport, channel, name):
    """A channel request of any name, wanting no reply, as OpenSSH's client
    sends its end of output (paramiko offers no call for one)."""
    message = paramiko.Message()
    message.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
    message.add_int(channel.remote_chanid)
    message.add_string(name)
    message.add_boolean(False)
    transport._send_user_message(message)


def lines_after_request(transport, name):
    """The lines a command prints, 400 in all, when the channel request
    `name` arrives after its first 25 (the command waits for a line of input
    before the rest)."""
    channel = transport.open_session(timeout=30)
    channel.settimeout(HANG)
    channel.exec_command("seq 25; read go; seq 26 400")
    received = bytearray()
    while received.count(b"\n") < 25:
        data = channel.recv(65536)
        if not data:
            break
        received += data
    send_channel_request(transport, channel, name)
    channel.sendall(b"go\n")
    channel.shutdown_write()
    while True:
        data = channel.recv(65536)
        if not data:
            break
        received += data
    channel.close()
    return received.decode().split()


def end_of_output_checks(transport, checks):
    every_line = [str(n) for n in range(1, 401)]
    lines = lines_after_request(transport, "eow@openssh.com")
    checks.expect(lines == every_line[:25], f"OpenSSH's end of output ends what the command prints ({len(lines)} lines)")
    # libssh cuts its detail line, the only one naming the request, at 1,024
    # bytes: a name that carries the line's wording and runs past the cut
    # must not pass for the end of output.
    crafted = "eow@openssh.com channel_request for channel (0:0) (want_reply=0)" + "p" * 1100
    lines = lines_after_request(transport, crafted)
    checks.expect(lines == every_line, f"a long request carrying libssh's wording cuts no output ({len(lines)} of 400)")


def no_more_sessions_checks(host, key, checks):
    """OpenSSH's client says after asking for its one session that it opens
    no other: a further session is refused and the connection ends, as with
    sshd; a forwarded connection is still served before that. By key: wrong
    PINs before have paused the address."""
    transport = connect(host)
    transport.auth_publickey(USER, key)
    first = transport.open_session(timeout=30)
    transport.global_request("no-more-sessions@openssh.com", wait=False)
    first.exec_command("echo first")
    checks.expect(first.makefile("rb").read() == b"first\n" and first.recv_exit_status() == 0,
                  "the session asked for before no-more-sessions runs its command")

    with socket.create_server(("127.0.0.1", 0)) as listener:
        listener.settimeout(HANG)
        forward = transport.open_channel("direct-tcpip", ("127.0.0.1", listener.getsockname()[1]),
                                         ("127.0.0.1", 0), timeout=30)
        target, _ = listener.accept()
        with target:
            target.sendall(b"through")
        forward.settimeout(HANG)
        checks.expect(forward.makefile("rb").read() == b"through", "a forwarded connection is still served after it")
        forward.close()

    refused = False
    try:
        transport.open_session(timeout=30)
    except (paramiko.SSHException, EOFError, OSError):
        refused = True
    checks.expect(refused, "after no-more-sessions@openssh.com a second session does not open")
    transport.join(HANG)
    checks.expect(not transport.is_active(), "and the host ends the connection, as sshd does")
    checks.expect(host.wait_for_log("ssh session refused: the client said it opens no further session") is not None,
                  "the log says why the session was refused")
    transport.close()


if __name__ == "__main__":
    main()
