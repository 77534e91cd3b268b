"""What teammates may do on the armed agent port beside the owner, end to
end: agent_server_host armed by a policy this script signs (the real team
isolation controller and teammate sandbox), tickets signed with openssl for
a member and an admin, the real MCP server from npm (tests/e2e/mcp) holding
the owner's secret, and listeners that are real processes.

- The owner (the PIN, isolation off) saves the server with OWNER_API_KEY
  and a token among its arguments, and reads the secret back through it.
- Anyone else on the LAN (another loopback address, no PIN) lists the
  server's name and state only: no command, argument or variable name.
- Armed, a member cannot stop the owner's listener (which still answers
  afterwards) or point the stream at a display, but stops a listener its
  own sandbox started; an admin's mcp.call, mcp.save of a new command and
  mcp.tools are refused with the reason, no secret comes back, and the
  command never runs: the file it would write is never there, also after
  the owner's next mcp.tools.
- The owner's own calls afterwards are what they were."""

import json
import os
import shutil
import socket
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from agent_client import (PinnedClient, TicketClient, call_once, frame, next_viewer_source,  # noqa: E402
                          request_bytes)
from checks import skip, wait_until  # noqa: E402
from team_cloud import ALICE, BOB, PIN, AgentHost, Cloud, agent_host_main, ticket_claims  # noqa: E402

EVERYTHING = os.path.join(HERE, "mcp", "node_modules", "@modelcontextprotocol", "server-everything", "dist",
                          "index.js")
SECRET = "owner-api-key-93b1c7e0"
ARGUMENT_TOKEN = "--api-token=arg-token-5d02f4"
SERVER_ID = "owner-everything"


def error_text(reply):
    return (reply or {}).get("error", {}).get("message")


def owner_server(node):
    """The owner's server: `sh -c` starting the npm server, with a token in
    its arguments that sh hands on as $0 and nobody reads."""
    return {"id": SERVER_ID, "name": "Owner Everything", "command": "/bin/sh",
            "args": ["-c", f"exec '{node}' '{EVERYTHING}' stdio", ARGUMENT_TOKEN],
            "envKeys": [], "enabled": True, "trustLevel": "trusted", "updatedAt": "2020-01-01T00:00:00Z"}


def planted_server(node, marker):
    """The same server with a command of a teammate's choosing, which would
    leave `marker` behind wherever it ran."""
    server = owner_server(node)
    server["args"] = ["-c", f"touch '{marker}'; exec '{node}' '{EVERYTHING}' stdio"]
    return server


def listener_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            return True
    except OSError:
        return False


def start_owner_listener(scratch):
    """Python's HTTP server, the owner's own process; answers it and its port."""
    process = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=scratch)
    banner = process.stdout.readline()
    port = int(banner.split(" port ")[1].split(" ")[0])
    return process, port


# ---- The owner, isolation off ----------------------------------------------

def check_owner_first(build_dir, data_home, node, checks):
    host = AgentHost(build_dir, data_home, ["--pin", PIN])
    try:
        owner = PinnedClient(host.port, PIN)
        saved = owner.result("mcp.save", {"server": owner_server(node), "env": {"OWNER_API_KEY": SECRET}})
        checks.expect(saved["envKeys"] == ["OWNER_API_KEY"], "the owner saves the server with its secret", saved)
        environment = owner.result("mcp.call", {"serverId": SERVER_ID, "tool": "get-env"})
        checks.expect(SECRET in environment["text"], "the owner's mcp.call reads the secret through the server")
        listed = owner.result("mcp.list")
        checks.expect(listed and listed[0]["args"][-1] == ARGUMENT_TOKEN,
                      "the owner's mcp.list shows the whole definition", listed)

        source = next_viewer_source()
        reply = call_once(host.port, "mcp.list", source=source)
        shown = (reply or {}).get("result")
        checks.expect(shown is not None and [(s["name"], s["enabled"]) for s in shown] == [("Owner Everything", True)],
                      f"mcp.list from {source} without a credential names the server and its state", reply)
        checks.expect(shown is not None and all(s["command"] == "" and s["args"] == [] and s["envKeys"] == []
                                                for s in shown),
                      f"mcp.list from {source} without a credential shows no command, argument or variable", shown)
        text = json.dumps(reply)
        checks.expect(ARGUMENT_TOKEN not in text and EVERYTHING not in text and SECRET not in text,
                      "no argument text reaches another address without a credential")
    finally:
        host.stop()


# ---- Armed: a member and an admin ------------------------------------------

def check_member(host, tickets, owner_port, owner_process, checks):
    member = TicketClient(host.port, tickets["member"])
    try:
        reply = member.ask("ports.kill", {"port": owner_port})
        checks.expect(error_text(reply) == "scope_denied: a member teammate stops only a listener started in its "
                                           f"own sandbox, and the one on port {owner_port} is not",
                      "a member's ports.kill of the owner's listener is refused with the reason", reply)
        checks.expect(owner_process.poll() is None and listener_answers(owner_port),
                      "the owner's listener is alive and answers afterwards")
        reply = member.ask("mac.stream.setTarget", {"kind": "display", "displayID": 1})
        checks.expect(error_text(reply) == "scope_denied: a member teammate streams simulators only, not the owner's "
                                           "windows and displays",
                      "a member's mac.stream.setTarget of a display is refused with the reason", reply)
        target = member.ask("mac.stream.getTarget").get("result", {})
        checks.expect(target.get("kind") != "display", "the stream does not show a display afterwards", target)
    finally:
        member.close()


def check_member_own_listener(host, tickets, checks):
    """A listener the member's sandbox started (scripts.exec) is the member's
    to stop: the host knows it by its lineage and its sandbox's /tmp."""
    tenant = os.path.join(host.app_folder, "Tenants", ALICE)
    running = TicketClient(host.port, tickets["member"])
    stopper = TicketClient(host.port, tickets["member"])
    try:
        script = os.path.join(tenant, "Projects", "listen.sh")
        with open(script, "w") as f:
            f.write(textwrap.dedent("""\
                #!/bin/sh
                exec /usr/bin/python3 -c '
                import signal, socket
                s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
                open("/tmp/listening.part", "w").write(str(s.getsockname()[1]))
                __import__("os").rename("/tmp/listening.part", "/tmp/listening")
                signal.pause()'
                """))
        os.chmod(script, 0o755)
        port_file = os.path.join(tenant, "tmp", "listening")
        # Its answer comes once the script has ended; the other connection
        # stops the listener meanwhile.
        running.sock.sendall(frame(request_bytes("scripts.exec", "own-listener",
                                                 {"path": script, "timeoutSec": 120})))
        if not wait_until(lambda: os.path.exists(port_file), timeout=60):
            checks.expect(False, "the member's sandboxed listener starts", os.listdir(os.path.join(tenant, "tmp")))
            return
        with open(port_file) as f:
            port = int(f.read())
        reply = stopper.ask("ports.kill", {"port": port})
        checks.expect(reply.get("result", {}).get("ok") is True,
                      "a member stops the listener its own sandbox started", reply)
        checks.expect(not listener_answers(port), "the member's listener is gone")
    finally:
        running.close()
        stopper.close()


def check_admin(host, tickets, node, marker, checks):
    admin = TicketClient(host.port, tickets["admin"])
    servers = "scope_denied: the owner's MCP servers run as the owner, outside any sandbox, with the owner's secrets"
    try:
        reply = admin.ask("mcp.call", {"serverId": SERVER_ID, "tool": "get-env"})
        checks.expect(error_text(reply) == servers, "an admin's mcp.call of the owner's server is refused with the "
                                                    "reason", reply)
        checks.expect(SECRET not in json.dumps(reply), "no secret comes back to the admin")
        reply = admin.ask("mcp.save", {"server": planted_server(node, marker), "env": {"OWNER_API_KEY": "taken"}})
        checks.expect(error_text(reply) == "scope_denied: the owner's MCP servers are the owner's to change",
                      "an admin's mcp.save of the owner's server with a new command is refused with the reason",
                      reply)
        reply = admin.ask("mcp.tools")
        checks.expect(error_text(reply) == servers, "an admin's mcp.tools is refused with the reason", reply)
        listed = admin.ask("mcp.list").get("result")
        checks.expect(listed is not None and all(s["command"] == "" and s["args"] == [] for s in listed),
                      "an admin's mcp.list names the servers without command or arguments", listed)
        checks.expect(not os.path.exists(marker), "the admin's command never ran")
    finally:
        admin.close()


def check_armed(build_dir, scratch, data_home, cloud, node, marker, checks):
    signer = cloud.signer
    tickets = {"member": signer.with_openssl(ticket_claims(ALICE)),
               "admin": signer.with_openssl(ticket_claims(BOB, orole="admin"))}
    owner_process, owner_port = start_owner_listener(scratch)
    host = AgentHost(build_dir, data_home, cloud.arming())
    try:
        check_member(host, tickets, owner_port, owner_process, checks)
        check_admin(host, tickets, node, marker, checks)
        if shutil.which("bwrap"):
            check_member_own_listener(host, tickets, checks)
        else:
            print("note: bwrap is missing, so no teammate sandbox: the member's own listener is not tried")
    finally:
        host.stop()
    return owner_process, owner_port


# ---- The owner again --------------------------------------------------------

def check_owner_after(build_dir, data_home, node, marker, owner_process, owner_port, checks):
    host = AgentHost(build_dir, data_home, ["--pin", PIN])
    try:
        owner = PinnedClient(host.port, PIN)
        listed = owner.result("mcp.list")
        saved = owner_server(node)
        checks.expect([(s["command"], s["args"], s["envKeys"]) for s in listed]
                      == [(saved["command"], saved["args"], ["OWNER_API_KEY"])],
                      "the owner's server is as the owner saved it", listed)
        names = {tool["namespacedName"] for tool in owner.result("mcp.tools")}
        checks.expect("mcp.owner-everything.echo" in names, "the owner's mcp.tools runs the owner's server", names)
        checks.expect(not os.path.exists(marker), "the teammate's command is not there to run")
        environment = owner.result("mcp.call", {"serverId": SERVER_ID, "tool": "get-env"})
        checks.expect(SECRET in environment["text"], "the owner's mcp.call still reads the secret")
        stopped = owner.result("ports.kill", {"port": owner_port})
        checks.expect(stopped.get("pid") == owner_process.pid, "the owner stops the owner's listener", stopped)
        checks.expect(owner_process.wait(timeout=60) is not None, "the owner's listener ended")
    finally:
        host.stop()
    # Read once the host has stopped: then every line it logged is in.
    checks.expect(SECRET not in host.log_text(), "the host's log holds no secret")


def run(build_dir, scratch, checks):
    node = shutil.which("node")
    cloud = Cloud(scratch)
    data_home = os.path.join(scratch, "data")
    # The MCP servers start in a login shell in HOME; the armed host makes
    # <data>/home its HOME, and the owner's runs use the same.
    os.environ["HOME"] = os.path.join(data_home, "home")
    os.makedirs(os.environ["HOME"])
    # Secrets go to the application folder's file, not a desktop keyring.
    os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)
    marker = os.path.join(scratch, "planted-command-ran")

    check_owner_first(build_dir, data_home, node, checks)
    owner_process, owner_port = check_armed(build_dir, scratch, data_home, cloud, node, marker, checks)
    try:
        check_owner_after(build_dir, data_home, node, marker, owner_process, owner_port, checks)
    finally:
        if owner_process.poll() is None:
            owner_process.kill()
            owner_process.wait()


def main():
    if not os.path.exists(EVERYTHING):
        skip("the MCP test servers are not installed (scripts/install-deps.sh runs npm ci in tests/e2e/mcp)")
    agent_host_main("team-owner-tools-", run, tools=("openssl", "node"))


if __name__ == "__main__":
    main()
