# The headless host for the media benchmarks: started on an X display with
# every port chosen by the system, paired by its PIN, and pointed at the main
# display. Sourced after bench/lib/bench.sh (free_port, PIDS) and `set -eu`.

# start_headless_host <host program> <display> <work folder> [VAR=value]...:
# starts the host with a fresh HOME under the work folder, its environment
# changed by the VAR=value arguments, and waits for its PIN. Sets
# HOST_PID, HOST_PIN, AGENT_PORT, MEDIA_PORT and MEDIA_HTTP_PORT; the host's
# output is <work folder>/host.out and host.err.
start_headless_host() {
    local program=$1 display=$2 work=$3 p
    shift 3
    p=($(for _ in 1 2 3 4 5; do free_port; done))
    rm -rf "$work/home" && mkdir -p "$work/home"
    HOME="$work/home" DISPLAY="$display" env "$@" "$program" --headless --listen-host 127.0.0.1 --ssh-port "${p[0]}" \
        --agent-port "${p[1]}" --media-port "${p[2]}" --media-http-port "${p[3]}" --input-port "${p[4]}" \
        >"$work/host.out" 2>"$work/host.err" &
    HOST_PID=$!
    PIDS+=($HOST_PID)
    AGENT_PORT=${p[1]} MEDIA_PORT=${p[2]} MEDIA_HTTP_PORT=${p[3]}
    for _ in $(seq 600); do grep -q 'Pairing PIN' "$work/host.out" && break; sleep 0.1; done
    HOST_PIN=$(sed -nE 's/^ +Pairing PIN: +([0-9]+)$/\1/p' "$work/host.out")
    [ -n "$HOST_PIN" ] || { cat "$work/host.err" >&2; stop_headless_host; return 1; }
}

# target_main_display: the host started last captures the main display.
target_main_display() {
    VELTO_SOURCE="$BENCH_SOURCE" /usr/bin/python3 - "$AGENT_PORT" "$HOST_PIN" <<'PY'
import os, sys
sys.path.insert(0, os.path.join(os.environ["VELTO_SOURCE"], "tests", "e2e", "lib"))
import agent_client

client = agent_client.PinnedClient(int(sys.argv[1]), sys.argv[2])
displays = client.result("mac.displays.list")
main = [d for d in displays if d.get("isMain")] or displays
client.result("mac.stream.setTarget", {"kind": "display", "displayID": main[0]["displayID"]})
PY
}

stop_headless_host() {
    kill "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
}
