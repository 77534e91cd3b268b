"""The real host, started alone in a control group of the test's own below
the cgroup v2 mount, standing in for the scope with delegation a service
manager gives it: marked as delegated, the host moves itself into its leaf
`velto-host` before it serves, the group keeps no process, and the log says
where teammates' groups go; unmarked, the host stays in the group, makes no
leaf, and says why. The group and the leaf are removed afterwards."""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip  # noqa: E402
from headless_host import Host, Output, require_host  # noqa: E402

LEAF = "velto-host"


def unified_mount():
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields, _, rest = line.partition(" - ")
            if rest.startswith("cgroup2 "):
                return fields.split()[4]
    return None


def processes_in(group):
    try:
        with open(os.path.join(group, "cgroup.procs")) as procs:
            return [int(word) for word in procs.read().split()]
    except FileNotFoundError:
        return None


def start_in(host, group):
    """Starts the host with its process put in `group` before it runs."""
    read_end, write_end = os.pipe()

    def join():
        with open(os.path.join(group, "cgroup.procs"), "w") as procs:
            procs.write(str(os.getpid()))

    with open(host.stderr_path, "ab") as errors:
        host.process = subprocess.Popen(host.arguments(), env=host.env, stdout=write_end, stderr=errors,
                                        stdin=subprocess.DEVNULL, cwd=host.home, preexec_fn=join)
    os.close(write_end)
    host.output = Output(read_end)


def run(build_dir, group, delegated, checks):
    os.mkdir(group)
    leaf = os.path.join(group, LEAF)
    host = None
    try:
        if delegated:
            os.setxattr(group, "user.delegate", b"1")
        with tempfile.TemporaryDirectory() as home:
            host = Host(build_dir, home)
            start_in(host, group)
            accepting = host.accepting()
            checks.expect(accepting is not None, "the host starts and accepts", host.stderr()[-2000:])
            if accepting is None:
                return
            pid = accepting[0]
            errors = host.stderr()
            if delegated:
                line = re.search(r"teammates' control groups go in (\S+?),", errors)
                checks.expect(line and line.group(1) == group, "the host says teammates' groups go in its group",
                              errors[-2000:])
                checks.expect(processes_in(group) == [], "the group itself holds no process", processes_in(group))
                checks.expect(processes_in(leaf) == [pid], "the leaf holds the host", processes_in(leaf))
            else:
                checks.expect(f"no delegated control group for teammates' limits: its control group {group} "
                              "is not delegated" in errors, "the host says why it stays", errors[-2000:])
                checks.expect(processes_in(group) == [pid], "the host stays in its group", processes_in(group))
                checks.expect(not os.path.exists(leaf), "no leaf is made")
            host.stop()
    finally:
        if host:
            host.stop()
        if os.path.exists(leaf):
            os.rmdir(leaf)
        os.rmdir(group)


def main():
    build_dir = sys.argv[1]
    require_host(build_dir, tools=())
    mount = unified_mount()
    if not mount:
        skip("no cgroup v2 hierarchy")
    if os.geteuid() != 0:
        skip("an account other than root counts a group it owns as delegated; the stand-in needs root")
    base = os.path.join(mount, f"velto-leaf-e2e-{os.getpid()}")
    try:
        os.mkdir(base)
        os.rmdir(base)
    except OSError as error:
        skip(f"cannot make a control group under {mount}: {error}")
    checks = Checks()
    for delegated in (True, False):
        print(f"-- {'delegated' if delegated else 'not delegated'}", flush=True)
        run(build_dir, base, delegated, checks)
    checks.finish()


if __name__ == "__main__":
    main()
