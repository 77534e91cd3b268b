# The UPnP tests' network, sourced inside fresh network, mount and pid
# namespaces (unshare --net --mount --pid --fork) by the end-to-end test and
# the UPnP bench, after they define fail and skip and set work to a scratch
# folder:
#   this namespace   the host on the LAN, lan0 192.168.77.10
#   "other"          a second LAN host, other0 192.168.77.50
#   "router"         bridge br0 192.168.77.1 joining both, WAN veth rwan
#                    leading to "wan"; the nftables chains miniupnpd fills
# start_daemon runs miniupnpd -d there with http_port 5000.

lan_ip=192.168.77.10
other_ip=192.168.77.50
router_ip=192.168.77.1
desc_url=http://$router_ip:5000/rootDesc.xml

in_router() { ip netns exec router "$@"; }
in_other() { ip netns exec other "$@"; }

make_topology() {
    mount --make-rprivate / || fail "cannot make the mounts private"
    mount -t tmpfs tmpfs /run || fail "cannot mount a tmpfs over /run"
    ip link set lo up
    for ns in router other wan; do
        ip netns add $ns || skip "cannot create network namespaces with ip netns"
        ip netns exec $ns ip link set lo up
    done
    ip link add lan0 type veth peer name rlan0 netns router || skip "cannot create a veth pair"
    ip link add other0 netns other type veth peer name rlan1 netns router
    in_router ip link add br0 type bridge
    in_router ip link set rlan0 master br0
    in_router ip link set rlan1 master br0
    in_router ip addr add $router_ip/24 dev br0
    for link in br0 rlan0 rlan1; do in_router ip link set $link up; done
    ip addr add $lan_ip/24 dev lan0
    ip link set lan0 up
    ip route add default via $router_ip
    in_other ip addr add $other_ip/24 dev other0
    in_other ip link set other0 up
    in_other ip route add default via $router_ip
    in_router ip link add rwan type veth peer name wan0 netns wan
    in_router ip link set rwan up
    ip netns exec wan ip link set wan0 up
    in_router sysctl -qw net.ipv4.ip_forward=1

    # The chains miniupnpd fills, and an input chain a check can drop SSDP in.
    in_router nft -f - <<'NFT' || fail "cannot create the nftables chains"
    table inet filter {
        chain input { type filter hook input priority 0; policy accept; }
        chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }
        chain miniupnpd { }
        chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
        chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
        chain prerouting_miniupnpd { }
        chain postrouting_miniupnpd { }
    }
NFT
}

# set_wan ADDRESS PEER: the router's WAN address and the "wan" side's.
set_wan() {
    in_router ip addr flush dev rwan
    ip netns exec wan ip addr flush dev wan0
    in_router ip addr add "$1/24" dev rwan
    ip netns exec wan ip addr add "$2/24" dev wan0
}

daemon=""
# start_daemon SECURE [extra permission rule]: miniupnpd on the bridge.
start_daemon() {
    stop_daemon
    {
        echo "ext_ifname=rwan"
        echo "listening_ip=br0"
        echo "http_port=5000"
        echo "enable_natpmp=no"
        echo "enable_upnp=yes"
        echo "secure_mode=$1"
        echo "system_uptime=yes"
        echo "uuid=8f3f6a52-3a8b-4c5e-9d51-6a1f0c2b7e10"
        [ -n "${2:-}" ] && echo "$2"
        echo "allow 1024-65535 192.168.77.0/24 1024-65535"
        echo "deny 0-65535 0.0.0.0/0 0-65535"
    } >"$work/miniupnpd.conf"
    # Not through in_router: $! must be miniupnpd itself (ip execs it), not a
    # subshell that a kill would leave it running behind.
    ip netns exec router miniupnpd -d -f "$work/miniupnpd.conf" -P "$work/miniupnpd.pid" >"$work/miniupnpd.out" 2>&1 &
    daemon=$!
    # A deadline of about a minute, that only ends a daemon that never serves.
    for _ in $(seq 600); do
        curl -sf --max-time 1 -o /dev/null "$desc_url" && return 0
        kill -0 "$daemon" 2>/dev/null || fail "miniupnpd ended at start"
        sleep 0.1
    done
    fail "miniupnpd does not serve $desc_url"
}
stop_daemon() {
    if [ -n "$daemon" ]; then
        kill "$daemon" 2>/dev/null
        wait "$daemon" 2>/dev/null
        daemon=""
    fi
    for chain in miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
        in_router nft flush chain inet filter $chain
    done
}

