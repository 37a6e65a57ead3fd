#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End-to-end test of `aggr link`: two network namespaces joined by a veth pair that carries no
# IPv4 of its own, `aggr link` in each, and IPv4 between the two taps (192.0.2.1 and
# 192.0.2.2). In each mode: pings both ways at several sizes and with the record-route option,
# a TCP transfer each way compared by digest, a burst of small UDP datagrams all delivered, a
# capture on the veth that shows only aggregate frames (and fewer frames than packets under
# the burst); then the same transfers with four receive threads, where a sequence-numbered UDP
# stream over several flows must arrive with no flow reordered or changed (also with UDP runs
# coalesced into super-packets; B then also forwards UDP and TCP to a third namespace, where
# they must arrive as A's frames carried them, byte for byte), and SIGTERM's clean-up. Then the
# veths become a link that charges per frame (stab + tbf): with the defaults an idle ping goes
# one packet a frame, a flood fills frames of several packets, a ping beside a flood keeps a
# short round trip, and TCP crosses intact; and with the defaults on the unlimited veth a soak
# of TCP beside small UDP loses no frame in the receive socket. As a
# daemon: the checks of the device at start-up, the addresses and routes the link sets, status
# over its socket, the metrics file, SIGUSR1, the readiness notice, a restart that brings routing
# back, and journal priorities.
#
# Usage: e2e_link.sh BUILD_DIR. Exit 77: the machine cannot run it (no tun device, no netns).
set -u

BUILD=${1:?usage: e2e_link.sh BUILD_DIR}
AGGR=$BUILD/tools/aggr
T=5 # seconds allowed for one step

source "$(dirname "$0")/support/link_e2e_checks.sh"
link_e2e_checks e2e_link ip tcpdump ping socat python3 sha256sum timeout ethtool

NA=aggr_e2e_a_$$
NB=aggr_e2e_b_$$
NC=aggr_e2e_c_$$ # behind B, for packets B forwards
WORK=$(mktemp -d)
PIDS=()

source "$(dirname "$0")/support/netns_pair.sh"
source "$(dirname "$0")/support/link_checks.sh"
trap 'netns_pair_cleanup; ip netns del $NC 2>/dev/null' EXIT
trap 'exit 1' INT TERM

netns_pair_setup || skip "cannot make network namespaces and a veth pair"
IN_A="timeout $T ip netns exec $NA"
IN_B="timeout $T ip netns exec $NB"
IN_C="timeout $T ip netns exec $NC"


# Frames in a capture that match a filter. tcpdump follows frames of a type it does not know
# with indented hex lines; only the first line of each frame starts at the margin.
count_frames() {
    tcpdump -r "$1" -n "${@:2}" 2>/dev/null | grep -c '^[^[:space:]]'
}

check_pings() {
    local label=$1 size
    for size in 0 56 500 1000 1472; do
        $IN_A ping -q -c 2 -i 0.2 -W 2 -s $size 192.0.2.2 >/dev/null ||
            fail "$label: ping a->b size $size"
        $IN_B ping -q -c 2 -i 0.2 -W 2 -s $size 192.0.2.1 >/dev/null ||
            fail "$label: ping b->a size $size"
    done
    # Record route: an IPv4 header with options, carried and rebuilt like any other.
    $IN_A ping -q -R -c 2 -i 0.2 -W 2 192.0.2.2 >/dev/null || fail "$label: ping -R a->b"
    $IN_B ping -q -R -c 2 -i 0.2 -W 2 -s 1000 192.0.2.1 >/dev/null || fail "$label: ping -R b->a"
    pass "$label: pings"
}

# Starts a capture on veth_b into $1 with filter $2 and waits until tcpdump is listening.
# Sets CAPTURE to its PID.
start_capture() {
    ip netns exec $NB timeout 120 tcpdump -i veth_b -n --immediate-mode -U -w "$1" ${2:+"$2"} 2>"$1.log" &
    CAPTURE=$!
    PIDS+=($CAPTURE)
    wait_for_line "$1.log" 'listening on'
}

stop_capture() {
    sleep 0.2 # the last frames reach the file
    kill -INT $CAPTURE 2>/dev/null
    wait $CAPTURE 2>/dev/null
}

check_tcp() {
    tcp_transfer "$1" $NA $NB 192.0.2.2 5001
    tcp_transfer "$1" $NB $NA 192.0.2.1 5002
}

# A burst of small UDP datagrams all delivered, in fewer frames than datagrams (counted in a
# capture on the veth).
UDP_COUNT=2000
check_udp_burst() {
    local label=$1 cap=$WORK/burst.pcap
    start_capture "$cap" "ether src $MAC_A" || fail "$label: burst capture did not start"
    udp_burst "$label" $NA $NB 192.0.2.2 $UDP_COUNT
    stop_capture
    local frames
    frames=$(count_frames "$cap")
    if [ "$frames" -gt 0 ] && [ "$frames" -lt $UDP_COUNT ]; then
        pass "$label: the burst took $frames frames"
    else
        fail "$label: the burst took $frames frames for $UDP_COUNT datagrams"
    fi
}

# Whether the running kernel takes UDP super-packets written into a tap (Linux 6.2 on).
kernel_takes_udp_gso() {
    local major minor
    IFS=. read -r major minor _ <<<"$(uname -r)"
    [ "${major:-0}" -gt 6 ] || { [ "${major:-0}" -eq 6 ] && [ "${minor%%[!0-9]*}" -ge 2 ]; }
}

# B's count of super-packets written into its tap, from its figures (SIGUSR1).
received_supers() {
    kill -USR1 $PID_B
    sleep 0.3
    logged_figure "$LOG_B" received "super packets"
}

# Several flows of sequence-numbered UDP datagrams sent as fast as python can, from connected
# sockets (so their identifications count up, as runs that may be coalesced need): datagrams
# may be lost (the tap's queue overflows), but within a flow none may arrive before one sent
# earlier, and none changed. Every sixteenth datagram of a flow is longer than the MTU, so that
# its fragments share frames and batches with whole datagrams of the same flow; not with
# several sender threads, which the tap's steering gives a fragment by its addresses alone, as
# the kernel's own multi-queue tap does (the man page says so). With UDP coalesced, B must have
# written super-packets meanwhile.
order_datagram() {
    echo "def datagram(seq):
    return b'%08d' % seq + bytes((seq * 7 + j) & 0xFF for j in range($1 if seq % 16 == 5 else 56))"
}
check_udp_order() {
    local label=$1 got=$WORK/order_got supers_before=0 longest=2992
    case "$label" in *"send threads"*) longest=56 ;; esac
    rm -f "$got"
    case "$label" in *"UDP coalesced"*) supers_before=$(received_supers) ;; esac
    timeout 30 ip netns exec $NB python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, 33, 1 << 23)  # SO_RCVBUFFORCE
s.bind(('192.0.2.2', 5004))
s.settimeout(2)
$(order_datagram $longest)
last, n, reordered, changed = {}, 0, 0, 0
try:
    while True:
        data, (host, port) = s.recvfrom(4096)
        seq = int(data[:8])
        if data != datagram(seq):
            changed += 1
        if seq <= last.get(port, -1):
            reordered += 1
        last[port] = seq
        n += 1
except socket.timeout:
    pass
open('$got', 'w').write('%d %d %d' % (n, reordered, changed))
" &
    local listener=$!
    PIDS+=($listener)
    wait_listening $NB u 5004 || fail "$label: no UDP listener for the order check"
    timeout 20 ip netns exec $NA python3 -c "
import socket
flows = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(8)]
for f in flows:
    f.connect(('192.0.2.2', 5004))
$(order_datagram $longest)
for i in range(40000):
    seq = i // 8
    try:
        flows[i % 8].send(datagram(seq))
    except OSError:
        pass
" || fail "$label: UDP send for the order check"
    wait $listener || fail "$label: UDP receiver for the order check"
    local n reordered changed
    read -r n reordered changed <"$got"
    if [ "${n:-0}" -gt 10000 ] && [ "${reordered:-1}" -eq 0 ] && [ "${changed:-1}" -eq 0 ]; then
        pass "$label: $n datagrams over 8 flows, none reordered or changed"
    else
        fail "$label: ${n:-0} datagrams over 8 flows, ${reordered:-?} reordered, ${changed:-?} changed"
    fi
    case "$label" in
    *"UDP coalesced"*)
        local supers_after
        supers_after=$(received_supers)
        if ! kernel_takes_udp_gso; then
            pass "$label: kernel $(uname -r) takes no UDP super-packets on a tap: datagrams went alone"
        elif [ "${supers_after:-0}" -gt "${supers_before:-0}" ]; then
            pass "$label: $((supers_after - supers_before)) UDP super-packets written into B's tap"
        else
            fail "$label: no UDP super-packets written ($supers_before, then $supers_after)"
        fi
        ;;
    esac
}

# Traffic from A to a host C behind B, which B forwards out of a veth that segments in software
# and finishes checksums (no offloads): UDP datagrams from connected sockets and a TCP stream, so
# the super-packets B's link writes are cut by B's own stack. What C receives must be what the
# frames from A carried (the veth's capture, split by `aggr decompress`), byte for byte but the
# TTL and header checksum that forwarding changes, each flow in order and none twice. Packets
# may be lost (A's tap queue; B's receive socket under load, TCP then sends them again), not
# changed. C's veth coalesces nothing (no GRO), so its capture shows each packet B sent.
check_forwarded() {
    local label=$1 frames=$WORK/fwd_frames.pcap got=$WORK/fwd_c.pcap supers_before
    ip netns add $NC &&
        ip link add veth_bc netns $NB type veth peer name veth_c netns $NC &&
        $IN_B sysctl -qw net.ipv4.ip_forward=1 &&
        ip -n $NB addr add 198.51.100.1/24 dev veth_bc && ip -n $NB link set veth_bc up &&
        $IN_B ethtool -K veth_bc tx off tx-udp-segmentation off >/dev/null &&
        $IN_C ethtool -K veth_c gro off >/dev/null &&
        $IN_C sysctl -qw net.ipv6.conf.all.disable_ipv6=1 &&
        ip -n $NC link set lo up && ip -n $NC addr add 198.51.100.2/24 dev veth_c &&
        ip -n $NC link set veth_c up && ip -n $NC route add default via 198.51.100.1 &&
        ip -n $NA route add 198.51.100.0/24 via 192.0.2.2 &&
        $IN_A ping -q -c 1 -W 2 198.51.100.2 >/dev/null || {
        fail "$label: no host behind B to forward to"
        ip netns del $NC 2>/dev/null
        return
    }
    supers_before=$(received_supers)
    timeout 60 ip netns exec $NB tcpdump -i veth_b -n -B 32768 -w "$frames" \
        ether src $MAC_A 2>"$frames.log" &
    local cap_b=$!
    timeout 60 ip netns exec $NC tcpdump -i veth_c -n -B 32768 -w "$got" \
        dst host 198.51.100.2 and \( udp dst port 5005 or tcp dst port 5006 \) 2>"$got.log" &
    local cap_c=$!
    PIDS+=($cap_b $cap_c)
    wait_for_line "$frames.log" 'listening on' && wait_for_line "$got.log" 'listening on' ||
        fail "$label: captures for forwarding did not start"
    timeout 20 ip netns exec $NC python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('198.51.100.2', 5005))
s.settimeout(2)
try:
    while True:
        s.recv(2048)
except socket.timeout:
    pass
" &
    local sink=$!
    PIDS+=($sink)
    wait_listening $NC u 5005 || fail "$label: no UDP sink in C"
    timeout 20 ip netns exec $NA python3 -c "
import socket, time
flows = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(4)]
for f in flows:
    f.connect(('198.51.100.2', 5005))
for burst in range(100):
    for i in range(40):
        try:
            flows[i % 4].send(b'%04d%04d' % (burst, i) + bytes((burst + i + j) & 0xFF for j in range(56)))
        except OSError:
            pass
    time.sleep(0.002)
" || fail "$label: UDP send to C"
    wait $sink
    tcp_transfer "$label, forwarded" $NA $NC 198.51.100.2 5006
    # The captures hand over a partly filled buffer only after a second without more (they
    # are not in immediate mode, so as not to miss frames under load): wait that out.
    sleep 1.5
    kill -INT $cap_b $cap_c 2>/dev/null
    wait $cap_b $cap_c 2>/dev/null
    local verdict
    "$AGGR" decompress "$frames" "$frames.split" >/dev/null 2>&1 ||
        fail "$label: the veth's capture does not decompress"
    verdict=$(python3 - "$frames.split" "$got" <<'PY'
import struct, sys

def packets(path):
    data = open(path, 'rb').read()
    link = struct.unpack('<I', data[20:24])[0]
    skip = 14 if link == 1 else 0
    out, at = [], 24
    while at + 16 <= len(data):
        incl = struct.unpack('<I', data[at + 8:at + 12])[0]
        p = data[at + 16 + skip:at + 16 + incl]
        at += 16 + incl
        # A's traffic to C: UDP to 5005, TCP to 5006.
        if len(p) >= 24 and p[16:20] == bytes([198, 51, 100, 2]) and \
                (p[9], p[22:24]) in ((17, b'\x13\x8d'), (6, b'\x13\x8e')):
            out.append(p)
    return out

def csum(b):
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s

def flows(pkts):
    by = {}
    for p in pkts:
        by.setdefault((p[9], p[20:22]), []).append(p)
    return by

sent, got = flows(packets(sys.argv[1])), flows(packets(sys.argv[2]))
count = lambda fl, proto: sum(len(v) for k, v in fl.items() if k[0] == proto)
# A packet is looked up by its flow and identification, but that names no packet for sure: a
# stream of a few thousand segments may wrap its identification round, and the stack sends
# some packets of the flow with 0 (the last ACK, from TIME_WAIT). So each packet C got must be
# one of the frames' packets with its identification, forwarded unchanged, and the first such
# after the one matched before it; with one only before that, it came reordered (or twice).
# A capture that missed a frame leaves the packets it carried unverified, not failed.
index = {}
for key, out in sent.items():
    for i, s in enumerate(out):
        index.setdefault(key + (s[4:6],), []).append((i, s))

def forwarded(s, p):
    # The TTL one less and the header checksum made again, all else the same.
    return (s[:8] == p[:8] and s[9] == p[9] and s[12:] == p[12:] and p[8] == s[8] - 1 and
            csum(p[:20]) == 0xFFFF)

bad = unverified = 0
for key, out in got.items():
    last = -1
    for p in out:
        hits = index.get(key + (p[4:6],))
        if hits is None:
            unverified += 1
            continue
        ahead = [i for i, s in hits if i > last and forwarded(s, p)]
        if ahead:
            last = ahead[0]
        else:
            bad += 1
print(count(sent, 17), count(got, 17), count(sent, 6), count(got, 6), bad, unverified)
PY
)
    local udp_sent udp_got tcp_sent tcp_got bad unverified supers_after
    read -r udp_sent udp_got tcp_sent tcp_got bad unverified <<<"$verdict"
    supers_after=$(received_supers)
    # Under load the frames' capture may miss some (tcpdump says how many): then at most a
    # tenth of what C got may go unverified, otherwise none.
    local missed allowed=0
    missed=$(sed -n 's/^\([0-9]*\) packets\{0,1\} dropped by kernel$/\1/p' "$frames.log")
    [ "${missed:-0}" -gt 0 ] && allowed=$(((${udp_got:-0} + ${tcp_got:-0}) / 10))
    if [ "${bad:-1}" -eq 0 ] && [ "${udp_got:-0}" -gt 0 ] && [ "${tcp_got:-0}" -gt 1000 ] &&
        [ "${unverified:-1}" -le "$allowed" ]; then
        pass "$label: forwarded by B to C as A's frames carried them, in order: $udp_got datagrams and $tcp_got TCP segments ($unverified not in the frames' capture, which missed ${missed:-0})"
    else
        fail "$label: forwarded to C: '$verdict' (UDP in the frames, at C, TCP in the frames, at C, changed or reordered, not in the frames' capture)"
    fi
    if kernel_takes_udp_gso && [ "${supers_after:-0}" -le "${supers_before:-0}" ]; then
        fail "$label: no super-packets written while forwarding"
    fi
    ip -n $NA route del 198.51.100.0/24 2>/dev/null
    ip netns del $NC
}

# The sending side's "frames packets" so far, from its figures (SIGUSR1).
sent_figures() {
    kill -USR1 $PID_A
    sleep 0.3
    echo "$(logged_figure "$LOG_A" sent frames) $(logged_figure "$LOG_A" sent packets)"
}

# A ping every 20 ms beside a flood of small datagrams over 16 flows, far more than the link
# carries: the flood's flows queue in the sender, the ping's passes them, so its round trip stays
# short (the tap's one queue held it behind the whole flood, 85 ms). The bound is loose, for a
# busy machine; bench/link_bench.sh has the tight figure. Most pings must come back (a busy
# machine may drop a few in the tap's queue, before the link reads them).
check_sparse_beside_flood() {
    local label=$1 out=$WORK/sparse_ping
    timeout 20 ip netns exec $NA python3 -c "
import socket, time
flows = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(16)]
end = time.monotonic() + 4
i = 0
while time.monotonic() < end:
    try:
        flows[i % 16].sendto(b'%08d' % i, ('192.0.2.2', 5007))
    except OSError:
        pass  # the tap's queue is full for a moment
    i += 1
" &
    local flood=$!
    PIDS+=($flood)
    sleep 0.5
    timeout 10 ip netns exec $NA ping -n -c 100 -i 0.02 -W 1 192.0.2.2 >"$out" 2>/dev/null
    wait $flood
    python3 - "$out" <<'PY' && pass "$label: $(cat "$out.verdict")" || fail "$label: $(cat "$out.verdict" 2>/dev/null)"
import re, sys
times = sorted(float(t) for t in re.findall(r"time=([0-9.]+) ms", open(sys.argv[1]).read()))
ok = len(times) >= 80 and times[max(0, int(len(times) * 0.99) - 1)] < 20
verdict = "ping beside a flood: %d of 100 back" % len(times)
if times:
    verdict += ", p50 %.1f ms, p99 %.1f ms (bound 20)" % (times[len(times) // 2],
                                                          times[max(0, int(len(times) * 0.99) - 1)])
open(sys.argv[1] + ".verdict", "w").write(verdict)
sys.exit(0 if ok else 1)
PY
}

# B's count of frames its receive socket dropped, from its figures (SIGUSR1).
receive_socket_drops() {
    kill -USR1 $PID_B
    sleep 0.3
    logged_figure "$LOG_B" drops "receive socket frames"
}

# With the defaults over the unlimited veth, a paced TCP stream beside small UDP datagrams (as a
# busy link carries downloads beside DNS and voice) for SOAK_SECONDS (30): B's receive socket
# loses no frame, per the link's own figures (a frame lost there crossed the link for nothing).
SOAK_SECONDS=30
check_soak() {
    local label="soak, defaults" before after
    start_links || {
        fail "$label: links did not start"
        return
    }
    before=$(receive_socket_drops)
    timeout $((SOAK_SECONDS + 20)) ip netns exec $NB socat -u TCP-LISTEN:5008,reuseaddr OPEN:/dev/null &
    local listener=$!
    PIDS+=($listener)
    wait_listening $NB t 5008 || fail "$label: no TCP listener"
    timeout $((SOAK_SECONDS + 20)) ip netns exec $NA python3 -c "
import os, socket, time
s = socket.create_connection(('192.0.2.2', 5008))
s.setsockopt(socket.SOL_SOCKET, 47, 25_000_000)  # SO_MAX_PACING_RATE: 200 Mbit/s
data = os.urandom(1 << 16)
end = time.monotonic() + $SOAK_SECONDS
while time.monotonic() < end:
    s.sendall(data)
" &
    local tcp=$!
    PIDS+=($tcp)
    # 20 000 small datagrams a second over 8 flows, paced in groups of 100.
    timeout $((SOAK_SECONDS + 20)) ip netns exec $NA python3 -c "
import socket, time
flows = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(8)]
start = time.monotonic()
i = 0
while time.monotonic() - start < $SOAK_SECONDS:
    for _ in range(100):
        try:
            flows[i % 8].sendto(b'%08d' % i, ('192.0.2.2', 5009))
        except OSError:
            pass
        i += 1
    delay = start + i / 20000 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
" || fail "$label: UDP load"
    wait $tcp || fail "$label: TCP stream"
    wait $listener
    after=$(receive_socket_drops)
    if [ -n "$before" ] && [ -n "$after" ] && [ "$after" -eq "$before" ]; then
        pass "$label: $SOAK_SECONDS s of TCP beside small UDP lost no frame in B's receive socket"
    else
        fail "$label: B's receive socket dropped $((${after:-0} - ${before:-0})) frames"
    fi
    stop_links
}

# The veths as a link that charges 500 bytes of airtime per frame, at 10 Mbit/s. With the
# defaults, frames fill by themselves: an idle ping takes one packet a frame, a flood of small
# datagrams frames of several; and TCP, at the link's pace, arrives intact.
check_frame_cost_link() {
    local label="frame-cost link" dev ns f0 p0 f1 p1
    for ns in $NA $NB; do
        dev=veth_a
        [ $ns = $NB ] && dev=veth_b
        timeout $T tc -n $ns qdisc add dev $dev root stab overhead 500 linklayer ethernet \
            tbf rate 10mbit burst 16k latency 20ms || {
            fail "$label: cannot shape $dev"
            return
        }
    done
    start_links || {
        fail "$label: links did not start"
        return
    }
    read -r f0 p0 <<<"$(sent_figures)"
    $IN_A ping -q -c 5 -i 0.2 -W 2 192.0.2.2 >/dev/null || fail "$label: idle ping"
    read -r f1 p1 <<<"$(sent_figures)"
    if [ $((p1 - p0)) -ge 5 ] && [ $((f1 - f0)) -eq $((p1 - p0)) ]; then
        pass "$label: idle ping went one packet a frame ($((p1 - p0)) packets)"
    else
        fail "$label: idle ping took $((f1 - f0)) frames for $((p1 - p0)) packets"
    fi
    timeout 20 ip netns exec $NA python3 -c "
import socket, time
flows = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(16)]
end = time.monotonic() + 1
i = 0
while time.monotonic() < end:
    flows[i % 16].sendto(b'%08d' % i, ('192.0.2.2', 5005))
    i += 1
" || fail "$label: UDP flood"
    read -r f0 p0 <<<"$(sent_figures)"
    if [ $((f0 - f1)) -gt 0 ] && [ $((p0 - p1)) -ge $((4 * (f0 - f1))) ]; then
        pass "$label: a flood went $((p0 - p1)) packets in $((f0 - f1)) frames"
    else
        fail "$label: a flood went $((p0 - p1)) packets in $((f0 - f1)) frames"
    fi
    check_sparse_beside_flood "$label"
    tcp_transfer "$label" $NA $NB 192.0.2.2 5006
    stop_links
    check_stop_logs "$label"
    for ns in $NA $NB; do
        dev=veth_a
        [ $ns = $NB ] && dev=veth_b
        tc -n $ns qdisc del dev $dev root 2>/dev/null
    done
}

# Runs one mode: the capture on veth_b spans the pings, transfers and burst.
run_mode() {
    local label=$1
    shift
    start_links "$@" || {
        fail "$label: links did not start"
        return
    }
    local cap=$WORK/cap.pcap all
    start_capture "$cap" || fail "$label: capture did not start"
    all=$CAPTURE
    check_pings "$label"
    check_tcp "$label"
    check_offloads "$label"
    check_udp_burst "$label"
    case "$label" in *threads* | *"no offload"*) check_udp_order "$label" ;; esac
    case "$label" in *"UDP coalesced"*) check_forwarded "$label" ;; esac
    CAPTURE=$all
    stop_capture

    local other
    other=$(count_frames "$cap" 'not (ether proto 0x9000 or ether proto 0x9001 or ether proto 0x88b5)')
    [ "$other" -eq 0 ] || fail "$label: $other frames on the veth that are not aggregate frames"
    local total
    total=$(count_frames "$cap")
    [ "$total" -gt 0 ] || fail "$label: capture saw no frames"
    pass "$label: capture of $total frames holds only 0x9000/0x9001"
    check_figures "$label"
    stop_links
    check_stop_logs "$label"
}

# SIGUSR1 prints the figures; the sender's show fewer frames than packets after the burst.
check_figures() {
    local label=$1
    kill -USR1 $PID_A
    sleep 0.3
    local line frames packets
    line=$(grep '^aggr link: sent: ' "$LOG_A" | tail -1)
    frames=$(logged_figure "$LOG_A" sent frames)
    packets=$(logged_figure "$LOG_A" sent packets)
    if [ -n "$frames" ] && [ -n "$packets" ] && [ "$frames" -lt "$packets" ]; then
        pass "$label: figures on SIGUSR1: $packets packets in $frames frames"
    else
        fail "$label: figures on SIGUSR1: '$line'"
    fi
}

# The TCP transfers each way went through the tap's offloads: each side read super-packets
# from its tap and cut them, and wrote the segments it received coalesced; with --no-offload
# neither.
check_offloads() {
    local label=$1 log line counts
    kill -USR1 $PID_A $PID_B
    sleep 0.3
    for log in "$LOG_A" "$LOG_B"; do
        line="$(grep '^aggr link: sent: ' "$log" | tail -1); $(grep '^aggr link: received: ' "$log" | tail -1)"
        read_supers=$(logged_figure "$log" sent "super packets")
        cut=$(logged_figure "$log" sent "segments cut")
        written=$(logged_figure "$log" received "super packets")
        coalesced=$(logged_figure "$log" received "segments coalesced")
        read_supers=${read_supers:-0} cut=${cut:-0} written=${written:-0} coalesced=${coalesced:-0}
        case "$label" in
        *"no offload"*)
            [ "$read_supers" -eq 0 ] && [ "$written" -eq 0 ] ||
                fail "$label: offloads used with --no-offload: '$line'"
            ;;
        *)
            [ "$read_supers" -gt 0 ] && [ "$cut" -gt "$read_supers" ] && [ "$written" -gt 0 ] &&
                [ "$coalesced" -gt "$written" ] ||
                fail "$label: TCP did not go through the offloads: '$line'"
            ;;
        esac
    done
    pass "$label: offload figures: $line"
}

check_stop_logs() {
    local label=$1 log
    for log in "$LOG_A" "$LOG_B"; do
        grep -qx 'deagr: registering proto' "$log" || fail "$label: no registering line in $log"
        grep -qx 'deagr: unregistering proto' "$log" ||
            fail "$label: no unregistering line in $log"
        # Every frame came from the peer, addressed to this host, and every record was good.
        grep '^deagr: ' "$log" | grep -qv 'registering proto$' &&
            fail "$label: handler complaints in $log"
        grep -q '^aggr link: rejections: ' "$log" && [ "$(logged_total "$log" rejections)" = 0 ] ||
            fail "$label: rejections in $log"
    done
    ip -n $NA link show aggr0 >/dev/null 2>&1 && fail "$label: tap left behind in $NA"
    ip -n $NB link show aggr0 >/dev/null 2>&1 && fail "$label: tap left behind in $NB"
    pass "$label: SIGTERM logged the unregistering and removed the taps"
}

head -c 3000000 /dev/urandom >"$WORK/payload"
# A third of the payload is text, so that the predictor has something to code.
seq 1 200000 >>"$WORK/payload"
PAYLOAD_SUM=$(sha256sum <"$WORK/payload" | cut -d' ' -f1)

# Runs the command after $1 and $2; it must exit 1 with one line that matches $2.
check_refused() {
    local label=$1 pattern=$2 out status
    shift 2
    out=$("$@" 2>&1)
    status=$?
    if [ $status -eq 1 ] && [ "$(echo "$out" | wc -l)" -eq 1 ] &&
        echo "$out" | grep -q "$pattern"; then
        pass "$label"
    else
        fail "$label: status $status, output '$out'"
    fi
}

# Without the capabilities the command says so in one line and exits 1.
if command -v setpriv >/dev/null; then
    check_refused "unprivileged run refused in one line" CAP_NET_ADMIN \
        timeout $T setpriv --reuid=65534 --regid=65534 --clear-groups \
        "$AGGR" link --dev veth_a --peer "$MAC_B"
fi

# Frames addressed to another host reach the handlers classed as such, which reject them; the
# receiving side counts the rejections.
check_misaddressed() {
    local real_peer=$MAC_B
    MAC_B=02:00:00:00:00:99
    start_links --mode plain || fail "misaddressed: links did not start"
    MAC_B=$real_peer
    $IN_A ping -q -c 3 -i 0.2 -W 1 192.0.2.2 >/dev/null && fail "misaddressed: ping answered"
    stop_links
    grep -qx 'deagr: packet type 3 (not PACKET_HOST)' "$LOG_B" ||
        fail "misaddressed: no PACKET_OTHERHOST rejection logged"
    [ "$(logged_figure "$LOG_B" rejections "not for host")" -gt 0 ] 2>/dev/null ||
        fail "misaddressed: rejections not counted by reason"
    [ "$(logged_figure "$LOG_B" received frames)" -gt 0 ] 2>/dev/null &&
        [ "$(logged_figure "$LOG_B" received "empty frames")" -gt 0 ] 2>/dev/null &&
        [ "$(logged_figure "$LOG_B" received packets)" = 0 ] ||
        fail "misaddressed: frames not counted as delivering nothing"
    pass "frames for another host rejected and counted"
}

# Aggregate frames from a host other than the named peer never reach the handlers: here B's link
# names a peer that is not A, so A's frames are dropped by the receive socket's filter, in the
# kernel, before the link reads them (and so before it could count them).
check_foreign_source() {
    local real_peer=$MAC_A
    MAC_A=02:00:00:00:00:98
    start_links --mode header-data || fail "foreign source: links did not start"
    MAC_A=$real_peer
    $IN_A ping -q -c 3 -i 0.2 -W 1 192.0.2.2 >/dev/null && fail "foreign source: ping answered"
    stop_links
    [ "$(logged_figure "$LOG_B" received frames)" = 0 ] ||
        fail "foreign source: frames reached the handlers"
    [ "$(logged_figure "$LOG_B" drops "not from peer")" = 0 ] ||
        fail "foreign source: frames read by the link"
    pass "frames from a host other than the peer dropped in the kernel"
}

# Start-up refuses a device that cannot carry the link, in one line that names it and says why;
# under the journal (JOURNAL_STREAM naming standard error) the line has the error priority.
check_device_checks() {
    ip -n $NA link set veth_a down
    check_refused "start-up check: device down" 'device veth_a is down (ip link set veth_a up)' \
        $IN_A "$AGGR" link --dev veth_a --peer "$MAC_B"
    ip -n $NA link set veth_a up
    check_refused "start-up check: not Ethernet" 'device lo is not an Ethernet device' \
        $IN_A "$AGGR" link --dev lo --peer "$MAC_B"
    check_refused "start-up check: MTU" 'device veth_a has MTU 1500, less than --max-size 9000' \
        $IN_A "$AGGR" link --dev veth_a --peer "$MAC_B" --max-size 9000

    local err=$WORK/journal_stream
    : >"$err"
    JOURNAL_STREAM=$(stat -c '%d:%i' "$err") $IN_A "$AGGR" link --dev lo --peer "$MAC_B" 2>>"$err"
    grep -q '^<3>aggr: link: device lo is not an Ethernet device' "$err" &&
        pass "error line with priority <3> when standard error is the journal" ||
        fail "journal priority: '$(cat "$err")'"
}

# A's link started again as the systemd unit starts it: options from a file (the route now in
# two halves, to show that a key repeats), a service manager's notify socket. Sets PID_A.
restart_link_a() {
    local conf=$WORK/a.conf
    cat >"$conf" <<EOF
# as in /etc/aggr/NAME.conf
dev = veth_a
peer = $MAC_B
address = 192.0.2.1/24
mode = header
route = 198.51.100.0/25
route = 198.51.100.128/25
metrics-file = $1
EOF
    NOTIFY_SOCKET=$WORK/notify RUNTIME_DIRECTORY=$RUN_A ip netns exec $NA "$AGGR" link \
        --config "$conf" 2>>"$LOG_A" &
    PID_A=$!
    PIDS+=($PID_A)
}

# The status answer (JSON) from A's link is what the traffic so far made it.
check_status_json() {
    local label=$1 json=$WORK/status.json
    RUNTIME_DIRECTORY=$RUN_A $IN_A "$AGGR" link status --tap aggr0 --json >"$json" ||
        fail "$label: status --json failed"
    python3 - "$json" "$MAC_B" <<'PY' && pass "$label: status over the socket" || fail "$label: status: $(cat "$json")"
import json, sys
s = json.load(open(sys.argv[1]))
# The one peer, heard from within the pings' time, with its own figures.
assert [p["address"] for p in s["peers"]] == [sys.argv[2].lower()], s
p = s["peers"][0]
assert p["last_frame_s"] is not None and 0 <= p["last_frame_s"] < 30, p
assert p["sent"]["packets"] >= 3 and p["received"]["packets"] >= 3, p
assert p["sent"]["frames"] >= 1 and p["packets_per_frame"]["sent"] >= 1, p
assert p["received"]["rejected_frames"] == 0 and "bytes_saved" in p, p
assert s["tap"] == "aggr0" and s["device"] == "veth_a" and s["up"] == 1, s
assert s["sent"]["packets"] >= 3 and s["received"]["packets"] >= 3, s
assert s["sent"]["frames"] >= 1 and s["packets_per_frame"]["sent"] >= 1, s
assert s["queue"]["device_bytes"] >= 0 and "bytes_saved" in s, s
assert set(s["drops"]) >= {"not_ipv4", "send_failed", "tap_write", "not_from_peer"}, s
assert sum(s["rejections"].values()) == 0 and "not_for_host" in s["rejections"], s
PY
}

check_daemon() {
    local metrics=$WORK/metrics/a.prom label=daemon
    mkdir -p "$WORK/metrics"
    LINK_A_OPTS=(--route 198.51.100.0/24 --metrics-file "$metrics")
    LINK_B_OPTS=(--address 198.51.100.2/32)
    start_links --mode header || fail "$label: links did not start"
    LINK_B_OPTS=()
    ip -n $NA -4 -o addr show dev aggr0 | grep -q 'inet 192.0.2.1/24' &&
        ip -n $NA route show 198.51.100.0/24 | grep -q 'dev aggr0' &&
        pass "$label: the link set the tap's address and route" ||
        fail "$label: address or route missing: $(ip -n $NA -4 -o addr; ip -n $NA route)"
    $IN_A ping -q -c 3 -i 0.2 -W 2 198.51.100.2 >/dev/null || fail "$label: ping over the route"
    check_status_json "$label"
    local readable
    readable=$(RUNTIME_DIRECTORY=$RUN_A $IN_A "$AGGR" link status)
    echo "$readable" | grep -q '^  sent: *frames [1-9]' &&
        echo "$readable" | grep -qi "^  peer $MAC_B: last frame [0-9.]* s ago, " &&
        pass "$label: readable status" || fail "$label: readable status: $readable"
    local out
    if command -v setpriv >/dev/null; then
        out=$(RUNTIME_DIRECTORY=$RUN_A $IN_A setpriv --reuid=65534 --regid=65534 \
            --clear-groups "$AGGR" link status 2>&1) && fail "$label: status answered uid 65534"
        echo "$out" | grep -q 'permission denied' && pass "$label: status refused to uid 65534" ||
            fail "$label: status as uid 65534: '$out'"
    fi

    # The metrics file, written at start: Prometheus text with the tap's label.
    grep -q '^# TYPE aggr_link_sent_packets_total counter$' "$metrics" &&
        grep -q '^aggr_link_up{tap="aggr0"} 1$' "$metrics" &&
        grep -q '^aggr_link_drops_total{tap="aggr0",place="tap_write"} 0$' "$metrics" &&
        grep -qi "^aggr_link_peer_sent_frames_total{tap=\"aggr0\",peer=\"$MAC_B\"} [0-9]*\$" "$metrics" &&
        [ ! -e "$metrics.tmp" ] && pass "$label: metrics file" ||
        fail "$label: metrics file: $(head -c 600 "$metrics")"

    # SIGUSR1: the figures in the log, and the link runs on.
    local before
    before=$(grep -c '^aggr link: sent: ' "$LOG_A")
    kill -USR1 $PID_A
    for i in $(seq 30); do
        [ "$(grep -c '^aggr link: sent: ' "$LOG_A")" -gt "$before" ] && break
        sleep 0.1
    done
    [ "$(grep -c '^aggr link: sent: ' "$LOG_A")" -gt "$before" ] && kill -0 $PID_A 2>/dev/null &&
        $IN_A ping -q -c 1 -W 2 198.51.100.2 >/dev/null &&
        pass "$label: SIGUSR1 printed the figures; the link runs on" || fail "$label: SIGUSR1"

    # Restart A: its tap, address and route go with it and come back with the new link, which
    # says READY=1 only once they are there and it answers on its socket.
    LINK_A_OPTS=()
    kill -TERM $PID_A
    wait $PID_A || fail "$label: A exited with status $? on SIGTERM"
    [ -z "$(ls -A "$RUN_A")" ] || fail "$label: status socket or its folder left behind"
    grep -q '^aggr_link_up{tap="aggr0"} 0$' "$metrics" &&
        grep -q '^aggr_link_sent_packets_total{tap="aggr0"} [1-9]' "$metrics" ||
        fail "$label: last metrics not written at exit"
    timeout 20 python3 -c "
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(10)
out = open(sys.argv[2], 'w')
while True:
    m = s.recv(4096).decode()
    out.write(m + '\n')
    out.flush()
    if 'STOPPING=1' in m:
        break
" "$WORK/notify" "$WORK/notify.log" &
    local listener=$!
    PIDS+=($listener)
    for i in $(seq 30); do [ -S "$WORK/notify" ] && break; sleep 0.1; done
    restart_link_a "$metrics"
    if wait_for_line "$WORK/notify.log" '^READY=1$'; then
        ip -n $NA route show 198.51.100.0/25 | grep -q 'dev aggr0' &&
            ip -n $NA route show 198.51.100.128/25 | grep -q 'dev aggr0' &&
            RUNTIME_DIRECTORY=$RUN_A $IN_A "$AGGR" link status --tap aggr0 --json >/dev/null &&
            pass "$label: READY=1 once the route is set and the socket answers" ||
            fail "$label: READY=1 before the link was set up"
    else
        fail "$label: no READY=1 from the restarted link"
    fi
    $IN_A ping -q -c 3 -i 0.2 -W 2 198.51.100.2 >/dev/null &&
        $IN_A ping -q -c 2 -i 0.2 -W 2 192.0.2.2 >/dev/null &&
        pass "$label: after a restart the address and route are back" ||
        fail "$label: routing broken after a restart"
    stop_links
    wait $listener || fail "$label: no STOPPING=1 from the link on SIGTERM"
}

check_device_checks
check_daemon
for mode in plain header header-data; do
    run_mode "$mode" --mode $mode
done
run_mode "header, hold 300 us" --mode header --hold-us 300
run_mode "plain, 4 threads" --mode plain --threads 4
run_mode "header-data, no offload" --mode header-data --no-offload
check_misaddressed
check_foreign_source
# Polling for answers too: the windows change when threads sleep, never what arrives.
run_mode "header-data, 4 threads, spin 200 us" --mode header-data --threads 4 --spin-us 200
# Four queues of the tap read by four sender threads: every flow still in order.
run_mode "header, 4 threads, 4 send threads" --mode header --threads 4 --send-threads 4
# Runs of a UDP flow written as super-packets that B's stack cuts: still in order and intact.
run_mode "header-data, 4 threads, UDP coalesced" --mode header-data --threads 4 --coalesce-udp
check_soak
check_frame_cost_link

link_e2e_finish
