"""Real clients against the host's SSH server, one row per client and
operation, each checked by what arrived on the other side: scp in both
protocols, OpenSSH's sftp, rsync and git over ssh, paramiko, asyncssh and
sshfs. Uploads go into folders that do not exist yet (the client asks
REALPATH of them first); links made by each client, relative and absolute,
must lead where the client meant; a link that leads out of the roots is
refused; RMDIR removes only an empty folder; MKDIR of an existing folder
fails. Then the same uploads, RMDIRs and MKDIRs against the stand-alone
server (sftp -D)."""

import asyncio
import hashlib
import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import require_tools  # noqa: E402
from scratch import scratch_parent, text_of  # noqa: E402
from ssh_host_fixture import openssh_key_login, run_against_host, skip  # noqa: E402
from sshfs_mount import fuse_missing, sshfs_mounted  # noqa: E402

try:
    import asyncssh
    import paramiko
except ImportError as missing:
    skip(f"python3-paramiko and python3-asyncssh are needed ({missing})")

PIN = "462913"
USER = "velto"
# Far enough up to leave any root the server has, /tmp included.
ESCAPE = "../" * 24 + "etc/passwd"


def main():
    require_tools(["ssh", "scp", "sftp", "sshpass", "ssh-keygen", "rsync", "git"])
    build_dir = os.path.abspath(sys.argv[1])
    # Outside /tmp, which is a root of the server's jail too.
    scratch = tempfile.mkdtemp(prefix="sftp-clients-", dir=scratch_parent(build_dir))
    run_against_host(build_dir, PIN, lambda host, checks: Table(host, build_dir, scratch, checks).run(),
                     log_tail=8000, remove=(scratch,))


def client_options():
    return ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30"]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_tree(path):
    """A folder with nested folders, a script, a file larger than one write
    and a relative link to a neighbour."""
    os.makedirs(os.path.join(path, "sub"))
    os.makedirs(os.path.join(path, "deep", "er"))
    with open(os.path.join(path, "sub", "f.txt"), "w") as f:
        f.write("f content\n")
    with open(os.path.join(path, "run.sh"), "w") as f:
        f.write("#!/bin/sh\necho run\n")
    os.chmod(os.path.join(path, "run.sh"), 0o755)
    with open(os.path.join(path, "deep", "er", "big.bin"), "wb") as f:
        f.write(os.urandom(700 * 1024 + 3))
    os.symlink("sub/f.txt", os.path.join(path, "link-to-f"))


def regular_files(path):
    """Relative path -> digest of every regular file below path, links not followed."""
    found = {}
    for folder, _, names in os.walk(path):
        for name in names:
            full = os.path.join(folder, name)
            if os.path.isfile(full) and not os.path.islink(full):
                found[os.path.relpath(full, path)] = digest(full)
    return found


def has_tree(sent, arrived):
    """Every regular file of the sent tree is in arrived with its content."""
    if not os.path.isdir(arrived):
        return False, f"{arrived} is no folder"
    want, got = regular_files(sent), regular_files(arrived)
    missing = [name for name, content in want.items() if got.get(name) != content]
    return not missing, f"missing or different: {missing}"


def link_leads(path, target_text, content):
    """path is a link holding target_text, and reading it gives content."""
    if not os.path.islink(path):
        return False, f"{path} is no link"
    held = os.readlink(path)
    try:
        with open(path) as f:
            read = f.read()
    except OSError as error:
        read = f"unreadable: {error}"
    return held == target_text and read == content, f"holds {held!r}, reads {read!r}"


class Table:
    def __init__(self, host, build_dir, scratch, checks):
        self.host = host
        self.build_dir = build_dir
        self.root = host.projects
        self.scratch = scratch
        self.checks = checks
        self.local = os.path.join(scratch, "local")
        self.tree = os.path.join(self.local, "tree")
        os.makedirs(self.local)
        make_tree(self.tree)

    def row(self, client, operation, outcome):
        ok, detail = outcome
        self.checks.expect(ok, f"{client}: {operation}", None if ok else detail)

    def run(self):
        for rows in (self.scp_rows, self.sftp_rows, self.rsync_rows, self.git_rows, self.paramiko_rows,
                     self.asyncssh_rows, self.sshfs_rows, self.standalone_rows):
            rows()

    # -- helpers -----------------------------------------------------------

    def links_folder(self, client):
        """A folder with a neighbour file for one client's links."""
        folder = os.path.join(self.root, f"links-{client}")
        os.makedirs(folder)
        with open(os.path.join(folder, "a.txt"), "w") as f:
            f.write(f"{client} neighbour\n")
        return folder

    def rmdir_rows(self, client, batch, root):
        """RMDIR removes an empty folder and nothing else: of a folder that
        holds a file and a folder it fails as OpenSSH's server does
        ("Failure") and both stay on the host's disk; of "folder/." it fails
        as rmdir(2) does and the folder stays, and so does REMOVE of it."""
        full = os.path.join(root, "rmdir-full")
        os.makedirs(os.path.join(full, "sub"))
        with open(os.path.join(full, "file.txt"), "w") as f:
            f.write("kept\n")
        os.makedirs(os.path.join(root, "rmdir-empty"))
        status, output = batch(["rmdir rmdir-full"])
        kept = os.path.isdir(os.path.join(full, "sub")) and text_of(os.path.join(full, "file.txt")) == "kept\n"
        self.row(client, "rmdir of a folder holding a file and a folder fails and keeps both",
                 (status != 0 and "Failure" in output and kept, (status, output, kept)))
        status, output = batch(["rmdir rmdir-empty/."])
        self.row(client, "rmdir of an empty folder named with a final '.' fails and keeps it",
                 (status != 0 and os.path.isdir(os.path.join(root, "rmdir-empty")), (status, output)))
        status, output = batch(["rmdir rmdir-empty"])
        self.row(client, "rmdir of an empty folder removes it",
                 (status == 0 and not os.path.exists(os.path.join(root, "rmdir-empty")), output))
        # REMOVE takes a folder with what it holds: "folder/." must not reach it.
        status, output = batch(["rm rmdir-full/."])
        kept = os.path.isdir(os.path.join(full, "sub")) and text_of(os.path.join(full, "file.txt")) == "kept\n"
        self.row(client, "rm of a folder named with a final '.' fails and keeps what it holds",
                 (status != 0 and kept, (status, output, kept)))

    def mkdir_rows(self, client, batch, root):
        """MKDIR makes the last name or fails as mkdir(2) does: of a folder
        that exists it fails ("Failure") and leaves it as it was; missing
        folders above a new one are made."""
        taken = os.path.join(root, "mkdir-taken")
        os.makedirs(taken)
        os.chmod(taken, 0o750)
        with open(os.path.join(taken, "file.txt"), "w") as f:
            f.write("kept\n")
        status, output = batch(["mkdir mkdir-taken"])
        kept = (stat.S_IMODE(os.stat(taken).st_mode) == 0o750 and os.listdir(taken) == ["file.txt"] and
                text_of(os.path.join(taken, "file.txt")) == "kept\n")
        self.row(client, "mkdir of an existing folder fails and changes nothing",
                 (status != 0 and "Failure" in output and kept, (status, output, kept)))
        status, output = batch(["mkdir mkdir-new/below/deepest"])
        self.row(client, "mkdir below missing folders makes them",
                 (status == 0 and os.path.isdir(os.path.join(root, "mkdir-new", "below", "deepest")), output))

    def link_rows(self, client, folder):
        """The rows every client's links answer to: `rel` made as "a.txt",
        `abs` as "/links-<client>/a.txt", `esc` refused."""
        content = f"{client} neighbour\n"
        self.row(client, "relative link is stored relative and leads to its neighbour",
                 link_leads(os.path.join(folder, "rel"), "a.txt", content))
        self.row(client, "absolute link leads to the file the client named",
                 link_leads(os.path.join(folder, "abs"), os.path.join(folder, "a.txt"), content))
        self.row(client, "a link leading out of the roots is refused",
                 (not os.path.lexists(os.path.join(folder, "esc")), "the escaping link was made"))

    def sshpass(self, *args, cwd=None, env=None, input_text=None):
        done = subprocess.run(["sshpass", "-p", PIN, *args], capture_output=True, text=True, cwd=cwd,
                              env=env, input=input_text, timeout=600)
        return done.returncode, done.stdout + done.stderr

    def sftp_batch(self, commands):
        # sftp -b turns on BatchMode, which would keep ssh from asking sshpass
        # for the PIN; the first value given for an option wins.
        return self.sshpass("sftp", "-o", "BatchMode=no", *client_options(), "-o", "PubkeyAuthentication=no",
                            "-P", str(self.host.port), "-b", "-", f"{USER}@127.0.0.1", cwd=self.local,
                            input_text="\n".join(commands) + "\n")

    def ssh_command(self):
        return " ".join(["sshpass", "-p", PIN, "ssh", *client_options(), "-o", "PubkeyAuthentication=no",
                         "-p", str(self.host.port)])

    # -- rows --------------------------------------------------------------

    def scp_rows(self):
        for mode, flags, name in (("SFTP mode", [], "scp-new"), ("scp protocol (-O)", ["-O"], "scp-legacy-new")):
            status, output = self.sshpass("scp", "-r", *flags, *client_options(), "-o", "PubkeyAuthentication=no",
                                          "-P", str(self.host.port), "tree", f"{USER}@127.0.0.1:{name}",
                                          cwd=self.local)
            ok, detail = has_tree(self.tree, os.path.join(self.root, name))
            self.row(f"scp {mode}", "-r into a new folder", (status == 0 and ok, f"{status} {output} {detail}"))

    def sftp_rows(self):
        status, output = self.sftp_batch(["put -r tree put-new", "mkdir put-into", "put -r tree put-into",
                                          "get -r put-new got-new"])
        self.row("sftp", "put -r into a new folder",
                 (status == 0 and has_tree(self.tree, os.path.join(self.root, "put-new"))[0], output))
        self.row("sftp", "mkdir x then put -r tree x",
                 has_tree(self.tree, os.path.join(self.root, "put-into", "tree")))
        self.row("sftp", "get -r into a new folder", has_tree(self.tree, os.path.join(self.local, "got-new")))
        status, output = self.sftp_batch(["put -r tree no-such/deeper"])
        self.row("sftp", "put -r below a missing folder fails and makes nothing",
                 (status != 0 and not os.path.exists(os.path.join(self.root, "no-such")), output))
        self.rmdir_rows("sftp", self.sftp_batch, self.root)
        self.mkdir_rows("sftp", self.sftp_batch, self.root)

        folder = self.links_folder("sftp")
        status, output = self.sftp_batch(["ln -s a.txt /links-sftp/rel", "ln -s /links-sftp/a.txt /links-sftp/abs",
                                          "get /links-sftp/rel via-rel.txt"])
        self.row("sftp", "ln -s relative and absolute", (status == 0, output))
        self.link_rows("sftp", folder)
        with open(os.path.join(self.local, "via-rel.txt")) as f:
            self.row("sftp", "get through the relative link", (f.read() == "sftp neighbour\n", "other content"))
        status, output = self.sftp_batch([f"ln -s {ESCAPE} /links-sftp/esc"])
        self.row("sftp", "ln -s out of the roots fails", (status != 0, output))

        status, output = self.sftp_batch(["df /"])
        numbers = [line.split() for line in output.splitlines() if line.split() and line.split()[0].isdigit()]
        real = os.statvfs(self.root)
        size_kib = real.f_blocks * real.f_frsize // 1024
        self.row("sftp", "df shows the size of the projects root's file system",
                 (status == 0 and bool(numbers) and int(numbers[0][0]) == size_kib, f"{output} want {size_kib}"))

    def rsync_rows(self):
        done = subprocess.run(["rsync", "-a", "-e", self.ssh_command(), "tree/", f"{USER}@127.0.0.1:rsync-new/"],
                              cwd=self.local, capture_output=True, text=True, timeout=600)
        arrived = os.path.join(self.root, "rsync-new")
        ok, detail = has_tree(self.tree, arrived)
        self.row("rsync -a -e ssh", "into a new folder", (done.returncode == 0 and ok, f"{done.stderr} {detail}"))
        self.row("rsync -a -e ssh", "keeps the link and the script's mode",
                 (os.path.islink(os.path.join(arrived, "link-to-f")) and
                  os.readlink(os.path.join(arrived, "link-to-f")) == "sub/f.txt" and
                  os.stat(os.path.join(arrived, "run.sh")).st_mode & 0o777 == 0o755, "link or mode lost"))
        done = subprocess.run(["rsync", "-a", "-e", self.ssh_command(), f"{USER}@127.0.0.1:rsync-new/",
                               "rsync-back/"], cwd=self.local, capture_output=True, text=True, timeout=600)
        self.row("rsync -a -e ssh", "back into a new local folder",
                 (done.returncode == 0 and has_tree(self.tree, os.path.join(self.local, "rsync-back"))[0],
                  done.stderr))

    def git_rows(self):
        subprocess.run(["git", "init", "-q", "--bare", os.path.join(self.root, "repo.git")], check=True)
        env = dict(os.environ, GIT_SSH_COMMAND=self.ssh_command(), GIT_TERMINAL_PROMPT="0",
                   GIT_CONFIG_NOSYSTEM="1", HOME=self.scratch)
        identity = ["-c", "user.name=E2E", "-c", "user.email=e2e@example.invalid", "-c", "init.defaultBranch=main"]

        def git(*args, cwd=self.local):
            return subprocess.run(["git", *identity, *args], cwd=cwd, env=env, capture_output=True, text=True,
                                  timeout=600)

        clone = git("clone", "-q", f"{USER}@127.0.0.1:repo.git", "work")
        self.row("git over ssh", "clone", (clone.returncode == 0, clone.stderr))
        work = os.path.join(self.local, "work")
        if clone.returncode != 0:
            return
        with open(os.path.join(work, "hello.txt"), "w") as f:
            f.write("pushed over ssh\n")
        git("add", "hello.txt", cwd=work)
        git("commit", "-q", "-m", "first over ssh", cwd=work)
        push = git("push", "-q", "origin", "HEAD:main", cwd=work)
        logged = subprocess.run(["git", "--git-dir", os.path.join(self.root, "repo.git"), "log", "-1", "--format=%s",
                                 "main"], capture_output=True, text=True)
        self.row("git over ssh", "push", (push.returncode == 0 and logged.stdout.strip() == "first over ssh",
                                          push.stderr + logged.stderr))
        again = git("clone", "-q", "-b", "main", f"{USER}@127.0.0.1:repo.git", "again")
        path = os.path.join(self.local, "again", "hello.txt")
        self.row("git over ssh", "a new clone has the pushed file",
                 (again.returncode == 0 and os.path.exists(path) and open(path).read() == "pushed over ssh\n",
                  again.stderr))

    def paramiko_rows(self):
        client = paramiko.SSHClient()
        client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        client.connect("127.0.0.1", port=self.host.port, username=USER, password=PIN, allow_agent=False,
                       look_for_keys=False, timeout=30)
        try:
            sftp = client.open_sftp()
            big = os.path.join(self.tree, "deep", "er", "big.bin")
            sftp.put(big, "pk-big.bin")
            self.row("paramiko", "put", (digest(os.path.join(self.root, "pk-big.bin")) == digest(big), "differs"))
            sftp.get("pk-big.bin", os.path.join(self.local, "pk-got.bin"))
            self.row("paramiko", "get", (digest(os.path.join(self.local, "pk-got.bin")) == digest(big), "differs"))
            self.paramiko_put_tree(sftp, self.tree, "pk-tree")
            self.row("paramiko", "recursive put into a new folder",
                     has_tree(self.tree, os.path.join(self.root, "pk-tree")))
            attributes = sftp.stat("pk-big.bin")
            self.row("paramiko", "stat", (attributes.st_size == os.path.getsize(big) and
                                          stat.S_ISREG(attributes.st_mode), str(attributes)))

            folder = self.links_folder("paramiko")
            sftp.symlink("a.txt", "links-paramiko/rel")
            sftp.symlink("/links-paramiko/a.txt", "links-paramiko/abs")
            try:
                sftp.symlink(ESCAPE, "links-paramiko/esc")
            except IOError:
                pass
            self.link_rows("paramiko", folder)
            self.row("paramiko", "readlink answers what was sent",
                     ((sftp.readlink("links-paramiko/rel"), sftp.readlink("links-paramiko/abs")) ==
                      ("a.txt", "/links-paramiko/a.txt"), "other answers"))
            with sftp.open("links-paramiko/rel") as f:
                self.row("paramiko", "reads through its relative link", (f.read() == b"paramiko neighbour\n", ""))
            sftp.close()
        finally:
            client.close()

    @staticmethod
    def paramiko_put_tree(sftp, local, remote):
        """What a paramiko script does for a folder: walk it, mkdir, put."""
        sftp.mkdir(remote)
        for folder, folders, names in os.walk(local):
            below = os.path.relpath(folder, local)
            target = remote if below == "." else f"{remote}/{below}"
            for name in folders:
                sftp.mkdir(f"{target}/{name}")
            for name in names:
                path = os.path.join(folder, name)
                if not os.path.islink(path):
                    sftp.put(path, f"{target}/{name}")

    def asyncssh_rows(self):
        asyncio.run(self.asyncssh_session())

    async def asyncssh_session(self):
        async with asyncssh.connect("127.0.0.1", self.host.port, username=USER, password=PIN, known_hosts=None,
                                    client_keys=None, agent_path=None) as connection:
            async with connection.start_sftp_client() as sftp:
                big = os.path.join(self.tree, "deep", "er", "big.bin")
                await sftp.put(big, "as-big.bin")
                self.row("asyncssh", "put", (digest(os.path.join(self.root, "as-big.bin")) == digest(big), ""))
                await sftp.get("as-big.bin", os.path.join(self.local, "as-got.bin"))
                self.row("asyncssh", "get", (digest(os.path.join(self.local, "as-got.bin")) == digest(big), ""))
                top_before = set(os.listdir(self.root))
                await sftp.put(self.tree, "as-tree", recurse=True)
                arrived = os.path.join(self.root, "as-tree")
                self.row("asyncssh", "recursive put into a new folder", has_tree(self.tree, arrived))
                self.row("asyncssh", "recursive put keeps the tree's relative link",
                         link_leads(os.path.join(arrived, "link-to-f"), "sub/f.txt", "f content\n"))
                stray = set(os.listdir(self.root)) - top_before - {"as-tree"}
                self.row("asyncssh", "recursive put leaves nothing at the top of the projects root",
                         (not stray, stray))
                attributes = await sftp.stat("as-big.bin")
                self.row("asyncssh", "stat", (attributes.size == os.path.getsize(big) and
                                              stat.S_ISREG(attributes.permissions), str(attributes)))
                self.row("asyncssh", "stat of a missing file fails",
                         (not await sftp.exists("as-missing"), "a missing file was said to exist"))

                folder = self.links_folder("asyncssh")
                await sftp.symlink("a.txt", "links-asyncssh/rel")
                await sftp.symlink("/links-asyncssh/a.txt", "links-asyncssh/abs")
                try:
                    await sftp.symlink(ESCAPE, "links-asyncssh/esc")
                except asyncssh.SFTPError:
                    pass
                self.link_rows("asyncssh", folder)
                answers = (await sftp.readlink("links-asyncssh/rel"), await sftp.readlink("links-asyncssh/abs"))
                self.row("asyncssh", "readlink answers what was sent",
                         (answers == ("a.txt", "/links-asyncssh/a.txt"), answers))

    def sshfs_rows(self):
        reason = fuse_missing()
        if reason:
            print(f"skip sshfs rows: {reason}", flush=True)
            return
        mount = os.path.join(self.scratch, "mnt")
        os.makedirs(mount)
        openssh_key_login(self.host, USER)  # lists a new client key with the host
        key = os.path.join(self.host.root, "client_ed25519")
        with sshfs_mounted(self.host.port, USER, key, mount, ("-o", "transform_symlinks")) as failure:
            if failure:
                print(f"skip sshfs rows: {failure}", flush=True)
                return
            self.sshfs_checks(mount)

    def sshfs_checks(self, mount):
        with open(os.path.join(self.root, "for-sshfs.txt"), "w") as f:
            f.write("read me through sshfs\n")
        with open(os.path.join(mount, "for-sshfs.txt")) as f:
            self.row("sshfs", "read", (f.read() == "read me through sshfs\n", "other content"))
        script = os.path.join(mount, "made-on-sshfs.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho made\n")
        host_script = os.path.join(self.root, "made-on-sshfs.sh")
        self.row("sshfs", "write", (open(host_script).read() == "#!/bin/sh\necho made\n", "other content"))
        subprocess.run(["chmod", "+x", script], check=True)
        modes = (os.stat(host_script).st_mode & 0o777, os.stat(script).st_mode & 0o777)
        self.row("sshfs", "chmod +x is kept", (all(mode & 0o111 == 0o111 for mode in modes), modes))

        folder = self.links_folder("sshfs")
        in_mount = os.path.join(mount, "links-sshfs")
        made = [subprocess.run(["ln", "-s", target, os.path.join(in_mount, name)], capture_output=True).returncode
                for target, name in (("a.txt", "rel"), ("/links-sshfs/a.txt", "abs"), (ESCAPE, "esc"))]
        self.row("sshfs", "ln -s relative and absolute succeed, out of the roots fails",
                 (made[0] == 0 and made[1] == 0 and made[2] != 0, made))
        self.link_rows("sshfs", folder)
        for name in ("rel", "abs"):
            try:
                with open(os.path.join(in_mount, name)) as f:
                    read = f.read()
            except OSError as error:
                read = str(error)
            self.row("sshfs", f"the {name} link reads through the mount", (read == "sshfs neighbour\n", read))

        real, shown = os.statvfs(self.root), os.statvfs(mount)
        want, got = real.f_blocks * real.f_frsize, shown.f_blocks * shown.f_frsize
        self.row("sshfs", "df shows the size of the projects root's file system", (want == got, (want, got)))

    def standalone_rows(self):
        server = os.path.join(self.build_dir, "app", "VeltoSFTPServer")
        root = os.path.join(self.scratch, "standalone-root")
        os.makedirs(root)

        def batch(commands):
            done = subprocess.run(["sftp", "-q", "-b", "-", "-D", f"{server} -e -d {root}"], cwd=self.local,
                                  input="\n".join(commands) + "\n", capture_output=True, text=True, timeout=600)
            return done.returncode, done.stdout + done.stderr

        status, output = batch(["put -r tree put-new", "mkdir put-into", "put -r tree put-into",
                                "get -r put-new sd-got-new"])
        self.row("sftp -D", "put -r into a new folder",
                 (status == 0 and has_tree(self.tree, os.path.join(root, "put-new"))[0], output))
        self.row("sftp -D", "mkdir x then put -r tree x", has_tree(self.tree, os.path.join(root, "put-into", "tree")))
        self.row("sftp -D", "get -r into a new folder", has_tree(self.tree, os.path.join(self.local, "sd-got-new")))
        status, output = batch(["put -r tree no-such/deeper"])
        self.row("sftp -D", "put -r below a missing folder fails and makes nothing",
                 (status != 0 and not os.path.exists(os.path.join(root, "no-such")), output))
        self.rmdir_rows("sftp -D", batch, root)
        self.mkdir_rows("sftp -D", batch, root)


if __name__ == "__main__":
    main()
