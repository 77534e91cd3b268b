"""What a developer meets on the first day with real SFTP clients, each
checked on the host's own disk: a rename onto an existing file replaces it
(OpenSSH's sftp, paramiko and asyncssh ask for the replacing rename), and
neither it nor a hard link leads out of the roots; a copied script keeps its
execute bits and a folder made with a mode has it, less the host's umask;
attributes name the owner and group, so sftp's chgrp works; listings hold
"." and ".." with the sizes lstat gives; git clones and commits over ssh;
and a session the client breaks leaves a log line that says why."""

import asyncio
import os
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import require_tools  # noqa: E402
from scratch import scratch_parent, text_of, write  # noqa: E402
from ssh_host_fixture import run_against_host, skip  # noqa: E402

try:
    import asyncssh
    import paramiko
except ImportError as missing:
    skip(f"python3-paramiko and python3-asyncssh are needed ({missing})")

PIN = "318452"
USER = "velto"
# Far enough up to leave any root the server has, /tmp included.
CLIMB = "../" * 24


def main():
    require_tools(["ssh", "scp", "sftp", "sshpass", "git"])
    build_dir = os.path.abspath(sys.argv[1])
    # Outside /tmp, which is a root of the server's jail too.
    scratch = tempfile.mkdtemp(prefix="sftp-everyday-", dir=scratch_parent(build_dir))
    run_against_host(build_dir, PIN, lambda host, checks: Table(host, scratch, checks).run(), log_tail=8000,
                     remove=(scratch,))


def client_options():
    return ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30", "-o", "PubkeyAuthentication=no"]


def host_umask(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    raise RuntimeError("no umask in /proc status")


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class Table:
    def __init__(self, host, scratch, checks):
        self.host = host
        self.root = host.projects
        self.scratch = scratch
        self.checks = checks
        self.umask = host_umask(host.process.pid)
        self.local = os.path.join(scratch, "local")
        self.outside = os.path.join(scratch, "outside")
        os.makedirs(self.outside)
        write(os.path.join(self.outside, "secret"), "secret")
        # A client path that climbs to the outside folder, and a link in the root that leads there.
        self.climb_out = CLIMB + self.outside.lstrip("/")
        os.symlink(self.outside, os.path.join(self.root, "out"))
        self.tree = os.path.join(self.local, "tree")
        os.makedirs(os.path.join(self.tree, "sub"))
        write(os.path.join(self.tree, "run.sh"), "#!/bin/sh\necho run\n", 0o755)
        write(os.path.join(self.tree, "sub", "notes.txt"), "notes\n", 0o644)
        write(os.path.join(self.tree, "sub", "tool"), "#!/bin/sh\n", 0o750)

    def row(self, client, what, outcome):
        ok, detail = outcome
        self.checks.expect(ok, f"{client}: {what}", None if ok else detail)

    def run(self):
        for rows in (self.openssh_rows, self.paramiko_rows, self.asyncssh_rows, self.git_rows,
                     self.broken_session_rows):
            rows()

    # -- OpenSSH -----------------------------------------------------------

    def sshpass(self, *args, input_text=None):
        done = subprocess.run(["sshpass", "-p", PIN, *args], capture_output=True, text=True, cwd=self.local,
                              input=input_text, timeout=600)
        return done.returncode, done.stdout + done.stderr

    def sftp_batch(self, commands):
        # sftp -b turns on BatchMode, which would keep ssh from asking sshpass
        # for the PIN; the first value given for an option wins.
        return self.sshpass("sftp", "-o", "BatchMode=no", *client_options(), "-P", str(self.host.port), "-b", "-",
                            f"{USER}@127.0.0.1", input_text="\n".join(commands) + "\n")

    def expect_modes_kept(self, client, arrived):
        """The tree's files and folders arrived with their modes less the host's umask."""
        want, got = {}, {}
        for folder, folders, names in os.walk(self.tree):
            for name in folders + names:
                below = os.path.relpath(os.path.join(folder, name), self.tree)
                want[below] = mode_of(os.path.join(folder, name)) & ~self.umask
                target = os.path.join(arrived, below)
                got[below] = mode_of(target) if os.path.lexists(target) else None
        self.row(client, f"keeps the modes less the umask {self.umask:03o}",
                 (want == got, {name: (oct(want[name]), got[name] and oct(got[name])) for name in want}))

    def openssh_rows(self):
        status, output = self.sshpass("scp", "-r", *client_options(), "-P", str(self.host.port), "tree",
                                      f"{USER}@127.0.0.1:scp-tree")
        self.row("scp -r", "copies the tree", (status == 0, output))
        self.expect_modes_kept("scp -r", os.path.join(self.root, "scp-tree"))
        status, output = self.sftp_batch(["put -r tree put-tree"])
        self.row("sftp put -r", "copies the tree", (status == 0, output))
        self.expect_modes_kept("sftp put -r", os.path.join(self.root, "put-tree"))

        write(os.path.join(self.root, "next"), "next version")
        write(os.path.join(self.root, "current"), "current version")
        status, output = self.sftp_batch(["rename next current"])
        self.row("sftp", "rename onto an existing file replaces it",
                 (status == 0 and text_of(os.path.join(self.root, "current")) == "next version" and
                  not os.path.exists(os.path.join(self.root, "next")), output))

        status, output = self.sftp_batch(["ls -la /put-tree"])
        names = [line.split()[-1] for line in output.splitlines() if line.strip() and line.split()[0][0] in "d-l"]
        self.row("sftp", "ls -la lists . and ..", (status == 0 and "." in names and ".." in names, output))

        self.chgrp_rows()

    def chgrp_rows(self):
        path = os.path.join(self.root, "grouped")
        write(path, "group me")
        before = os.stat(path).st_gid
        if os.geteuid() == 0:
            group = before + 4242
        else:
            others = [gid for gid in os.getgroups() if gid != before]
            if not others:
                print("skip chgrp row: this account is in no second group to give a file to", flush=True)
                return
            group = others[0]
        status, output = self.sftp_batch([f"chgrp {group} grouped", "ls -ln grouped"])
        self.row("sftp", "chgrp gives the file to the group",
                 (status == 0 and os.stat(path).st_gid == group, (output, os.stat(path).st_gid, group)))

    # -- paramiko ----------------------------------------------------------

    def paramiko_rows(self):
        client = paramiko.SSHClient()
        client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        client.connect("127.0.0.1", port=self.host.port, username=USER, password=PIN, allow_agent=False,
                       look_for_keys=False, timeout=30)
        try:
            sftp = client.open_sftp()
            sftp.mkdir("pk-private", 0o700)
            made = os.path.join(self.root, "pk-private")
            self.row("paramiko", "mkdir(..., 0o700) gives 0700", (mode_of(made) == 0o700 & ~self.umask,
                                                                  oct(mode_of(made))))
            # paramiko's put sends no mode: the file gets the default.
            sftp.put(os.path.join(self.tree, "run.sh"), "pk-run.sh")

            attributes = sftp.stat("pk-run.sh")
            real = os.stat(os.path.join(self.root, "pk-run.sh"))
            self.row("paramiko", "stat names the owner and group",
                     ((attributes.st_uid, attributes.st_gid) == (real.st_uid, real.st_gid), str(attributes)))
            folder = sftp.stat("pk-private")
            self.row("paramiko", "a folder's size is the file system's",
                     (folder.st_size == os.stat(made).st_size, (folder.st_size, os.stat(made).st_size)))

            write(os.path.join(self.root, "pk-new"), "new")
            write(os.path.join(self.root, "pk-old"), "old")
            sftp.posix_rename("pk-new", "pk-old")
            self.row("paramiko", "posix_rename replaces the target",
                     (text_of(os.path.join(self.root, "pk-old")) == "new", "target kept"))
            self.escape_rows("paramiko posix_rename", sftp.posix_rename, IOError)
            sftp.close()
        finally:
            client.close()

    def escape_rows(self, client, request, refusal):
        """Both paths of a two-path request are kept inside the roots: a
        climb out with "..", relative or absolute, and a link that leads
        out, on either side."""
        absolute_out = "/tmp/" + self.climb_out
        cases = [("victim", self.climb_out + "/secret"), (self.climb_out + "/secret", "stolen"),
                 ("victim", absolute_out + "/new"), (absolute_out + "/secret", "stolen"),
                 ("victim", "out/secret"), ("out/secret", "stolen"), ("victim", "out/new")]
        for source, target in cases:
            write(os.path.join(self.root, "victim"), "victim")
            refused = False
            try:
                request(source, target)
            except refusal:
                refused = True
            untouched = (text_of(os.path.join(self.outside, "secret")) == "secret" and
                         os.stat(os.path.join(self.outside, "secret")).st_nlink == 1 and
                         not os.path.lexists(os.path.join(self.outside, "new")) and
                         not os.path.lexists(os.path.join(self.root, "stolen")) and
                         text_of(os.path.join(self.root, "victim")) == "victim")
            shown = f"{source} -> {target}".replace(self.climb_out, "../…/outside")
            self.row(client, f"refuses {shown}", (refused and untouched, (refused, untouched)))

    # -- asyncssh ----------------------------------------------------------

    def asyncssh_rows(self):
        asyncio.run(self.asyncssh_session())

    async def asyncssh_session(self):
        async with asyncssh.connect("127.0.0.1", self.host.port, username=USER, password=PIN, known_hosts=None,
                                    client_keys=None, agent_path=None) as connection:
            async with connection.start_sftp_client() as sftp:
                write(os.path.join(self.root, "as-new"), "new")
                write(os.path.join(self.root, "as-old"), "old")
                await sftp.posix_rename("as-new", "as-old")
                self.row("asyncssh", "posix_rename replaces the target",
                         (text_of(os.path.join(self.root, "as-old")) == "new", "target kept"))
                await sftp.link("as-old", "as-second")
                self.row("asyncssh", "link adds a second name",
                         (os.path.samefile(os.path.join(self.root, "as-old"), os.path.join(self.root, "as-second")),
                          "not the same file"))
                async with sftp.open("as-second", "r+") as f:
                    await f.write("NEW")
                    await f.fsync()
                self.row("asyncssh", "fsync of a written file", (text_of(os.path.join(self.root, "as-old")) == "NEW",
                                                                 "content differs"))
                await self.asyncssh_escapes(sftp)
                await self.asyncssh_listing(sftp)

    async def asyncssh_escapes(self, sftp):
        # Each request runs on the session's own loop; the table drives it from a helper thread.
        loop = asyncio.get_running_loop()
        for name, request in (("posix_rename", sftp.posix_rename), ("link", sftp.link)):
            def call(source, target, request=request):
                asyncio.run_coroutine_threadsafe(request(source, target), loop).result(timeout=120)

            await loop.run_in_executor(None, self.escape_rows, f"asyncssh {name}", call, asyncssh.SFTPError)

    async def asyncssh_listing(self, sftp):
        folder = os.path.join(self.root, "listed")
        os.makedirs(os.path.join(folder, "inner"))
        write(os.path.join(folder, "file"), "12345")
        os.symlink("file", os.path.join(folder, "relative"))
        await sftp.symlink("/listed/file", "listed/absolute")
        entries = {entry.filename: entry.attrs for entry in await sftp.readdir("listed")}
        want = {".": folder, "..": self.root, "inner": os.path.join(folder, "inner"),
                "file": os.path.join(folder, "file"), "relative": os.path.join(folder, "relative"),
                "absolute": os.path.join(folder, "absolute")}
        self.row("asyncssh", "readdir lists . and .. and every entry", (set(entries) == set(want), sorted(entries)))
        for name, path in want.items():
            if name not in entries:
                continue
            real = os.lstat(path)
            shown = entries[name]
            self.row("asyncssh", f"readdir gives {name!r} the size, owner and group lstat gives",
                     ((shown.size, shown.uid, shown.gid) == (real.st_size, real.st_uid, real.st_gid),
                      ((shown.size, shown.uid, shown.gid), (real.st_size, real.st_uid, real.st_gid))))
        for name in ("relative", "absolute"):
            shown = await sftp.lstat(f"listed/{name}")
            real = os.lstat(want[name])
            self.row("asyncssh", f"lstat of the {name} link gives its target text's length",
                     (shown.size == real.st_size == len(os.readlink(want[name])), (shown.size, real.st_size)))

    # -- git over ssh --------------------------------------------------------

    def git_rows(self):
        bare = os.path.join(self.root, "origin.git")
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main", bare], check=True)
        ssh = " ".join(["sshpass", "-p", PIN, "ssh", *client_options(), "-p", str(self.host.port)])
        env = dict(os.environ, GIT_SSH_COMMAND=ssh, GIT_TERMINAL_PROMPT="0", GIT_CONFIG_NOSYSTEM="1",
                   HOME=self.scratch)
        identity = ["-c", "user.name=E2E", "-c", "user.email=e2e@example.invalid"]

        def git(*args, cwd=self.local):
            return subprocess.run(["git", *identity, *args], cwd=cwd, env=env, capture_output=True, text=True,
                                  timeout=600)

        clone = git("clone", "-q", f"{USER}@127.0.0.1:origin.git", "git-clone")
        work = os.path.join(self.local, "git-clone")
        self.row("git over ssh", "clone", (clone.returncode == 0, clone.stderr))
        if clone.returncode != 0:
            return
        write(os.path.join(work, "a.txt"), "first\n")
        git("add", "a.txt", cwd=work)
        commit = git("commit", "-q", "-m", "first in the clone", cwd=work)
        push = git("push", "-q", "origin", "HEAD:main", cwd=work)
        logged = subprocess.run(["git", "--git-dir", bare, "log", "-1", "--format=%s", "main"], capture_output=True,
                                text=True)
        self.row("git over ssh", "commit in the clone, then push",
                 (commit.returncode == 0 and push.returncode == 0 and logged.stdout.strip() == "first in the clone",
                  commit.stderr + push.stderr + logged.stderr))

    # -- a client that breaks the protocol -----------------------------------

    def broken_session_rows(self):
        transport = paramiko.Transport(("127.0.0.1", self.host.port))
        try:
            transport.connect(username=USER, password=PIN)
            channel = transport.open_session(timeout=30)
            channel.invoke_subsystem("sftp")
            channel.sendall(b"\xff\xff\xff\xff")  # a length no packet may have
            channel.settimeout(120)
            ended = channel.recv(1024) == b""
        finally:
            transport.close()
        self.row("broken client", "the session ends", (ended, "the channel stayed open"))
        line = self.host.wait_for_log("SFTP session closed: a packet length of 4294967295 bytes (at most 263168)")
        self.row("broken client", "the log says why the session ended", (line is not None, "no such line"))


if __name__ == "__main__":
    main()
