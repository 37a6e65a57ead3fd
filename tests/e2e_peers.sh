#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End-to-end test of one link serving several peers: three routers (namespaces A, B and C) on
# one bridge, each with ONE link whose peers are the other two, the taps on one subnet
# (192.0.2.1, .2 and .3/25; 2001:db8::1, ::2 and ::3/64). A starts with B alone, from its
# --config; a reload (SIGHUP) that adds C while a paced UDP stream runs to B loses and reorders
# none of it. Then between every pair: ping and ping -6, each answer once, and TCP intact by
# digest; a multicast datagram (IPv4 and IPv6) from A reaches B and C once each; a packet to an
# address that is no peer is dropped and counted; status lists every peer with its figures and
# its last frame (`never` before the first); a second link on A's device for a peer A's link
# serves is refused, one for another peer (D, a router in the bridge's namespace) works, and
# nothing is delivered twice. babeld on the three taps learns every other router's loopback
# prefixes, IPv4 and IPv6. (Several links on one device, each with one peer, and the same
# tap name in several namespaces: e2e_hosts.sh.)
#
# Usage: e2e_peers.sh BUILD_DIR. Exit 77: the machine cannot run it (no tun device, no netns).
set -u

BUILD=${1:?usage: e2e_peers.sh BUILD_DIR}
AGGR=$BUILD/tools/aggr
T=5 # seconds allowed for one step

source "$(dirname "$0")/support/link_e2e_checks.sh"
link_e2e_checks e2e_peers ip ping socat python3 sha256sum timeout

WORK=$(mktemp -d)
PIDS=()
ROUTERS="a b c d"
BRIDGE_ROUTER=d
NS_PREFIX=aggr_peers
source "$(dirname "$0")/support/netns_bridge.sh"
source "$(dirname "$0")/support/link_checks.sh"
trap netns_bridge_cleanup EXIT
trap 'exit 1' INT TERM


# Routers a, b and c, and d, whose namespace holds the bridge.
netns_bridge_setup || skip "cannot make network namespaces, veth pairs and a bridge"
IN_A="timeout $T ip netns exec ${NS[a]}"

# status_json R FILE: router R's aggr0 status, as JSON, in FILE.
status_json() {
    in_router $1 "$AGGR" link status --tap aggr0 --json >"$2" || fail "status of $1's link"
}

# No address of any router's tap is tentative any more: duplicate address detection is done.
settled() {
    local r
    for r in a b c; do
        ip -n ${NS[$r]} -6 -o addr show dev aggr0 | grep -q 'inet6 2001:db8::' || return 1
        ! ip -n ${NS[$r]} -6 -o addr show dev aggr0 | grep -q tentative || return 1
    done
}

# serves R MAC...: router R's link serves exactly these peers, in this order.
serves() {
    local r=$1
    shift
    status_json $r "$WORK/$r.json"
    python3 -c "
import json, sys
sys.exit([p['address'] for p in json.load(open(sys.argv[1]))['peers']] != sys.argv[2:])
" "$WORK/$r.json" "$@"
}

# A's peers come from its --config, as a reload reads them again (written whole, then renamed
# over the old one): write_a_config MAC...
write_a_config() {
    {
        printf 'peer = %s\n' "$@"
        printf 'address = %s\n' 192.0.2.1/25 2001:db8::1/64
    } >"$WORK/a.conf.new" && mv "$WORK/a.conf.new" "$WORK/a.conf"
}
write_a_config "${MAC[b]}"
start_router_link b aggr0 --peer "${MAC[a]}" --peer "${MAC[c]}" --address 192.0.2.2/25 \
    --address 2001:db8::2/64 || fail "B's link"
# Nothing came from any peer yet: every one shows `never`.
out=$(in_router b "$AGGR" link status --tap aggr0)
[ "$(echo "$out" | grep -c "^ *peer \(${MAC[a]}\|${MAC[c]}\): last frame never")" = 2 ] &&
    pass "before any frame, every peer's last frame is never" ||
    fail "B's status before any frame: '$out'"
start_router_link c aggr0 --peer "${MAC[a]}" --peer "${MAC[b]}" --address 192.0.2.3/25 \
    --address 2001:db8::3/64 || fail "C's link"
start_router_link a aggr0 --config "$WORK/a.conf" || fail "A's link"

# A paced stream of sequence-numbered datagrams from A to B, one flow, during which A's link
# reloads its config with C added: none may be lost, repeated or reordered. The receiver stops
# once it has them all, or nothing came for 2 s.
check_reload() {
    local label="reload adding a peer" got=$WORK/stream_got count=3000
    $IN_A ping -q -c 1 -W 2 192.0.2.2 >/dev/null || fail "$label: A cannot reach B before"
    timeout 30 ip netns exec ${NS[b]} python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, 33, 1 << 23)  # SO_RCVBUFFORCE
s.bind(('192.0.2.2', 5001))
s.settimeout(2)
seen, last, reordered, repeated = set(), -1, 0, 0
try:
    while len(seen) < $count:
        seq = int(s.recv(64)[:8])
        repeated += seq in seen
        reordered += seq < last
        seen.add(seq)
        last = max(last, seq)
except socket.timeout:
    pass
open('$got', 'w').write('%d %d %d' % (len(seen), reordered, repeated))
" &
    local listener=$!
    PIDS+=($listener)
    wait_listening ${NS[b]} u 5001 || fail "$label: no UDP listener in B"
    # 2 000 a second for 1.5 s: far below what the link carries, so that a datagram lost is one
    # the reload lost.
    timeout 20 ip netns exec ${NS[a]} python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(('192.0.2.2', 5001))
start = time.monotonic()
for i in range($count):
    s.send(b'%08d' % i)
    if i % 20 == 19:
        time.sleep(max(0, start + (i + 1) / 2000 - time.monotonic()))
" &
    local sender=$!
    PIDS+=($sender)
    sleep 0.5
    write_a_config "${MAC[b]}" "${MAC[c]}"
    kill -HUP ${LINK_PID[aaggr0]}
    wait $sender || fail "$label: UDP send"
    wait $listener || fail "$label: UDP receiver"
    local n reordered repeated
    read -r n reordered repeated <"$got"
    [ "${n:-0}" = $count ] && [ "$reordered" = 0 ] && [ "$repeated" = 0 ] &&
        pass "$label: $count datagrams to B across the reload, none lost, repeated or reordered" ||
        fail "$label: ${n:-0} of $count datagrams, ${reordered:-?} reordered, ${repeated:-?} repeated"
    eventually serves a "${MAC[b]}" "${MAC[c]}" &&
        pass "$label: A's link serves B and C after the reload" ||
        fail "$label: A's peers after the reload: $(cat "$WORK/a.json")"
}
check_reload

# Every pair, both ways: each ping answered once (a packet delivered twice shows as a duplicate
# in ping's summary), over IPv4 and IPv6; and a TCP transfer from the first to the second.
head -c 1000000 /dev/urandom >"$WORK/payload"
PAYLOAD_SUM=$(sha256sum <"$WORK/payload" | cut -d' ' -f1)
answered_once() { # answered_once ROUTER PING_ARGS...
    local r=$1 out
    shift
    out=$(timeout 10 ip netns exec ${NS[$r]} ping -c 3 -i 0.1 -W 2 "$@" 2>&1)
    echo "$out" | grep -q ' 0% packet loss' && ! echo "$out" | grep -q duplicates && return 0
    fail "ping $* from $r: $(echo "$out" | tail -2)"
    return 1
}
# One ping from router $1 answered within five tries: routes that a daemon has just installed
# may lose the first.
reached_within() {
    local r=$1 i
    shift
    for i in 1 2 3 4 5; do
        timeout $T ip netns exec ${NS[$r]} ping -q -c 1 -W 1 "$@" >/dev/null 2>&1 && return 0
    done
    fail "ping $* from $r: no answer in 5 tries: $(ip -n ${NS[$r]} route; ip -n ${NS[$r]} -6 route)"
    return 1
}
eventually settled || fail "the taps' IPv6 addresses stay tentative"
declare -A HOST=([a]=1 [b]=2 [c]=3)
port=5100
for pair in "a b" "a c" "b c"; do
    set -- $pair
    answered_once $1 192.0.2.${HOST[$2]} && answered_once $2 192.0.2.${HOST[$1]} &&
        answered_once $1 -6 2001:db8::${HOST[$2]} && answered_once $2 -6 2001:db8::${HOST[$1]} &&
        pass "ping and ping -6 between $1 and $2, both ways, every answer once"
    port=$((port + 1))
    tcp_transfer "$1 to $2" ${NS[$1]} ${NS[$2]} 192.0.2.${HOST[$2]} $port
done

# One datagram from A to all hosts (224.0.0.1) and one to all nodes (ff02::1): B and C each get
# both, once. A listener stops 0.5 s after it has both, to see a second copy.
check_multicast() {
    local label=multicast r
    for r in b c; do
        timeout 10 ip netns exec ${NS[$r]} python3 -c "
import select, socket, time
v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
v4.bind(('0.0.0.0', 5200))
v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
v6.bind(('::', 5200))
got = {v4: 0, v6: 0}
deadline = time.monotonic() + 4
while time.monotonic() < deadline:
    for s in select.select([v4, v6], [], [], max(0, deadline - time.monotonic()))[0]:
        s.recv(100)
        got[s] += 1
        if all(got.values()):
            deadline = min(deadline, time.monotonic() + 0.5)
open('$WORK/multicast_$r', 'w').write('%d %d' % (got[v4], got[v6]))
" &
        PIDS+=($!)
        eval "listener_$r=$!"
        wait_listening ${NS[$r]} u 5200 || fail "$label: no listener in $r"
    done
    $IN_A python3 -c "
import socket
v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
v4.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('192.0.2.1'))
v4.sendto(b'to all hosts', ('224.0.0.1', 5200))
v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
v6.sendto(b'to all nodes', socket.getaddrinfo('ff02::1%aggr0', 5200, socket.AF_INET6)[0][4])
" || fail "$label: send from A"
    wait $listener_b $listener_c
    [ "$(cat "$WORK/multicast_b")" = "1 1" ] && [ "$(cat "$WORK/multicast_c")" = "1 1" ] &&
        pass "$label: a datagram to 224.0.0.1 and one to ff02::1 reached B and C once each" ||
        fail "$label: IPv4 and IPv6 datagrams B got: $(cat "$WORK/multicast_b"), C got: $(cat "$WORK/multicast_c")"
}
check_multicast

# A neighbour whose address is no peer's: what the stack sends it is dropped, one count a packet.
check_no_such_peer() {
    local label="no such peer" before after
    ip -n ${NS[a]} neigh replace 192.0.2.9 lladdr 02:00:00:00:00:09 dev aggr0 nud permanent ||
        fail "$label: A's neighbour entry"
    status_json a "$WORK/a.json"
    before=$(python3 -c "import json; print(json.load(open('$WORK/a.json'))['drops']['no_such_peer'])")
    $IN_A ping -q -c 3 -i 0.2 -W 1 192.0.2.9 >/dev/null && fail "$label: 192.0.2.9 answered"
    status_json a "$WORK/a.json"
    after=$(python3 -c "import json; print(json.load(open('$WORK/a.json'))['drops']['no_such_peer'])")
    [ $((after - before)) = 3 ] && pass "$label: 3 pings to a neighbour that is no peer counted" ||
        fail "$label: 3 pings counted ${before:-?} -> ${after:-?}"
}
check_no_such_peer

# A's status: both peers, in the order configured, each with the frames that came from it and
# went to it and how long ago the last came; the readable status says it per peer.
check_peer_status() {
    local label="per-peer status" out
    status_json a "$WORK/a.json"
    python3 - "$WORK/a.json" "${MAC[b]}" "${MAC[c]}" <<'PY' &&
import json, sys
peers = json.load(open(sys.argv[1]))["peers"]
assert [p["address"] for p in peers] == sys.argv[2:], peers
for p in peers:
    # Every pair exchanged pings and a TCP transfer moments ago.
    assert p["last_frame_s"] is not None and 0 <= p["last_frame_s"] < 10, p
    for way in "sent", "received":
        frames, packets = p[way]["frames"], p[way]["packets"]
        assert frames > 0 and packets >= frames, (way, p)
PY
        pass "$label: A's status lists B and C with their figures and last frame" ||
        fail "$label: A's status: $(cat "$WORK/a.json")"
    out=$(in_router a "$AGGR" link status --tap aggr0)
    [ "$(echo "$out" | grep -c "^ *peer \(${MAC[b]}\|${MAC[c]}\): last frame [0-9.]* s ago")" = 2 ] &&
        pass "$label: the readable status gives each peer's last frame" ||
        fail "$label: A's readable status: '$out'"
}
check_peer_status

# A second link on A's device for C, whom A's link serves (the second of its peers), is
# refused; one for D, no peer of A's first link, works beside it; pings between A and D, and
# between A and B, each answered once: neither link takes the other's peers' frames.
check_second_link() {
    local label="a second link on A's device" out status
    out=$(in_router a "$AGGR" link --dev a0 --peer "${MAC[c]}" --tap aggr1 2>&1)
    status=$?
    [ $status = 1 ] && echo "$out" | grep -qF "peer ${MAC[c]} on a0 is served already" &&
        pass "$label for a peer served already is refused" ||
        fail "$label for C: status $status, '$out'"
    start_router_link d aggr0 --peer "${MAC[a]}" --address 192.0.2.130/25 || fail "$label: D's link"
    start_router_link a aggr1 --peer "${MAC[d]}" --address 192.0.2.129/25 || fail "$label: A's link to D"
    answered_once a 192.0.2.130 && answered_once d 192.0.2.129 && answered_once a 192.0.2.2 &&
        answered_once b 192.0.2.1 &&
        pass "$label for another peer works; A's pings to D and B come back once each"
}
check_second_link

# babeld on the three taps: each router learns the other two's loopback prefixes, IPv4 and
# IPv6, from hellos and updates to all nodes that the links copy to every peer.
check_babel() {
    local label=babel r
    command -v babeld >/dev/null || {
        echo "e2e_peers: babel skipped: babeld is not installed"
        return
    }
    for r in a b c; do
        in_router $r sysctl -qw net.ipv6.conf.lo.disable_ipv6=0
        ip -n ${NS[$r]} addr add 198.51.100.${HOST[$r]}/32 dev lo &&
            ip -n ${NS[$r]} addr add 2001:db8:$r::1/128 dev lo || fail "$label: $r's loopback"
        start_babel ${NS[$r]} $r
    done
    learnt() {
        local r o
        for r in a b c; do
            for o in a b c; do
                [ $r = $o ] && continue
                ip -n ${NS[$r]} route show 198.51.100.${HOST[$o]} proto babel | grep -q . &&
                    ip -n ${NS[$r]} -6 route show 2001:db8:$o::1 proto babel | grep -q . ||
                    return 1
            done
        done
    }
    local i
    for i in $(seq 60); do
        learnt && break
        sleep 0.5
    done
    if learnt; then
        pass "$label: every router learnt the others' loopback prefixes in $((i / 2)) s"
        # The learnt routes carry traffic between the loopbacks.
        reached_within a -I 198.51.100.1 198.51.100.3 &&
            reached_within c -6 -I 2001:db8:c::1 2001:db8:b::1 &&
            pass "$label: the loopbacks reach each other over the learnt routes"
    else
        for r in a b c; do
            fail "$label: $r's routes: $(ip -n ${NS[$r]} route show proto babel; ip -n ${NS[$r]} -6 route show proto babel)"
        done
    fi
    for r in a b c; do kill "$(cat "$WORK/babeld_$r.pid")" 2>/dev/null; done
}
check_babel

# Every link stops on SIGTERM with status 0.
stop_router_links
# A sanitizer build reports here what it found in the links.
grep -l 'Sanitizer\|runtime error' "$WORK"/link_*.log >&2 && fail "sanitizer reports"

link_e2e_finish
