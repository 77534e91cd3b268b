"""The SFTP subsystem of our SSH server through OpenSSH's sftp (batch mode,
logged in with the PIN through sshpass, and with a key) and scp on
127.0.0.1: listing, large transfers compared by SHA-256, folders, links,
chmod, and the jail refusing every way out of the projects root."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from scratch import scratch_parent  # noqa: E402
from ssh_host_fixture import run_against_host, skip  # noqa: E402

PIN = "815274"
USER = "velto"


def main():
    for tool in ("sftp", "scp", "sshpass", "ssh-keygen"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed")
    build_dir = os.path.abspath(sys.argv[1])
    # Outside /tmp, which is a root of the server's jail too.
    scratch = tempfile.mkdtemp(prefix="sftp-ssh-", dir=scratch_parent(build_dir))
    run_against_host(build_dir, PIN, lambda host, checks: run_checks(host, scratch, checks), log_tail=6000,
                     remove=(scratch,))


def client_options(host):
    return ["-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=30"]


def sftp_batch(host, commands, cwd, key=None):
    """Runs sftp -b with the given commands; answers (exit status, output)."""
    if key:
        args = ["sftp", *client_options(host), "-i", key, "-o", "IdentitiesOnly=yes",
                "-o", "PasswordAuthentication=no", "-o", "BatchMode=yes"]
    else:
        # sftp -b turns on BatchMode, which would keep ssh from asking
        # sshpass for the PIN; the first value given for an option wins.
        args = ["sshpass", "-p", PIN, "sftp", "-o", "BatchMode=no", *client_options(host),
                "-o", "PubkeyAuthentication=no"]
    args += ["-P", str(host.port), "-b", "-", f"{USER}@127.0.0.1"]
    done = subprocess.run(args, input="\n".join(commands) + "\n", capture_output=True, text=True, cwd=cwd,
                          timeout=600)
    return done.returncode, done.stdout + done.stderr


def scp(host, *paths, cwd):
    args = ["sshpass", "-p", PIN, "scp", *client_options(host), "-o", "PubkeyAuthentication=no", "-P",
            str(host.port), *paths]
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd, timeout=600)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def run_checks(host, scratch, checks):
    root = host.projects
    local = os.path.join(scratch, "local")
    outside = os.path.join(scratch, "outside")
    os.makedirs(local)
    os.makedirs(outside)
    with open(os.path.join(outside, "secret"), "w") as f:
        f.write("outside secret")

    # Listing longer than one READDIR batch.
    os.makedirs(os.path.join(root, "many"))
    for i in range(73):
        open(os.path.join(root, "many", f"entry-{i:03}"), "w").close()
    status, output = sftp_batch(host, ["ls -1 /many"], local)
    checks.expect(status == 0 and output.count("entry-") == 73, "sftp lists 73 entries of one folder")

    # 100 MB up and down.
    big = os.path.join(local, "big.bin")
    with open(big, "wb") as f:
        for _ in range(100):
            f.write(os.urandom(1024 * 1024))
    want = sha256_of(big)
    status, output = sftp_batch(host, ["put big.bin /big.bin", "get /big.bin big.copy"], local)
    checks.expect(status == 0, f"sftp put and get of 100 MB ({output.strip()[-200:]})")
    checks.expect(os.path.exists(os.path.join(root, "big.bin")) and sha256_of(os.path.join(root, "big.bin")) == want,
                  "the uploaded file has the same SHA-256")
    checks.expect(os.path.exists(os.path.join(local, "big.copy")) and sha256_of(os.path.join(local, "big.copy")) == want,
                  "the downloaded file has the same SHA-256")

    # Folders, rename, remove, links, chmod.
    status, _ = sftp_batch(host, ["mkdir /d", "mkdir /d/inner", "rename /big.bin /d/inner/moved.bin"], local)
    checks.expect(status == 0 and os.path.isfile(os.path.join(root, "d", "inner", "moved.bin")),
                  "mkdir and rename")
    status, _ = sftp_batch(host, ["rm /d/inner/moved.bin", "rmdir /d/inner"], local)
    checks.expect(status == 0 and not os.path.exists(os.path.join(root, "d", "inner")), "rm and rmdir")
    with open(os.path.join(local, "small.txt"), "w") as f:
        f.write("small\n")
    status, _ = sftp_batch(host, ["put small.txt /small.txt", "ln -s /small.txt /link", "chmod 640 /small.txt"],
                           local)
    link = os.path.join(root, "link")
    checks.expect(status == 0 and os.path.islink(link) and
                  os.path.realpath(link) == os.path.realpath(os.path.join(root, "small.txt")), "ln -s makes a link")
    status, output = sftp_batch(host, ["ls -l /small.txt"], local)
    checks.expect(status == 0 and "-rw-r-----" in output, "chmod is visible in a later session's stat")

    # The same with a key instead of the PIN.
    key = os.path.join(scratch, "client_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    with open(key + ".pub") as f:
        host.write_authorized_keys(f.read())
    status, output = sftp_batch(host, ["get /small.txt by-key.txt"], local, key=key)
    checks.expect(status == 0 and open(os.path.join(local, "by-key.txt")).read() == "small\n",
                  "sftp with a listed key")

    # scp (which speaks SFTP) both ways.
    medium = os.path.join(local, "medium.bin")
    with open(medium, "wb") as f:
        f.write(os.urandom(12 * 1024 * 1024 + 7))
    done = scp(host, "medium.bin", f"{USER}@127.0.0.1:/medium.bin", cwd=local)
    checks.expect(done.returncode == 0 and sha256_of(os.path.join(root, "medium.bin")) == sha256_of(medium),
                  f"scp upload ({done.stderr.strip()})")
    done = scp(host, f"{USER}@127.0.0.1:/medium.bin", "medium.copy", cwd=local)
    checks.expect(done.returncode == 0 and sha256_of(os.path.join(local, "medium.copy")) == sha256_of(medium),
                  f"scp download ({done.stderr.strip()})")
    done = scp(host, f"{USER}@127.0.0.1:/../../../../../../etc/passwd", "passwd.copy", cwd=local)
    checks.expect(done.returncode != 0 and not os.path.exists(os.path.join(local, "passwd.copy")),
                  "scp refuses a path above the root")

    # Ways out of the root.
    os.symlink(outside, os.path.join(root, "out"))
    refusals = [
        ("get /../../../../../../etc/passwd climbed.txt", "a path climbing above /"),
        ("get /tmp/../etc/passwd tmp-climbed.txt", "/tmp/../etc/passwd"),
        ("get /out/secret leaked.txt", "a link inside the root pointing out"),
        ("put small.txt /out/planted", "writing through a link pointing out"),
        ("rename / /renamed-root", "rename of /"),
        ("rmdir /", "rmdir of /"),
    ]
    for command, what in refusals:
        status, _ = sftp_batch(host, [command], local)
        checks.expect(status != 0, f"refused: {what}")
    for name in ("climbed.txt", "tmp-climbed.txt", "leaked.txt"):
        checks.expect(not os.path.exists(os.path.join(local, name)), f"nothing fetched as {name}")
    checks.expect(not os.path.exists(os.path.join(outside, "planted")), "nothing written outside the root")
    checks.expect(os.path.isdir(root) and os.path.isfile(os.path.join(root, "small.txt")),
                  "the projects root is still in place")


if __name__ == "__main__":
    main()
