#!/usr/bin/python3
"""Self-update of an installed host from a signed release, end to end.

The installed host is the update_host program copied to
"<folder with a quote>/VeltoMacAmbervale.app/bin/VeltoMacAmbervale" beside
the release key made for this run. The stand-in cloud serves the release
feed and the archives on 127.0.0.1; each archive is built with `zip` (or
python's zipfile where `zip` would clean a name up) and signed with
`openssl pkeyutl`. SIGUSR1 makes the host check and install as its owner
would; every build writes what it does to the report file, since the
install script starts builds with their output on /dev/null.

In order: releases that must install nothing (a flipped byte with a
matching checksum, another key's signature, "../../evil", an absolute
path, a link pointing out), then a new build that exits at once and is
rolled back to the old one, then a new build that stays up.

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

    def sign(self, path):
        openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.private, "-in", path, "-out", path + ".sig")
        with open(path + ".sig", "rb") as signature:
            return signature.read()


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
        self.env = {"HOME": self.home, "XDG_DATA_HOME": self.data,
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

    def stage_bundle(self, name, version, build, ending):
        folder = os.path.join(self.releases, name)
        app = os.path.join(folder, "VeltoMacAmbervale.app")
        os.makedirs(os.path.join(app, "bin"))
        with open(os.path.join(app, "bin", "VeltoMacAmbervale"), "w") as out:
            out.write(STUB.format(version=shlex.quote(version), build=shlex.quote(build), ending=ending))
        os.chmod(os.path.join(app, "bin", "VeltoMacAmbervale"), 0o755)
        shutil.copy2(self.keys.public, os.path.join(app, "update-key.pem"))
        # A link that stays inside the bundle is kept as a link.
        os.symlink("bin", os.path.join(app, "tools"))
        return folder

    def zip_bundle(self, folder, archive):
        subprocess.run(["zip", "-q", "-r", "-y", archive, "VeltoMacAmbervale.app"], cwd=folder, check=True)

    def publish(self, name, archive, version, build, signature, published_bytes=None):
        """Serves the archive (or other bytes under its name) and its
        signature, and scripts the feed for one check and one install."""
        with open(archive, "rb") as data:
            body = published_bytes if published_bytes is not None else data.read()
        file_name = name + ".zip"
        self.stand_in.command(op="file", name=file_name, body_hex=body.hex())
        self.stand_in.command(op="file", name=file_name + ".sig", body_hex=signature.hex())
        release = {"id": "r-" + name, "version": version, "build": build, "sha256": hashlib.sha256(body).hexdigest(),
                   "size_bytes": len(body), "notes_en": "Release " + name, "notes_pt": "", "filename": file_name,
                   "is_latest": True, "published_at": "2026-12-01T00:00:00Z",
                   "download_url": "http://127.0.0.1:%d/downloads/%s" % (self.stand_in.ports["plain"], file_name)}
        reply = {"status": 200, "headers": {"Content-Type": "application/json"},
                 "body": json.dumps({"releases": [release]})}
        self.stand_in.command(op="script", route=FEED, replies=[reply, reply])

    def signed_release(self, name, version, build, ending="exec sleep 600"):
        folder = self.stage_bundle(name, version, build, ending)
        archive = os.path.join(self.releases, name + ".zip")
        self.zip_bundle(folder, archive)
        return archive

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


def refusals(run, host):
    checks = run.checks
    bundle_before = tree_digest(run.bundle)
    good = run.signed_release("good", "2.0", run.build(1))
    with open(good, "rb") as data:
        flipped = bytearray(data.read())
    flipped[len(flipped) // 2] ^= 0x01
    signature = run.keys.sign(good)

    # (name, build, archive bytes published, signature, expected text, unpacks anything)
    refused_signature = "Atualização recusada: assinatura inválida ("
    cases = [("flipped byte", run.build(1), bytes(flipped), signature, refused_signature, False),
             ("other key", run.build(2), None, run.other_keys.sign(good), refused_signature, False)]

    dot_dot = os.path.join(run.releases, "dotdot.zip")
    shutil.copy(good, dot_dot)
    with zipfile.ZipFile(dot_dot, "a") as archive:
        archive.writestr("../../evil", "escaped")
    cases.append(("dot-dot", run.build(3), None, run.keys.sign(dot_dot),
                  "Falha ao instalar: pacote recusado: caminho fora da pasta (../../evil)", True))

    absolute_target = os.path.join(run.scratch, "evil-absolute")
    absolute = os.path.join(run.releases, "absolute.zip")
    shutil.copy(good, absolute)
    with zipfile.ZipFile(absolute, "a") as archive:
        archive.writestr(zipfile.ZipInfo(absolute_target), "escaped")
    cases.append(("absolute path", run.build(4), None, run.keys.sign(absolute),
                  "Falha ao instalar: pacote recusado: caminho fora da pasta (" + absolute_target + ")", True))

    link_folder = run.stage_bundle("link", "2.0", run.build(5), "exec sleep 600")
    os.symlink("../../../../../outside", os.path.join(link_folder, "VeltoMacAmbervale.app", "bin", "out"))
    link = os.path.join(run.releases, "link.zip")
    run.zip_bundle(link_folder, link)
    cases.append(("link out", run.build(5), None, run.keys.sign(link),
                  "Falha ao instalar: pacote recusado: link que aponta para fora (VeltoMacAmbervale.app/bin/out)",
                  True))

    archives = {"flipped byte": good, "other key": good, "dot-dot": dot_dot, "absolute path": absolute,
                "link out": link}
    for name, build, published, signature, expected, unpacks in cases:
        run.publish(name.replace(" ", "-"), archives[name], "2.0", build, signature, published)
        text = run.ask_install(host.pid)
        checks.expect(text is not None and text.startswith(expected), "%s: refused as %r" % (name, expected), text)
        if not unpacks:
            checks.expect(not os.path.exists(os.path.join(run.updates, "payload-" + build)),
                          "%s: nothing is unpacked" % name)
        checks.expect(tree_digest(run.bundle) == bundle_before, "%s: the installed bundle is unchanged" % name)
        checks.expect(not os.path.exists(os.path.join(run.updates, "install-update.sh")),
                      "%s: no install script is written" % name)
        checks.expect(host.poll() is None, "%s: the old host keeps running" % name)
    checks.expect(not found_anywhere(run.scratch, "evil") and not os.path.exists(absolute_target),
                  "no escaping entry was written outside its payload",
                  found_anywhere(run.scratch, "evil"))


def rollback(run, host, old):
    checks = run.checks
    build = run.build(6)
    archive = run.signed_release("rollback", "3.0-broken", build, ending="exit 3")
    run.publish("rollback", archive, "3.0-broken", build, run.keys.sign(archive))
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
    log = open(os.path.join(run.updates, "update.log"), encoding="utf-8").read()
    checks.expect("o app novo não subiu; restaurando backup" in log, "rollback: update.log says why")
    return int(restarted[1]) if restarted else None


def success(run, pid):
    checks = run.checks
    version = "9.9 $(touch pwned)"
    build = run.build(7)
    archive = run.signed_release("success", version, build)
    run.publish("success", archive, version, build, run.keys.sign(archive))
    after = run.report.count()
    os.kill(pid, signal.SIGUSR1)
    _, check = run.report.wait_for("check", after=after, s1=str(pid))
    checks.expect(check is not None and check[2] == "Update available: %s (build %s)." % (version, build),
                  "install: the owner's check offers the release", check)
    checks.expect(run.report.wait_for("terminate", after=after, s1=str(pid))[1] is not None,
                  "install: the host ends itself for the install")
    checks.expect(wait_until(lambda: not alive(pid), TIMEOUT), "install: the old host exits")
    _, new = run.report.wait_for("launch", after=after, s2=version, s3=build)
    checks.expect(new is not None and new[1] != str(pid) and new[4] == "\x1f".join(ARGUMENTS),
                  "install: the new build runs with a new pid and the saved arguments", new)
    log_path = os.path.join(run.updates, "update.log")
    finished = wait_until(lambda: "atualização concluída" in open(log_path, encoding="utf-8").read(), TIMEOUT)
    checks.expect(finished, "install: update.log says the install finished")
    checks.expect(new is not None and alive(int(new[1])), "install: the new build is still up")
    with open(os.path.join(run.executable)) as installed:
        checks.expect("9.9 $(touch pwned)" in installed.read(), "install: the bundle holds the new build")
    checks.expect(os.path.islink(os.path.join(run.bundle, "tools")), "install: links inside the bundle are kept")
    # The script removes them after its last line in update.log.
    def leftovers():
        return [name for name in ("VeltoMacAmbervale.backup.app", "payload-" + build, "success.zip", "success.zip.sig")
                if os.path.lexists(os.path.join(run.updates, name))]
    wait_until(lambda: not leftovers(), TIMEOUT)
    checks.expect(not leftovers(), "install: backup, payload, archive and signature are gone", leftovers())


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
        refusals(run, host)
        restarted = rollback(run, host, old)
        if restarted:
            success(run, restarted)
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
