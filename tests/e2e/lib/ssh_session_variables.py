"""What a session's SSH_CONNECTION and SSH_CLIENT must say about a client on
127.0.0.1, and which local ports a client process holds, to tell that the
client port they name is the client's own."""

import os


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


def client_port(connection):
    words = (connection or "").split(" ")
    return int(words[1]) if len(words) == 4 and words[1].isdigit() else None


def local_tcp_ports(pid):
    """The local ports of the TCP sockets process pid holds open."""
    inodes = set()
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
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
