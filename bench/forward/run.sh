#!/bin/bash
# Port-forwarding throughput against OpenSSH's sshd on this machine, in the
# same run: iperf3 through `ssh -L` and through `ssh -R`, each in both
# directions (iperf3 normal and reverse), once through sshd and once through
# our SSH server (tests/programs/ssh_server_host), same client, same cipher.
# Runs alternate between the two servers; the median of RUNS runs is
# reported in Mbit/s with the ratio ours/sshd. Goal: >= 0.8x.
#
#   bench/forward/run.sh [build-folder]     (default: build/bench-forward, Release)
#   SECONDS_PER_RUN=5 RUNS=3 CIPHER=aes128-gcm@openssh.com bench/forward/run.sh
#
# Not part of CTest. It builds its own Release tree and installs iperf3 and
# openssh-server when they are missing; sshd, iperf3 and our server run on
# 127.0.0.1 with ports the system chose and are stopped at the end.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-forward}
RUNS=${RUNS:-3}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
CIPHER=${CIPHER:-aes128-gcm@openssh.com}
GOAL=0.8

. "$SOURCE/bench/lib/bench.sh"

install_missing iperf3 openssh-server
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
start_ours "$OUR_SSH_HOST" "$SCRATCH" "$SCRATCH"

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
    local control="$SCRATCH/ctl-$RANDOM$RANDOM" spec port
    if [ "$kind" = L ]; then
        port=$(free_port)
        spec=(-L "127.0.0.1:$port:127.0.0.1:$IPERF_PORT")
    else
        spec=(-R "0:127.0.0.1:$IPERF_PORT")
    fi
    ssh "${CLIENT_OPTIONS[@]}" -f -N -M -S "$control" "${spec[@]}" "$@" 2>"$control.err" </dev/null ||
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
for kind in L R; do
    for direction in normal reverse; do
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

echo
echo "== port forwarding through sshd and ours (cipher $CIPHER), ${SECONDS_PER_RUN} s per run, median of $RUNS"
printf '%-28s %10s %10s %8s\n' "case" "sshd" "ours" "ratio"
printf '%-28s %10s %10s\n' "" "Mbit/s" "Mbit/s"
printf '%s\n' "${RESULTS[@]}"
