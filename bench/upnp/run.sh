#!/bin/bash
# UPnP mapping speed against miniupnpc's upnpc, in the same run and against
# the same miniupnpd: three AddPortMapping then three DeletePortMapping per
# round, the mapper's calls with the control URL already found (one
# discovery before the clock starts) against `upnpc -u <rootDesc> -a/-d`,
# one process per call as a script would run it. Prints both times and the
# ratio (goal <= 1.0x).
#
#   bench/upnp/run.sh [build-folder]     (default: build/bench-upnp, Release)
#   ROUNDS=50 bench/upnp/run.sh
#
# Not part of CTest. It builds its own Release tree and installs miniupnpd,
# nftables and miniupnpc when they are missing; miniupnpd runs only inside
# network namespaces made here, never as a service.
set -eu

SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SOURCE/build/bench-upnp}
ROUNDS=${ROUNDS:-20}

if [ "${VELTO_UPNP_SANDBOX:-}" != 1 ]; then
    . "$SOURCE/bench/lib/bench.sh"
    install_missing miniupnpd-nftables nftables miniupnpc
    build_release "$BUILD" upnp_mapper
    exec env VELTO_UPNP_SANDBOX=1 ROUNDS="$ROUNDS" unshare --net --mount --pid --fork --kill-child --mount-proc \
        bash "$0" "$BUILD"
fi

# --- inside the namespaces ---------------------------------------------------

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
skip() { fail "$@"; }
work=$(mktemp -d /tmp/velto-upnp-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$SOURCE/tests/e2e/lib/upnp_sandbox.sh"
make_topology
set_wan 44.55.66.1 44.55.66.2
start_daemon no

coproc MAPPER { "$BUILD/tests/programs/upnp_mapper" "$work/logs"; }
ask() {
    echo "$*" >&"${MAPPER[1]}"
    local answer
    IFS= read -r -t 120 answer <&"${MAPPER[0]}" || fail "no answer to $*"
    echo "$answer"
}
# Not in pipelines: the co-process's descriptors are closed in their subshells.
answer=$(ask map 2222:ssh)
case "$answer" in *'"publicIP"'*) ;; *) fail "the mapper found no gateway: $answer" ;; esac
ask unmap >/dev/null
answer=$(ask bench "$ROUNDS" "$lan_ip")
ours=$(/usr/bin/python3 -c 'import json,sys; print(json.loads(sys.argv[1])["seconds"])' "$answer")

start=$EPOCHREALTIME
for _ in $(seq "$ROUNDS"); do
    for port in 42001 42002 42003; do upnpc -u "$desc_url" -a "$lan_ip" $port $port TCP >/dev/null 2>&1; done
    for port in 42001 42002 42003; do upnpc -u "$desc_url" -d $port TCP >/dev/null 2>&1; done
done
theirs=$(/usr/bin/python3 -c "print($EPOCHREALTIME - $start)")

stop_daemon
/usr/bin/python3 - "$ROUNDS" "$ours" "$theirs" <<'PY'
import sys
rounds, ours, theirs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
calls = rounds * 6
print(f"{rounds} rounds of 3 adds and 3 deletes against miniupnpd")
print(f"  mapper: {ours:.3f} s ({ours / calls * 1000:.2f} ms per call)")
print(f"  upnpc:  {theirs:.3f} s ({theirs / calls * 1000:.2f} ms per call)")
print(f"  ratio mapper/upnpc: {ours / theirs:.2f}x (goal <= 1.0x)")
PY
