"""Everyday work on an sshfs mount of the projects root, checked on the
host's own disk: programs that replace a file by renaming a new one over it
(sed -i, mv -f, Python's os.replace), cp of a script keeping its execute
bits, and git: init, commit, branch checkout, and a clone over ssh into the
mount with a commit in it. Needs FUSE; without it the test is skipped and
says why."""

import os
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import require_tools  # noqa: E402
from scratch import scratch_parent, text_of, write  # noqa: E402
from ssh_host_fixture import openssh_key_login, run_against_host, skip  # noqa: E402
from sshfs_mount import fuse_missing, sshfs_mounted  # noqa: E402

PIN = "774210"
USER = "velto"


def main():
    require_tools(["sshfs", "fusermount3", "ssh", "ssh-keygen", "git", "sed", "cp", "mv"])
    reason = fuse_missing()
    if reason:
        skip(reason)
    build_dir = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="sftp-sshfs-git-", dir=scratch_parent(build_dir))
    run_against_host(build_dir, PIN, lambda host, checks: on_mount(host, scratch, checks), log_tail=8000,
                     remove=(scratch,))


def on_mount(host, scratch, checks):
    ssh_base = openssh_key_login(host, USER)
    key = os.path.join(host.root, "client_ed25519")
    mount = os.path.join(scratch, "mnt")
    os.makedirs(mount)
    with sshfs_mounted(host.port, USER, key, mount) as failure:
        if failure:
            skip(failure)
        Rows(host, scratch, mount, ssh_base, checks).run()


class Rows:
    def __init__(self, host, scratch, mount, ssh_base, checks):
        self.root = host.projects
        self.scratch = scratch
        self.mount = mount
        self.ssh_base = ssh_base
        self.checks = checks

    def run(self):
        self.replace_rows()
        self.copy_rows()
        self.git_rows()
        self.clone_rows()

    def sh(self, *args, cwd=None, env=None):
        done = subprocess.run(args, cwd=cwd or self.mount, env=env, capture_output=True, text=True, timeout=600)
        return done.returncode, done.stdout + done.stderr

    def replace_rows(self):
        write(os.path.join(self.root, "edited.txt"), "colour\n")
        status, output = self.sh("sed", "-i", "s/colour/color/", "edited.txt")
        self.checks.expect(status == 0 and text_of(os.path.join(self.root, "edited.txt")) == "color\n",
                           "sed -i edits a file in place", output)

        write(os.path.join(self.root, "kept.txt"), "old\n")
        write(os.path.join(self.root, "incoming.txt"), "new\n")
        status, output = self.sh("mv", "-f", "incoming.txt", "kept.txt")
        self.checks.expect(status == 0 and text_of(os.path.join(self.root, "kept.txt")) == "new\n" and
                           not os.path.exists(os.path.join(self.root, "incoming.txt")),
                           "mv -f replaces an existing file", output)

        write(os.path.join(self.mount, "replaced.json"), "{}\n")
        write(os.path.join(self.mount, "replaced.json.tmp"), '{"saved": true}\n')
        try:
            os.replace(os.path.join(self.mount, "replaced.json.tmp"), os.path.join(self.mount, "replaced.json"))
            detail = None
        except OSError as error:
            detail = str(error)
        self.checks.expect(text_of(os.path.join(self.root, "replaced.json")) == '{"saved": true}\n',
                           "Python's os.replace replaces an existing file", detail)

    def copy_rows(self):
        source = os.path.join(self.scratch, "run.sh")
        write(source, "#!/bin/sh\necho run\n", 0o755)
        status, output = self.sh("cp", source, "copied.sh")
        mode = stat.S_IMODE(os.stat(os.path.join(self.root, "copied.sh")).st_mode) if status == 0 else None
        self.checks.expect(mode is not None and mode & 0o111 == 0o111, "cp of a script keeps its execute bits",
                           (output, mode and oct(mode)))
        status, output = self.sh("./copied.sh")
        self.checks.expect(status == 0 and output == "run\n", "the copied script runs", output)

    def git(self, *args, cwd):
        env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", HOME=self.scratch, GIT_TERMINAL_PROMPT="0",
                   GIT_SSH_COMMAND=" ".join(self.ssh_base()[:-1]))
        identity = ["-c", "user.name=E2E", "-c", "user.email=e2e@example.invalid", "-c", "init.defaultBranch=main"]
        return self.sh("git", *identity, *args, cwd=cwd, env=env)

    def git_rows(self):
        work = os.path.join(self.mount, "repo")
        os.makedirs(work)
        status, output = self.git("init", "-q", cwd=work)
        self.checks.expect(status == 0 and os.path.isdir(os.path.join(self.root, "repo", ".git")), "git init",
                           output)
        write(os.path.join(work, "a.txt"), "first\n")
        self.git("add", "a.txt", cwd=work)
        status, output = self.git("commit", "-q", "-m", "first on sshfs", cwd=work)
        _, subject = self.git("log", "-1", "--format=%s", cwd=os.path.join(self.root, "repo"))
        self.checks.expect(status == 0 and subject.strip() == "first on sshfs", "git commit", output + subject)

        status, output = self.git("checkout", "-q", "-b", "topic", cwd=work)
        write(os.path.join(work, "a.txt"), "topic\n")
        self.git("commit", "-q", "-am", "on topic", cwd=work)
        back, back_output = self.git("checkout", "-q", "main", cwd=work)
        self.checks.expect(status == 0 and back == 0 and text_of(os.path.join(self.root, "repo", "a.txt")) == "first\n",
                           "git checkout of a new branch and back", output + back_output)
        status, output = self.git("status", "--porcelain", cwd=work)
        self.checks.expect(status == 0 and output == "", "git status is clean afterwards", output)
        status, output = self.git("fsck", "--no-progress", cwd=os.path.join(self.root, "repo"))
        self.checks.expect(status == 0, "the repository checks whole on the host's disk", output)

    def clone_rows(self):
        bare = os.path.join(self.root, "origin.git")
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main", bare], check=True)
        status, output = self.git("clone", "-q", f"{USER}@127.0.0.1:origin.git", "clone", cwd=self.mount)
        self.checks.expect(status == 0, "git clone over ssh into the mount", output)
        if status != 0:
            return
        clone = os.path.join(self.mount, "clone")
        write(os.path.join(clone, "b.txt"), "in the clone\n")
        self.git("add", "b.txt", cwd=clone)
        status, output = self.git("commit", "-q", "-m", "commit in the clone", cwd=clone)
        _, subject = self.git("log", "-1", "--format=%s", cwd=os.path.join(self.root, "clone"))
        self.checks.expect(status == 0 and subject.strip() == "commit in the clone", "git commit in the clone",
                           output + subject)
        status, output = self.git("push", "-q", "origin", "HEAD:main", cwd=clone)
        self.checks.expect(status == 0, "git push from the clone", output)


if __name__ == "__main__":
    main()
