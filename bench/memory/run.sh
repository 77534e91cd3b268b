#!/bin/bash
# Memory given back after load: our SSH server under 64 OpenSSH clients that
# move 1-20 MiB files over SFTP, then idle. For each allocator choice, in the
# same run and on the same load:
#   idle RSS before the load, peak RSS (VmHWM), RSS IDLE_WAIT seconds after
#   the last client left, and the load's throughput (MB/s, all clients).
# Goal: RSS after the wait <= 2 x idle RSS before + 64 MiB, with throughput
# within 5% of glibc's defaults.
#
# The choices:
#   glibc        glibc's defaults (an arena per thread, up to 8 per core)
#   glibc-arena2 glibc with two arenas (the host's own setting; glibc-arenaN
#                for N arenas)
#   jemalloc     Debian's libjemalloc2, preloaded
#   mimalloc     Debian's libmimalloc2.0, preloaded
# Every choice runs the same build, which hands free memory back to the
# system when its last SSH connection ends.
#
#   bench/memory/run.sh [build-folder]     (default: build/bench-memory, Release)
#   CLIENTS=64 DURATION=180 IDLE_WAIT=60 CHOICES="glibc jemalloc" bench/memory/run.sh
#
# Not part of CTest: it installs the allocators when missing and takes
# (DURATION + IDLE_WAIT) seconds per choice.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-memory}
CLIENTS=${CLIENTS:-64}
DURATION=${DURATION:-180}
IDLE_WAIT=${IDLE_WAIT:-60}
CHOICES=${CHOICES:-glibc glibc-arena2 jemalloc mimalloc}
CIPHER=${CIPHER:-aes128-gcm@openssh.com}

. "$SOURCE/bench/lib/bench.sh"

install_missing libjemalloc2 libmimalloc2.0
build_release "$BUILD" ssh_server_host
OUR_SSH_HOST="$BUILD/tests/programs/ssh_server_host"

mkdir -p "$BUILD/bench-scratch"
SCRATCH=$(mktemp -d "$BUILD/bench-scratch/memory-XXXXXX")
cleanup() {
    stop_started
    rm -rf "$SCRATCH"
}
trap cleanup EXIT

library() { /sbin/ldconfig -p | awk -v name="$1" '$1 == name { print $NF; exit }'; }
JEMALLOC=$(library libjemalloc.so.2)
MIMALLOC=$(library libmimalloc.so.2)

# The clients' files: twenty sizes from 1 to 20 MiB, shared by all clients.
LOCAL="$SCRATCH/local"
mkdir -p "$LOCAL"
for size in $(seq 1 20); do head -c $((size * 1024 * 1024)) /dev/urandom >"$LOCAL/f$size.bin"; done

make_client_key "$SCRATCH"
CLIENT_OPTIONS=(-F /dev/null -i "$SCRATCH/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -c "$CIPHER")

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# One client: until the deadline, puts a file of a size picked in turn and
# gets it back; appends the bytes it moved to its tally file.
client() {
    local index=$1 deadline=$2 served=$3 moved=0 size
    local batch="$SCRATCH/batch.$index"
    while [ "$(date +%s)" -lt "$deadline" ]; do
        size=$(( (index + moved / 1048576) % 20 + 1 ))
        printf 'put %s c%d.bin\nget c%d.bin %s/back.%d\nrm c%d.bin\n' \
            "$LOCAL/f$size.bin" "$index" "$index" "$SCRATCH" "$index" "$index" >"$batch"
        sftp -q -b "$batch" "${CLIENT_OPTIONS[@]}" -P "$OUR_PORT" velto@127.0.0.1 >/dev/null 2>&1 || true
        moved=$((moved + 2 * size * 1048576))
    done
    echo "$moved" >"$SCRATCH/moved.$index"
}

RESULTS=()
for choice in $CHOICES; do
    environment=()
    case $choice in
        # The host bounds its arenas unless MALLOC_ARENA_MAX says otherwise:
        # glibc's own default is eight per core.
        glibc) environment=(MALLOC_ARENA_MAX=$((8 * $(nproc)))) ;;
        glibc-arena*) environment=(MALLOC_ARENA_MAX=${choice#glibc-arena}) ;;
        jemalloc) environment=(LD_PRELOAD="$JEMALLOC") ;;
        mimalloc) environment=(LD_PRELOAD="$MIMALLOC") ;;
        *) echo "unknown choice $choice" >&2; exit 2 ;;
    esac
    served="$SCRATCH/served-$choice"
    mkdir -p "$served"
    start_ours "$OUR_SSH_HOST" "$SCRATCH" "$served" "${environment[@]}"
    pid=${PIDS[-1]}
    # One login first, so the idle size includes what a first client sets up.
    sftp -q -b /dev/null "${CLIENT_OPTIONS[@]}" -P "$OUR_PORT" velto@127.0.0.1 >/dev/null 2>&1 || true
    sleep 2
    before=$(rss_kib "$pid")
    echo "== $choice: idle $((before / 1024)) MiB; $CLIENTS clients for ${DURATION} s"
    rm -f "$SCRATCH"/moved.*
    deadline=$(( $(date +%s) + DURATION ))
    started=$(date +%s.%N)
    for index in $(seq 1 "$CLIENTS"); do client "$index" "$deadline" "$served" & done
    wait $(jobs -p | grep -v "^$pid\$") 2>/dev/null || true
    ended=$(date +%s.%N)
    peak=$(hwm_kib "$pid")
    total=$(cat "$SCRATCH"/moved.* | awk '{ s += $1 } END { printf "%.0f\n", s }')
    rate=$(awk -v b="$total" -v s="$started" -v e="$ended" 'BEGIN { printf "%.1f", b / 1e6 / (e - s) }')
    echo "   moved $((total / 1048576)) MiB at $rate MB/s; peak $((peak / 1024)) MiB; waiting ${IDLE_WAIT} s"
    sleep "$IDLE_WAIT"
    after=$(rss_kib "$pid")
    goal=$(( 2 * before + 65536 ))
    verdict=$([ "$after" -le "$goal" ] && echo ok || echo ABOVE)
    RESULTS+=("$(printf '%-14s %10d %10d %10d %10s %6s' "$choice" $((before / 1024)) $((peak / 1024)) \
        $((after / 1024)) "$rate" "$verdict")")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset 'PIDS[-1]'
    rm -rf "$served"
done

echo
printf '%-14s %10s %10s %10s %10s %6s\n' "allocator" "idle MiB" "peak MiB" "after MiB" "MB/s" "goal"
printf '%s\n' "${RESULTS[@]}"
