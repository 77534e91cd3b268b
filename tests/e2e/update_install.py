#!/usr/bin/python3
"""Self-update of an installed host from a signed release, end to end.

The installed host is the update_host program copied to
"<folder with a quote>/VeltoMacAmbervale.app/bin/VeltoMacAmbervale" beside
the release key made for this run. The stand-in cloud serves the release
feed, the archives, their manifests and signatures on 127.0.0.1; releases
are packed by packaging/release/make-release.sh, and the ones no release
tooling would make are changed with python's zipfile and get a manifest
signed with `openssl pkeyutl`. SIGUSR1 makes the host check and install as
its owner would; every build writes what it does to the report file, since
the install script starts builds with their output on /dev/null.

In order: a new build that exits at once and is rolled back to the old
one; a release whose staged bundle a second process changes after the
host checked it, which installs nothing; then one table of releases, one
row each, through the real updater: the ones that must install nothing
(an older build validly signed and announced as newer, a manifest of
another version than the feed's, a bundle of another build than its
manifest's, a link chain leading out of the bundle, a flipped byte with a
matching checksum, another key's signature, "../../evil", an absolute
path, a link pointing out) and last a new build that installs and stays
up.

Usage: update_install.py <build folder>
"""

import hashlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks, skip, wait_until  # noqa: E402
from cloud_standin_process import StandIn  # noqa: E402
from scratch import scratch_parent  # noqa: E402

BUILD = os.path.abspath(sys.argv[1])
UPDATE_HOST = os.path.join(BUILD, "tests", "programs", "update_host")
MAKE_RELEASE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "release",
                            "make-release.sh")
FEED = "GET /v1/releases/mac-ambervale?limit=10"
# The script waits 8 s before it looks at the new build.
TIMEOUT = 90
ARGUMENTS = ["--headless", "it's one argument", "$(touch pwned-by-argument)"]

# A new build: reports its launch like update_host does, then stays up or
# exits at once.
STUB = """#!/bin/bash
IFS=$'\\037'
printf 'launch\\t%s\\t%s\\t%s\\t%s\\n' "$$" {version} {build} "$*" >>"$UPDATE_HOST_REPORT"
{ending}
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Keys:
    """An Ed25519 pair made with the openssl command line."""

    def __init__(self, folder, name):
        self.private = os.path.join(folder, name + ".pem")
        self.public = os.path.join(folder, name + ".pub.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", self.private)
        openssl("pkey", "-in", self.private, "-pubout", "-out", self.public)

    def sign_manifest(self, archive, version, build):
        """A manifest of the archive as it stands and its signature beside
        it, as make-release.sh writes them: for archives no release tooling
        would make."""
        with open(archive, "rb") as data:
            sha = hashlib.sha256(data.read()).hexdigest()
        with open(archive + ".manifest", "w") as out:
            json.dump({"sha256": sha, "version": version, "build": build}, out)
        openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.private, "-in", archive + ".manifest",
                "-out", archive + ".sig")


def tree_digest(root):
    """Names, modes, link targets and contents of everything below root."""
    digest = hashlib.sha256()
    for folder, folders, files in sorted(os.walk(root)):
        folders.sort()
        for name in sorted(folders + files):
            path = os.path.join(folder, name)
            info = os.lstat(path)
            digest.update(("%s %o\n" % (os.path.relpath(path, root), info.st_mode)).encode())
            if os.path.islink(path):
                digest.update(os.readlink(path).encode())
            elif os.path.isfile(path):
                with open(path, "rb") as data:
                    digest.update(data.read())
    return digest.hexdigest()


def found_anywhere(root, name):
    return [os.path.join(folder, name) for folder, folders, files in os.walk(root) if name in folders + files]


class Report:
    """The lines every build appends to the report file."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path, encoding="utf-8") as text:
                return [line.rstrip("\n").split("\t") for line in text]
        except FileNotFoundError:
            return []

    def wait_for(self, kind, after=0, **fields):
        """The first line of that kind past index `after` whose fields match."""
        def find():
            for index, line in enumerate(self.lines()):
                matches = all(len(line) > int(k[1:]) and line[int(k[1:])] == v for k, v in fields.items())
                if index >= after and line[0] == kind and matches:
                    return index, line
            return None
        return wait_until(find, TIMEOUT) or (None, None)

    def count(self):
        return len(self.lines())


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(") ", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


class Run:
    def __init__(self, checks, scratch, stand_in):
        self.checks = checks
        self.scratch = scratch
        self.stand_in = stand_in
        self.home = os.path.join(scratch, "home")
        self.data = os.path.join(self.home, ".local", "share")
        self.updates = os.path.join(self.data, "VeltoMacAmbervale", "Updates")
        self.bundle = os.path.join(scratch, "owner's apps", "VeltoMacAmbervale.app")
        self.executable = os.path.join(self.bundle, "bin", "VeltoMacAmbervale")
        self.releases = os.path.join(scratch, "releases")
        self.report = Report(os.path.join(scratch, "report"))
        self.keys = Keys(scratch, "release-key")
        self.other_keys = Keys(scratch, "other-key")
        self.pids = set()
        self.base = 1
        os.makedirs(self.releases)
        os.makedirs(os.path.join(self.bundle, "bin"))
        shutil.copy2(UPDATE_HOST, self.executable)
        shutil.copy2(self.keys.public, os.path.join(self.bundle, "update-key.pem"))
        config = os.path.join(self.home, ".config", "VeltoMacAmbervale")
        os.makedirs(config)
        with open(os.path.join(config, "defaults.json"), "w") as out:
            json.dump({"cloudBaseURL": "http://127.0.0.1:%d" % stand_in.ports["plain"], "cloudRelayEnabled": False},
                      out)
        self.hold = os.path.join(scratch, "hold")
        self.env = {"HOME": self.home, "XDG_DATA_HOME": self.data, "UPDATE_HOST_HOLD": self.hold,
                    "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                    "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "UPDATE_HOST_REPORT": self.report.path,
                    "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.home, "no-session-bus"),
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}

    def start_host(self):
        output = open(os.path.join(self.scratch, "host-output"), "ab")
        process = subprocess.Popen([self.executable, *ARGUMENTS], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=output, stderr=output, cwd=self.scratch)
        index, line = self.report.wait_for("launch", s1=str(process.pid))
        self.pids.add(process.pid)
        return process, line

    # ---- releases

    def stage_bundle(self, name, version, build, ending, info=None):
        """A bundle folder; its Info.json says `info` (version, build) when
        given, else the build it is."""
        folder = os.path.join(self.releases, name)
        app = os.path.join(folder, "VeltoMacAmbervale.app")
        os.makedirs(os.path.join(app, "bin"))
        with open(os.path.join(app, "bin", "VeltoMacAmbervale"), "w") as out:
            out.write(STUB.format(version=shlex.quote(version), build=shlex.quote(build), ending=ending))
        os.chmod(os.path.join(app, "bin", "VeltoMacAmbervale"), 0o755)
        shutil.copy2(self.keys.public, os.path.join(app, "update-key.pem"))
        said = info or (version, build)
        with open(os.path.join(app, "Info.json"), "w") as out:
            json.dump({"CFBundleShortVersionString": said[0], "CFBundleVersion": said[1]}, out)
        # A link that stays inside the bundle is kept as a link.
        os.symlink("bin", os.path.join(app, "tools"))
        return folder

    def pack(self, folder, name):
        """make-release.sh on the bundle in folder: the archive's path."""
        subprocess.run(["bash", MAKE_RELEASE, os.path.join(folder, "VeltoMacAmbervale.app"), self.keys.private,
                        self.releases, name + ".zip"], check=True, capture_output=True)
        return os.path.join(self.releases, name + ".zip")

    def publish(self, name, archive, version, build, published_bytes=None):
        """Serves the archive (or other bytes under its name) with the
        manifest and signature beside it, and scripts the feed for one check
        and one install."""
        with open(archive, "rb") as data:
            body = published_bytes if published_bytes is not None else data.read()
        file_name = name + ".zip"
        self.stand_in.command(op="file", name=file_name, body_hex=body.hex())
        for suffix in (".manifest", ".sig"):
            with open(archive + suffix, "rb") as data:
                self.stand_in.command(op="file", name=file_name + suffix, body_hex=data.read().hex())
        release = {"id": "r-" + name, "version": version, "build": build, "sha256": hashlib.sha256(body).hexdigest(),
                   "size_bytes": len(body), "notes_en": "Release " + name, "notes_pt": "", "filename": file_name,
                   "is_latest": True, "published_at": "2026-12-01T00:00:00Z",
                   "download_url": "http://127.0.0.1:%d/downloads/%s" % (self.stand_in.ports["plain"], file_name)}
        reply = {"status": 200, "headers": {"Content-Type": "application/json"},
                 "body": json.dumps({"releases": [release]})}
        self.stand_in.command(op="script", route=FEED, replies=[reply, reply])

    def signed_release(self, name, version, build, ending="exec sleep 600"):
        return self.pack(self.stage_bundle(name, version, build, ending), name)

    def build(self, step):
        """A build number `step` above the installed one."""
        return str(self.base + step)

    def ask_install(self, pid):
        """SIGUSR1, then the host's install line; answers its text."""
        after = self.report.count()
        os.kill(pid, signal.SIGUSR1)
        index, line = self.report.wait_for("install", after=after, s1=str(pid))
        return line[2] if line else None

    def stop_everything(self):
        for line in self.report.lines():
            if line[0] == "launch" and line[1].isdigit():
                self.pids.add(int(line[1]))
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGTERM)


def script_state(run):
    """The install script's inode and time, or None: a new one is written
    for every install."""
    try:
        info = os.stat(os.path.join(run.updates, "install-update.sh"))
        return (info.st_ino, info.st_mtime_ns)
    except FileNotFoundError:
        return None


def read_log(run):
    try:
        with open(os.path.join(run.updates, "update.log"), encoding="utf-8") as log:
            return log.read()
    except FileNotFoundError:
        return ""


def rollback(run, host, old):
    checks = run.checks
    build = run.build(1)
    archive = run.signed_release("rollback", "3.0-broken", build, ending="exit 3")
    run.publish("rollback", archive, "3.0-broken", build)
    after = run.report.count()
    os.kill(host.pid, signal.SIGUSR1)
    checks.expect(run.report.wait_for("terminate", after=after, s1=str(host.pid))[1] is not None,
                  "rollback: the host ends itself for the install")
    checks.expect(host.wait(timeout=TIMEOUT) == 0, "rollback: the old host exits 0")
    _, broken = run.report.wait_for("launch", after=after, s2="3.0-broken", s3=build)
    checks.expect(broken is not None and broken[4] == "\x1f".join(ARGUMENTS),
                  "rollback: the new build was started with the saved arguments", broken)
    _, restarted = run.report.wait_for("launch", after=after, s2=old[2], s3=old[3])
    checks.expect(restarted is not None and restarted[1] != str(host.pid) and restarted[4] == old[4],
                  "rollback: the old build runs again with a new pid and the same arguments", restarted)
    with open(run.executable, "rb") as installed, open(UPDATE_HOST, "rb") as original:
        checks.expect(installed.read() == original.read(), "rollback: the old executable is back in the bundle")
    checks.expect("o app novo não subiu; restaurando backup" in read_log(run), "rollback: update.log says why")
    return int(restarted[1]) if restarted else None


def release_hold(run):
    """Lets the held host end: writes a line once it has the FIFO open."""
    def opened():
        try:
            return os.open(run.hold, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return None
    fd = wait_until(opened, TIMEOUT)
    if fd is None:
        return False
    os.write(fd, b"go\n")
    os.close(fd)
    return True


def changed_after_check(run, pid):
    """A second process rewrites the staged executable after the host has
    checked the release and before the script installs it: the script
    installs nothing."""
    checks = run.checks
    name = "changed after the check"
    bundle_before = tree_digest(run.bundle)
    build = run.build(2)
    archive = run.signed_release("changed", "4.0", build)
    run.publish("changed", archive, "4.0", build)
    os.mkfifo(run.hold)
    after = run.report.count()
    os.kill(pid, signal.SIGUSR1)
    checks.expect(run.report.wait_for("terminate", after=after, s1=str(pid))[1] is not None,
                  "%s: the host checked the release and ends itself for the install" % name)
    staged = os.path.join(run.updates, "payload-" + build, "VeltoMacAmbervale.app", "bin", "VeltoMacAmbervale")
    checks.expect(os.path.exists(staged), "%s: the checked bundle is staged" % name)
    tampered = STUB.format(version="tampered", build=build, ending="exec sleep 600")
    subprocess.run(["/bin/sh", "-c", 'printf "%s" "$1" >"$2"', "sh", tampered, staged], check=True)
    checks.expect(release_hold(run), "%s: the host was held until the change was made" % name)
    checks.expect(wait_until(lambda: not alive(pid), TIMEOUT), "%s: the old host exits" % name)
    refused = wait_until(lambda: "o bundle novo mudou depois da verificação; nada foi alterado" in read_log(run),
                         TIMEOUT)
    checks.expect(refused, "%s: the install script refuses the changed tree" % name, read_log(run)[-2000:])
    checks.expect(tree_digest(run.bundle) == bundle_before, "%s: the installed bundle is unchanged" % name)
    launched = [line for line in run.report.lines()[after:] if line[0] == "launch"]
    checks.expect(not launched, "%s: no build was started" % name, launched)
    os.remove(run.hold)


def update_table(run, pid):
    """One row per release through the real updater: each refused one
    leaves the installed bundle, the running host and the Updates folder as
    they were; the last one installs."""
    checks = run.checks
    base = run.base
    # (row, feed version, feed build, archive, bytes published instead, expected text or None to install,
    #  whether the archive may be fetched)
    rows = []

    older = run.signed_release("older", "0.1", str(base - 1))
    rows.append(("older build validly signed", "99.0", run.build(10), older, None,
                 "Update 0.1 (%d) is not newer than this host" % (base - 1), False))

    build = run.build(11)
    other_version = run.signed_release("other-version", "2.0", build)
    rows.append(("manifest of another version than the feed's", "2.1", build, other_version, None,
                 "Atualização recusada: o manifesto é de 2.0 (%s), o anúncio de 2.1 (%s)" % (build, build), False))

    build = run.build(12)
    other_bundle = run.pack(run.stage_bundle("other-bundle", "2.0", build, "exec sleep 600", info=("0.1", "1")),
                            "other-bundle")
    run.keys.sign_manifest(other_bundle, "2.0", build)
    rows.append(("bundle of another release than its manifest's", "2.0", build, other_bundle, None,
                 "Atualização recusada: o pacote contém 0.1 (1), não 2.0 (%s)" % build, True))

    build = run.build(13)
    chain_folder = run.stage_bundle("chain", "2.0", build, "exec sleep 600")
    chain_app = os.path.join(chain_folder, "VeltoMacAmbervale.app")
    os.makedirs(os.path.join(chain_app, "sub"))
    os.symlink("../..", os.path.join(chain_app, "sub", "L1"))
    os.symlink("sub/L1/..", os.path.join(chain_app, "L2"))
    rows.append(("link chain leading out", "2.0", build, run.pack(chain_folder, "chain"), None,
                 "Falha ao instalar: pacote recusado: link que aponta para fora (VeltoMacAmbervale.app/L2)", True))

    build = run.build(14)
    good = run.signed_release("good", "2.0", build)
    with open(good, "rb") as data:
        flipped = bytearray(data.read())
    flipped[len(flipped) // 2] ^= 0x01
    rows.append(("flipped byte with a matching checksum", "2.0", build, good, bytes(flipped),
                 "Atualização recusada: o pacote baixado não é o do manifesto", True))

    build = run.build(15)
    other_key = run.signed_release("other-key", "2.0", build)
    run.other_keys.sign_manifest(other_key, "2.0", build)
    rows.append(("another key's signature", "2.0", build, other_key, None,
                 "Atualização recusada: assinatura inválida (", False))

    def changed_release(name, build, change):
        archive = run.signed_release(name, "2.0", build)
        with zipfile.ZipFile(archive, "a") as opened:
            change(opened)
        run.keys.sign_manifest(archive, "2.0", build)
        return archive

    build = run.build(16)
    rows.append(("dot-dot", "2.0", build,
                 changed_release("dotdot", build, lambda z: z.writestr("../../evil", "escaped")), None,
                 "Falha ao instalar: pacote recusado: caminho fora da pasta (../../evil)", True))
    absolute_target = os.path.join(run.scratch, "evil-absolute")
    build = run.build(17)
    rows.append(("absolute path", "2.0", build,
                 changed_release("absolute", build, lambda z: z.writestr(zipfile.ZipInfo(absolute_target), "escaped")),
                 None, "Falha ao instalar: pacote recusado: caminho fora da pasta (" + absolute_target + ")", True))

    build = run.build(18)
    link_folder = run.stage_bundle("link", "2.0", build, "exec sleep 600")
    os.symlink("../../../../../outside", os.path.join(link_folder, "VeltoMacAmbervale.app", "bin", "out"))
    rows.append(("link out", "2.0", build, run.pack(link_folder, "link"), None,
                 "Falha ao instalar: pacote recusado: link que aponta para fora (VeltoMacAmbervale.app/bin/out)", True))

    version = "9.9 $(touch pwned)"
    build = run.build(19)
    rows.append(("newer release", version, build, run.signed_release("success", version, build), None, None, True))

    for row, version, build, archive, published, expected, fetched in rows:
        name = os.path.basename(archive)[:-len(".zip")]
        run.publish(name, archive, version, build, published)
        if expected is None:
            installed(run, pid, row, version, build)
            continue
        bundle_before = tree_digest(run.bundle)
        script_before = script_state(run)
        text = run.ask_install(pid)
        checks.expect(text is not None and text.startswith(expected), "%s: refused as %r" % (row, expected), text)
        with open(archive + ".manifest") as manifest:
            manifest_build = str(int(json.load(manifest)["build"]))
        for staged in {build, manifest_build}:
            checks.expect(not os.path.exists(os.path.join(run.updates, "payload-" + staged)),
                          "%s: nothing stays staged (payload-%s)" % (row, staged))
        if not fetched:
            checks.expect(not os.path.exists(os.path.join(run.updates, name + ".zip")),
                          "%s: the archive is not even fetched" % row)
        checks.expect(tree_digest(run.bundle) == bundle_before, "%s: the installed bundle is unchanged" % row)
        checks.expect(script_state(run) == script_before, "%s: no install script is written" % row)
        checks.expect(alive(pid), "%s: the old host keeps running" % row)
    checks.expect(not found_anywhere(run.scratch, "evil") and not os.path.exists(absolute_target),
                  "no escaping entry was written outside its payload",
                  found_anywhere(run.scratch, "evil"))


def installed(run, pid, row, version, build):
    checks = run.checks
    after = run.report.count()
    os.kill(pid, signal.SIGUSR1)
    _, check = run.report.wait_for("check", after=after, s1=str(pid))
    checks.expect(check is not None and check[2] == "Update available: %s (build %s)." % (version, build),
                  "%s: the owner's check offers the release" % row, check)
    checks.expect(run.report.wait_for("terminate", after=after, s1=str(pid))[1] is not None,
                  "%s: the host ends itself for the install" % row)
    checks.expect(wait_until(lambda: not alive(pid), TIMEOUT), "%s: the old host exits" % row)
    _, new = run.report.wait_for("launch", after=after, s2=version, s3=build)
    checks.expect(new is not None and new[1] != str(pid) and new[4] == "\x1f".join(ARGUMENTS),
                  "%s: the new build runs with a new pid and the saved arguments" % row, new)
    finished = wait_until(lambda: "atualização concluída" in read_log(run), TIMEOUT)
    checks.expect(finished, "%s: update.log says the install finished" % row)
    checks.expect(new is not None and alive(int(new[1])), "%s: the new build is still up" % row)
    with open(os.path.join(run.executable)) as executable:
        checks.expect(version in executable.read(), "%s: the bundle holds the new build" % row)
    checks.expect(os.path.islink(os.path.join(run.bundle, "tools")), "%s: links inside the bundle are kept" % row)
    # The script removes them after its last line in update.log.
    def leftovers():
        return [name for name in ("VeltoMacAmbervale.backup.app", "payload-" + build, "success.zip")
                if os.path.lexists(os.path.join(run.updates, name))]
    wait_until(lambda: not leftovers(), TIMEOUT)
    checks.expect(not leftovers(), "%s: backup, payload and archive are gone" % row, leftovers())


def main():
    for tool in ("zip", "openssl"):
        if not shutil.which(tool):
            skip(tool + " is not installed")
    if not os.access(UPDATE_HOST, os.X_OK):
        skip("update_host is not built")
    checks = Checks()
    scratch = tempfile.mkdtemp(prefix="update-install-", dir=scratch_parent(BUILD))
    os.makedirs(os.path.join(scratch, "cloud"))
    stand_in = StandIn(os.path.join(scratch, "cloud"))
    pwned_before = os.path.exists("/pwned")
    run = Run(checks, scratch, stand_in)
    try:
        host, old = run.start_host()
        if not checks.expect(old is not None and old[3].isdigit(), "the installed build reports its build", old):
            return
        run.base = int(old[3])
        restarted = rollback(run, host, old)
        if not restarted:
            return
        changed_after_check(run, restarted)
        host, _ = run.start_host()
        update_table(run, host.pid)
        pwned = found_anywhere(scratch, "pwned") + found_anywhere(scratch, "pwned-by-argument")
        checks.expect(not pwned and (pwned_before or not os.path.exists("/pwned")),
                      "release and argument texts ran no command", pwned)
    finally:
        run.stop_everything()
        stand_in.stop()
    if checks.failures:
        for name in ("host-output",):
            path = os.path.join(scratch, name)
            if os.path.exists(path):
                print(open(path, errors="replace").read()[-4000:])
        log = os.path.join(run.updates, "update.log")
        if os.path.exists(log):
            print(open(log, errors="replace").read()[-4000:])
    else:
        shutil.rmtree(scratch, ignore_errors=True)
    checks.finish()


if __name__ == "__main__":
    main()
