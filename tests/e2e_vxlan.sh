#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End-to-end test of `aggr link` over a VXLAN device across a routed network: three network
# namespaces A - R - B, R routing between 192.0.2.0/25 (A's side) and 198.51.100.0/24 (B's
# side), a VXLAN device in A and in B whose underlay is that routed path, and `aggr link` on
# each VXLAN device, the taps at 192.0.2.129 and .130 and 2001:db8:c::1 and ::2. Checks: the
# start-up check refuses a --max-size the VXLAN device's MTU (the underlay's less 50) cannot
# carry; then in the plain and the default mode, pings both ways, IPv4 and IPv6 (up to a
# packet of the full MTU), a TCP transfer each way by digest, and a burst of small UDP
# datagrams all delivered, while a capture on R shows only VXLAN datagrams to port 4789 whose
# inner frames are the peer's aggregate frames, fewer than the datagrams, with several packets
# in a frame. Then the same in the default mode with the VXLAN devices over IPv6
# (2001:db8:a::/64 and 2001:db8:b::/64, MTU 70 bytes less than the underlay's).
#
# Usage: e2e_vxlan.sh BUILD_DIR. Exit 77: the machine cannot run it (no tun device, no netns,
# no vxlan in the kernel).
set -u

BUILD=${1:?usage: e2e_vxlan.sh BUILD_DIR}
AGGR=$BUILD/tools/aggr
T=5 # seconds allowed for one step

source "$(dirname "$0")/support/link_e2e_checks.sh"
link_e2e_checks e2e_vxlan ip tcpdump ping socat python3 sha256sum timeout

NA=aggr_vx_a_$$
NB=aggr_vx_b_$$
NR=aggr_vx_r_$$
WORK=$(mktemp -d)
PIDS=()
source "$(dirname "$0")/support/link_checks.sh"
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    for ns in $NA $NB $NR; do ip netns del $ns 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

FAILED=0
fail() {
    echo "e2e_vxlan: FAIL: $*" >&2
    FAILED=1
}
pass() { echo "e2e_vxlan: ok: $*"; }

IN_A="timeout $T ip netns exec $NA"
IN_B="timeout $T ip netns exec $NB"
IN_R="timeout $T ip netns exec $NR"

# The namespaces and the routed underlay, IPv4. IPv6 is off in A and B but on their underlay
# veths and taps (below), so that neighbour discovery puts no frames of A's or B's own stack
# on the VXLAN devices.
setup() {
    local ns
    for ns in $NA $NB $NR; do
        ip netns add $ns || return 1
        ip -n $ns link set lo up || return 1
    done
    for ns in $NA $NB; do
        timeout $T ip netns exec $ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
            net.ipv6.conf.default.disable_ipv6=1 || return 1
    done
    ip link add under_a netns $NA type veth peer name under_ra netns $NR &&
        ip link add under_b netns $NB type veth peer name under_rb netns $NR &&
        ip -n $NA addr add 192.0.2.10/25 dev under_a && ip -n $NA link set under_a up &&
        ip -n $NR addr add 192.0.2.1/25 dev under_ra && ip -n $NR link set under_ra up &&
        ip -n $NR addr add 198.51.100.1/24 dev under_rb && ip -n $NR link set under_rb up &&
        ip -n $NB addr add 198.51.100.10/24 dev under_b && ip -n $NB link set under_b up &&
        $IN_R sysctl -qw net.ipv4.ip_forward=1 &&
        ip -n $NA route add default via 192.0.2.1 &&
        ip -n $NB route add default via 198.51.100.1 || return 1
}
setup || skip "cannot make network namespaces and veth pairs"

# The same path routed over IPv6 as well, from the documentation prefix.
setup_ipv6() {
    $IN_A sysctl -qw net.ipv6.conf.under_a.disable_ipv6=0 &&
        $IN_B sysctl -qw net.ipv6.conf.under_b.disable_ipv6=0 &&
        $IN_R sysctl -qw net.ipv6.conf.all.forwarding=1 &&
        ip -n $NA addr add 2001:db8:a::10/64 dev under_a nodad &&
        ip -n $NR addr add 2001:db8:a::1/64 dev under_ra nodad &&
        ip -n $NR addr add 2001:db8:b::1/64 dev under_rb nodad &&
        ip -n $NB addr add 2001:db8:b::10/64 dev under_b nodad &&
        ip -n $NA route add default via 2001:db8:a::1 &&
        ip -n $NB route add default via 2001:db8:b::1
}
UNDERLAY_IPV6=yes
setup_ipv6 2>/dev/null || UNDERLAY_IPV6=

# As the README's example makes them, hardware addresses included: vxlan0 in A and B, between
# A's underlay address $1 and B's $2.
MAC_A=02:00:00:00:00:0a
MAC_B=02:00:00:00:00:0b
make_vxlan() {
    ip -n $NA link del vxlan0 2>/dev/null
    ip -n $NB link del vxlan0 2>/dev/null
    ip -n $NA link add vxlan0 address $MAC_A type vxlan id 42 local $1 remote $2 \
        dstport 4789 dev under_a 2>"$WORK/vxlan.err" &&
        ip -n $NB link add vxlan0 address $MAC_B type vxlan id 42 local $2 remote $1 \
            dstport 4789 dev under_b 2>>"$WORK/vxlan.err" &&
        $IN_A sysctl -qw net.ipv6.conf.vxlan0.disable_ipv6=1 &&
        $IN_B sysctl -qw net.ipv6.conf.vxlan0.disable_ipv6=1 &&
        ip -n $NA link set vxlan0 up && ip -n $NB link set vxlan0 up
}
make_vxlan 192.0.2.10 198.51.100.10 ||
    skip "no VXLAN device: $(tr -cd '[:print:]' <"$WORK/vxlan.err")"
UNDER_A=192.0.2.10
# The taps, made after this, have IPv6.
$IN_A sysctl -qw net.ipv6.conf.default.disable_ipv6=0 &&
    $IN_B sysctl -qw net.ipv6.conf.default.disable_ipv6=0 || fail "IPv6 for the taps"
$IN_A ping -q -c 1 -W 2 198.51.100.10 >/dev/null || fail "the underlay routes no ping from A to B"

# The VXLAN device is the underlay's MTU less outer IPv4 20, UDP 8, VXLAN 8 and the inner
# Ethernet header 14. The link refuses --max-size 1500 on it, in one line that says why.
MTU=$(ip -n $NA -o link show vxlan0 | sed -n 's/.* mtu \([0-9]*\) .*/\1/p')
[ "$MTU" = 1450 ] || fail "vxlan0 has MTU $MTU over a 1500-byte underlay, not 1450"
if out=$($IN_A "$AGGR" link --dev vxlan0 --peer "$MAC_B" --tap aggr_refused 2>&1); then
    fail "a link with --max-size 1500 on a 1450-byte VXLAN device started"
elif grep -q 'MTU 1450, less than --max-size 1500' <<<"$out"; then
    pass "--max-size 1500 refused on vxlan0: $out"
else
    fail "--max-size 1500 on vxlan0 refused, but not for its MTU: $out"
fi

# Starts a link on each VXLAN device with the given options; returns once both answer on their
# status sockets. Sets PID_A, PID_B, LOG_A, LOG_B.
start_links() {
    LOG_A=$WORK/link_a.log
    LOG_B=$WORK/link_b.log
    RUNTIME_DIRECTORY=$WORK/run_a ip netns exec $NA "$AGGR" -v link --dev vxlan0 \
        --peer "$MAC_B" --address 192.0.2.129/25 --address 2001:db8:c::1/64 --max-size $MTU \
        "$@" 2>"$LOG_A" &
    PID_A=$!
    RUNTIME_DIRECTORY=$WORK/run_b ip netns exec $NB "$AGGR" -v link --dev vxlan0 \
        --peer "$MAC_A" --address 192.0.2.130/25 --address 2001:db8:c::2/64 --max-size $MTU \
        "$@" 2>"$LOG_B" &
    PID_B=$!
    PIDS+=($PID_A $PID_B)
    local i
    for i in $(seq 100); do
        RUNTIME_DIRECTORY=$WORK/run_a timeout 2 ip netns exec $NA "$AGGR" link status \
            --tap aggr0 >/dev/null 2>&1 &&
            RUNTIME_DIRECTORY=$WORK/run_b timeout 2 ip netns exec $NB "$AGGR" link status \
                --tap aggr0 >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

check_pings() {
    local label=$1 size
    # MTU - 28 bytes of ICMP payload make a packet of the tap's MTU, in a frame of its own.
    for size in 56 $((MTU - 28)); do
        $IN_A ping -q -M "do" -c 2 -i 0.2 -W 2 -s $size 192.0.2.130 >/dev/null ||
            fail "$label: ping a->b size $size"
        $IN_B ping -q -M "do" -c 2 -i 0.2 -W 2 -s $size 192.0.2.129 >/dev/null ||
            fail "$label: ping b->a size $size"
    done
    # IPv6 through the taps, in 0x88B5 frames, whose kind takes 2 bytes of the frame: the tap's
    # IPv6 MTU is MTU - 2, MTU - 50 bytes of ICMPv6 payload.
    for size in 56 $((MTU - 50)); do
        $IN_A ping -6 -q -M "do" -c 2 -i 0.2 -W 2 -s $size 2001:db8:c::2 >/dev/null ||
            fail "$label: ping -6 a->b size $size"
        $IN_B ping -6 -q -M "do" -c 2 -i 0.2 -W 2 -s $size 2001:db8:c::1 >/dev/null ||
            fail "$label: ping -6 b->a size $size"
    done
    pass "$label: pings both ways, IPv4 and IPv6"
}

head -c 1000000 /dev/urandom >"$WORK/payload"
PAYLOAD_SUM=$(sha256sum <"$WORK/payload" | cut -d' ' -f1)

# A burst of small UDP datagrams from A to B, all delivered, while R captures the underlay.
# Each captured datagram must be VXLAN (network identifier 42) to port 4789 carrying a frame
# from A's VXLAN device to B's of an aggregate type (0x9000, 0x9001 or 0x88B5; $2 the one the
# mode sends the burst in); there must be fewer of them than datagrams, and in plain frames
# (whose IPv4 packets the check walks) several packets in a frame.
UDP_COUNT=2000
check_burst() {
    local label=$1 type=$2 cap=$WORK/underlay.pcap
    rm -f "$cap"
    timeout 30 ip netns exec $NR tcpdump -i under_rb -n --immediate-mode -U -w "$cap" \
        src host $UNDER_A 2>"$cap.log" &
    local capture=$!
    PIDS+=($capture)
    wait_for_line "$cap.log" 'listening on' || fail "$label: underlay capture did not start"
    udp_burst "$label" $NA $NB 192.0.2.130 $UDP_COUNT
    sleep 0.2 # the last frames reach the file
    kill -INT $capture 2>/dev/null
    wait $capture 2>/dev/null
    local verdict
    verdict=$(python3 - "$cap" "$MAC_A" "$MAC_B" "$type" <<'EOF'
import struct, sys
path, mac_a, mac_b, want = sys.argv[1], bytes.fromhex(sys.argv[2].replace(':', '')), \
    bytes.fromhex(sys.argv[3].replace(':', '')), int(sys.argv[4], 16)
data = open(path, 'rb').read()
endian = '<' if data[:4] == b'\xd4\xc3\xb2\xa1' else '>'
if struct.unpack(endian + 'I', data[20:24])[0] != 1:
    sys.exit('the capture is not Ethernet')
off, frames, wanted, packets, most, bad = 24, 0, 0, 0, 0, []
while off + 16 <= len(data):
    caplen, = struct.unpack(endian + 'I', data[off + 8:off + 12])
    f = data[off + 16:off + 16 + caplen]
    off += 16 + caplen
    if f[12:14] == b'\x08\x00':
        udp, proto = 14 + (f[14] & 15) * 4, f[23]
    elif f[12:14] == b'\x86\xdd':
        udp, proto = 14 + 40, f[20]
        if proto in (0, 58):
            continue  # neighbour discovery and multicast listener reports between R and B
    else:
        continue  # ARP
    if proto != 17 or struct.unpack('>H', f[udp + 2:udp + 4])[0] != 4789:
        bad.append('not UDP to port 4789')
        continue
    vx = udp + 8
    if f[vx] & 8 == 0 or f[vx + 4:vx + 7] != b'\x00\x00\x2a':
        bad.append('not VXLAN network 42')
        continue
    inner = f[vx + 8:]
    kind = struct.unpack('>H', inner[12:14])[0]
    frames += 1
    if inner[:6] != mac_b or inner[6:12] != mac_a or kind not in (0x9000, 0x9001, 0x88B5):
        bad.append('inner frame %s > %s type %04x' % (inner[6:12].hex(), inner[:6].hex(), kind))
        continue
    if kind != want:
        continue
    wanted += 1
    if kind == 0x9000:
        at, k = 14, 0
        while at + 20 <= len(inner) and inner[at] >> 4 == 4:
            length = struct.unpack('>H', inner[at + 2:at + 4])[0]
            if length < 20 or at + length > len(inner):
                sys.exit('a plain frame whose packet at %d claims %d bytes' % (at, length))
            at += length
            k += 1
        packets += k
        most = max(most, k)
if bad:
    sys.exit('%d frames wrong, first: %s' % (len(bad), bad[0]))
print(frames, wanted, packets, most)
EOF
    ) || {
        fail "$label: underlay capture: $verdict"
        return
    }
    local frames wanted packets most
    read -r frames wanted packets most <<<"$verdict"
    if [ "$frames" -gt 0 ] && [ "$frames" -lt $UDP_COUNT ] && [ "$wanted" -gt 0 ]; then
        pass "$label: the burst took $frames VXLAN datagrams, $wanted of type $type"
    else
        fail "$label: the burst took $frames VXLAN datagrams ($wanted of type $type) for $UDP_COUNT"
    fi
    if [ $type = 9000 ]; then
        [ "$most" -gt 1 ] && [ "$packets" -gt "$frames" ] &&
            pass "$label: $packets packets in $frames plain frames, up to $most in one" ||
            fail "$label: $packets packets in $frames plain frames, at most $most in one"
    fi
}

# Each mode of $@ in turn, over the VXLAN devices as they are; $1 labels the underlay.
run_modes() {
    local under=$1 mode label type
    shift
    for mode in "$@"; do
        label="$mode, $under"
        type=9001
        [ $mode = plain ] && type=9000
        if ! start_links --mode $mode; then
            fail "$label: links did not start: $(cat "$LOG_A" "$LOG_B")"
            stop_links
            continue
        fi
        check_pings "$label"
        tcp_transfer "$label" $NA $NB 192.0.2.130 5001
        tcp_transfer "$label" $NB $NA 192.0.2.129 5002
        check_burst "$label" $type
        stop_links
    done
}
run_modes "IPv4 underlay" plain header-data

# Over IPv6 the outer header is 40 bytes: vxlan0 has 1500 - 70 = 1430.
if [ -z "$UNDERLAY_IPV6" ]; then
    echo "e2e_vxlan: skipped: the IPv6 underlay (no IPv6 in the namespaces)"
elif ! make_vxlan 2001:db8:a::10 2001:db8:b::10; then
    fail "no VXLAN device over IPv6: $(tr -cd '[:print:]' <"$WORK/vxlan.err")"
else
    UNDER_A=2001:db8:a::10
    MTU=$(ip -n $NA -o link show vxlan0 | sed -n 's/.* mtu \([0-9]*\) .*/\1/p')
    [ "$MTU" = 1430 ] || fail "vxlan0 has MTU $MTU over a 1500-byte IPv6 underlay, not 1430"
    run_modes "IPv6 underlay" header-data
fi

exit $FAILED
