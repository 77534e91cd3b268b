#!/bin/bash
# `rm -rf` over sshfs of a chain of nested folders (one file in each),
# against OpenSSH's sshd with its sftp-server in the same run: our SSH server
# (tests/programs/ssh_server_host) and sshd both on 127.0.0.1, the same sshfs
# options and client key. Each side removes a fresh chain RUNS times,
# alternating; the median is reported with the ratio ours/sshd. Goal: at
# most 2x at 800 levels.
#
#   bench/sftp/deep_remove.sh [build-folder]   (default: build/bench-sftp, Release)
#   LEVELS=800 RUNS=3 bench/sftp/deep_remove.sh
#
# Not part of CTest. It builds its own Release tree and installs sshd and
# sshfs when they are missing; sshd runs with a configuration of its own and
# is stopped at the end, and both mounts are taken down.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-sftp}
LEVELS=${LEVELS:-800}
RUNS=${RUNS:-3}
GOAL=2.0
OPENSSH_SFTP_SERVER=/usr/lib/openssh/sftp-server

. "$SOURCE/bench/lib/bench.sh"

install_missing openssh-server openssh-sftp-server sshfs
[ -e /dev/fuse ] || { echo "no /dev/fuse here: sshfs cannot mount"; exit 1; }
build_release "$BUILD" ssh_server_host
OUR_SSH_HOST="$BUILD/tests/programs/ssh_server_host"

mkdir -p "$BUILD/bench-scratch"
SCRATCH=$(mktemp -d "$BUILD/bench-scratch/deep-remove-XXXXXX")
THEIR_MOUNT="$SCRATCH/mnt-sshd"
OUR_MOUNT="$SCRATCH/mnt-ours"
cleanup() {
    fusermount3 -u -z "$THEIR_MOUNT" 2>/dev/null || true
    fusermount3 -u -z "$OUR_MOUNT" 2>/dev/null || true
    stop_started
    rm -rf "$SCRATCH"
}
trap cleanup EXIT

SERVED="$SCRATCH/served"   # both servers' view of it is what the mounts show
mkdir -p "$SERVED" "$THEIR_MOUNT" "$OUR_MOUNT"

make_client_key "$SCRATCH"
start_sshd "$SCRATCH" "Subsystem sftp $OPENSSH_SFTP_SERVER"
start_ours "$OUR_SSH_HOST" "$SCRATCH" "$SERVED"

SSHFS_OPTIONS=(-F /dev/null -o "IdentityFile=$SCRATCH/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)
sshfs "${SSHFS_OPTIONS[@]}" -p "$SSHD_PORT" "$(id -un)@127.0.0.1:$SERVED" "$THEIR_MOUNT"
sshfs "${SSHFS_OPTIONS[@]}" -p "$OUR_PORT" velto@127.0.0.1:/ "$OUR_MOUNT"

# A fresh chain of LEVELS folders under $SERVED/chain, a file in each; made
# by relative names, so no path grows long.
make_chain() {
    rm -rf "$SERVED/chain"
    (cd "$SERVED" && mkdir chain && cd chain && : >f &&
        for _ in $(seq $((LEVELS - 1))); do mkdir d && cd d && : >f; done)
}

now() { date +%s.%N; }

# Seconds that `rm -rf` of the chain takes through the mount $1.
remove_through() {
    make_chain
    local start end
    start=$(now)
    rm -rf "$1/chain"
    end=$(now)
    [ ! -e "$SERVED/chain" ] || { echo "the chain was not removed through $1" >&2; exit 1; }
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "== rm -rf over sshfs of a ${LEVELS}-level chain, median of $RUNS"
theirs=() ours=()
for run in $(seq "$RUNS"); do
    theirs+=("$(remove_through "$THEIR_MOUNT")")
    ours+=("$(remove_through "$OUR_MOUNT")")
    echo "run $run: sshd ${theirs[-1]} s, ours ${ours[-1]} s"
done
awk -v a="$(median "${theirs[@]}")" -v b="$(median "${ours[@]}")" -v g="$GOAL" -v n="$LEVELS" 'BEGIN {
    r = b / a
    printf "%-34s %10s %10s %8s\n", "case", "sshd s", "ours s", "ratio"
    printf "%-34s %10.3f %10.3f %7.2fx  %s (goal at most %.1fx)\n", "rm -rf, " n " levels", a, b, r,
        (r <= g ? "ok" : "ABOVE"), g }'
