"""SFTP in very deep folders.

1. OpenSSH's sftp `rm` of a folder 1,100 levels deep (one file in each)
   removes all of it, from an SSH server whose descriptor limit (soft and
   hard) is 1,024: fewer descriptors than the tree has levels.
2. What one request costs the file system grows with its path's length, no
   faster: the stand-alone server runs under strace while a few requests
   (STAT, LSTAT, REALPATH, OPENDIR, OPEN with create, REMOVE) name a folder
   at three depths in one run, and the work of the path lookups (every
   file-system call weighed by the names in its path) is compared.
3. The host and the stand-alone server raise their soft descriptor limit to
   the hard one at start."""

import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, run_parts, skip  # noqa: E402
from headless_host import Host  # noqa: E402
from scratch import scratch_parent  # noqa: E402
from ssh_host_fixture import SSHHost, openssh_key_login, serving  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
SERVER = os.path.join(BUILD, "app", "VeltoSFTPServer")
DEEP_LEVELS = 1100
CHECKS = Checks()


def make_chain(top, levels, with_files):
    """`levels` nested folders "d" below `top` (top included), each holding
    a file "f" when asked; made by descriptor, so no path gets long."""
    os.makedirs(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(levels):
            if with_files:
                os.close(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
            if level + 1 == levels:
                break
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
    finally:
        os.close(fd)


def descriptor_limit(soft, hard):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


# ---- 1. sftp rm of a very deep folder ----

def deep_remove():
    if shutil.which("sftp") is None or shutil.which("ssh-keygen") is None:
        skip("OpenSSH's sftp or ssh-keygen is not installed")
    host = SSHHost(BUILD, "640213", preexec_fn=descriptor_limit(1024, 1024))
    with serving(host, CHECKS, log_tail=4000):
        ssh_base = openssh_key_login(host, "velto")
        top = os.path.join(host.projects, "deep")
        make_chain(top, DEEP_LEVELS, with_files=True)
        try:
            sftp = ["sftp", *ssh_base()[1:-1], "-b", "-", "velto@127.0.0.1"]
            sftp[sftp.index("-p")] = "-P"
            done = subprocess.run(sftp, input="rm /deep\n", capture_output=True, text=True, timeout=600)
            CHECKS.expect(done.returncode == 0, f"sftp rm of a {DEEP_LEVELS}-level folder succeeds",
                          (done.stdout + done.stderr)[-2000:])
            CHECKS.expect(not os.path.lexists(top), "nothing of the folder is left")
            CHECKS.expect("SFTP remove fail" not in host.log_text(), "the log holds no failed removal")
        finally:
            # What a failed removal left is deeper than shutil.rmtree recurses.
            subprocess.run(["rm", "-rf", top], check=False)


# ---- 2. cost of one request against depth ----

class RawSFTP:
    """Just enough of an SFTP client to send single requests on pipes."""

    def __init__(self, process):
        self.process = process
        self.next_id = 0

    def send(self, kind, body):
        self.process.stdin.write(struct.pack(">IB", len(body) + 1, kind) + body)
        self.process.stdin.flush()

    def receive(self):
        header = self.process.stdout.read(5)
        if len(header) < 5:
            raise RuntimeError("the server ended")
        length, kind = struct.unpack(">IB", header)
        return kind, self.process.stdout.read(length - 1)

    def request(self, kind, body):
        self.next_id += 1
        self.send(kind, struct.pack(">I", self.next_id) + body)
        reply, payload = self.receive()
        return reply, payload[4:]

    def init(self):
        self.send(1, struct.pack(">I", 3))
        kind, _ = self.receive()
        return kind == 2


def text(value):
    data = value.encode()
    return struct.pack(">I", len(data)) + data


def requests_at(client, path):
    """The requests of one round at `path`; answers the names of those that
    did not get the reply they should."""
    failed = []

    def expect(name, kind, body, reply):
        got, payload = client.request(kind, body)
        if got != reply or (reply == 101 and struct.unpack(">I", payload[:4])[0] != 0):
            failed.append(name)
        return payload

    expect("STAT", 17, text(path), 105)
    expect("LSTAT", 7, text(path), 105)
    expect("REALPATH", 16, text(path), 104)
    handle = expect("OPENDIR", 11, text(path), 102)
    expect("CLOSE dir", 4, handle, 101)
    handle = expect("OPEN create", 3, text(path + "/new") + struct.pack(">II", 0x02 | 0x08, 0), 102)
    expect("CLOSE file", 4, handle, 101)
    expect("REMOVE", 13, text(path + "/new"), 101)
    return failed


QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')


def lookup_work(trace_file):
    """(calls, work): the file-system calls of a trace, and the sum over
    them of the names in each path they were given (at least one)."""
    calls = work = 0
    with open(trace_file) as trace:
        for line in trace:
            if "execve(" in line:
                continue  # the program's own name and arguments
            paths = QUOTED.findall(line)
            if not paths:
                continue
            calls += 1
            work += sum(max(1, len([name for name in path.split("/") if name])) for path in paths)
    return calls, work


def traced_round(root, path, trace_file):
    environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    process = subprocess.Popen(
        ["strace", "-f", "-qq", "-e", "trace=%file", "-s", "65536", "-o", trace_file, SERVER, "-e", "-d", root],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=environment)
    try:
        client = RawSFTP(process)
        if not client.init():
            return None, ["INIT"]
        failed = requests_at(client, path)
    finally:
        process.stdin.close()
        process.wait(timeout=600)
        process.stdout.close()
    return lookup_work(trace_file), failed


def request_cost():
    if shutil.which("strace") is None:
        skip("strace is not installed")
    if subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode != 0:
        skip("strace cannot trace here (ptrace refused)")
    scratch = tempfile.mkdtemp(prefix="sftp-deep-", dir=scratch_parent(BUILD))
    try:
        root = os.path.join(scratch, "root")
        depths = (1, 100, 400)
        # Tops of the same length, so every round's own overhead is the same.
        for depth in depths:
            make_chain(os.path.join(root, f"c{depth:04}"), depth, with_files=False)
        measured = {}
        for depth in depths:
            path = f"/c{depth:04}" + "/d" * (depth - 1)
            result, failed = traced_round(root, path, os.path.join(scratch, f"trace-{depth}"))
            CHECKS.expect(not failed, f"the requests at depth {depth} are answered as they should be", failed)
            if result is None:
                return
            measured[depth] = result
            print(f"depth {depth}: {result[0]} file-system calls, lookup work {result[1]}")
        base_calls, base_work = measured[1]
        shallow, deep = depths[1], depths[2]
        grown = (measured[deep][1] - base_work) / max(1, measured[shallow][1] - base_work)
        linear = (deep - 1) / (shallow - 1)
        print(f"lookup work beyond depth 1 grew {grown:.2f}x from depth {shallow} to {deep} "
              f"(the path grew {linear:.2f}x)")
        # The square of the depth would make it 16x; a margin above 4x is for
        # the fixed work of each request.
        CHECKS.expect(grown <= 1.5 * linear, "a request's lookup work grows no faster than its path",
                      f"{grown:.2f}x for a path {linear:.2f}x as long")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---- 3. the descriptor limit ----

def soft_limit_of(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return None


def raised_limits():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 1024:
        print(f"not checked: the hard descriptor limit here is {hard}, nothing to raise a soft limit of 1,024 to")
        return
    target = 4096 if hard == resource.RLIM_INFINITY else min(hard, 4096)
    scratch = tempfile.mkdtemp(prefix="sftp-limit-", dir=scratch_parent(BUILD))
    try:
        process = subprocess.Popen([SERVER, "-e", "-d", scratch], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, preexec_fn=descriptor_limit(1024, target))
        try:
            answered = RawSFTP(process).init()  # main has run once it answers
            CHECKS.expect(answered and soft_limit_of(process.pid) == target,
                          "the stand-alone server raises its soft descriptor limit to the hard one",
                          soft_limit_of(process.pid))
        finally:
            process.stdin.close()
            process.wait(timeout=120)
            process.stdout.close()
        saved = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, saved[1]))
        try:
            host = Host(BUILD, os.path.join(scratch, "home"))
            os.makedirs(host.home)
            host.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, saved)
        try:
            banner = host.accepting()
            CHECKS.expect(banner is not None and soft_limit_of(banner[0]) == saved[1],
                          "the host raises its soft descriptor limit to the hard one",
                          banner and soft_limit_of(banner[0]))
        finally:
            host.stop()
            host.close_output()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    if not os.access(SERVER, os.X_OK):
        skip(f"{SERVER} is not built")
    run_parts([("deep remove", deep_remove), ("request cost", request_cost), ("raised limits", raised_limits)])
    CHECKS.finish()
