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

. "$REPO/bench/lib/bench.sh"

install_missing openssh-server tmux zsh python3-asyncssh
# A build folder given is used as it is; the default one is brought up to date.
if [ -z "${1:-}" ] || [ ! -x "$HOST_PROGRAM" ]; then build_release "$BUILD" ssh_server_host; fi

WORK=$(mktemp -d /tmp/velto-shell-bench-XXXXXX)
cleanup() {
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT

make_client_key "$WORK"
start_sshd "$WORK" "LogLevel ERROR"
# The host's shells, as sshd's, start the account's login shell; where that
# is zsh, the home's empty .zshrc keeps zsh's first-run wizard away.
mkdir -p "$WORK/home" "$WORK/projects"
: > "$WORK/home/.zshrc"
start_ours "$HOST_PROGRAM" "$WORK" "$WORK/projects" HOME="$WORK/home"

echo "rounds: $ROUNDS (median), sshd port $SSHD_PORT, ours port $OUR_PORT"
/usr/bin/python3 "$REPO/bench/shell/shell_bench.py" "$WORK/client_key" "$OUR_PORT" velto "$SSHD_PORT" "$(id -un)" "$ROUNDS"
