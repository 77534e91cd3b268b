"""What a session's SSH_CONNECTION and SSH_CLIENT must say about a client on
127.0.0.1, and which local ports a process holds, to tell whose end the
client port they name is, while the connection is open."""

import re
import select
import subprocess

from forward_peers import open_sockets

# Typed into a shell or run as a command on a terminal: what the session
# finds of its terminal and connection. The sum keeps the echo of the typed
# line from matching TERMINAL_ORIGIN_SEEN.
TERMINAL_ORIGIN_COMMAND = 'echo "V|$(tty)|$SSH_TTY|$SSH_CONNECTION|$SSH_CLIENT|$((1+2))"'
TERMINAL_ORIGIN_SEEN = re.compile(rb"V\|([^|\r\n]*)\|([^|\r\n]*)\|([^|\r\n]*)\|([^|\r\n]*)\|3")


def origin_faults(connection, client, server_port):
    """What is wrong with SSH_CONNECTION ("client_ip client_port server_ip
    server_port") and SSH_CLIENT ("client_ip client_port server_port") of a
    login from 127.0.0.1 to server_port; empty when nothing is."""
    faults = []
    words = (connection or "").split(" ")
    if len(words) != 4 or not words[1].isdigit() or not words[3].isdigit():
        return [f"SSH_CONNECTION has not four fields: {connection!r}"]
    if words[0] != "127.0.0.1" or words[2] != "127.0.0.1":
        faults.append(f"SSH_CONNECTION names other addresses than 127.0.0.1: {connection!r}")
    if int(words[3]) != server_port:
        faults.append(f"SSH_CONNECTION's server port is not {server_port}: {connection!r}")
    expected_client = f"{words[0]} {words[1]} {words[3]}"
    if client != expected_client:
        faults.append(f"SSH_CLIENT is {client!r}, not {expected_client!r}")
    return faults


def check_terminal_origin(checks, name, output, server_port):
    """From what TERMINAL_ORIGIN_COMMAND printed in output: SSH_TTY names the
    terminal as `tty` finds it, and the connection's values are right."""
    seen = TERMINAL_ORIGIN_SEEN.search(output if isinstance(output, bytes) else output.encode())
    if not checks.expect(seen is not None, f"{name} prints its terminal and connection", output[-400:]):
        return
    tty, ssh_tty, connection, client = (group.decode() for group in seen.groups())
    checks.expect(ssh_tty == tty and tty.startswith("/dev/"), f"{name}: SSH_TTY is its terminal ({tty})",
                  (ssh_tty, tty))
    faults = origin_faults(connection, client, server_port)
    checks.expect(not faults, f"{name}: SSH_CONNECTION and SSH_CLIENT name its connection", faults)


def client_port(connection):
    words = (connection or "").split(" ")
    return int(words[1]) if len(words) == 4 and words[1].isdigit() else None


def local_tcp_ports(pid):
    """The local ports of the TCP sockets process pid holds open."""
    inodes = {target[len("socket:["):-1] for target in open_sockets(pid)}
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def seen_while_connected(args, look, script=b""):
    """Runs the client args; answers the first line its session prints and
    look(client), called while the connection is still open; then lets the
    session end at the end of its input. The session waits for that end
    after printing (read)."""
    client = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if script:
            client.stdin.write(script)
            client.stdin.flush()
        ready, _, _ = select.select([client.stdout], [], [], 120)
        line = client.stdout.readline().decode(errors="replace") if ready else ""
        seen = look(client)
        client.stdin.close()
        client.wait(timeout=120)
        return line.rstrip("\n"), seen
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
