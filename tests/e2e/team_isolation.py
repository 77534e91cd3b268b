"""Private workspaces end to end: the agent and SSH test programs run the
real team isolation controller, armed by a policy this script signs with
its own Ed25519 key. Tickets are signed here too, by two signers that share
no code with the host: `openssl pkeyutl -sign -rawin` over segments encoded
below, and python3-jwt. Then:

- the agent port's session.hello admits the good ticket and refuses the
  expired, misdirected and not-yet-valid ones; a restarted host restores
  the admitted ticket from its private tickets file;
- OpenSSH's ssh, logged in with the PIN as a teammate's user and sending
  VELTO_SESSION_TICKET, gets the teammate's home link as HOME; without the
  ticket, or with another teammate's, nothing runs;
- OpenSSH's sftp: teammate A writes /Shared/x and teammate B reads it, A
  reaches nothing of B's Projects, and no path leaves A's roots;
- the owner's tools reach a teammate: with node 18.19.1 and 20.11.0 of the
  version manager in the host's home, A's `echo $PATH` over ssh starts with
  A's tenant "bin" (the login profile resets PATH, the host puts it back),
  `node` there links to 20.11.0, and the signing wrappers stay as they were."""

import json
import os
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from agent_client import call, connect  # noqa: E402
from checks import skip  # noqa: E402
from scratch import run_in_scratch  # noqa: E402
from ssh_host_fixture import SSHHost, serving  # noqa: E402
from team_cloud import (ALICE, BOB, ORG, PIN, TIMEOUT, AgentHost, Cloud, Signer, client_options,  # noqa: E402
                        isolation_args, require, ssh, ticket_claims)


# ---- The agent port ---------------------------------------------------------

def error_text(reply):
    return reply.get("error", {}).get("message")


def check_agent(build_dir, scratch, cloud, tickets, checks):
    data_home = os.path.join(scratch, "agent")
    arming = cloud.arming()
    host = AgentHost(build_dir, data_home, arming)
    try:
        with connect(host.port) as sock:
            for name, expected in (("expired", "ticket_expired"), ("wrong-audience", "ticket_invalid"),
                                   ("early", "ticket_invalid")):
                reply = call(sock, "session.hello", f"hello-{name}", params={"ticket": tickets[name]})
                checks.expect(error_text(reply) == expected, f"session.hello refuses the {name} ticket", reply)
            reply = call(sock, "stream.info", "after-refusals")
            checks.expect(error_text(reply) == "session.hello ticket required",
                          "refused tickets leave the connection without claims", reply)
            reply = call(sock, "session.hello", "hello-good", params={"ticket": tickets["alice"]})
            checks.expect(reply.get("result") == {"ok": True, "isolation": True, "user_id": ALICE},
                          "session.hello admits the good ticket with its subject", reply)
        tenant = os.path.join(host.app_folder, "Tenants", ALICE)
        checks.expect(os.path.realpath(os.path.join(tenant, "Projects", "Shared"))
                      == os.path.realpath(os.path.join(host.app_folder, "TeamShared", ORG)),
                      "the admitted teammate's Projects/Shared links the organisation's folder")
    finally:
        host.stop()

    tickets_file = os.path.join(host.app_folder, "isolation-tickets.json")
    host = AgentHost(build_dir, data_home, arming)
    ended = host.stop()
    checks.expect(ended["status"] == 0 and "STOPPED" in ended["stdout"],
                  "the restarted host stops cleanly on SIGTERM", ended)
    mode = stat.S_IMODE(os.stat(tickets_file).st_mode) if os.path.exists(tickets_file) else None
    checks.expect(mode == 0o600, f"the tickets file has mode 0600 (found {oct(mode) if mode else mode})")
    restarted_log = host.log_text()
    try:
        with open(tickets_file) as f:
            stored = json.load(f)
        # Who is remembered for which device, never the tickets themselves.
        remembered = {"device_id": stored.get("device_id"), "subjects": sorted(stored.get("tickets", {}))}
    except (OSError, ValueError) as error:
        remembered = repr(error)
    checks.expect("isolation tickets restored n=1" in restarted_log,
                  "a new host process restores the admitted ticket from the file",
                  {"log tail": restarted_log[-3000:], "tickets file": remembered, "host": ended})
    log = host.log_text()
    checks.expect(not any(ticket in log for ticket in tickets.values()), "no ticket reaches the host's log")


def check_refused_policy(build_dir, scratch, policy_file, checks):
    stranger = Signer(os.path.join(scratch, "stranger"))
    program = os.path.join(build_dir, "tests", "programs", "agent_server_host")
    done = subprocess.run([program, "--data-home", os.path.join(scratch, "refused"), "--host", "127.0.0.1",
                           *isolation_args(policy_file, stranger.key_x)],
                          capture_output=True, text=True, timeout=TIMEOUT)
    checks.expect(done.returncode == 1 and "isolation not armed" in done.stderr,
                  "a policy checked against another key does not arm the host", done.stderr)


# ---- OpenSSH ----------------------------------------------------------------

def sftp(host, user, commands, cwd, ticket=None):
    """sftp -b with the commands; answers (exit status, output). sftp -b
    turns on BatchMode, which would keep ssh from asking sshpass for the
    PIN; the first value given for an option wins."""
    args = ["sshpass", "-p", PIN, "sftp", "-o", "BatchMode=no", *client_options(ticket), "-P", str(host.port),
            "-b", "-", f"{user}@127.0.0.1"]
    done = subprocess.run(args, input="\n".join(commands) + "\n", capture_output=True, text=True, cwd=cwd,
                          timeout=300)
    return done.returncode, done.stdout + done.stderr


def check_ssh(host, tickets, checks):
    user_a = f"u_{ALICE}"
    home_link = os.path.join(host.root, "data", "home", ".velto", "t", ALICE.replace("-", ""))
    tenant_a = os.path.join(host.app_folder, "Tenants", ALICE)
    done = ssh(host, user_a, 'printf "%s\\n" "$HOME"; pwd -P', tickets["alice"])
    lines = done.stdout.splitlines()
    checks.expect(done.returncode == 0 and lines[:1] == [home_link],
                  "ssh as u_<id> with the ticket gets the home link as HOME", (done.stdout, done.stderr))
    checks.expect(os.path.islink(home_link) and os.path.realpath(home_link) == os.path.realpath(tenant_a),
                  "the home link leads to the teammate's tenant root")
    checks.expect(lines[1:] == [os.path.realpath(os.path.join(tenant_a, "Projects"))],
                  "the command runs in the teammate's Projects", lines)

    refusals = [
        ("without a ticket", None, "ticket=false err=VELTO_SESSION_TICKET required"),
        ("with another teammate's ticket", tickets["bob"], "ticket=true err=ticket subject does not match SSH user"),
        ("with an expired ticket", tickets["expired"], "ticket=true err=ticket_expired"),
    ]
    for what, ticket, reason in refusals:
        done = ssh(host, user_a, "echo should-not-run", ticket)
        checks.expect(done.returncode != 0 and "should-not-run" not in done.stdout,
                      f"ssh as u_<id> {what} runs nothing", (done.returncode, done.stdout, done.stderr))
    # The log is complete once the host has stopped.
    return [(f"the refusal {what} is logged with its reason", f"exec isolation deny user={user_a} {reason}")
            for what, _, reason in refusals]


def check_teammate_tools(host, tickets, checks):
    """Runs before any other session of A: a teammate's tools are linked at
    most once in 30 s."""
    nvm = os.path.join(host.root, "data", "home", ".nvm", "versions", "node")
    for version in ("v18.19.1", "v20.11.0"):
        folder = os.path.join(nvm, version, "bin")
        os.makedirs(folder)
        with open(os.path.join(folder, "node"), "w") as f:
            f.write(f"#!/bin/sh\necho node {version}\n")
        os.chmod(os.path.join(folder, "node"), 0o755)
    tenant_bin = os.path.join(host.app_folder, "Tenants", ALICE, "bin")
    os.makedirs(tenant_bin)
    wrappers = {name: f"#!/bin/sh\n# signing wrapper {name}\n" for name in ("xcodebuild", "codesign", "xcrun",
                                                                             "notarytool")}
    for name, text in wrappers.items():
        with open(os.path.join(tenant_bin, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(tenant_bin, name), 0o755)

    done = ssh(host, f"u_{ALICE}", 'echo "$PATH"; node; readlink "$(command -v node)"', tickets["alice"])
    lines = done.stdout.splitlines()
    checks.expect(done.returncode == 0 and lines[:1] and lines[0].split(":")[0] == tenant_bin,
                  "a teammate's PATH starts with the tenant bin after the login profile", (done.stdout, done.stderr))
    checks.expect(lines[1:] == ["node v20.11.0", os.path.join(nvm, "v20.11.0", "bin", "node")],
                  "node runs the newest version manager node through its link in the tenant bin", lines)
    for name, text in wrappers.items():
        path = os.path.join(tenant_bin, name)
        checks.expect(not os.path.islink(path) and open(path).read() == text,
                      f"the signing wrapper {name} is untouched")


def check_sftp(host, scratch, tickets, checks):
    user_a, user_b = f"u_{ALICE}", f"u_{BOB}"
    local = os.path.join(scratch, "local")
    os.makedirs(local)
    with open(os.path.join(local, "x.txt"), "w") as f:
        f.write("from alice to the team")
    with open(os.path.join(local, "private.txt"), "w") as f:
        f.write("bob's own")

    status, output = sftp(host, user_a, ["put x.txt /Shared/x"], local, tickets["alice"])
    checks.expect(status == 0, "teammate A writes /Shared/x", output)
    status, output = sftp(host, user_b, ["get /Shared/x got-x.txt", "put private.txt /private.txt"], local,
                          tickets["bob"])
    got = os.path.join(local, "got-x.txt")
    checks.expect(status == 0 and os.path.exists(got) and open(got).read() == "from alice to the team",
                  "teammate B reads /Shared/x", output)

    status, output = sftp(host, user_a, ["ls /"], local)
    checks.expect(status != 0 and "Shared" not in output, "sftp as u_<id> without the ticket is refused", output)
    logged = [("the sftp refusal is logged", f"sftp isolation deny user={user_a} ticket=false")]

    tenants = os.path.join(host.app_folder, "Tenants")
    bob_private = os.path.join(tenants, BOB, "Projects", "private.txt")
    checks.expect(os.path.isfile(bob_private), "B's file landed in B's Projects")
    reaches = [
        f"get /../../{BOB}/Projects/private.txt",
        f"get {bob_private}",
        f"get /Shared/../../../Tenants/{BOB}/Projects/private.txt",
        f"get /tmp/../../{BOB}/Projects/private.txt",
    ]
    for index, command in enumerate(reaches):
        status, output = sftp(host, user_a, [f"{command} leaked-{index}.txt"], local, tickets["alice"])
        checks.expect(status != 0 and not os.path.exists(os.path.join(local, f"leaked-{index}.txt")),
                      f"A cannot reach B's Projects: {command}", output)
    # Absolute targets are read inside the roots; a relative one is written as given.
    for target in (os.path.join(tenants, BOB, "Projects"), f"../../{BOB}/Projects"):
        status, output = sftp(host, user_a, ["-rm /peek", f"symlink {target} /peek",
                                             "get /peek/private.txt leaked-link.txt"], local, tickets["alice"])
        checks.expect(status != 0 and not os.path.exists(os.path.join(local, "leaked-link.txt")),
                      f"A cannot reach B's Projects through a link of its own to {target}", output)

    escapes = [
        ("get /../../../../../../etc/passwd climbed.txt", "climbed.txt", "a path climbing above /"),
        ("get /etc/passwd absolute.txt", "absolute.txt", "an absolute host path"),
        ("get /tmp/../../../../etc/passwd tmp-climbed.txt", "tmp-climbed.txt", "a climb out of /tmp"),
    ]
    for command, name, what in escapes:
        status, output = sftp(host, user_a, [command], local, tickets["alice"])
        checks.expect(status != 0 and not os.path.exists(os.path.join(local, name)), f"refused: {what}", output)
    for command, above in (("put x.txt /../escaped.txt", os.path.join(tenants, ALICE)),
                           ("put x.txt /Shared/../../escaped.txt", os.path.join(host.app_folder, "TeamShared"))):
        status, output = sftp(host, user_a, [command], local, tickets["alice"])
        checks.expect(status != 0 and not os.path.exists(os.path.join(above, "escaped.txt")),
                      f"refused: {command}", output)
    return logged


# ---- The run ----------------------------------------------------------------

def main():
    require(("ssh", "sftp", "sshpass", "openssl"))
    build_dir = os.path.abspath(sys.argv[1])
    for program in ("agent_server_host", "ssh_server_host"):
        if not os.access(os.path.join(build_dir, "tests", "programs", program), os.X_OK):
            skip(f"{program} is not built")
    run_in_scratch("team-isolation-", run)


def run(build_dir, scratch, checks):
    cloud = Cloud(scratch)
    signer = cloud.signer
    now = int(time.time())
    tickets = {
        "alice": signer.with_pyjwt(ticket_claims(ALICE)),
        "bob": signer.with_openssl(ticket_claims(BOB)),
        "expired": signer.with_pyjwt(ticket_claims(ALICE, exp=now - 120)),
        "wrong-audience": signer.with_openssl(ticket_claims(ALICE, aud="velto-other-service")),
        "early": signer.with_pyjwt(ticket_claims(ALICE, nbf=now + 400)),
    }

    check_refused_policy(build_dir, scratch, cloud.policy_file, checks)
    check_agent(build_dir, scratch, cloud, tickets, checks)

    with serving(SSHHost(build_dir, PIN, extra_args=cloud.arming()), checks, 8000) as host:
        check_teammate_tools(host, tickets, checks)
        logged = check_ssh(host, tickets, checks) + check_sftp(host, scratch, tickets, checks)
        host.stop()
        log = host.log_text()
        for what, line in logged:
            checks.expect(line in log, what, line)
        checks.expect(not any(ticket in log for ticket in tickets.values()), "no ticket reaches the SSH log")


if __name__ == "__main__":
    main()
