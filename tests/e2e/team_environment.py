"""What a teammate's process finds in its environment, end to end: the SSH
test program runs the real team isolation controller, armed by a policy
signed here (lib/team_cloud.py), with a host environment that holds a
secret, XAUTHORITY, DISPLAY, a session bus and the pairing PIN. OpenSSH's
ssh logs in as teammate A with its ticket and values of its own (SetEnv) and
runs `env` in A's sandbox through the host's exec path: none of the host's
values are there, while HOME, USER, LOGNAME, A's PATH, TERM, the host's LANG
and TZ, A's own values and its connection's SSH_CONNECTION and SSH_CLIENT
are (never the host's own, nor ones A's client sets). A's command on a
terminal and A's shell see SSH_TTY name their terminal as `tty` does inside.
The host starts with a soft descriptor limit below its hard one and raises
its own: A's command finds the soft one.

Then a library A built itself, named in LD_PRELOAD by A's client: it is
loaded by A's command inside the sandbox and by no program outside it (the
relay and bubblewrap run as the host's user, or as root)."""

import os
import resource
import select
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
from checks import skip  # noqa: E402
from scratch import run_in_scratch  # noqa: E402
from ssh_host_fixture import SSHHost, serving  # noqa: E402
from ssh_session_variables import (TERMINAL_ORIGIN_COMMAND, TERMINAL_ORIGIN_SEEN, check_terminal_origin,  # noqa: E402
                                   origin_faults)
import team_cloud as team  # noqa: E402

SECRET = "velto-e2e-secret-7f3a91"
HOST_ENVIRONMENT = {
    "VELTO_E2E_DEPLOY_TOKEN": SECRET,
    "XAUTHORITY": "/root/.Xauthority-e2e",
    "DISPLAY": ":93",
    "DBUS_SESSION_BUS_ADDRESS": "unix:path=/run/user/0/bus-e2e",
    "VELTO_PAIRING_PIN": team.PIN,
    "LANG": "C.UTF-8",
    "TZ": "Europe/Lisbon",
    # A host started from an SSH login of the owner's.
    "SSH_CONNECTION": "10.9.8.7 50022 10.9.8.1 22",
    "SSH_CLIENT": "10.9.8.7 50022 22",
    "SSH_TTY": "/dev/pts/97",
}
# What A's client may not decide.
FORGED_ORIGIN = {"SSH_CONNECTION": "forged", "SSH_CLIENT": "forged", "SSH_TTY": "/dev/pts/66"}
CLIENT_VALUES = {"E2E_CLIENT_VALUE": "from-the-client", "LC_MESSAGES": "C.UTF-8"}

PRELOAD_SOURCE = r"""
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
__attribute__((constructor)) static void note(void) {
    char exe[512] = {0};
    if (readlink("/proc/self/exe", exe, sizeof exe - 2) < 0) return;
    exe[strlen(exe)] = '\n';
    int fd = open(MARKER, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd >= 0) { write(fd, exe, strlen(exe)); close(fd); }
}
"""


def ssh_args(host, ticket, values, extra=()):
    """ssh as A with the ticket and values set by SetEnv."""
    setenv = " ".join([f"VELTO_SESSION_TICKET={ticket}"] + [f"{k}={v}" for k, v in values.items()])
    return ["sshpass", "-p", team.PIN, "ssh", *team.client_options(None), "-o", f"SetEnv={setenv}",
            "-o", "NumberOfPasswordPrompts=1", *extra, "-p", str(host.port), f"u_{team.ALICE}@127.0.0.1"]


def ssh_with(host, ticket, values, command, extra=()):
    return subprocess.run(ssh_args(host, ticket, values, extra) + [command], capture_output=True, text=True,
                          timeout=300)


def check_env(host, ticket, checks):
    done = ssh_with(host, ticket, {**CLIENT_VALUES, **FORGED_ORIGIN}, "env")
    checks.expect(done.returncode == 0, "A's env runs in its sandbox", (done.returncode, done.stderr[-400:]))
    seen = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    for name in ("VELTO_E2E_DEPLOY_TOKEN", "XAUTHORITY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "VELTO_PAIRING_PIN"):
        checks.expect(name not in seen, f"the host's {name} is not in A's environment", seen.get(name))
    checks.expect(SECRET not in done.stdout and f"={team.PIN}\n" not in done.stdout,
                  "neither the secret nor the PIN appears under any name")
    home_link = os.path.join(host.root, "data", "home", ".velto", "t", team.ALICE.replace("-", ""))
    tenant_bin = os.path.join(host.app_folder, "Tenants", team.ALICE, "bin")
    expected = {
        "HOME": home_link,
        "USER": f"u_{team.ALICE}",
        "LOGNAME": f"u_{team.ALICE}",
        "TERM": "dumb",
        "LANG": "C.UTF-8",
        "TZ": "Europe/Lisbon",
        "VELTO_TENANT_ID": team.ALICE,
        **CLIENT_VALUES,
    }
    for name, value in expected.items():
        checks.expect(seen.get(name) == value, f"A's {name} is {value}", seen.get(name))
    faults = origin_faults(seen.get("SSH_CONNECTION"), seen.get("SSH_CLIENT"), host.port)
    checks.expect(not faults, "A's SSH_CONNECTION and SSH_CLIENT name its connection, not the host's nor its client's",
                  faults)
    checks.expect("SSH_TTY" not in seen, "A's command on pipes has no SSH_TTY", seen.get("SSH_TTY"))
    path = seen.get("PATH", "")
    checks.expect(path.split(":")[0] == tenant_bin and host.home not in path,
                  "A's PATH starts with its tenant bin and holds nothing of the host's home", path)
    unexpected = sorted(set(seen) - set(expected) - profile_names() - {
        "PATH", "PWD", "SHLVL", "_", "OLDPWD", "CFFIXED_USER_HOME", "VELTO_PROJECTS_ROOT", "VELTO_SSH_DIALECT",
        "SHELL_SESSIONS_DISABLE", "VELTO_SESSION_TICKET", "VELTO_SIGNING_KEYCHAIN", "CODE_SIGN_KEYCHAIN",
        "VELTO_SIGNING_HAS_IDENTITY", "VELTO_SIGNING_PROFILES", "VELTO_SIGNING_KC_PW", "SHELL",
        "SSH_CONNECTION", "SSH_CLIENT"})
    checks.expect(not unexpected, "nothing else reaches A's environment", unexpected)


def check_terminals(host, ticket, checks):
    """A's command on a terminal (ssh -tt host cmd) and A's shell (ssh -tt
    host) see SSH_TTY name their terminal as `tty` finds it in the sandbox."""
    done = ssh_with(host, ticket, FORGED_ORIGIN, TERMINAL_ORIGIN_COMMAND, extra=("-tt",))
    check_terminal_origin(checks, "A's command on a terminal", done.stdout + done.stderr, host.port)
    # The shell ends at the client's end of input: it is kept open until the
    # shell has answered.
    shell = subprocess.Popen(ssh_args(host, ticket, FORGED_ORIGIN, ("-tt",)), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    output = b""
    try:
        shell.stdin.write(TERMINAL_ORIGIN_COMMAND.encode() + b"\n")
        shell.stdin.flush()
        seen = None
        deadline = time.monotonic() + 120
        while seen is None and time.monotonic() < deadline:
            ready, _, _ = select.select([shell.stdout], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(shell.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                break
            output += chunk
            seen = TERMINAL_ORIGIN_SEEN.search(output)
        check_terminal_origin(checks, "A's shell", output, host.port)
        shell.stdin.write(b"exit\n")
        shell.stdin.close()
        shell.wait(timeout=120)
    finally:
        if shell.poll() is None:
            shell.kill()
            shell.wait()
def check_descriptor_limit(host, ticket, soft, checks):
    """The host raised its own soft limit to the hard one; A's program gets
    the soft limit the host was started with, as under any other server."""
    done = ssh_with(host, ticket, {}, "sh -c 'echo limit=$(ulimit -Sn)'")
    checks.expect(done.returncode == 0 and done.stdout.split() == [f"limit={soft}"],
                  f"A's command in its sandbox finds the host's soft descriptor limit from its start ({soft})",
                  (done.returncode, done.stdout[-200:], done.stderr[-400:]))


def start_limit():
    """A soft descriptor limit of 1024 under the hard one, as a login gets
    under systemd; None where the hard limit leaves no room below it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 1024:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))


def profile_names():
    """What this machine's login profile (/etc/profile and profile.d, which
    the sandbox shows) exports into an empty environment on its own."""
    done = subprocess.run(["env", "-i", "HOME=/nonexistent", "PATH=/usr/bin:/bin", "bash", "-lc", "env"],
                          capture_output=True, text=True, timeout=60, cwd="/")
    return {line.split("=", 1)[0] for line in done.stdout.splitlines() if "=" in line}


def check_preload(host, ticket, checks):
    projects = os.path.join(host.app_folder, "Tenants", team.ALICE, "Projects")
    marker = os.path.join(projects, "preload-marker")
    library = os.path.join(projects, "probe.so")
    source = os.path.join(host.root, "probe.c")
    with open(source, "w") as f:
        f.write(PRELOAD_SOURCE)
    subprocess.run(["cc", "-shared", "-fPIC", f'-DMARKER="{marker}"', "-o", library, source], check=True)
    os.chmod(library, 0o755)
    done = ssh_with(host, ticket, {"LD_PRELOAD": library}, "/bin/true")
    checks.expect(done.returncode == 0, "A's command runs with its LD_PRELOAD", (done.returncode, done.stderr[-400:]))
    loaded = open(marker).read().split() if os.path.exists(marker) else []
    names = sorted({os.path.basename(path) for path in loaded})
    # Whatever the login profile runs (id, ...) is A's too; the programs
    # outside the sandbox are velto-sandbox-exec and bwrap.
    checks.expect("true" in names and not {"velto-sandbox-exec", "bwrap"} & set(names),
                  "A's library is loaded by A's commands only, never by the relay or bubblewrap outside", names)


def main():
    team.require(("ssh", "sshpass", "openssl", "cc"))
    if shutil.which("bwrap") is None:
        skip("bubblewrap is not installed")
    run_in_scratch("team-environment-", run)


def run(build_dir, scratch, checks):
    cloud = team.Cloud(scratch)
    ticket = cloud.signer.with_pyjwt(team.ticket_claims(team.ALICE))
    lowered = start_limit()
    host = SSHHost(build_dir, team.PIN, extra_args=cloud.arming(), env=HOST_ENVIRONMENT, preexec_fn=lowered)
    with serving(host, checks, 6000):
        probe = team.ssh(host, f"u_{team.ALICE}", "true", ticket)
        if "teammate sandbox unavailable" in probe.stderr:
            skip(probe.stderr.strip().splitlines()[-1])
        check_env(host, ticket, checks)
        check_terminals(host, ticket, checks)
        check_preload(host, ticket, checks)
        if lowered:
            check_descriptor_limit(host, ticket, 1024, checks)


if __name__ == "__main__":
    main()
