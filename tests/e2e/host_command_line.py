"""The host's command line, through the real binary: a bad option or port
value ends the host at once with status 2, the reason and the usage on
standard error and nothing on standard output, before anything starts;
--version and --help answer on standard output with status 0; and starting
maps none of the libraries the host opens only when it first needs them."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from checks import Checks  # noqa: E402


# Arguments the host must refuse, with the reason it must give.
REFUSED = [
    (["--ssh-port"], "--ssh-port needs a value"),
    (["--listen-host"], "--listen-host needs a value"),
    (["--listen-host", "localhost"], '--listen-host needs a numeric IPv4 or IPv6 address, not "localhost"'),
    (["--listen-host", "127.0.0.1:2222"], '--listen-host needs a numeric IPv4 or IPv6 address, not "127.0.0.1:2222"'),
    (["--ssh-port", "65536"], '--ssh-port needs a port number from 0 to 65535, not "65536"'),
    (["--agent-port", "-1"], '--agent-port needs a port number from 0 to 65535, not "-1"'),
    (["--media-port", "12x"], '--media-port needs a port number from 0 to 65535, not "12x"'),
    (["--media-http-port", ""], '--media-http-port needs a port number from 0 to 65535, not ""'),
    (["--input-port", "99999999999"], '--input-port needs a port number from 0 to 65535, not "99999999999"'),
    (["--input-port", "port"], '--input-port needs a port number from 0 to 65535, not "port"'),
    (["--headless", "--ssh-port", "2222", "--verbose"], "unknown option --verbose"),
    (["2222"], "unknown option 2222"),
]


# Libraries the host opens when it first needs them (TLS and digests, HTTP,
# SSH, service publishing, secrets, GIO, archives, frame encoding, the X
# extensions of capture and input): none may be loaded by the start itself,
# which the window's first frame waits for.
OPENED_ON_FIRST_USE = ("libssl.so", "libcrypto.so", "libcurl.so", "libssh.so", "libavahi-client.so",
                       "libavahi-common.so", "libsecret-1.so", "libgio-2.0.so", "libarchive.so", "libx264.so",
                       "libturbojpeg.so", "libXcomposite.so", "libXdamage.so", "libXfixes.so", "libXrandr.so",
                       "libXext.so", "libXtst.so")


def run_host(binary, home, arguments, extra_env=None):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "LANG": "C.UTF-8",
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-session-bus"),
        "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-system-bus"),
        "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
        **(extra_env or {}),
    }
    # A host that wrongly starts would run until stopped: the timeout turns
    # that into a failed check instead of a hung test.
    try:
        return subprocess.run([binary] + arguments, env=env, cwd=home, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None


def main():
    build_dir = sys.argv[1]
    binary = os.path.abspath(os.path.join(build_dir, "app", "VeltoMacAmbervale"))
    if not os.access(binary, os.X_OK):
        print("FAIL: the host was not built")
        sys.exit(1)
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="velto-command-line-e2e-") as home:
        for arguments, reason in REFUSED:
            label = " ".join(repr(a) for a in arguments)
            result = run_host(binary, home, arguments)
            if not checks.expect(result is not None, f"{label}: the host ends by itself"):
                continue
            errors = result.stderr.decode("utf-8", "replace")
            checks.expect(result.returncode == 2, f"{label}: status 2 (got {result.returncode})")
            checks.expect(f"VeltoMacAmbervale: {reason}\n" in errors, f"{label}: stderr says {reason!r} (got {errors!r})")
            checks.expect("usage: VeltoMacAmbervale" in errors, f"{label}: stderr shows the usage")
            checks.expect(result.stdout == b"", f"{label}: nothing on stdout (got {result.stdout!r})")
        checks.expect(os.listdir(home) == [], "refused command lines leave nothing in the home folder")

        version = run_host(binary, home, ["--version"])
        checks.expect(version is not None and version.returncode == 0 and
                      version.stdout.startswith(b"VeltoMacAmbervale ") and version.stderr == b"",
                      "--version answers the version on stdout with status 0")
        # The loader names every object it maps (LD_DEBUG=files) on stderr.
        loading = run_host(binary, home, ["--version"], {"LD_DEBUG": "files"})
        loaded = set()
        for line in (loading.stderr.decode("utf-8", "replace") if loading else "").splitlines():
            if "file=" in line:
                loaded.add(os.path.basename(line.split("file=", 1)[1].split()[0]))
        early = sorted(name for name in loaded if name.startswith(OPENED_ON_FIRST_USE))
        checks.expect(loading is not None and loading.returncode == 0 and "libc.so.6" in loaded and not early,
                      "starting loads no library that is opened on first use", early)
        for flag in ("--help", "-h"):
            shown = run_host(binary, home, ["--ssh-port", "bad", flag])
            checks.expect(shown is not None and shown.returncode == 0 and
                          shown.stdout.startswith(b"usage: VeltoMacAmbervale") and shown.stderr == b"",
                          f"{flag} shows the usage with status 0, even after a bad value")
    checks.finish()


if __name__ == "__main__":
    main()
