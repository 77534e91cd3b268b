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
# client's own defaults) for both servers. OpenSSH's sftp-server announces
# its limits extension, and the client then asks it for blocks of up to
# 255 KiB; our server announces no extensions, so the client stays at 32 KiB.
# The rows marked "client defaults" show that difference and carry no goal.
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

if [ ! -x /usr/sbin/sshd ] || [ ! -x "$OPENSSH_SFTP_SERVER" ]; then
    echo "installing openssh-server for the comparison"
    apt-get install -y --no-install-recommends openssh-server openssh-sftp-server >/dev/null
fi

echo "building (Release) in $BUILD"
cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTO_SANITIZE=OFF -DVELTO_TESTS=ON >/dev/null
cmake --build "$BUILD" --target VeltoSFTPServer >/dev/null
OUR_SFTP_SERVER="$BUILD/app/VeltoSFTPServer"
OUR_SSH_HOST="$BUILD/tests/programs/ssh_server_host"
if ! cmake --build "$BUILD" --target ssh_server_host >/dev/null 2>&1; then OUR_SSH_HOST=""; fi

mkdir -p "$BUILD/bench-scratch"
SCRATCH=$(mktemp -d "$BUILD/bench-scratch/sftp-XXXXXX")
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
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
free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits (bounded) until something accepts on 127.0.0.1:$1.
wait_listening() {
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}

ssh-keygen -q -t ed25519 -N "" -f "$SCRATCH/client_key"
ssh-keygen -q -t ed25519 -N "" -f "$SCRATCH/sshd_host_key"
CLIENT_OPTIONS=(-F /dev/null -i "$SCRATCH/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -c "$CIPHER")

SSHD_PORT=$(free_port)
cp "$SCRATCH/client_key.pub" "$SCRATCH/authorized_keys"
cat >"$SCRATCH/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $SCRATCH/sshd_host_key
PidFile $SCRATCH/sshd.pid
AuthorizedKeysFile $SCRATCH/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
Ciphers $CIPHER
Subsystem sftp $OPENSSH_SFTP_SERVER
EOF
[ "$(id -u)" = 0 ] && mkdir -p /run/sshd  # sshd's privilege separation folder
/usr/sbin/sshd -D -e -f "$SCRATCH/sshd_config" 2>"$SCRATCH/sshd.log" &
PIDS+=($!)
wait_listening "$SSHD_PORT" || { echo "sshd did not start:"; cat "$SCRATCH/sshd.log"; exit 1; }

if [ -z "$OUR_SSH_HOST" ]; then
    echo "== over SSH: our SSH server program is not built here; skipped"
else
    mkdir -p "$SCRATCH/ours/VeltoMacAmbervale"
    cp "$SCRATCH/client_key.pub" "$SCRATCH/ours/VeltoMacAmbervale/ssh_authorized_keys"
    coproc OURS { exec "$OUR_SSH_HOST" --data-home "$SCRATCH/ours" --pin 739146 --projects-root "$SERVED" \
        --host 127.0.0.1 --port 0 2>"$SCRATCH/ours.log"; }
    PIDS+=("$OURS_PID")
    read -r word OUR_PORT <&"${OURS[0]}"
    [ "$word" = PORT ] || { echo "our SSH server did not start"; cat "$SCRATCH/ours.log"; exit 1; }
    if ! echo "pwd" | sftp "${CLIENT_OPTIONS[@]}" -P "$OUR_PORT" -q -b - velto@127.0.0.1 >/dev/null 2>&1; then
        echo "== over SSH: our SSH server does not serve the sftp subsystem yet; skipped"
    else
        echo "== over SSH (cipher $CIPHER): ${SIZE_MB} MiB, median of $RUNS"
        compare "ssh" 0.8 "$SERVED" "/" \
            sftp "${EQUAL_REQUESTS[@]}" "${CLIENT_OPTIONS[@]}" -P "$SSHD_PORT" "$(id -un)@127.0.0.1" -- \
            sftp "${EQUAL_REQUESTS[@]}" "${CLIENT_OPTIONS[@]}" -P "$OUR_PORT" velto@127.0.0.1
        compare "ssh, client defaults" - "$SERVED" "/" \
            sftp "${CLIENT_OPTIONS[@]}" -P "$SSHD_PORT" "$(id -un)@127.0.0.1" -- \
            sftp "${CLIENT_OPTIONS[@]}" -P "$OUR_PORT" velto@127.0.0.1
    fi
fi

echo
printf '%-34s %10s %10s %8s\n' "case" "OpenSSH" "ours" "ratio"
printf '%-34s %10s %10s\n' "" "MB/s" "MB/s"
printf '%s\n' "${RESULTS[@]}"
