#!/usr/bin/python3
"""A teammate's requests reach no address that the kernel routes to this
computer, though no interface holds it: team_host_ends' refusal of a
teammate's model baseURL on this computer, and the agent's fetch_url, for a
range made this computer's by a local route (`ip route add local
10.231.88.0/24 dev lo`), against agent_server_host armed as in
team_host_ends.

The script runs in a network and mount namespace of its own, the host's
computer: lo up, the local route, and a listener on 0.0.0.0. A second network
namespace, joined to it by a veth pair, is another computer: the stand-in
model service and an HTTPS server that redirects (github_standin.py) listen
there. The host trusts only the system's CA bundle, so the HTTPS server's CA
is bound over that bundle inside the mount namespace. Nothing outside the
namespaces sees any of it.

- A plain connection to 10.231.88.9 reaches the listener: the route delivers
  it here.
- A member's agent.hostStart whose baseURL is http://10.231.88.9:<port>/v1,
  or its ::ffff: form, is refused with the "is this computer" reason.
- A member's job on the other computer's model calls fetch_url on the HTTPS
  server, which redirects to https://10.231.88.9:<port>/: the tool's result
  that goes back to the model is the refusal.
- The listener hears nothing of either.

Usage: team_local_routes.py <build folder>"""

import json
import os
import shutil
import socket
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)
from agent_client import TicketClient  # noqa: E402
from checks import skip  # noqa: E402
from cloud_standin_process import LineDriven  # noqa: E402
from team_cloud import AgentHost, agent_host_main, member_scratch  # noqa: E402
from team_host_ends import error_text, job, pending_connection  # noqa: E402

INSIDE = "VELTO_LOCAL_ROUTES_NAMESPACE"
SYSTEM_CA = "/etc/ssl/certs/ca-certificates.crt"
LOCAL_RANGE = "10.231.88.0/24"
ROUTED_HERE = "10.231.88.9"
# The veth pair's two ends: this computer's, and the other computer's.
THIS_SIDE = "10.231.90.1"
OTHER_SIDE = "10.231.90.2"
REFUSAL = f"Refused: {ROUTED_HERE} is this computer; a request made for a teammate goes to other computers only"


def enter_namespace():
    """Runs this script again in its own network and mount namespace."""
    if os.environ.get(INSIDE):
        return
    if os.geteuid() != 0:
        skip("only root can route a range to lo and bind a CA bundle, even in a namespace")
    if not shutil.which("unshare") or subprocess.run(["unshare", "-n", "-m", "true"],
                                                     capture_output=True).returncode != 0:
        skip("no network and mount namespaces here")
    os.execvpe("unshare", ["unshare", "-n", "-m", "--propagation", "private", sys.executable, *sys.argv],
               dict(os.environ, **{INSIDE: "1"}))


def ip(*args, inside=None):
    """Runs ip here, or in the namespace of process `inside`; answers its error text."""
    prefix = ["nsenter", "-t", str(inside), "-n"] if inside else []
    run = subprocess.run([*prefix, "ip", *args], capture_output=True, text=True)
    if run.returncode == 0:
        return ""
    return run.stderr.strip() or f"ip {' '.join(args)} failed"


class OtherComputer:
    """A network namespace, kept while a holder process waits in it on a
    pipe, joined to this one by a veth pair: THIS_SIDE here, OTHER_SIDE
    there. Programs run there with `command`."""

    def __init__(self):
        # The holder says so once it is inside: before that, its namespace
        # is still this one.
        self.holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "echo inside; exec cat"],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "inside":
            self.close()
            skip("cannot make a second network namespace")
        pid = self.holder.pid
        failed = (ip("link", "add", "this0", "type", "veth", "peer", "name", "other0", "netns", str(pid))
                  or ip("addr", "add", THIS_SIDE + "/24", "dev", "this0") or ip("link", "set", "this0", "up")
                  or ip("link", "set", "lo", "up", inside=pid)
                  or ip("addr", "add", OTHER_SIDE + "/24", "dev", "other0", inside=pid)
                  or ip("link", "set", "other0", "up", inside=pid))
        if failed:
            self.close()
            skip(f"cannot join the namespaces: {failed}")

    def command(self, *args):
        return ["nsenter", "-t", str(self.holder.pid), "-n", *args]

    def close(self):
        self.holder.stdin.close()
        self.holder.wait(timeout=60)


def listener_on_every_address():
    listener = socket.socket()
    listener.bind(("0.0.0.0", 0))
    listener.listen(16)
    return listener, listener.getsockname()[1]


def check_route_delivers_here(listener, port, checks):
    """The namespace is what the rows need: the listener hears a plain
    connection to the routed address (taken and closed here)."""
    try:
        socket.create_connection((ROUTED_HERE, port), timeout=60).close()
        accepted, _ = listener.accept()
        accepted.close()
        reached = True
    except OSError as error:
        reached = error
    return checks.expect(reached is True, f"a plain connection to {ROUTED_HERE} reaches the listener here", reached)


def check_routed_base_urls(member, port, checks):
    for name in (ROUTED_HERE, f"::ffff:{ROUTED_HERE}"):
        host = f"[{name}]" if ":" in name else name
        reply = member.ask("agent.hostStart", job(f"http://{host}:{port}/v1", f"routed-{len(name)}"))
        checks.expect(error_text(reply) == REFUSAL.replace(ROUTED_HERE, name, 1),
                      f"a member's agent.hostStart with baseURL on {host} is refused with the reason", reply)


def model_round(delta):
    return {"body": "data: " + json.dumps({"choices": [{"delta": delta}]}) + "\n\ndata: [DONE]\n\n",
            "framing": "close"}


def check_fetch_redirect(member, model, web, target, refusal, checks, job_id="fetch-1"):
    """The member's job asks fetch_url of the other computer's HTTPS server,
    which sends it on to `target`: the tool's result that goes back to the
    model is `refusal`."""
    seen = len(model.command(op="log")["requests"])
    url = f"https://{OTHER_SIDE}:{web.ready['tls']}/redirect?to={urllib.parse.quote(target, safe='')}"
    fetch = {"index": 0, "id": "f1", "function": {"name": "fetch_url", "arguments": json.dumps({"url": url})}}
    model.command(op="script", replies=[model_round({"tool_calls": [fetch]}), model_round({"content": "done"})])
    params = dict(job(f"http://{OTHER_SIDE}:{model.ready['port']}/v1", job_id), maxIterations=2)
    started = member.ask("agent.hostStart", params)
    if not checks.expect("result" in started, "a member's job with the other computer's model starts", started):
        return
    checks.expect(model.command(op="wait_requests", count=seen + 2)["ok"], "the job's second round reaches the model")
    requests = model.command(op="log")["requests"]
    messages = json.loads(requests[seen + 1]["body"])["messages"] if len(requests) > seen + 1 else []
    results = [m.get("content") for m in messages if m.get("tool_call_id") == "f1"]
    checks.expect(results == [refusal], f"the fetch redirected to {target} answers the refusal", results)
    paths = [r["path"] for r in web.command(op="log")["requests"]]
    checks.expect(any(path.startswith("/redirect?") for path in paths),
                  "the other computer's server was fetched and redirected", paths)


class TwoComputers:
    """The other computer with the stand-in model and HTTPS servers, whose CA
    this computer trusts; start_host runs the host here with a member
    connected. close ends all of it."""

    def __init__(self, scratch):
        self.cloud, self.data_home, self.ticket = member_scratch(scratch)
        self.other = OtherComputer()
        self.host = self.member = None
        web_folder = os.path.join(scratch, "web")
        os.makedirs(web_folder)
        self.model = LineDriven(self.other.command("/usr/bin/python3", os.path.join(HERE, "lib", "model_standin.py"),
                                                   "--address", OTHER_SIDE))
        self.web = LineDriven(self.other.command("/usr/bin/python3", os.path.join(HERE, "lib", "github_standin.py"),
                                                 web_folder, "--address", OTHER_SIDE))
        subprocess.run(["mount", "--bind", self.web.ready["ca"], SYSTEM_CA], check=True)

    def start_host(self, build_dir):
        self.host = AgentHost(build_dir, self.data_home, self.cloud.arming())
        self.member = TicketClient(self.host.port, self.ticket)

    def close(self):
        if self.member:
            self.member.close()
        if self.host:
            self.host.stop()
        self.model.stop()
        self.web.stop()
        self.other.close()


def run(build_dir, scratch, checks):
    failed = ip("link", "set", "lo", "up") or ip("route", "add", "local", LOCAL_RANGE, "dev", "lo")
    if failed:
        skip(f"cannot route {LOCAL_RANGE} to lo in the namespace: {failed}")
    computers = TwoComputers(scratch)
    listener, port = listener_on_every_address()
    try:
        if not check_route_delivers_here(listener, port, checks):
            return
        computers.start_host(build_dir)
        check_routed_base_urls(computers.member, port, checks)
        check_fetch_redirect(computers.member, computers.model, computers.web, f"https://{ROUTED_HERE}:{port}/",
                             REFUSAL, checks)
        checks.expect(not pending_connection(listener), "the listener on the routed range heard nothing of it")
    finally:
        listener.close()
        computers.close()


def main():
    enter_namespace()
    agent_host_main("team-local-routes-", run, tools=("openssl", "ip", "nsenter", "mount"))


if __name__ == "__main__":
    main()
