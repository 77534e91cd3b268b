#!/usr/bin/env bash
# Side-by-side run of the host's SSH server against OpenSSH's sshd, both on
# 127.0.0.1 with host keys of their own, driven by the same OpenSSH client
# with the same client key. Prints each measurement for both servers and the
# ratio ours/sshd (lower is better; the goal is at most 1.25).
#
#   bench/ssh/run.sh [build-dir] [rounds]
#
# build-dir holds tests/programs/ssh_server_host; without one, a Release
# build is made in build/bench-ssh. sshd runs in the foreground as this user,
# on a free loopback port, never as a system service.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-$REPO/build/bench-ssh}
ROUNDS=${2:-5}
SIZE=$((1024 * 1024 * 1024))
HOST_PROGRAM=$BUILD/tests/programs/ssh_server_host

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

install_sshd() {
  [ -x /usr/sbin/sshd ] && return
  echo "installing openssh-server (the service is not started)"
  # Debian would start the service on port 22 at installation; a policy
  # script that refuses service starts keeps it from doing so.
  local policy=/usr/sbin/policy-rc.d created=0
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee $policy >/dev/null
    as_root chmod 755 $policy
    created=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends openssh-server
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

now() { date +%s.%N; }

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

install_sshd
build_host

WORK=$(mktemp -d /tmp/velto-ssh-bench-XXXXXX)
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

# sshd, configured for this run only.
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

# The host's SSH server with the same client key.
mkdir -p "$WORK/velto/VeltoMacAmbervale" "$WORK/projects"
cp "$WORK/client_key.pub" "$WORK/velto/VeltoMacAmbervale/ssh_authorized_keys"
PIN=$(python3 -c 'import secrets; print(f"{secrets.randbelow(10**6):06d}")')
"$HOST_PROGRAM" --data-home "$WORK/velto" --pin "$PIN" \
  --projects-root "$WORK/projects" --host 127.0.0.1 --port 0 >"$WORK/host.out" 2>"$WORK/host.err" &
HOST_PID=$!
for _ in $(seq 600); do grep -q '^PORT ' "$WORK/host.out" 2>/dev/null && break; sleep 0.05; done
OUR_PORT=$(awk '/^PORT /{print $2}' "$WORK/host.out")
[ -n "$OUR_PORT" ] || { echo "the host's server did not start"; cat "$WORK/host.err"; exit 1; }

client() {  # client <port> <user> <command...>
  local port=$1 user=$2
  shift 2
  ssh -F /dev/null -i "$WORK/client_key" -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p "$port" "$user@127.0.0.1" "$@"
}
ours() { client "$OUR_PORT" velto "$@"; }
theirs() { client "$SSHD_PORT" "$(id -un)" "$@"; }

for _ in $(seq 600); do theirs true 2>/dev/null && break; sleep 0.05; done

# timed <server> <kind> <command>: seconds of one run
timed() {
  local server=$1 kind=$2 command=$3 start end
  start=$(now)
  case $kind in
    exec) $server "$command" >/dev/null ;;
    download) $server "$command" | cat >/dev/null ;;
    upload) head -c $SIZE /dev/zero | $server "$command" >/dev/null ;;
  esac
  end=$(now)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f\n", b - a}'
}

# measure <label> <kind> <our command> <sshd command>
measure() {
  local label=$1 kind=$2 ourCommand=$3 theirCommand=$4 a b
  : >"$WORK/ours.t"
  : >"$WORK/theirs.t"
  for _ in $(seq "$ROUNDS"); do
    timed ours "$kind" "$ourCommand" >>"$WORK/ours.t"
    timed theirs "$kind" "$theirCommand" >>"$WORK/theirs.t"
  done
  a=$(median <"$WORK/ours.t")
  b=$(median <"$WORK/theirs.t")
  printf '%-52s ours %8.3f s   sshd %8.3f s   ratio %6.2f\n' "$label" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN {print a / b}')"
}

echo "rounds: $ROUNDS (median), sshd port $SSHD_PORT, ours port $OUR_PORT"
# Our exec runs its command through a login shell ("bash -lc"); sshd runs it
# through a plain one. The second row gives sshd the same login shell, so it
# shows what the servers add; the first is what a client sees.
measure "connect+login+exec true" exec "true" "true"
measure "connect+login+exec true (login shell on both)" exec "true" "bash -lc true"
measure "exec stream 1 GiB to the client" download "head -c $SIZE /dev/zero" "bash -lc 'head -c $SIZE /dev/zero'"
measure "exec stream 1 GiB from the client" upload "cat >/dev/null" "bash -lc 'cat >/dev/null'"
