#!/usr/bin/env bash
# The UPnP port mapper against miniupnpd, watched with upnpc. Everything runs
# in network, mount and pid namespaces made here: the host's LAN namespace
# (where the mapper and upnpc run), a second LAN host "other", a router
# namespace whose bridge joins the two and whose WAN veth leads to a third
# namespace "wan". No packet reaches a real network; when the first process
# of the pid namespace ends, the kernel ends miniupnpd with it.
#
# Argument: the build folder. Exit 77: cannot run here.
set -u

build=${1:?build folder}
mapper=$build/tests/programs/upnp_mapper

skip() {
    echo "SKIP: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    [ -f "${work:-/nonexistent}/miniupnpd.out" ] && tail -20 "$work/miniupnpd.out"
    exit 1
}

if [ "${VELTO_UPNP_SANDBOX:-}" != 1 ]; then
    for tool in unshare ip nft miniupnpd upnpc curl; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
    [ -x "$mapper" ] || fail "$mapper was not built"
    why=$(unshare --net --mount --pid --fork --kill-child true 2>&1) ||
        skip "cannot create network, mount and pid namespaces here: $why"
    exec env VELTO_UPNP_SANDBOX=1 unshare --net --mount --pid --fork --kill-child --mount-proc bash "$0" "$@"
fi

# --- inside the namespaces ---------------------------------------------------

work=$(mktemp -d /tmp/velto-upnp-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/lib/upnp_sandbox.sh"
make_topology

# The mapper as a co-process: one command in, one JSON line out. Its SSDP
# searches last 3 s here rather than the host's 5 s (unicast 1 s rather than
# 3 s): miniupnpd answers an M-SEARCH at a random moment within its MX
# seconds, 2 in our messages, so every answer to the first burst is in well
# before 3 s; the unicast search only ever runs where UDP 1900 is dropped.
coproc MAPPER { "$mapper" "$work/logs" 3 1; }
ask() {
    echo "$*" >&"${MAPPER[1]}"
    local answer
    IFS= read -r -t 60 answer <&"${MAPPER[0]}" || fail "no answer to $*"
    echo "$answer"
}
field() { /usr/bin/python3 -c 'import json,sys; v=json.loads(sys.argv[1]).get(sys.argv[2]); print(v if isinstance(v,str) else json.dumps(v))' "$1" "$2"; }
listed() { upnpc -u "$desc_url" -l 2>&1 | grep -E '^ *[0-9]+ TCP' || true; }
log_text() { cat "$work/logs/ambervale.log" 2>/dev/null; }
services="2222:ssh 27821:agent 27822:media"

echo "1. multicast search, WANIPConnection:2, three mappings, unmapAll"
set_wan 44.55.66.1 44.55.66.2
start_daemon no
answer=$(ask discover)
[ "$(field "$answer" serviceType)" = "urn:schemas-upnp-org:service:WANIPConnection:2" ] ||
    fail "the chosen service: $answer"
answer=$(ask map $services)
[ "$(field "$answer" publicIP)" = 44.55.66.1 ] || fail "map: $answer"
log_text | grep -q "UPnP SSDP multicast locations=[1-9]" || fail "the multicast search found nothing"
log_text | grep -q "UPnP SSDP unicast" && fail "a unicast search followed a multicast answer"
table=$(listed)
for name in ssh agent media; do
    echo "$table" | grep -q "'Velto-$name'" || fail "upnpc does not list Velto-$name: $table"
done
echo "$table" | grep -q "2222->$lan_ip:2222" || fail "2222 is not mapped to $lan_ip: $table"
[ "$(ask unmap)" = '{"ok":true}' ] || fail "unmap"
[ -z "$(listed)" ] || fail "mappings left after unmapAll: $(listed)"

echo "2. UDP 1900 dropped: the HTTP probe finds :5000/rootDesc.xml"
in_router nft add rule inet filter input udp dport 1900 drop
: >"$work/logs/ambervale.log"
answer=$(ask map 2222:ssh)
[ "$(field "$answer" error)" = null ] || fail "map without SSDP: $answer"
log_text | grep -q "UPnP SSDP multicast locations=0" || fail "multicast was answered"
log_text | grep -q "UPnP HTTP probe locations=1" || fail "the probe did not find one location"
log_text | grep -q "UPnP gateway $desc_url control=" || fail "the gateway was not $desc_url"
ask unmap >/dev/null
in_router nft flush chain inet filter input

echo "3. a port held for another client: 718, then delete and add (secure_mode=no) or the fault (yes)"
for secure in no yes; do
    start_daemon $secure
    in_other upnpc -u "$desc_url" -a $other_ip 2222 2222 TCP >/dev/null 2>&1
    listed | grep -q "2222->$other_ip:2222" || fail "upnpc could not pre-map 2222 for $other_ip"
    answer=$(ask map 2222:ssh)
    grep -a -q "UPnPError 718" "$work/miniupnpd.out" || fail "miniupnpd did not answer 718"
    grep -a -q "SOAPAction: .*#DeletePortMapping" "$work/miniupnpd.out" || fail "no DeletePortMapping after the 718"
    if [ $secure = no ]; then
        [ "$(field "$answer" error)" = null ] || fail "secure_mode=no: $answer"
        listed | grep -q "2222->$lan_ip:2222" || fail "2222 not taken over: $(listed)"
        ask unmap >/dev/null
    else
        [ "$(field "$answer" error)" = "Router rejected mapping: ConflictInMappingEntry" ] ||
            fail "secure_mode=yes: $answer"
        listed | grep -q "2222->$other_ip:2222" || fail "the other client's mapping went: $(listed)"
    fi
done

echo "4. a deny rule refuses the second port: nothing stays mapped"
start_daemon no "deny 27821-27821 192.168.77.0/24 0-65535"
answer=$(ask map $services)
case "$(field "$answer" error)" in
    "Router rejected mapping: "*) ;;
    *) fail "a refused port: $answer" ;;
esac
[ -z "$(listed)" ] || fail "mappings left after a refusal: $(listed)"
[ "$(field "$(ask session)" session)" = null ] || fail "a session after a refusal"

echo "5. a private WAN address: the Part's error or warning, and nothing stays mapped"
set_wan 10.99.0.1 10.99.0.2
start_daemon no
: >"$work/logs/ambervale.log"
answer=$(ask map $services)
error=$(field "$answer" error)
case "$error" in
    null) log_text | grep -q "UPnP external IP .* looks private/CGNAT" || fail "mapped without the warning: $answer" ;;
    "Router rejected mapping: "* | "UPnP error: "*) ;;
    *) fail "private WAN address: $answer" ;;
esac
ask unmap >/dev/null
[ -z "$(listed)" ] || fail "mappings left with a private WAN address: $(listed)"
echo "private WAN: ${error/null/mapped with the warning}"

stop_daemon
echo "PASS"
