#!/bin/bash
# Memory given back after load. For each case and allocator choice, in the
# same run and on the same load:
#   idle RSS before the load, peak RSS (VmHWM), RSS IDLE_WAIT seconds after
#   the load ended, and the load's throughput where it moves files (MB/s,
#   all clients).
# Goal: RSS after the wait <= 2 x idle RSS before + 64 MiB, with throughput
# within 5% of glibc's defaults.
#
# The cases:
#   sftp         our SSH server under CLIENTS OpenSSH clients that move 1-20
#                MiB files over SFTP for DURATION seconds, then leave
#   sftp-held    the same, while one more SFTP session, logged in before the
#                idle measure, stays open and idle throughout
#   agent-media  the whole host (headless, on an Xvfb display of its own that
#                two test-pattern windows keep changing) under agent and
#                media load only: CLIENTS agent clients (at most 24: the host
#                takes 32 connections from one party, and counts one that
#                closed until it has seen it go) that connect, send a
#                few requests with the PIN (pings, every fourth one padded up
#                to 1 MiB or an app list) and leave, and 4 media viewers of
#                the main display, H.264 and JPEG, that watch 2-6 s and come
#                back; see agent_media_load.py
#
# The choices:
#   glibc        glibc's defaults (an arena per thread, up to 8 per core)
#   glibc-arena2 glibc with two arenas (the host's own setting; glibc-arenaN
#                for N arenas)
#   jemalloc     Debian's libjemalloc2, preloaded
#   mimalloc     Debian's libmimalloc2.0, preloaded
# Every choice runs the same build.
#
#   bench/memory/run.sh [build-folder]     (default: build/bench-memory, Release)
#   CLIENTS=64 DURATION=180 IDLE_WAIT=60 CHOICES="glibc jemalloc" CASES="sftp-held" bench/memory/run.sh
#   BENCH_JOBS=4 bench/memory/run.sh       (at most 4 compilers for the build)
#
# Not part of CTest: it installs the allocators when missing and takes
# (DURATION + IDLE_WAIT) seconds per case and choice.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-memory}
CLIENTS=${CLIENTS:-64}
DURATION=${DURATION:-180}
IDLE_WAIT=${IDLE_WAIT:-60}
CHOICES=${CHOICES:-glibc glibc-arena2 jemalloc mimalloc}
CASES=${CASES:-sftp sftp-held agent-media}
CIPHER=${CIPHER:-aes128-gcm@openssh.com}
VIEWERS=4
AGENT_CLIENTS=$((CLIENTS < 24 ? CLIENTS : 24))

. "$SOURCE/bench/lib/bench.sh"
. "$SOURCE/bench/media/headless_host.sh"

install_missing libjemalloc2 libmimalloc2.0
targets=(ssh_server_host)
case " $CASES " in *" agent-media "*) targets+=(VeltoMacAmbervale x11_test_pattern) ;; esac
build_release "$BUILD" "${targets[@]}"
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

# forget_started <pid>: a process started here that has been stopped and
# waited for already.
forget_started() {
    local kept=() started
    for started in "${PIDS[@]}"; do [ "$started" = "$1" ] || kept+=("$started"); done
    PIDS=("${kept[@]}")
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

# One client: until the deadline, puts a file of a size picked in turn and
# gets it back; appends the bytes it moved to its tally file.
client() {
    local index=$1 deadline=$2 moved=0 size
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

# allocator_environment <choice>: the host's environment for that choice, in
# ENVIRONMENT.
allocator_environment() {
    ENVIRONMENT=()
    case $1 in
        # The host bounds its arenas unless MALLOC_ARENA_MAX says otherwise:
        # glibc's own default is eight per core.
        glibc) ENVIRONMENT=(MALLOC_ARENA_MAX=$((8 * $(nproc)))) ;;
        glibc-arena*) ENVIRONMENT=(MALLOC_ARENA_MAX=${1#glibc-arena}) ;;
        jemalloc) ENVIRONMENT=(LD_PRELOAD="$JEMALLOC") ;;
        mimalloc) ENVIRONMENT=(LD_PRELOAD="$MIMALLOC") ;;
        *) echo "unknown choice $1" >&2; exit 2 ;;
    esac
}

# sftp_answers: asks the held session for its folder and waits (bounded) for
# the answer.
sftp_answers() {
    local line
    echo pwd >&"$HELD_IN"
    while read -r -t 60 line <&"$HELD_OUT"; do
        case $line in "Remote working directory:"*) return 0 ;; esac
    done
    return 1
}

# hold_session: one SFTP session, logged in once this returns, that stays
# open until release_session.
hold_session() {
    rm -f "$SCRATCH/held.in" "$SCRATCH/held.out"
    mkfifo "$SCRATCH/held.in" "$SCRATCH/held.out"
    sftp -b - "${CLIENT_OPTIONS[@]}" -P "$OUR_PORT" velto@127.0.0.1 \
        <"$SCRATCH/held.in" >"$SCRATCH/held.out" 2>"$SCRATCH/held.err" &
    HELD_PID=$!
    PIDS+=("$HELD_PID")
    exec {HELD_IN}>"$SCRATCH/held.in" {HELD_OUT}<"$SCRATCH/held.out"
    sftp_answers || { echo "the held SFTP session did not log in:"; cat "$SCRATCH/held.err"; return 1; }
}

# release_session: whether the held session still answered, then its end.
release_session() {
    local answered=held
    sftp_answers || answered=LOST
    echo quit >&"$HELD_IN"
    exec {HELD_IN}>&- {HELD_OUT}<&-
    wait "$HELD_PID" 2>/dev/null || true
    forget_started "$HELD_PID"
    HELD_STATE=$answered
}

# sftp_case <choice> <held: 0 or 1>: the SFTP load against our SSH server;
# sets BEFORE, PEAK, AFTER (KiB) and RATE.
sftp_case() {
    local choice=$1 held=$2 served="$SCRATCH/served-$1" pid index started ended total clients=()
    mkdir -p "$served"
    start_ours "$OUR_SSH_HOST" "$SCRATCH" "$served" "${ENVIRONMENT[@]}"
    pid=${PIDS[-1]}
    if [ "$held" = 1 ]; then
        hold_session
    else
        # One login first, so the idle size includes what a first client sets up.
        sftp -q -b /dev/null "${CLIENT_OPTIONS[@]}" -P "$OUR_PORT" velto@127.0.0.1 >/dev/null 2>&1 || true
    fi
    sleep 2
    BEFORE=$(rss_kib "$pid")
    echo "== $CASE, $choice: idle $((BEFORE / 1024)) MiB; $CLIENTS clients for ${DURATION} s"
    rm -f "$SCRATCH"/moved.*
    deadline=$(( $(date +%s) + DURATION ))
    started=$(date +%s.%N)
    for index in $(seq 1 "$CLIENTS"); do
        client "$index" "$deadline" &
        clients+=($!)
    done
    wait "${clients[@]}" 2>/dev/null || true
    ended=$(date +%s.%N)
    PEAK=$(hwm_kib "$pid")
    total=$(cat "$SCRATCH"/moved.* | awk '{ s += $1 } END { printf "%.0f\n", s }')
    RATE=$(awk -v b="$total" -v s="$started" -v e="$ended" 'BEGIN { printf "%.1f", b / 1e6 / (e - s) }')
    echo "   moved $((total / 1048576)) MiB at $RATE MB/s; peak $((PEAK / 1024)) MiB; waiting ${IDLE_WAIT} s"
    sleep "$IDLE_WAIT"
    AFTER=$(rss_kib "$pid")
    if [ "$held" = 1 ]; then
        release_session
        echo "   the idle SFTP session: $HELD_STATE throughout"
        [ "$HELD_STATE" = held ] || RATE="lost"
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    forget_started "$pid"
    rm -rf "$served"
}

# start_display: an Xvfb display of its own (DISPLAY_NAME) with two windows
# whose test pattern changes 30 times a second, so that the capture has
# pictures to encode.
start_display() {
    local number window kept line
    mkfifo "$SCRATCH/display"
    Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$SCRATCH/display" 2>"$SCRATCH/xvfb.err" &
    PIDS+=($!)
    read -r -t 60 number <"$SCRATCH/display" || { echo "Xvfb did not start:"; cat "$SCRATCH/xvfb.err"; return 1; }
    DISPLAY_NAME=":$number"
    for window in 1 2; do
        mkfifo "$SCRATCH/pattern$window.in" "$SCRATCH/pattern$window.out"
        DISPLAY=$DISPLAY_NAME "$BUILD/tests/programs/x11_test_pattern" --title "pattern $window" \
            --geometry 640x360+$((window * 300 - 200))+$((window * 150 - 100)) --fps 30 \
            <"$SCRATCH/pattern$window.in" >"$SCRATCH/pattern$window.out" &
        PIDS+=($!)
        # The pattern runs until its input ends, which is when this script ends.
        exec {kept}>"$SCRATCH/pattern$window.in"
        read -r -t 60 line <"$SCRATCH/pattern$window.out" || true
        case $line in READY*) ;; *) echo "the test pattern did not start"; return 1 ;; esac
    done
}

# agent_media_case <choice>: agent and media load against the headless host;
# sets BEFORE, PEAK, AFTER (KiB) and RATE (none: it moves no files).
agent_media_case() {
    local choice=$1 work="$SCRATCH/host-$1"
    mkdir -p "$work"
    start_headless_host "$BUILD/app/VeltoMacAmbervale" "$DISPLAY_NAME" "$work" "${ENVIRONMENT[@]}"
    target_main_display
    # One agent client first, as a first login in the SFTP cases; no viewer,
    # so the idle size is the host's before anyone watched; then past the
    # host's quiet time.
    /usr/bin/python3 "$SOURCE/bench/memory/agent_media_load.py" "$AGENT_PORT" "$MEDIA_PORT" "$HOST_PIN" 0 1 0 \
        >/dev/null
    sleep 7
    BEFORE=$(rss_kib "$HOST_PID")
    echo "== $CASE, $choice: idle $((BEFORE / 1024)) MiB; $AGENT_CLIENTS agent clients and $VIEWERS viewers" \
        "for ${DURATION} s"
    echo "   $(/usr/bin/python3 "$SOURCE/bench/memory/agent_media_load.py" "$AGENT_PORT" "$MEDIA_PORT" "$HOST_PIN" \
        "$DURATION" "$AGENT_CLIENTS" "$VIEWERS" default)"
    PEAK=$(hwm_kib "$HOST_PID")
    RATE=-
    echo "   peak $((PEAK / 1024)) MiB; waiting ${IDLE_WAIT} s"
    sleep "$IDLE_WAIT"
    AFTER=$(rss_kib "$HOST_PID")
    stop_headless_host
    forget_started "$HOST_PID"
    rm -rf "$work"
}

case " $CASES " in *" agent-media "*) start_display ;; esac

RESULTS=()
for CASE in $CASES; do
    for choice in $CHOICES; do
        allocator_environment "$choice"
        case $CASE in
            sftp) sftp_case "$choice" 0 ;;
            sftp-held) sftp_case "$choice" 1 ;;
            agent-media) agent_media_case "$choice" ;;
            *) echo "unknown case $CASE" >&2; exit 2 ;;
        esac
        goal=$(( 2 * BEFORE + 65536 ))
        verdict=$([ "$AFTER" -le "$goal" ] && echo ok || echo ABOVE)
        RESULTS+=("$(printf '%-12s %-14s %10d %10d %10d %10d %10s %6s' "$CASE" "$choice" $((BEFORE / 1024)) \
            $((PEAK / 1024)) $((AFTER / 1024)) $((goal / 1024)) "$RATE" "$verdict")")
    done
done

echo
printf '%-12s %-14s %10s %10s %10s %10s %10s %6s\n' "case" "allocator" "idle MiB" "peak MiB" "after MiB" \
    "goal MiB" "MB/s" "goal"
printf '%s\n' "${RESULTS[@]}"
