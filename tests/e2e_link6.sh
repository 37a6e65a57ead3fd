#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End-to-end test of `aggr link` as the Ethernet a router expects: two network namespaces joined
# by a veth pair that carries nothing of its own (no IPv4, no IPv6), `aggr link` in each, and
# the taps dual-stack (192.0.2.1/24 and 2001:db8::1/64 on A, .2 and ::2 on B). Across the link:
# ARP resolves the peer with no static neighbour, and proxy ARP answers for what the peer routes
# on; ping -6 to the peer's link-local and global addresses; a UDP datagram to ff02::1 is
# answered; a TCP transfer over IPv6 arrives intact, cut from and coalesced into TCPv6
# super-packets at the taps; an IPv6 route through the tap goes via the peer's link-local
# address. babeld on both sides learns the other's loopback prefixes, IPv4 and IPv6, over the
# link. With --ipv4-only nothing of type 0x88B5 crosses and IPv6 is dropped and counted. With
# four threads each way no IPv6 flow is reordered. On a link that charges per frame (stab +
# tbf) a flood of IPv6 datagrams fills frames of several packets.
#
# Usage: e2e_link6.sh BUILD_DIR. Exit 77: the machine cannot run it (no tun device, no netns).
set -u

BUILD=${1:?usage: e2e_link6.sh BUILD_DIR}
AGGR=$BUILD/tools/aggr
T=5 # seconds allowed for one step

source "$(dirname "$0")/support/link_e2e_checks.sh"
link_e2e_checks e2e_link6 ip tc tcpdump ping socat python3 sha256sum timeout

NA=aggr_e2e6_a_$$
NB=aggr_e2e6_b_$$
WORK=$(mktemp -d)
PIDS=()

source "$(dirname "$0")/support/netns_pair.sh"
source "$(dirname "$0")/support/link_checks.sh"
trap netns_pair_cleanup EXIT
trap 'exit 1' INT TERM

netns_pair_setup || skip "cannot make network namespaces and a veth pair"
# The veths stay without IPv6 (made before this); the taps, made after, have it.
for ns in $NA $NB; do
    timeout $T ip netns exec $ns sysctl -qw net.ipv6.conf.default.disable_ipv6=0 ||
        skip "no IPv6 in the namespaces"
done
IN_A="timeout $T ip netns exec $NA"
IN_B="timeout $T ip netns exec $NB"


# A figure of A's (B's) status: status_a sent ipv6_packets.
status_of() {
    RUNTIME_DIRECTORY=$1 timeout $T ip netns exec $2 "$AGGR" link status --tap aggr0 --json |
        python3 -c "import json, sys; print(json.load(sys.stdin)['$3']['$4'])"
}
status_a() { status_of "$RUN_A" $NA "$@"; }
status_b() { status_of "$RUN_B" $NB "$@"; }

# Runs `python3 -c $2` in namespace $1 in the background; sets BG to its PID.
background() {
    timeout 30 ip netns exec $1 python3 -c "$2" &
    BG=$!
    PIDS+=("$BG")
}

# B has a socket listening on port $2 of protocol $1 (t or u).
listening_on_b() {
    ip netns exec $NB ss -ln$1 | grep -q ":$2 "
}

# B's tap address $1 (an IPv6 address) has left tentative state: duplicate address detection
# over the link is done.
usable_on_b() {
    ip -n $NB -6 -o addr show dev aggr0 | grep "inet6 $1/" | grep -vq tentative
}

# No address of A's tap is tentative any more.
settled_on_a() {
    ! ip -n $NA -6 -o addr show dev aggr0 | grep -q tentative
}

# One ping of the arguments answered within five tries: routes that a daemon has just
# installed, or neighbours still being resolved, may lose the first.
ping_within() {
    local i
    for i in 1 2 3 4 5; do
        $IN_A ping -q -c 1 -W 1 "$@" >/dev/null 2>&1 && return 0
    done
    return 1
}

check_dual_stack() {
    local label=dual-stack ll_b
    # B routes a prefix on through a device of its own (a veth pair inside B) and forwards.
    ip -n $NB link add vb0 type veth peer name vb1 && ip -n $NB link set vb0 up &&
        ip -n $NB link set vb1 up && ip -n $NB route add 198.51.100.96/27 dev vb0 &&
        $IN_B sysctl -qw net.ipv4.conf.all.forwarding=1 || fail "$label: B's route on"
    LINK_A_OPTS=(--address 2001:db8::1/64 --route 2001:db8:c::/64 --route 198.51.100.96/27)
    LINK_B_OPTS=(--address 2001:db8::2/64 --address 2001:db8:c::1/128)
    start_links --mode header-data || {
        fail "$label: links did not start"
        return
    }
    LINK_A_OPTS=()
    LINK_B_OPTS=()
    ll_b=$(ip -n $NB -6 -o addr show dev aggr0 scope link | awk '{print $4}' | cut -d/ -f1)

    # ARP: nothing static, and the peer resolved to its own address on the device.
    ip -n $NA neigh show dev aggr0 nud permanent | grep -q . && fail "$label: static neighbours"
    $IN_A ping -q -c 2 -i 0.2 -W 2 192.0.2.2 >/dev/null || fail "$label: IPv4 ping"
    ip -n $NA neigh show 192.0.2.2 dev aggr0 | grep -q "lladdr $MAC_B" &&
        pass "$label: ARP resolved 192.0.2.2 to B's address" ||
        fail "$label: ARP: $(ip -n $NA neigh show dev aggr0)"
    # Proxy ARP: B answers for what it routes on through another device.
    $IN_A ping -q -c 1 -W 1 198.51.100.100 >/dev/null
    ip -n $NA neigh show 198.51.100.100 dev aggr0 | grep -q "lladdr $MAC_B" &&
        pass "$label: B answered ARP for the prefix it routes on" ||
        fail "$label: proxy ARP: $(ip -n $NA neigh show dev aggr0)"

    # IPv6: the link-local address is the EUI-64 one, and both addresses answer.
    [ "$ll_b" = "$(python3 -c "
m = bytes.fromhex('$MAC_B'.replace(':', ''))
import ipaddress
print(ipaddress.IPv6Address(b'\xfe\x80' + bytes(6) + bytes([m[0] ^ 2]) + m[1:3] + b'\xff\xfe' + m[3:]))
")" ] || fail "$label: B's link-local $ll_b is not the EUI-64 of $MAC_B"
    $IN_A ping -6 -q -c 3 -i 0.2 -W 2 "$ll_b%aggr0" >/dev/null &&
        pass "$label: ping -6 to B's link-local address" || fail "$label: ping -6 $ll_b"
    eventually usable_on_b 2001:db8::2 && eventually settled_on_a ||
        fail "$label: the taps' addresses stay tentative"
    local size
    for size in 56 1200 1430; do
        $IN_A ping -6 -q -c 2 -i 0.2 -W 2 -s $size 2001:db8::2 >/dev/null ||
            fail "$label: ping -6 2001:db8::2 size $size"
    done
    $IN_B ping -6 -q -c 2 -i 0.2 -W 2 -s 1000 2001:db8::1 >/dev/null || fail "$label: ping -6 b->a"
    pass "$label: ping -6 to the global addresses"
    ip -n $NA -6 route show 2001:db8:c::/64 | grep -q "via $ll_b dev aggr0" ||
        fail "$label: the IPv6 route: $(ip -n $NA -6 route)"
    eventually usable_on_b 2001:db8:c::1
    $IN_A ping -6 -q -c 2 -i 0.2 -W 2 2001:db8:c::1 >/dev/null &&
        pass "$label: an IPv6 route through the peer's link-local address" ||
        fail "$label: ping -6 over the route"

    # A datagram to all nodes, answered by B's listener.
    background $NB "
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(('::', 5010))
data, peer = s.recvfrom(100)
s.sendto(data.upper(), peer)
"
    local listener=$BG answer
    eventually listening_on_b u 5010 || fail "$label: no UDP listener"
    answer=$($IN_A python3 -c "
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(b'hello all nodes', socket.getaddrinfo('ff02::1%aggr0', 5010, socket.AF_INET6)[0][4])
print(s.recvfrom(100)[0].decode())
")
    wait $listener
    [ "$answer" = "HELLO ALL NODES" ] && pass "$label: a datagram to ff02::1 answered" ||
        fail "$label: ff02::1 answered '$answer'"

    # TCP over IPv6, compared by digest.
    head -c 3000000 /dev/urandom >"$WORK/payload"
    timeout 30 ip netns exec $NB socat -u TCP6-LISTEN:5011,reuseaddr OPEN:"$WORK/got",creat,trunc &
    listener=$!
    PIDS+=("$listener")
    eventually listening_on_b t 5011 || fail "$label: no TCP listener"
    timeout 30 ip netns exec $NA socat -u OPEN:"$WORK/payload" TCP6:[2001:db8::2]:5011 ||
        fail "$label: TCP send"
    wait $listener || fail "$label: TCP receive"
    [ "$(sha256sum <"$WORK/got")" = "$(sha256sum <"$WORK/payload")" ] &&
        pass "$label: TCP over IPv6, $(stat -c %s "$WORK/got") bytes intact" ||
        fail "$label: TCP over IPv6: bytes differ"

    # The stream crossed as TCPv6 super-packets both ways through the taps.
    local cut written
    cut=$(status_a sent super_packets)
    written=$(status_b received super_packets)
    [ "$cut" -gt 0 ] && [ "$written" -gt 0 ] &&
        pass "$label: TCP over IPv6 through the offloads: $cut super-packets cut, $written written" ||
        fail "$label: TCP over IPv6: $cut super-packets cut by A, $written written by B"

    local v6 other
    v6=$(status_a sent ipv6_packets)
    other=$(status_a sent other_frames)
    [ "$v6" -gt 2000 ] && [ "$other" -ge 1 ] &&
        pass "$label: A's figures count $v6 IPv6 packets and $other other frames sent" ||
        fail "$label: A's figures: $v6 IPv6 packets, $other other frames sent"
    stop_links
    ip -n $NB link del vb0
}

# babeld on both taps: each learns the other's loopback prefixes, IPv4 and IPv6, in 30 s.
check_babel() {
    local label=babel ns
    command -v babeld >/dev/null || {
        echo "e2e_link6: babel skipped: babeld is not installed"
        return
    }
    start_links || {
        fail "$label: links did not start"
        return
    }
    for ns in $NA $NB; do
        timeout $T ip netns exec $ns sysctl -qw net.ipv6.conf.lo.disable_ipv6=0
    done
    ip -n $NA addr add 198.51.100.1/32 dev lo && ip -n $NA addr add 2001:db8:a::1/128 dev lo &&
        ip -n $NB addr add 198.51.100.2/32 dev lo && ip -n $NB addr add 2001:db8:b::1/128 dev lo ||
        fail "$label: loopback addresses"
    for ns in $NA $NB; do start_babel $ns $ns; done
    local i learnt=0
    for i in $(seq 60); do
        ip -n $NA route show 198.51.100.2 proto babel | grep -q . &&
            ip -n $NA -6 route show 2001:db8:b::1 proto babel | grep -q . &&
            ip -n $NB route show 198.51.100.1 proto babel | grep -q . &&
            ip -n $NB -6 route show 2001:db8:a::1 proto babel | grep -q . && {
            learnt=1
            break
        }
        sleep 0.5
    done
    [ $learnt = 1 ] && pass "$label: both sides learnt the other's prefixes in $((i / 2)) s" ||
        fail "$label: routes: A $(ip -n $NA route; ip -n $NA -6 route) B $(ip -n $NB route)"
    local reached=1
    ping_within -I 198.51.100.1 198.51.100.2 || {
        reached=0
        fail "$label: IPv4 ping between the loopbacks: $(ip -n $NA route; ip -n $NA neigh)"
    }
    ping_within -6 -I 2001:db8:a::1 2001:db8:b::1 || {
        reached=0
        fail "$label: IPv6 ping between the loopbacks: $(ip -n $NA -6 route; ip -n $NA -6 neigh)"
    }
    [ $reached = 1 ] && pass "$label: the loopbacks reach each other over the learnt routes"
    for ns in $NA $NB; do
        kill "$(cat "$WORK/babeld_$ns.pid")" 2>/dev/null
    done
    stop_links
    ip -n $NA addr flush dev lo scope global
    ip -n $NB addr flush dev lo scope global
}

check_ipv4_only() {
    local label="--ipv4-only" cap=$WORK/v4only.pcap capture
    start_links --ipv4-only || {
        fail "$label: links did not start"
        return
    }
    ip netns exec $NB timeout 30 tcpdump -i veth_b -n -U -w "$cap" 2>"$cap.log" &
    capture=$!
    PIDS+=("$capture")
    eventually grep -q 'listening on' "$cap.log"
    $IN_A ping -q -c 2 -i 0.2 -W 2 192.0.2.2 >/dev/null || fail "$label: IPv4 ping"
    local ll_b
    ll_b=$(ip -n $NB -6 -o addr show dev aggr0 scope link | awk '{print $4}' | cut -d/ -f1)
    $IN_A ping -6 -q -c 2 -i 0.2 -W 1 "$ll_b%aggr0" >/dev/null && fail "$label: IPv6 crossed"
    sleep 0.2
    kill -INT $capture
    wait $capture
    local ext dropped
    ext=$(tcpdump -r "$cap" -n ether proto 0x88b5 2>/dev/null | wc -l)
    dropped=$(status_a drops not_ipv4)
    [ "$ext" = 0 ] && [ "$dropped" -gt 0 ] &&
        pass "$label: no 0x88B5 frame on the wire, $dropped not IPv4 dropped" ||
        fail "$label: $ext 0x88B5 frames, $dropped dropped"
    ip -n $NA -o link show aggr0 | grep -q NOARP || fail "$label: ARP on the tap"
    stop_links
}

# Four receive and four sender threads: IPv6 flows spread over the tap's queues and the write
# buckets, and none is reordered.
check_ipv6_order() {
    local label="IPv6, 4 threads, 4 send threads" got=$WORK/order6
    LINK_A_OPTS=(--address 2001:db8::1/64)
    LINK_B_OPTS=(--address 2001:db8::2/64)
    start_links --threads 4 --send-threads 4 || {
        fail "$label: links did not start"
        return
    }
    LINK_A_OPTS=()
    LINK_B_OPTS=()
    eventually usable_on_b 2001:db8::2
    eventually settled_on_a
    ping_within -6 2001:db8::2 || fail "$label: ping -6"
    background $NB "
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, 33, 1 << 23)  # SO_RCVBUFFORCE
s.bind(('2001:db8::2', 5013))
s.settimeout(2)
last, n, reordered = {}, 0, 0
try:
    while True:
        data, peer = s.recvfrom(100)
        seq = int(data[:8])
        reordered += seq <= last.get(peer[1], -1)
        last[peer[1]] = seq
        n += 1
except socket.timeout:
    pass
open('$got', 'w').write('%d %d' % (n, reordered))
"
    local listener=$BG n reordered
    eventually listening_on_b u 5013 || fail "$label: no UDP listener"
    timeout 20 ip netns exec $NA python3 -c "
import socket
flows = [socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) for _ in range(8)]
for f in flows:
    f.connect(('2001:db8::2', 5013))
for i in range(20000):
    try:
        flows[i % 8].send(b'%08d' % (i // 8))
    except OSError:
        pass
" || fail "$label: UDP send"
    wait $listener
    read -r n reordered <"$got"
    [ "${n:-0}" -gt 1000 ] && [ "$reordered" = 0 ] &&
        pass "$label: $n datagrams over 8 IPv6 flows, none reordered" ||
        fail "$label: ${n:-0} datagrams, ${reordered:-?} reordered"
    stop_links
}

# Several IPv6 packets a frame under load, on a link that charges per frame.
check_frame_cost_link() {
    local label="frame-cost link" ns dev f0 p0 f1 p1
    for ns in $NA $NB; do
        dev=veth_a
        [ $ns = $NB ] && dev=veth_b
        timeout $T tc -n $ns qdisc add dev $dev root stab overhead 500 linklayer ethernet \
            tbf rate 10mbit burst 16k latency 20ms || fail "$label: cannot shape $dev"
    done
    LINK_A_OPTS=(--address 2001:db8::1/64)
    LINK_B_OPTS=(--address 2001:db8::2/64)
    start_links || fail "$label: links did not start"
    LINK_A_OPTS=()
    LINK_B_OPTS=()
    eventually usable_on_b 2001:db8::2
    eventually settled_on_a
    ping_within -6 2001:db8::2 || fail "$label: ping -6"
    f0=$(status_a sent frames)
    p0=$(status_a sent ipv6_packets)
    timeout 20 ip netns exec $NA python3 -c "
import socket, time
flows = [socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) for _ in range(16)]
end = time.monotonic() + 1
i = 0
while time.monotonic() < end:
    flows[i % 16].sendto(b'%08d' % i, ('2001:db8::2', 5012))
    i += 1
" || fail "$label: UDP flood"
    f1=$(status_a sent frames)
    p1=$(status_a sent ipv6_packets)
    [ $((f1 - f0)) -gt 0 ] && [ $((p1 - p0)) -ge $((4 * (f1 - f0))) ] &&
        pass "$label: an IPv6 flood went $((p1 - p0)) packets in $((f1 - f0)) frames" ||
        fail "$label: an IPv6 flood went $((p1 - p0)) packets in $((f1 - f0)) frames"
    stop_links
    for ns in $NA $NB; do
        dev=veth_a
        [ $ns = $NB ] && dev=veth_b
        tc -n $ns qdisc del dev $dev root 2>/dev/null
    done
}

check_dual_stack
check_babel
check_ipv4_only
check_ipv6_order
check_frame_cost_link

link_e2e_finish
