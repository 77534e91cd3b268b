#!/usr/bin/env bash
# Interactive shells on the host's SSH server against OpenSSH's sshd, both on
# 127.0.0.1 with host keys of their own, driven by the same asyncssh client
# with the same client key:
#   - keystroke echo latency (one byte in, its echo out) on a terminal;
#   - reconnecting to a parked shell, against "tmux attach" over a new sshd
#     connection.
# Prints the medians and the ratio ours/sshd (lower is better).
#
#   bench/shell/run.sh [build-dir] [rounds]
#
# build-dir holds tests/programs/ssh_server_host; without one, a Release
# build is made in build/bench-shell. sshd runs in the foreground as this
# user, on a free loopback port, never as a system service.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-$REPO/build/bench-shell}
ROUNDS=${2:-300}
HOST_PROGRAM=$BUILD/tests/programs/ssh_server_host

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

install_missing() {
  local packages=()
  [ -x /usr/sbin/sshd ] || packages+=(openssh-server)
  command -v tmux >/dev/null || packages+=(tmux)
  [ -x /bin/zsh ] || packages+=(zsh)
  /usr/bin/python3 -c 'import asyncssh' 2>/dev/null || packages+=(python3-asyncssh)
  [ ${#packages[@]} = 0 ] && return
  echo "installing ${packages[*]} (no service is started)"
  # Debian would start sshd on port 22 at installation; a policy script that
  # refuses service starts keeps it from doing so.
  local policy=/usr/sbin/policy-rc.d created=0
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee $policy >/dev/null
    as_root chmod 755 $policy
    created=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${packages[@]}"
  [ $created = 1 ] && as_root rm -f $policy
  return 0
}

build_host() {
  [ -x "$HOST_PROGRAM" ] && return
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=ON >/dev/null
  cmake --build "$BUILD" --target ssh_server_host
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

install_missing
build_host

WORK=$(mktemp -d /tmp/velto-shell-bench-XXXXXX)
SSHD_PID=
HOST_PID=
cleanup() {
  [ -n "$SSHD_PID" ] && kill "$SSHD_PID" 2>/dev/null || true
  [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ssh-keygen -q -t ed25519 -N '' -f "$WORK/client_key"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/sshd_host_ed25519"
cp "$WORK/client_key.pub" "$WORK/authorized_keys"

SSHD_PORT=$(free_port)
[ "$(id -u)" = 0 ] && mkdir -p /run/sshd
cat > "$WORK/sshd_config" <<CONFIG
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $WORK/sshd_host_ed25519
PidFile $WORK/sshd.pid
AuthorizedKeysFile $WORK/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
LogLevel ERROR
CONFIG
/usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2>"$WORK/sshd.log" &
SSHD_PID=$!

# The host's shells start zsh in a home whose empty .zshrc keeps zsh's
# first-run wizard away.
mkdir -p "$WORK/home" "$WORK/velto/VeltoMacAmbervale" "$WORK/projects"
: > "$WORK/home/.zshrc"
cp "$WORK/client_key.pub" "$WORK/velto/VeltoMacAmbervale/ssh_authorized_keys"
PIN=$(python3 -c 'import secrets; print(f"{secrets.randbelow(10**6):06d}")')
HOME="$WORK/home" "$HOST_PROGRAM" --data-home "$WORK/velto" --pin "$PIN" \
  --projects-root "$WORK/projects" --host 127.0.0.1 --port 0 >"$WORK/host.out" 2>"$WORK/host.err" &
HOST_PID=$!
for _ in $(seq 600); do grep -q '^PORT ' "$WORK/host.out" 2>/dev/null && break; sleep 0.05; done
OUR_PORT=$(awk '/^PORT /{print $2}' "$WORK/host.out")
[ -n "$OUR_PORT" ] || { echo "the host's server did not start"; cat "$WORK/host.err"; exit 1; }
for _ in $(seq 600); do
  ssh -F /dev/null -i "$WORK/client_key" -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p "$SSHD_PORT" "$(id -un)@127.0.0.1" true 2>/dev/null && break
  sleep 0.05
done

echo "rounds: $ROUNDS (median), sshd port $SSHD_PORT, ours port $OUR_PORT"
/usr/bin/python3 "$REPO/bench/shell/shell_bench.py" "$WORK/client_key" "$OUR_PORT" velto "$SSHD_PORT" "$(id -un)" "$ROUNDS"
