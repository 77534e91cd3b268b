"""Everyday work on an sshfs mount of the projects root, checked on the
host's own disk: programs that replace a file by renaming a new one over it
(sed -i, mv -f, Python's os.replace), cp of a script keeping its execute
bits, rmdir removing only an empty folder, and git: init, commit, branch
checkout, branches whose folders differ checked out and rebased as in a
local folder, and a clone over ssh into the mount with a commit in it.
Needs FUSE; without it the test is skipped and says why."""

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
# Commits that are the same wherever and whenever they are made, so the
# mount's and the local folder's histories can be compared by their ids.
FIXED_AUTHOR = {"GIT_AUTHOR_NAME": "E2E", "GIT_AUTHOR_EMAIL": "e2e@example.invalid",
                "GIT_AUTHOR_DATE": "2024-01-02T03:04:05Z", "GIT_COMMITTER_NAME": "E2E",
                "GIT_COMMITTER_EMAIL": "e2e@example.invalid", "GIT_COMMITTER_DATE": "2024-01-02T03:04:05Z"}
# main's src/: 25 files over five folders, one of them two deep.
MAIN_TREE = {f"src/{folder}/f{n}.txt": f"{folder} file {n}\n"
             for folder in ("mod1", "mod2", "mod3", "mod4/sub", "mod5") for n in range(1, 6)}
# feature: a file leaves a folder that keeps others, a folder goes, another
# moves whole, and the moved one's old name comes back holding one of its
# files. Each pair is (git mv source, destination); None removes the source.
FEATURE_MOVES = [("src/mod1/f1.txt", "src/mod6/f1.txt"), ("src/mod2", None), ("src/mod3", "src/moved3"),
                 ("src/mod4/sub/f1.txt", "src/mod4/f1.txt"), ("src/moved3/f2.txt", "src/mod3/f2.txt")]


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


def put(work, name, text):
    """Writes the file `name` below work, making the folders it needs."""
    os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
    write(os.path.join(work, name), text)


def attempted(step):
    """Runs a step of the test's own; answers (0, "") or (1, why it failed)."""
    try:
        step()
        return 0, ""
    except OSError as error:
        return 1, str(error)


def work_tree(path):
    """Every folder (as "name/") and file (with its text) below path, .git left out."""
    found = {}
    for folder, folders, names in os.walk(path):
        folders[:] = sorted(name for name in folders if name != ".git")
        below = os.path.relpath(folder, path)
        for name in folders:
            found[os.path.normpath(os.path.join(below, name)) + "/"] = ""
        for name in names:
            found[os.path.normpath(os.path.join(below, name))] = text_of(os.path.join(folder, name))
    return found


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
        self.rmdir_rows()
        self.git_rows()
        self.moved_folders_rows()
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

    def rmdir_rows(self):
        full = os.path.join(self.root, "not-empty")
        os.makedirs(os.path.join(full, "sub"))
        write(os.path.join(full, "file.txt"), "kept\n")
        status, output = self.sh("rmdir", "not-empty")
        kept = os.path.isdir(os.path.join(full, "sub")) and text_of(os.path.join(full, "file.txt")) == "kept\n"
        self.checks.expect(status != 0 and kept, "rmdir of a folder that is not empty fails and keeps its files",
                           (status, output, kept))
        os.makedirs(os.path.join(self.root, "empty"))
        status, output = self.sh("rmdir", "empty")
        self.checks.expect(status == 0 and not os.path.exists(os.path.join(self.root, "empty")),
                           "rmdir of an empty folder removes it", output)

    def git(self, *args, cwd):
        env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", HOME=self.scratch, GIT_TERMINAL_PROMPT="0",
                   GIT_SSH_COMMAND=" ".join(self.ssh_base()[:-1]), **FIXED_AUTHOR)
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

    def moved_folders_rows(self):
        """Branches whose folders differ make git remove a folder once it is
        empty and count on RMDIR refusing one that is not: the same steps on
        the mount and in a local folder must leave the same work trees,
        commits and a clean status at every step."""
        local = os.path.join(self.scratch, "moves-local")
        os.makedirs(local)
        os.makedirs(os.path.join(self.mount, "moves"))
        on_mount = self.moved_folders_steps(os.path.join(self.mount, "moves"), os.path.join(self.root, "moves"))
        reference = self.moved_folders_steps(local, local)
        last = reference[-1]
        self.checks.expect(last["status"] == 0 and last["porcelain"] == "" and
                           last["files"].get("src/mod5/f6.txt") == "added on main\n" and
                           "src/mod6/f1.txt" in last["files"] and "src/mod2/" not in last["files"],
                           "the local reference ends rebased with main's commit and the moved files", last)
        for mounted, wanted in zip(on_mount, reference):
            differs = {key: (mounted[key][:300], wanted[key][:300]) for key in ("head", "porcelain", "output")
                       if mounted[key] != wanted[key]}
            if mounted["status"] != wanted["status"]:
                differs["status"] = (mounted["status"], wanted["status"])
            files = sorted(set(mounted["files"].items()) ^ set(wanted["files"].items()))
            if files:
                differs["files only on one side (first 12)"] = files[:12]
            self.checks.expect(not differs, f"on the mount as in a local folder: {wanted['step']}", differs)

    def moved_folders_steps(self, work, on_disk):
        """Runs the branch steps in `work`; answers, for each, its exit
        status, HEAD, `git status --porcelain`, and every file and folder
        outside .git as `on_disk` (the same folder seen from the host) holds them."""
        self.git("init", "-q", cwd=work)
        for name, text in MAIN_TREE.items():
            put(work, name, text)
        steps = [("commit main's 25 files", [("add", "-A"), ("commit", "-q", "-m", "main")]),
                 ("commit the moved folders on feature",
                  [("checkout", "-q", "-b", "feature"), *self.moves(work), ("commit", "-q", "-m", "feature")]),
                 ("checkout main", [("checkout", "-q", "main")]),
                 ("checkout feature", [("checkout", "-q", "feature")]),
                 ("checkout main again", [("checkout", "-q", "main")]),
                 ("commit on main", [lambda: put(work, "src/mod5/f1.txt", "changed on main\n"),
                                     lambda: put(work, "src/mod5/f6.txt", "added on main\n"),
                                     ("add", "-A"), ("commit", "-q", "-m", "main again")]),
                 ("rebase feature onto main", [("checkout", "-q", "feature"), ("rebase", "main")])]
        results = []
        for step, commands in steps:
            status, output = 0, ""
            for command in commands:
                if status == 0:
                    status, output = attempted(command) if callable(command) else self.git(*command, cwd=work)
            _, head = self.git("rev-parse", "HEAD", cwd=work)
            _, porcelain = self.git("status", "--porcelain", cwd=work)
            results.append({"step": step, "status": status, "head": head, "porcelain": porcelain,
                            "files": work_tree(on_disk), "output": output if status != 0 else ""})
        return results

    @staticmethod
    def moves(work):
        """FEATURE_MOVES as git commands, each destination's folder made
        first, as git mv wants it."""
        commands = []
        for source, destination in FEATURE_MOVES:
            if destination is None:
                commands.append(("rm", "-q", "-r", source))
                continue
            commands.append(lambda destination=destination: os.makedirs(
                os.path.dirname(os.path.join(work, destination)), exist_ok=True))
            commands.append(("mv", source, destination))
        return commands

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
