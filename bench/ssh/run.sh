#!/usr/bin/env bash
# Side-by-side run of the host's SSH server against OpenSSH's sshd, both on
# 127.0.0.1 with host keys of their own, driven by the same OpenSSH client
# with the same client key. Prints each measurement for both servers and the
# ratio ours/sshd (lower is better; the goal is at most 1.25, and at most 1.5
# for a command over an open ControlMaster connection).
#
# Both servers' shells start alike: the same empty home, so neither reads the
# profile of whoever runs the bench.
#
#   bench/ssh/run.sh [build-dir] [rounds] [control-rounds]
#
# build-dir holds tests/programs/ssh_server_host; without one, a Release
# build is made in build/bench-ssh. sshd runs in the foreground as this user,
# on a free loopback port, never as a system service.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-$REPO/build/bench-ssh}
ROUNDS=${2:-5}
CONTROL_ROUNDS=${3:-50}
SIZE=$((1024 * 1024 * 1024))
HOST_PROGRAM=$BUILD/tests/programs/ssh_server_host

. "$REPO/bench/lib/bench.sh"

now() { date +%s.%N; }

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

install_missing openssh-server
# A build folder given is used as it is; the default one is brought up to date.
if [ -z "${1:-}" ] || [ ! -x "$HOST_PROGRAM" ]; then build_release "$BUILD" ssh_server_host; fi

WORK=$(mktemp -d /tmp/velto-ssh-bench-XXXXXX)
cleanup() {
  close_masters
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT

make_client_key "$WORK"
# sshd gives a session the account's own home, whose .bashrc the shell sshd
# starts reads (the one that runs the command): both servers get the same
# empty home instead.
HOME_FOLDER=$WORK/home
mkdir -p "$WORK/projects" "$HOME_FOLDER"
start_sshd "$WORK" "LogLevel ERROR" "SetEnv HOME=$HOME_FOLDER"
start_ours "$HOST_PROGRAM" "$WORK" "$WORK/projects" HOME="$HOME_FOLDER"

client() {  # client <port> <user> <command...>
  local port=$1 user=$2
  shift 2
  ssh -F /dev/null -i "$WORK/client_key" -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ControlPath="$WORK/master-$port" -p "$port" \
    "$user@127.0.0.1" "$@"
}
ours() { client "$OUR_PORT" velto "$@"; }
theirs() { client "$SSHD_PORT" "$(id -un)" "$@"; }
MASTERS=()
# open_master <port> <user>: one connection that later clients with the same
# ControlPath ride on, as ControlMaster users' do.
open_master() {
  client "$1" "$2" -o ControlMaster=yes -o ControlPersist=yes -f -N
  MASTERS+=("$1:$2")
}
close_masters() {
  local master
  for master in "${MASTERS[@]}"; do client "${master%%:*}" "${master#*:}" -O exit 2>/dev/null || true; done
}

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

# A command over a connection that is already up (ssh -o ControlMaster):
# what each further command costs, with the same login shell on both.
open_master "$OUR_PORT" velto
open_master "$SSHD_PORT" "$(id -un)"
ROUNDS=$CONTROL_ROUNDS measure "exec true over an open ControlMaster connection" exec "true" "bash -lc true"
