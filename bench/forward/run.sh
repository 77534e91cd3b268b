#!/bin/bash
# Port-forwarding throughput against OpenSSH's sshd on this machine, in the
# same run: iperf3 through `ssh -L` and through `ssh -R`, each in both
# directions (iperf3 normal and reverse), once through sshd and once through
# our SSH server (tests/programs/ssh_server_host), same client, same cipher.
# Runs alternate between the two servers; the median of RUNS runs is
# reported in Mbit/s with the ratio ours/sshd. Goal: >= 1.0x.
#
# Then keystroke echo on a terminal of the connection that carries a running
# `ssh -L` transfer, against the same terminal idle (median milliseconds, in
# the same alternating runs): one busy forward must not starve a shell on its
# connection. Goal: during the transfer within 2x of idle.
#
#   bench/forward/run.sh [build-folder]     (default: build/bench-forward, Release)
#   SECONDS_PER_RUN=5 RUNS=5 ECHO_ROUNDS=50 CIPHER=aes128-gcm@openssh.com bench/forward/run.sh
#   KINDS=L DIRECTIONS=normal bench/forward/run.sh   (only those throughput cases;
#   KINDS= measures the echo alone)
#
# Not part of CTest. It builds its own Release tree and installs iperf3,
# openssh-server and zsh (our host's shell) when they are missing; sshd,
# iperf3 and our server run on 127.0.0.1 with ports the system chose and are
# stopped at the end.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-forward}
RUNS=${RUNS:-5}
ECHO_ROUNDS=${ECHO_ROUNDS:-50}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CIPHER=${CIPHER:-aes128-gcm@openssh.com}
KINDS=${KINDS-L R}
DIRECTIONS=${DIRECTIONS-normal reverse}
GOAL=1.0
ECHO_GOAL=2.0

. "$SOURCE/bench/lib/bench.sh"

install_missing iperf3 openssh-server zsh
build_release "$BUILD" ssh_server_host
OUR_SSH_HOST="$BUILD/tests/programs/ssh_server_host"

mkdir -p "$BUILD/bench-scratch"
SCRATCH=$(mktemp -d "$BUILD/bench-scratch/forward-XXXXXX")
cleanup() {
    stop_started
    rm -rf "$SCRATCH"
}
trap cleanup EXIT

make_client_key "$SCRATCH"
start_sshd "$SCRATCH" "AllowTcpForwarding yes" "Ciphers $CIPHER"
# Our host's shells start zsh; an empty .zshrc keeps its first-run wizard away.
mkdir -p "$SCRATCH/home"
: >"$SCRATCH/home/.zshrc"
start_ours "$OUR_SSH_HOST" "$SCRATCH" "$SCRATCH" HOME="$SCRATCH/home"

# ---- iperf3, the far end of every forward ----
IPERF_PORT=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$IPERF_PORT" >"$SCRATCH/iperf3-server.log" 2>&1 &
PIDS+=($!)
wait_listening "$IPERF_PORT" || { echo "iperf3 did not start"; exit 1; }

CLIENT_OPTIONS=(-F /dev/null -i "$SCRATCH/client_key" -o IdentitiesOnly=yes -o BatchMode=yes
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=INFO -c "$CIPHER"
    -o ExitOnForwardFailure=yes)
THEIR_LOGIN=(-p "$SSHD_PORT" "$(id -un)@127.0.0.1")
OUR_LOGIN=(-p "$OUR_PORT" velto@127.0.0.1)

# Starts a backgrounded forwarding client; prints the port iperf3 is to use.
# $1 = L|R, rest = login. -f returns once the forward is in place.
forward() {
    local kind=$1
    shift
    local control="$SCRATCH/ctl-$RANDOM$RANDOM" forwarding port
    if [ "$kind" = L ]; then
        port=$(free_port)
        forwarding=(-L "127.0.0.1:$port:127.0.0.1:$IPERF_PORT")
    else
        forwarding=(-R "0:127.0.0.1:$IPERF_PORT")
    fi
    ssh "${CLIENT_OPTIONS[@]}" -f -N -M -S "$control" "${forwarding[@]}" "$@" 2>"$control.err" </dev/null ||
        { echo "forwarding failed: $(cat "$control.err")" >&2; return 1; }
    if [ "$kind" = R ]; then
        port=$(sed -n 's/.*Allocated port \([0-9]*\) for remote forward.*/\1/p' "$control.err")
    fi
    echo "$control $port"
}

# One iperf3 run through a new forward; prints Mbit/s received.
# $1 = L|R, $2 = normal|reverse, rest = login.
measure() {
    local kind=$1 direction=$2
    shift 2
    local control port reverse=()
    read -r control port < <(forward "$kind" "$@")
    [ "$direction" = reverse ] && reverse=(-R)
    local json
    json=$(iperf3 -c 127.0.0.1 -p "$port" -t "$SECONDS_PER_RUN" -O 1 -J "${reverse[@]}")
    ssh -S "$control" -O exit x >/dev/null 2>&1 || true
    /usr/bin/python3 -c 'import json, sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))' <<<"$json"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

RESULTS=()
for kind in $KINDS; do
    for direction in $DIRECTIONS; do
        theirs=() ours=()
        for _ in $(seq "$RUNS"); do
            theirs+=("$(measure "$kind" "$direction" "${THEIR_LOGIN[@]}")")
            ours+=("$(measure "$kind" "$direction" "${OUR_LOGIN[@]}")")
        done
        a=$(median "${theirs[@]}")
        b=$(median "${ours[@]}")
        label="ssh -$kind, iperf3 $direction"
        RESULTS+=("$(awk -v l="$label" -v a="$a" -v b="$b" -v g="$GOAL" \
            'BEGIN { r = b / a; printf "%-28s %10.0f %10.0f %7.2fx  %s (goal %.1fx)", l, a, b, r, (r >= g ? "ok" : "BELOW"), g }')")
        echo "${RESULTS[-1]}"
    done
done

# Echo on a terminal of the forward's own connection, idle and during an
# iperf3 run through the forward; prints "<idle ms> <busy ms>".
echo_during_transfer() {
    local control port
    read -r control port < <(forward L "$@")
    /usr/bin/python3 "$SOURCE/bench/forward/echo_during_transfer.py" "$ECHO_ROUNDS" \
        "iperf3 -c 127.0.0.1 -p $port -t $((SECONDS_PER_RUN + 10))" -- ssh -S "$control" -tt x
    ssh -S "$control" -O exit x >/dev/null 2>&1 || true
}

theirIdle=() theirBusy=() ourIdle=() ourBusy=()
for _ in $(seq "$RUNS"); do
    read -r idle busy < <(echo_during_transfer "${THEIR_LOGIN[@]}")
    theirIdle+=("$idle") theirBusy+=("$busy")
    read -r idle busy < <(echo_during_transfer "${OUR_LOGIN[@]}")
    ourIdle+=("$idle") ourBusy+=("$busy")
done
ECHO_RESULTS=()
for server in sshd ours; do
    if [ $server = sshd ]; then idle=$(median "${theirIdle[@]}") busy=$(median "${theirBusy[@]}")
    else idle=$(median "${ourIdle[@]}") busy=$(median "${ourBusy[@]}"); fi
    ECHO_RESULTS+=("$(awk -v l="$server" -v a="$idle" -v b="$busy" -v g="$ECHO_GOAL" \
        'BEGIN { r = b / a; printf "%-28s %10.2f %10.2f %7.2fx  %s (goal <= %.1fx)", l, a, b, r, (r <= g ? "ok" : "ABOVE"), g }')")
    echo "${ECHO_RESULTS[-1]}"
done

echo
echo "== port forwarding through sshd and ours (cipher $CIPHER), ${SECONDS_PER_RUN} s per run, median of $RUNS"
printf '%-28s %10s %10s %8s\n' "case" "sshd" "ours" "ratio"
printf '%-28s %10s %10s\n' "" "Mbit/s" "Mbit/s"
printf '%s\n' "${RESULTS[@]}"
echo
echo "== keystroke echo on the connection of a running ssh -L transfer, median of $RUNS runs of $ECHO_ROUNDS keys"
printf '%-28s %10s %10s %8s\n' "server" "idle" "transfer" "ratio"
printf '%-28s %10s %10s\n' "" "ms" "ms"
printf '%s\n' "${ECHO_RESULTS[@]}"
