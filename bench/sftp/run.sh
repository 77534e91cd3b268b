#!/bin/bash
# SFTP throughput against OpenSSH on this machine, in the same run:
#   1. through `sftp -D`: the stand-alone VeltoSFTPServer versus
#      /usr/lib/openssh/sftp-server (no SSH, no cipher: the file service alone);
#   2. over SSH on 127.0.0.1: our SSH server (tests/programs/ssh_server_host)
#      versus OpenSSH's sshd + sftp-server, same client, same cipher.
# Each case is a get and a put of one file (1 GiB by default), run RUNS times
# alternating between the two servers; the median is reported, as MB/s and
# as the ratio ours/OpenSSH. Goals: >= 0.9 through sftp -D, >= 0.8 over SSH.
#
# The goal rows fix the client's request size and count (-B 32768 -R 64, the
# client's own defaults) for both servers. The rows marked "client defaults"
# leave them to the client: both servers announce their limits extension, and
# the client then asks each for blocks of up to 255 KiB.
#
#   bench/sftp/run.sh [build-folder]      (default: build/bench-sftp, Release)
#   SIZE_MB=1024 RUNS=3 CIPHER=aes128-gcm@openssh.com bench/sftp/run.sh
#
# Not part of CTest. It builds its own Release tree, and when OpenSSH's sshd
# is missing it installs openssh-server; sshd runs on 127.0.0.1 with a
# configuration of its own and is stopped at the end.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-sftp}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
CIPHER=${CIPHER:-aes128-gcm@openssh.com}
OPENSSH_SFTP_SERVER=/usr/lib/openssh/sftp-server

. "$SOURCE/bench/lib/bench.sh"

install_missing openssh-server openssh-sftp-server
build_release "$BUILD" VeltoSFTPServer ssh_server_host
OUR_SFTP_SERVER="$BUILD/app/VeltoSFTPServer"
OUR_SSH_HOST="$BUILD/tests/programs/ssh_server_host"

mkdir -p "$BUILD/bench-scratch"
SCRATCH=$(mktemp -d "$BUILD/bench-scratch/sftp-XXXXXX")
cleanup() {
    stop_started
    rm -rf "$SCRATCH"
}
trap cleanup EXIT

SERVED="$SCRATCH/served"   # what the servers read from and write to
LOCAL="$SCRATCH/local"     # the client's side
mkdir -p "$SERVED" "$LOCAL"
echo "making a ${SIZE_MB} MiB file of random bytes"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$LOCAL/source.bin"
cp "$LOCAL/source.bin" "$SERVED/source.bin"
BYTES=$((SIZE_MB * 1024 * 1024))

now() { date +%s.%N; }

# One transfer; prints MB/s. $1 = get|put, $2 = remote folder as the client
# names it, rest = the sftp command line up to the destination.
transfer() {
    local direction=$1 remote=$2
    shift 2
    local command
    if [ "$direction" = get ]; then
        rm -f "$LOCAL/fetched.bin"
        command="get $remote/source.bin $LOCAL/fetched.bin"
    else
        rm -f "$SERVED/uploaded.bin"
        command="put $LOCAL/source.bin $remote/uploaded.bin"
    fi
    local start end
    start=$(now)
    echo "$command" | "$1" -q -b - "${@:2}" >/dev/null
    end=$(now)
    if [ "$direction" = get ]; then cmp -s "$LOCAL/source.bin" "$LOCAL/fetched.bin"; else
        cmp -s "$LOCAL/source.bin" "$SERVED/uploaded.bin"; fi || { echo "corrupted $direction" >&2; exit 1; }
    awk -v bytes="$BYTES" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", bytes / 1e6 / (e - s) }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

RESULTS=()
# $1 = label, $2 = goal, $3/$4 = remote folder for OpenSSH/ours, then two
# command lines separated by "--": OpenSSH's first, ours second.
compare() {
    local label=$1 goal=$2 theirRemote=$3 ourRemote=$4
    shift 4
    local theirs=() ours=() seen=0
    for word in "$@"; do
        if [ "$word" = "--" ]; then seen=1; continue; fi
        if [ $seen = 0 ]; then theirs+=("$word"); else ours+=("$word"); fi
    done
    for direction in get put; do
        local a=() b=()
        for _ in $(seq "$RUNS"); do
            a+=("$(transfer "$direction" "$theirRemote" "${theirs[@]}")")
            b+=("$(transfer "$direction" "$ourRemote" "${ours[@]}")")
        done
        local ma mb
        ma=$(median "${a[@]}")
        mb=$(median "${b[@]}")
        RESULTS+=("$(awk -v l="$label $direction" -v a="$ma" -v b="$mb" -v g="$goal" \
            'BEGIN { r = b / a; printf "%-34s %10.1f %10.1f %7.2fx", l, a, b, r;
                     if (g != "-") printf "  %s (goal %.1fx)", (r >= g ? "ok" : "BELOW"), g }')")
        echo "${RESULTS[-1]}"
    done
}

EQUAL_REQUESTS=(-B 32768 -R 64)

echo "== sftp -D: stand-alone servers, ${SIZE_MB} MiB, median of $RUNS"
compare "sftp -D" 0.9 "$SERVED" "$SERVED" \
    sftp "${EQUAL_REQUESTS[@]}" -D "$OPENSSH_SFTP_SERVER" -- sftp "${EQUAL_REQUESTS[@]}" -D "$OUR_SFTP_SERVER -d /"
compare "sftp -D, client defaults" - "$SERVED" "$SERVED" \
    sftp -D "$OPENSSH_SFTP_SERVER" -- sftp -D "$OUR_SFTP_SERVER -d /"

# ---- over SSH ----
make_client_key "$SCRATCH"
CLIENT_OPTIONS=(-F /dev/null -i "$SCRATCH/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -c "$CIPHER")
start_sshd "$SCRATCH" "Ciphers $CIPHER" "Subsystem sftp $OPENSSH_SFTP_SERVER"
start_ours "$OUR_SSH_HOST" "$SCRATCH" "$SERVED"

echo "== over SSH (cipher $CIPHER): ${SIZE_MB} MiB, median of $RUNS"
compare "ssh" 0.8 "$SERVED" "/" \
    sftp "${EQUAL_REQUESTS[@]}" "${CLIENT_OPTIONS[@]}" -P "$SSHD_PORT" "$(id -un)@127.0.0.1" -- \
    sftp "${EQUAL_REQUESTS[@]}" "${CLIENT_OPTIONS[@]}" -P "$OUR_PORT" velto@127.0.0.1
compare "ssh, client defaults" - "$SERVED" "/" \
    sftp "${CLIENT_OPTIONS[@]}" -P "$SSHD_PORT" "$(id -un)@127.0.0.1" -- \
    sftp "${CLIENT_OPTIONS[@]}" -P "$OUR_PORT" velto@127.0.0.1

echo
printf '%-34s %10s %10s %8s\n' "case" "OpenSSH" "ours" "ratio"
printf '%-34s %10s %10s\n' "" "MB/s" "MB/s"
printf '%s\n' "${RESULTS[@]}"
