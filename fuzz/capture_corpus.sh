#!/usr/bin/env bash
# Rebuilds the seed corpora in fuzz/corpus/ from real traffic:
# - fuzz_sftp_session: what OpenSSH's sftp sends, in batch mode, to the
#   stand-alone server (sftp -D through a wrapper that keeps a copy of the
#   client's bytes), one file per batch;
# - fuzz_frame_request: framed requests as the end-to-end tests' agent
#   client writes them;
# - fuzz_authorized_keys: ssh-keygen's public key lines (ed25519, ecdsa, rsa)
#   with comments, options and blank and comment lines;
# - fuzz_ssh_client_dialect: the hints and commands the system's own client
#   and an editor's remote-SSH client send;
# - fuzz_wire_records: the wire examples of the record tests, one per record;
# - fuzz_cloud_records: the same for the cloud's records and reply shapes;
# - fuzz_media_viewer_reader: what a viewer sends on the media port, framed
#   as the agent client frames (control messages, motion bursts, input);
# - fuzz_media_http_head: the request heads curl sends to the media HTTP bridge.
# Every file begins with the harness's selector byte (read size, record).
#   fuzz/capture_corpus.sh <build folder with app/VeltoSFTPServer>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/test}" && pwd)
server="$build/app/VeltoSFTPServer"
corpus="$root/fuzz/corpus"
[ -x "$server" ] || { echo "missing $server (scripts/build.sh test)" >&2; exit 1; }

# The server's second root is the system's /tmp, so the scratch folder is
# kept under the build folder and the batches only read there.
scratch=$(mktemp -d "$build/capture-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/root/dir" "$scratch/local" "$scratch/outside"
echo hello >"$scratch/root/hello.txt"
head -c 3000 /dev/zero | tr '\0' x >"$scratch/root/dir/inner.txt"
ln -s hello.txt "$scratch/root/link"
ln -s ../outside/secret "$scratch/root/escape"
echo secret >"$scratch/outside/secret"
printf 'uploaded %.0s' $(seq 1 40) >"$scratch/local/up.txt"
# sftp -D may give the server one socket as both standard input and output;
# the server makes its output non-blocking, which would make tee's reads on
# that same socket fail, so the server writes into a pipe of its own.
cat >"$scratch/server.sh" <<EOF
#!/bin/bash
tee "\$CAPTURE" | "$server" -d "$scratch/root" | cat
EOF
chmod +x "$scratch/server.sh"

# One batch through sftp; its client bytes go to fuzz_sftp_session/<name>
# behind the selector byte.
sftp_batch() {
  local name="$1" selector="$2"
  (cd "$scratch/local" && CAPTURE="$scratch/capture" sftp -q -b - -D "$scratch/server.sh" >/dev/null 2>&1) || true
  { printf "\\x$selector"; cat "$scratch/capture"; } >"$corpus/fuzz_sftp_session/$name"
}
rm -rf "$corpus/fuzz_sftp_session" && mkdir -p "$corpus/fuzz_sftp_session"
printf 'pwd\nls -la\nls dir\nget hello.txt\nget dir/inner.txt\n' | sftp_batch list-and-get 3f
printf 'put up.txt /up.txt\nrename /up.txt /dir/moved.txt\nchmod 600 /dir/moved.txt\nmkdir /new\nrmdir /new\nrm /dir/moved.txt\n' |
  sftp_batch put-rename-remove 07
printf 'ln -s hello.txt /made-link\nls -l /made-link\nget /link\nrm /made-link\n' | sftp_batch links 00
# A leading "-" lets the batch go on after a refused command.
printf -- '-get /escape\n-get /../outside/secret\n-cd /..\n-ls /dir/../..\n-put up.txt /../outside/up.txt\n' |
  sftp_batch refused 11
printf -- '-ls /tmp/dir\n-ls /Shared\n-mkdir /Shared\n-put up.txt /Shared/up.txt\n-rename /hello.txt /Shared\n' |
  sftp_batch shared-armed bf

python3 - "$root" "$corpus" <<'EOF'
import json, re, sys, pathlib
root, corpus = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
sys.path.insert(0, str(root / "tests/e2e/lib"))
import agent_client

def write(target, name, data):
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)

frames = {
    "ping": [("ping", "1", None, None)],
    "info-then-list": [("ambervale.info", "a", None, None), ("simulators.list", "b", {}, None)],
    "pin-request": [("mac.stream.setTarget", "c", {"target": {"kind": "display", "id": 1}}, "123456")],
    "hello-ticket": [("session.hello", 7, {"ticket": "t-0123456789abcdef", "client": "velto-ios"}, None)],
}
for index, (name, requests) in enumerate(sorted(frames.items())):
    stream = b"".join(agent_client.frame(agent_client.request_bytes(*r)) for r in requests)
    write("fuzz_frame_request", name, bytes([(7, 0, 63, 21)[index]]) + stream)

def viewer(kind, **fields):
    return agent_client.frame(json.dumps({"type": kind, "x": 0, "y": 0, **fields}, separators=(",", ":")).encode())

viewer_sessions = {
    "session-start": ([0xFF, 0xFF], viewer("streamHello") + viewer("streamCaps", text="h264")
                      + viewer("streamPrefs", text="quality")),
    "motion-burst": ([0x00, 0x07], viewer("move", x=0.1, y=0.2) + viewer("move", x=0.2, y=0.3)
                     + viewer("tap", x=0.5, y=0.5) + viewer("hover", x=0.3, y=0.3) + viewer("hover", x=0.4, y=0.3)
                     + viewer("scroll", x=0.5, y=0.5, scrollDX=0, scrollDY=-3)),
    "health-and-target": ([0x00, 0x02], viewer("streamHealth", text="23.5") + viewer("streamTarget", text=" SIM:ABC ")
                          + viewer("key", key="KeyA", modifiers="cmd+shift", udid="ABC", seq=7)),
    "not-records": ([0x01, 0x00], b"".join(agent_client.frame(p) for p in
                    (b"", b"[1,2]", b'{"type":"streamHello"}', b'{"type":5,"x":0,"y":0}', b"\xff\xfe"))),
    "oversized-length": ([0x00, 0x10], viewer("streamPing") + (2 * 1024 * 1024).to_bytes(4, "big") + b"x" * 100),
}
for name, (cut, stream) in viewer_sessions.items():
    write("fuzz_media_viewer_reader", name, bytes(cut) + stream)

hints = {
    "native-exec": (0, [], "uname -a"),
    "editor-hints": (2, ["VELTO_CLIENT=vscode-extension", "VELTO_CLIENT_OS=darwin"], "bash"),
    "remote-ssh-transport": (2, ["VELTO_CLIENT_TRANSPORT=remote-ssh", "VELTO_CLIENT_APP=Code"], "echo ready"),
    "bootstrap-shape": (1, ["LANG=en_US.UTF-8"], "bash --login -c bash"),
    "stdin-script": (0, [], "bash -s -- --flag"),
}
for name, (count, fields, command) in hints.items():
    write("fuzz_ssh_client_dialect", name, bytes([count]) + "\0".join(fields + [command]).encode())

# The harness's table is in the order of these names.
source = (root / "fuzz/fuzz_wire_records.cpp").read_text()
records = re.findall(r"&roundTrip<(\w+)>", source)
for index, record in enumerate(records):
    tests = root / f"tests/protocol/wire/{record}Tests.cpp"
    if not tests.exists():
        continue
    for literal in re.findall(r'R"\((.*?)\)"', tests.read_text(), re.S):
        try:
            value = json.loads(literal)
        except ValueError:
            continue
        if isinstance(value, dict):
            write("fuzz_wire_records", record, bytes([index]) + literal.encode())
            break

# The cloud's records: the first whole JSON object in their tests (adjacent
# raw literals joined, as the compiler joins them), searched in the record's
# own test file.
source = (root / "fuzz/fuzz_cloud_records.cpp").read_text()
records = re.findall(r"&(?:roundTrip|decodeOnly)<(\w+)>", source)
def objects(text):
    for run in re.findall(r'(?:R"\((?:.*?)\)"\s*)+', text, re.S):
        literal = "".join(re.findall(r'R"\((.*?)\)"', run, re.S))
        try:
            value = json.loads(literal)
        except ValueError:
            continue
        if isinstance(value, dict):
            yield literal
for index, record in enumerate(records):
    tests = [root / f"tests/protocol/{area}/{record}Tests.cpp" for area in ("cloud", "proxy")]
    literal = next((o for t in tests if t.exists() for o in objects(t.read_text())), None)
    if literal:
        write("fuzz_cloud_records", record, bytes([index]) + literal.encode())
EOF

# Real public keys: one of each kind, then a file with options, comments and
# blank lines around them.
keys="$corpus/fuzz_authorized_keys"
rm -rf "$keys" && mkdir -p "$keys"
for kind in ed25519 ecdsa rsa; do
  ssh-keygen -q -t "$kind" -N '' -C "fuzz-$kind@host" -f "$scratch/$kind" >/dev/null
  cp "$scratch/$kind.pub" "$keys/$kind"
done
{
  echo "# keys of the owner"
  echo
  echo "from=\"10.0.0.0/8\",no-pty $(cat "$scratch/ed25519.pub")"
  printf '  %s\t trailing words\r\n' "$(cat "$scratch/ecdsa.pub")"
  echo "ssh-rsa AAAAB3NzaC1yc2E= damaged"
  cat "$scratch/rsa.pub"
} >"$keys/mixed"
# Request heads as curl sends them to the media HTTP bridge (a listener that
# answers 204 keeps each head): routes with queries, an Origin, a preflight
# and a foreign Host; each once whole (selector 0) and once cut into receives.
heads="$corpus/fuzz_media_http_head"
rm -rf "$heads" && mkdir -p "$heads"
/usr/bin/python3 - "$heads" <<'EOF'
import os, socket, subprocess, sys
out = sys.argv[1]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
base = "http://127.0.0.1:%d" % listener.getsockname()[1]
requests = {
    "curl-sessions": [base + "/media/sessions?view=capacity"],
    "curl-sse-origin": ["-N", "-H", "Origin: http://127.0.0.1:5999", base + "/media/h264.sse?tier=quality&target=sim%3Aabc"],
    "curl-preflight": ["-X", "OPTIONS", "-H", "Origin: http://127.0.0.1:5999", "-H", "Access-Control-Request-Headers: x-probe",
                       "-H", "Access-Control-Request-Private-Network: true", base + "/media/shot.png?udid=ABC"],
    "curl-foreign-host": ["-H", "Host: rebind.test", base + "/media/sessions"],
}
for name, argv in requests.items():
    client = subprocess.Popen(["curl", "-s", "-m", "10", *argv], stdout=subprocess.DEVNULL)
    connection, _ = listener.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(65536)
        if not chunk:
            break
        head += chunk
    connection.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
    connection.close()
    client.wait()
    for selector in (0, 7):
        with open(os.path.join(out, "%s-%d" % (name, selector)), "wb") as seed:
            seed.write(bytes([selector]) + head)
EOF

find "$corpus" -type f -printf "%s\n" | awk '{ total += $1 } END { print total " bytes of seeds" }'
