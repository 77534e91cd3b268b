"""OpenSSH through both ends of the cloud relay: the headless host serves its
ports on 127.0.0.1; a test program runs the host's relay tunnel against
those ports and the client bridge, both against a stand-in relay in join
mode. ssh and sftp (with the printed PIN) and the agent's "ping" go from
the bridge's ports through the stand-in and the tunnel to the host. A
relayed session's SSH_CONNECTION names what the host knows of it: the
tunnel's loopback end, and the host's SSH port."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip  # noqa: E402
from headless_host import Host  # noqa: E402
from agent_client import call_once  # noqa: E402
from relay_endpoints import Endpoints  # noqa: E402
from scratch import scratch_parent  # noqa: E402
from ssh_session_variables import client_port, local_tcp_ports, origin_faults, seen_while_connected  # noqa: E402

USER = "velto"
BIG = 50 * 1024 * 1024


def client_options(port):
    return ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30", "-o", "PubkeyAuthentication=no",
            "-o", "NumberOfPasswordPrompts=1"]


def ssh(port, pin, command):
    return subprocess.run(["sshpass", "-p", pin, "ssh", *client_options(port), "-p", str(port),
                           f"{USER}@127.0.0.1", command], capture_output=True, timeout=300)


def sftp(port, pin, commands, cwd):
    # sftp -b turns BatchMode on, which would keep ssh from asking sshpass.
    return subprocess.run(["sshpass", "-p", pin, "sftp", "-o", "BatchMode=no", *client_options(port),
                           "-P", str(port), "-b", "-", f"{USER}@127.0.0.1"],
                          input="\n".join(commands) + "\n", capture_output=True, text=True, cwd=cwd,
                          timeout=600)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def listeners(port):
    """The local addresses listening on port, from ss."""
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
    return sorted(line.split()[3] for line in out.splitlines() if line.strip())


def main():
    for tool in ("ssh", "sftp", "sshpass", "ss", "openssl"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    try:
        from relay_standin import RelayStandIn
    except ImportError as error:
        skip(f"python3-websockets is missing ({error})")
    build_dir = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="relay-openssh-", dir=scratch_parent(build_dir))
    host = Host(build_dir, home)
    checks = Checks()
    relay = RelayStandIn(record_payloads=False)
    started = []
    try:
        run(build_dir, home, host, relay, checks, started)
    finally:
        for endpoints in started:
            checks.expect(endpoints.stop() == 0, "the relay endpoints stop cleanly")
        relay.stop()
        if host.process and host.process.poll() is None:
            host.process.terminate()
            host.process.wait(timeout=120)
        host.close_output()
        if checks.failures:
            host.print_log_tail(6000)
        shutil.rmtree(home, ignore_errors=True)
    checks.finish()


def run(build_dir, home, host, relay, checks, started):
    host.start()
    banner = host.accepting()
    if not checks.expect(banner is not None, "the headless host prints its ports and PIN"):
        return
    _, pin, _ = banner
    ssh_port, agent_port, media_port = host.ports[:3]
    endpoints = Endpoints(build_dir, "--tunnel", relay.tunnel_url(), "--ssh-port", str(ssh_port),
                          "--agent-port", str(agent_port), "--media-port", str(media_port),
                          "--bridge", relay.client_base(), "--session", "s-1", "--token", "tok/en+1")
    started.append(endpoints)
    checks.expect(endpoints.wait_for(r"^state connected$") is not None, "the tunnel reaches the relay")
    ports = endpoints.wait_for(r"^bridge (\d+) (\d+) (\d+)$")
    if not checks.expect(ports is not None, "the bridge listens"):
        return
    bridge_ssh, bridge_agent, bridge_media = (int(p) for p in ports.groups())

    for port in (bridge_ssh, bridge_agent, bridge_media):
        checks.expect(listeners(port) == [f"127.0.0.1:{port}"], f"ss shows port {port} on 127.0.0.1 only",
                      listeners(port))

    result = ssh(bridge_ssh, pin, "echo ok")
    checks.expect(result.returncode == 0 and result.stdout == b"ok\n", "ssh runs echo ok through the relay",
                  result.stderr.decode(errors="replace"))

    # The tunnel's stream into the host's port is the connection the host
    # serves; the relay says nothing of the client behind it.
    line, tunnel_ports = seen_while_connected(
        ["sshpass", "-p", pin, "ssh", *client_options(bridge_ssh), "-p", str(bridge_ssh), f"{USER}@127.0.0.1",
         'printf "%s|%s\\n" "$SSH_CONNECTION" "$SSH_CLIENT"; read -r _'],
        lambda client: local_tcp_ports(endpoints.process.pid))
    connection, _, client = line.partition("|")
    checks.expect(not origin_faults(connection, client, ssh_port),
                  "a relayed session's SSH_CONNECTION and SSH_CLIENT name 127.0.0.1 and the host's SSH port",
                  (connection, client, origin_faults(connection, client, ssh_port)))
    checks.expect(client_port(connection) in tunnel_ports,
                  "and their client port is the tunnel's end of that connection", (connection, sorted(tunnel_ports)))

    projects = os.path.join(home, "Projects")
    os.makedirs(projects, exist_ok=True)
    source = os.path.join(projects, "big.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(BIG))
    local = os.path.join(home, "fetched.bin")
    # The SFTP server shows the projects folder as "/".
    result = sftp(bridge_ssh, pin, [f"get /big.bin {local}"], cwd=home)
    checks.expect(result.returncode == 0 and os.path.exists(local) and sha256_of(local) == sha256_of(source),
                  "a 50 MiB sftp get through the relay matches by sha256", result.stdout[-2000:])

    reply = call_once(bridge_agent, "ping")
    checks.expect(reply is not None and reply.get("result") == "pong", "the agent's ping crosses the relay",
                  reply)

    targets = relay.targets()
    checks.expect(any(t == "/client?session_id=s-1&channel=ssh&access_token=tok%2Fen%2B1" for t in targets),
                  "each bridge connection names its session, channel and token", targets)
    joins = relay.joins()
    checks.expect({channel for channel, _ in joins} == {1, 2} and len({s for _, s in joins}) == len(joins),
                  "every bridge connection became a new ssh or agent stream of the tunnel", joins)


if __name__ == "__main__":
    main()
