#!/usr/bin/env bash
# The Bonjour advertiser against a real Avahi daemon, watched with
# avahi-browse. Everything runs inside private network, mount, pid and UTS
# namespaces made here: a veth pair carries the multicast, a tmpfs over /run
# holds a private system bus, and no packet reaches a real network. When the
# namespace's first process ends, the kernel ends every process in it.
#
# Argument: the build folder. Exit 77: cannot run here.
set -u

build=${1:?build folder}
probe=$build/tests/programs/bonjour_probe

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    exit 1
}

if [ "${VELTO_BONJOUR_SANDBOX:-}" != 1 ]; then
    for tool in unshare ip dbus-daemon avahi-daemon avahi-browse avahi-publish mkfifo; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
    [ -x "$probe" ] || fail "$probe was not built"
    why=$(unshare --net --mount --pid --uts --fork --kill-child true 2>&1) ||
        skip "cannot create network, mount, pid and UTS namespaces here: $why"
    exec env VELTO_BONJOUR_SANDBOX=1 unshare --net --mount --pid --uts --fork --kill-child --mount-proc bash "$0" "$@"
fi

# --- inside the namespaces ---------------------------------------------------

work=$(mktemp -d /tmp/velto-bonjour-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT

mount --make-rprivate / || fail "cannot make the mounts private"
mount -t tmpfs tmpfs /run || fail "cannot mount a tmpfs over /run"
mkdir -p /run/dbus /run/avahi-daemon

# A host name with blanks: the TXT "host" value must turn them into "-".
printf 'Velto E2E Host' >/proc/sys/kernel/hostname || fail "cannot set the host name"
expected_host="Velto-E2E-Host.local"

ip link set lo up
ip link add veth0 type veth peer name veth1 || skip "cannot create a veth pair"
ip addr add 10.231.0.1/24 dev veth0
ip addr add 10.231.0.2/24 dev veth1
ip link set veth0 up multicast on
ip link set veth1 up multicast on

cat >"$work/bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
cat >"$work/avahi.conf" <<'EOF'
[server]
host-name=velto-e2e
use-ipv4=yes
use-ipv6=no
allow-interfaces=veth0,veth1
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF

# The bus prints its address once it accepts connections.
mkfifo "$work/bus.ready"
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=3 3>"$work/bus.ready" &
read -r -t 30 bus_address <"$work/bus.ready" || fail "the system bus did not start"
echo "system bus: $bus_address"
# With -D the command returns once the daemon is on the bus.
avahi-daemon --no-chroot --no-drop-root -f "$work/avahi.conf" -D || fail "avahi-daemon did not start"

# A browser that keeps running and reports every appearance and removal.
mkfifo "$work/browse"
avahi-browse -rp _velto-ambervale._tcp >"$work/browse" 2>&1 &
exec 11<"$work/browse"

# Starts a probe: its commands go to fd $2, its lines come from fd $3.
start_probe() {
    local tag=$1 in_fd=$2 out_fd=$3
    shift 3
    mkfifo "$work/$tag.in" "$work/$tag.out"
    # Started with nothing open above 2, so every descriptor it has is its own.
    (
        for entry in /proc/self/fd/*; do
            fd=${entry##*/}
            [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null
        done
        XDG_DATA_HOME="$work/data-$tag" exec "$probe" "$@"
    ) <"$work/$tag.in" >"$work/$tag.out" &
    probe_pid=$!
    eval "exec $in_fd>\"$work/$tag.in\" $out_fd<\"$work/$tag.out\""
}

# Reads lines from fd $1 until one matches the pattern $2; prints it.
expect_line() {
    local fd=$1 pattern=$2 line
    while read -r -t 30 -u "$fd" line; do
        if [[ $line == $pattern ]]; then
            printf '%s\n' "$line"
            return 0
        fi
    done
    return 1
}

# How avahi-browse -p writes "Velto · e2e", and the same as a glob pattern.
escaped_name='Velto\032\194\183\032e2e'
name_pattern=${escaped_name//\\/\\\\}

start_probe main 7 8 "Velto · e2e" 2222 27821 27822 inputPort=27824 iso=1 did=
main_pid=$probe_pid
port_line=$(expect_line 8 'port *') || fail "the probe reported no port"
port=${port_line#port }
expect_line 8 'state registered' >/dev/null || fail "the registration was not established"
echo status >&7
[ "$(expect_line 8 'advertising *')" = "advertising 1" ] || fail "the advertiser does not report advertising"
expect_line 11 "=;veth0;IPv4;$name_pattern;*" >/dev/null || fail "the browser never resolved the service"

# No descriptor of the advertising process may leak into a child it starts.
for info in /proc/"$main_pid"/fdinfo/*; do
    fd=${info##*/}
    [ "$fd" -le 2 ] && continue
    flags=$(awk '/^flags:/ {print $2}' "$info" 2>/dev/null) || continue
    [ -n "$flags" ] || continue
    (( (8#$flags & 8#2000000) != 0 )) || fail "descriptor $fd ($(readlink /proc/"$main_pid"/fd/"$fd")) is not close-on-exec"
done

# The one-shot listing, as a client on this network would run it.
listing=$(avahi-browse -rpt _velto-ambervale._tcp)
echo "$listing"
resolved=$(grep -F "=;veth0;IPv4;$escaped_name;_velto-ambervale._tcp;local;" <<<"$listing") ||
    fail "avahi-browse -rpt does not show the service"
IFS=';' read -r _ _ _ _ _ _ _ address service_port txt <<<"$resolved"
[ "$address" = 10.231.0.1 ] || fail "resolved address $address"
[ "$service_port" = "$port" ] || fail "the service carries port $service_port, the listener has $port"
for entry in sshPort=2222 agentPort=27821 mediaPort=27822 inputPort=27824 user=velto iso=1 \
    "host=$expected_host" ip=10.231.0.1; do
    grep -qF "\"$entry\"" <<<"$txt" || fail "TXT lacks $entry: $txt"
done
grep -qF '"did=' <<<"$txt" && fail "an empty extra entry reached the TXT record: $txt"

# The registration's own port accepts and closes at once.
exec 5<>"/dev/tcp/10.231.0.1/$port" || fail "cannot connect to the advertised port"
read -r -t 20 -u 5 _
status=$?
exec 5>&-
[ "$status" -eq 1 ] || fail "the advertised port did not close the connection (read status $status)"

# A name another client already holds is the registration's failure.
mkfifo "$work/other.out"
avahi-publish -s "Velto · clash" _velto-ambervale._tcp 9 >"$work/other.out" 2>&1 &
other_pid=$!
exec 12<"$work/other.out"
expect_line 12 'Established under name*' >/dev/null || fail "avahi-publish did not establish its name"
start_probe clash 9 10 "Velto · clash" 2222 27821 27822
clash_pid=$probe_pid
expect_line 10 'port *' >/dev/null || fail "the second probe reported no port"
expect_line 10 'state failed: *' || fail "the collision was not reported"
echo status >&9
[ "$(expect_line 10 'advertising *')" = "advertising 0" ] || fail "advertising after a collision"
echo stop >&9
kill "$other_pid"

# Stopping withdraws the service.
echo stop >&7
expect_line 11 "-;*;IPv4;$name_pattern;*" >/dev/null || fail "the service was not withdrawn"
wait "$main_pid" || fail "the probe ended with status $?"
wait "$clash_pid" || fail "the second probe ended with status $?"

log_main="$work/data-main/VeltoMacAmbervale/Logs/ambervale.log"
log_clash="$work/data-clash/VeltoMacAmbervale/Logs/ambervale.log"
grep -qF "[mdns] mDNS through Avahi ready name=Velto · e2e ip=10.231.0.1" "$log_main" ||
    fail "no ready line in the log: $(cat "$log_main")"
grep -qF "[mdns] mDNS through Avahi failed: " "$log_clash" || fail "no failure line in the log: $(cat "$log_clash")"
echo "PASS"
