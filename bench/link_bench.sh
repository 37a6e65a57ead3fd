#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# `aggr link` against the bare link it runs over, on two links: an unlimited veth pair, and the
# same veths made a link that charges per frame (stab adds 500 bytes of "airtime" to every
# frame, tbf limits the rate to 10 Mbit/s), as Wi-Fi, a radio modem or a trunk with per-packet
# cost does; and a VXLAN device over the unlimited veths (the veths carry the underlay,
# 198.51.100.1 and .2; the bare link is IPv4 on the VXLAN devices, 192.0.2.1 and .2, and the
# links run on the VXLAN devices with --max-size their MTU), where every frame, not every
# packet, pays the encapsulation's 50 bytes and its trip through the kernel's UDP tunnel;
# LINKS=vxlan-tbf puts the VXLAN devices over the frame-cost veths instead.
#
# Two network namespaces joined by a veth pair. The bare link carries IPv4 on the veths
# (198.51.100.1 and .2); each mode of `aggr link` runs in both namespaces with the veths
# carrying no IPv4 and the taps at 192.0.2.1 and .2. For each, from A to B:
#   flood   small UDP datagrams (100 flows) offered far above what the link carries: delivered
#           packets/s, loss, reordered, packets per frame, CPU-seconds per million packets of
#           the sending and the receiving link, p99 latency (what the queues add)
#   load    the same at an offered rate both the bare link and the link carry: p50/p99 latency
#   ping    idle round trip
#   tcp     one stream, Mbit/s (over tbf, the veths segment to single frames: gso_max_segs 1,
#           or tbf would charge a whole offload batch as one frame and flatter the bare link)
# and where the link lost what it lost (the figures' drops by place). Each row is measured over
# IPv4 and again over IPv6 ("IPv6" in its label: the bare veths at 2001:db8:1::1 and ::2, the
# taps at 2001:db8::1 and ::2, the packets in 0x88B5 frames). Then, unless GOALS=0, over IPv4:
# on the veth, small UDP offered at each of STEP_RATES (default 50 000, 100 000, 250 000 and
# 500 000/s) and the frames lost after they crossed (B's receive sockets); over tbf, 100 pings
# 20 ms apart idle and beside a flood (p50, p99), and the flood's rate and p99 beside them.
#
# Usage: link_bench.sh BUILD_DIR [aggr link options added to every run]
#   SECONDS_PER_RUN (default 3), UDP_PAYLOAD (default 64 bytes), MODES (default
#   "plain header header-data"), LINKS (default "veth tbf vxlan") in the environment; ONLY=tcp
#   measures the TCP stream alone (the other columns stay 0); VETH_MTU sets the veths' MTU
#   (default 1500; give the links --max-size to match); LOAD_THREADS (default 1) is how many
#   threads udp_load sends and receives the UDP runs with (one is held to a CPU's worth of small
#   datagrams, some 200 000/s: more to offer a faster link; STEP_LOAD_THREADS, default 4, for
#   the goal rows' steps); VETH_LOAD_RATE (default 100000) is the offered load on the veth;
#   FAMILIES (default "4 6") the IP versions measured. Each mode runs with the link's defaults
#   (its receive threads included); THREADS="4 8" adds runs with --threads 4 and 8.
# Needs root, /dev/net/tun, python3, socat, ping and the udp_load program built with the
# benchmarks. Not part of the test suite: its numbers depend on the machine. The whole run takes
# about five minutes.
set -u

BUILD=${1:?usage: link_bench.sh BUILD_DIR [aggr link options]}
shift
EXTRA=("$@")
AGGR=$BUILD/tools/aggr
LOAD=$BUILD/bench/udp_load
DURATION=${SECONDS_PER_RUN:-3}
PAYLOAD=${UDP_PAYLOAD:-64}
MODES=${MODES:-plain header header-data}
LINKS=${LINKS:-veth tbf vxlan}
LOAD_THREADS=${LOAD_THREADS:-1}
LIMIT=$((DURATION + 10)) # seconds a measurement may take
T=5                     # seconds any other step may take
FLOWS=100

for tool in ip tc python3 socat timeout ping; do
    command -v $tool >/dev/null || {
        echo "link_bench: $tool is not installed" >&2
        exit 1
    }
done
for prog in "$AGGR" "$LOAD"; do
    [ -x "$prog" ] || {
        echo "link_bench: $prog not built" >&2
        exit 1
    }
done

NA=aggr_bench_a_$$
NB=aggr_bench_b_$$
WORK=$(mktemp -d)
PIDS=()
source "$(dirname "$0")/../tests/support/netns_pair.sh"
trap netns_pair_cleanup EXIT
trap 'exit 1' INT TERM

netns_pair_setup || exit 1
FAMILIES=${FAMILIES:-4 6}
# The veths stay without IPv6 (made before this) but while the bare link is measured over it;
# the taps, made after, have it.
for ns in $NA $NB; do
    ip netns exec $ns sysctl -qw net.ipv6.conf.default.disable_ipv6=0 || exit 1
done
if [ -n "${VETH_MTU:-}" ]; then
    ip -n $NA link set veth_a mtu "$VETH_MTU" && ip -n $NB link set veth_b mtu "$VETH_MTU" || exit 1
fi
CLK_TCK=$(getconf CLK_TCK)

# CPU ticks (user + system, all threads) of process $1 so far.
cpu_ticks() {
    [ -n "$1" ] && [ -r /proc/$1/stat ] || {
        echo 0
        return
    }
    sed 's/.*) //' /proc/$1/stat | awk '{ print $12 + $13 }'
}

# Figure $4 of group $3 from the figures link $1 (a PID) logs to $2, after SIGUSR1
# (logged_figure).
figure_of() {
    kill -USR1 $1
    sleep 0.2
    logged_figure "$2" "$3" "$4"
}

# The sending link's cumulative "frames packets" from its figures (SIGUSR1).
sent_counts() {
    [ -n "${PID_A:-}" ] || {
        echo "0 0"
        return
    }
    kill -USR1 $PID_A
    sleep 0.2
    echo "$(logged_figure "$LOG_A" sent frames) $(logged_figure "$LOG_A" sent packets)"
}

# UDP from A to $1 at offered rate $2 (0: flood) for $3 seconds. Prints
# "sent received reordered p50_us p99_us cpu_a_ticks cpu_b_ticks frames packets".
run_udp() {
    local addr=$1 rate=$2 secs=$3 out=$WORK/udp_out
    rm -f "$out"
    timeout $LIMIT ip netns exec $NB "$LOAD" recv "$addr" 6001 1 $LOAD_THREADS >"$out" 2>"$out.log" &
    local receiver=$!
    PIDS+=($receiver)
    for i in $(seq 50); do
        grep -q listening "$out.log" 2>/dev/null && break
        sleep 0.05
    done
    local before_counts after_counts ca cb sent
    before_counts=$(sent_counts)
    ca=$(cpu_ticks "${PID_A:-}")
    cb=$(cpu_ticks "${PID_B:-}")
    sent=$(timeout $LIMIT ip netns exec $NA "$LOAD" send "$addr" 6001 "$secs" "$rate" "$PAYLOAD" $FLOWS $LOAD_THREADS)
    wait $receiver
    ca=$(($(cpu_ticks "${PID_A:-}") - ca))
    cb=$(($(cpu_ticks "${PID_B:-}") - cb))
    after_counts=$(sent_counts)
    read -r f0 p0 <<<"$before_counts"
    read -r f1 p1 <<<"$after_counts"
    echo "${sent:-0} $(cat "$out" 2>/dev/null || echo 0 0 0 0) $ca $cb $((${f1:-0} - ${f0:-0})) $((${p1:-0} - ${p0:-0}))"
}

# Mean idle round trip to $1, in ms.
run_ping() {
    timeout $LIMIT ip netns exec $NA ping -q -c 20 -i 0.05 -W 1 "$1" 2>/dev/null |
        sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}

# One TCP stream from A to $1 for $DURATION seconds; prints Mbit/s.
run_tcp() {
    local addr=$1 got=$WORK/tcp_count
    rm -f "$got"
    timeout $LIMIT ip netns exec $NB python3 -c "
import socket
l = socket.socket(socket.AF_INET6 if ':' in '$addr' else socket.AF_INET)
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('$addr', 6002))
l.listen(1)
c, _ = l.accept()
buf = bytearray(1 << 20)
n = 0
while True:
    k = c.recv_into(buf)
    if k == 0:
        break
    n += k
open('$got', 'w').write(str(n))
" &
    local receiver=$!
    PIDS+=($receiver)
    sleep 0.3
    # Random bytes: what compression cannot shrink, as most bulk data is.
    timeout $LIMIT ip netns exec $NA python3 -c "
import os, socket, time
s = socket.create_connection(('$addr', 6002))
data = os.urandom(1 << 20)
end = time.monotonic() + $DURATION
while time.monotonic() < end:
    s.sendall(data)
s.close()
" 2>/dev/null
    wait $receiver
    awk -v b="$(cat "$got" 2>/dev/null || echo 0)" -v d=$DURATION 'BEGIN { printf "%.1f", b * 8 / d / 1e6 }'
}

# Offered rates: the flood, and a load below the bare link's capacity for latency.
set_rates() {
    case $1 in
    veth | vxlan) LOAD_RATE=${VETH_LOAD_RATE:-100000} ;;
    tbf | vxlan-tbf) LOAD_RATE=1500 ;;
    esac
}

shape() {
    local link=$1 ns dev
    for ns in $NA $NB; do
        dev=veth_a
        [ $ns = $NB ] && dev=veth_b
        tc -n $ns qdisc del dev $dev root 2>/dev/null
        ip -n $ns link set $dev gso_max_segs 65535 2>/dev/null
        if [ "$link" = tbf ] || [ "$link" = vxlan-tbf ]; then
            tc -n $ns qdisc add dev $dev root stab overhead 500 linklayer ethernet \
                tbf rate 10mbit burst 16k latency 20ms
            ip -n $ns link set $dev gso_max_segs 1
        fi
    done
}

printf '%-9s %-24s %9s %7s %6s %6s %8s %8s %9s %8s %8s %9s %8s\n' link run "flood/s" loss% reord \
    pkt/fr "cpuA/M" "cpuB/M" "fl p99ms" "p99(us)" "ping ms" "load/s" "TCP Mb/s"

# Measures one configuration against addr; $3 is its label.
measure() {
    local link=$1 addr=$2 label=$3
    local flood="0 0 0 0 0 0 0 0 0" load="0 0 0 0 0 0 0 0 0" ping tcp
    if [ "${ONLY:-}" != tcp ]; then
        # The neighbour resolved first: datagrams held while it is resolved are let go from
        # another CPU than the one sending the next of their flow, which, with several sending
        # threads, counts as reordering no link did.
        timeout $T ip netns exec $NA ping -q -c 1 -W 1 "$addr" >/dev/null 2>&1
        flood=$(run_udp "$addr" 0 $DURATION)
        load=$(run_udp "$addr" $LOAD_RATE 2)
        ping=$(run_ping "$addr")
    fi
    tcp=$(run_tcp "$addr")
    awk -v link=$link -v label="$label" -v f="$flood" -v l="$load" -v ping="${ping:-none}" \
        -v tcp="$tcp" -v d=$DURATION -v tick=$CLK_TCK 'BEGIN {
        split(f, a, " "); split(l, b, " ")
        sent = a[1]; got = a[2]; reord = a[3]
        loss = sent > 0 ? 100 * (sent - got) / sent : 0
        ppf = a[8] > 0 ? a[9] / a[8] : 1
        cpua = got > 0 && a[6] + 0 > 0 ? a[6] / tick / (got / 1e6) : 0
        cpub = got > 0 && a[7] + 0 > 0 ? a[7] / tick / (got / 1e6) : 0
        printf "%-9s %-24s %9.0f %7.2f %6d %6.1f %8.2f %8.2f %9.1f %8d %8s %9.0f %8s\n",
            link, label, got / d, loss, reord, ppf, cpua, cpub, a[5] / 1000, b[5], ping, b[2] / 2,
            tcp
    }'
}

# B's link's count of frames its receive sockets dropped so far (SIGUSR1), or the veth's own
# receive drops on the bare link.
rx_socket_drops() {
    if [ -z "${PID_B:-}" ]; then
        ip -n $NB -s link show veth_b | awk '/RX:/ { getline; print $4 }'
        return
    fi
    figure_of $PID_B "$LOG_B" drops "receive socket frames"
}

# Goal rows on the veth: small UDP offered at each of STEP_RATES for 2 s; what arrived, and
# the frames lost after they crossed (B's receive sockets; the veth's own for the bare link).
measure_steps() {
    local link=$1 addr=$2 label=$3 rate out before after
    # One sending thread offers some 200 000 a second at most: the higher steps need more.
    local LOAD_THREADS=${STEP_LOAD_THREADS:-4}
    for rate in ${STEP_RATES:-50000 100000 250000 500000}; do
        before=$(rx_socket_drops)
        out=$(run_udp "$addr" $rate 2)
        after=$(rx_socket_drops)
        awk -v link=$link -v label="$label" -v r=$rate -v o="$out" -v lost=$((${after:-0} - ${before:-0})) 'BEGIN {
            split(o, a, " ")
            printf "%-5s %-24s offered %7d/s: delivered %7d/s (%6.2f%%), p99 %6.1f ms, %d frames lost after the link\n",
                link, label, r, a[2] / 2, (a[1] > 0 ? 100 * a[2] / a[1] : 0), a[5] / 1000, lost
        }'
    done
}

# The round trips of 100 pings 20 ms apart to $1: "received p50 p99" in ms.
ping_spread() {
    timeout $LIMIT ip netns exec $NA ping -n -c 100 -i 0.02 -W 1 "$1" 2>/dev/null | python3 -c "
import re, sys
t = sorted(float(x) for x in re.findall(r'time=([0-9.]+)', sys.stdin.read()))
print(len(t), '%.2f %.2f' % (t[len(t) // 2], t[max(0, int(len(t) * 0.99) - 1)]) if t else '0 0')"
}

# Goal row over tbf: a ping every 20 ms idle, then beside a flood of small UDP; the flood's own
# rate and p99 beside it.
measure_sparse() {
    local link=$1 addr=$2 label=$3 idle busy flood
    idle=$(ping_spread "$addr")
    run_udp "$addr" 0 $((DURATION + 1)) >"$WORK/sparse_flood" &
    local flood_pid=$!
    sleep 0.7
    busy=$(ping_spread "$addr")
    wait $flood_pid
    flood=$(cat "$WORK/sparse_flood")
    awk -v link=$link -v label="$label" -v i="$idle" -v b="$busy" -v f="$flood" -v d=$((DURATION + 1)) 'BEGIN {
        split(i, x, " "); split(b, y, " "); split(f, z, " ")
        printf "%-5s %-24s ping 20 ms apart: idle p50 %5.2f p99 %5.2f ms; beside the flood p50 %5.2f p99 %5.2f ms, %d of 100 back; flood %6.0f/s p99 %5.1f ms\n",
            link, label, x[2], x[3], y[2], y[3], y[1], z[2] / d, z[5] / 1000
    }'
}

has_family() {
    case " $FAMILIES " in *" $1 "*) return 0 ;; esac
    return 1
}

# IPv6 on the bare link's devices (the veths, or the VXLAN devices) off ($1 = 1, as they are
# made) or on (0), for the bare link's IPv6 rows.
veth_ipv6() {
    ip netns exec $NA sysctl -qw net.ipv6.conf.$bare_a.disable_ipv6=$1
    ip netns exec $NB sysctl -qw net.ipv6.conf.$bare_b.disable_ipv6=$1
}

# Waits (bounded) until B's tap address $1 is past duplicate address detection.
wait_usable() {
    for i in $(seq 50); do
        ip -n $NB -6 -o addr show dev aggr0 | grep "inet6 $1/" | grep -vq tentative && return
        sleep 0.1
    done
}

# Drops by place, from the links' figures: where what was lost went.
report_drops() {
    local side log
    for side in A B; do
        log=$LOG_A
        [ $side = B ] && log=$LOG_B
        grep '^aggr link: drops: ' "$log" | tail -1 | sed "s/^aggr link: /      $side: /"
        grep '^aggr link: pace: ' "$log" | tail -1 | sed "s/^aggr link: /      $side: /"
    done
    echo "      veth drops: $(ip -n $NA -s link show veth_a | awk '/TX:/ { getline; print "A tx " $4 }'), $(ip -n $NB -s link show veth_b | awk '/RX:/ { getline; print "B rx " $4 }')"
}

# The rows for the goals of a loaded link (GOALS=0 leaves them out): loss after the link at
# rising offered loads on the veth, a sparse flow beside a flood over tbf.
goal_rows() {
    [ "${GOALS:-1}" = 1 ] && [ "${ONLY:-}" != tcp ] || return 0
    case $1 in
    veth) measure_steps "$@" ;;
    tbf) measure_sparse "$@" ;;
    esac
}

# The VXLAN devices over the veths, which carry the underlay; the links run on them. Sets
# DEV_A, DEV_B, MAC_A and MAC_B to the VXLAN devices' (start_links reads them), and MAX_SIZE
# to their MTU. Like the veths, they have no IPv6 but while the bare link is measured over it.
vxlan_up() {
    ip -n $NA addr add 198.51.100.1/24 dev veth_a &&
        ip -n $NB addr add 198.51.100.2/24 dev veth_b &&
        ip -n $NA link add vxlan0 type vxlan id 42 local 198.51.100.1 remote 198.51.100.2 \
            dstport 4789 dev veth_a &&
        ip -n $NB link add vxlan0 type vxlan id 42 local 198.51.100.2 remote 198.51.100.1 \
            dstport 4789 dev veth_b &&
        ip netns exec $NA sysctl -qw net.ipv6.conf.vxlan0.disable_ipv6=1 &&
        ip netns exec $NB sysctl -qw net.ipv6.conf.vxlan0.disable_ipv6=1 &&
        ip -n $NA link set vxlan0 up && ip -n $NB link set vxlan0 up || exit 1
    # Over tbf, TCP through the VXLAN devices is segmented before it is wrapped, as on the veths.
    if [ $link = vxlan-tbf ]; then
        ip -n $NA link set vxlan0 gso_max_segs 1 && ip -n $NB link set vxlan0 gso_max_segs 1
    fi
    VETH_MAC_A=$MAC_A VETH_MAC_B=$MAC_B
    MAC_A=$(ip -n $NA -o link show vxlan0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
    MAC_B=$(ip -n $NB -o link show vxlan0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
    DEV_A=vxlan0 DEV_B=vxlan0
    local mtu
    mtu=$(ip -n $NA -o link show vxlan0 | sed -n 's/.* mtu \([0-9]*\) .*/\1/p')
    MAX_SIZE=(--max-size "$mtu")
}

vxlan_down() {
    ip -n $NA link del vxlan0 && ip -n $NB link del vxlan0
    ip -n $NA addr flush dev veth_a
    ip -n $NB addr flush dev veth_b
    MAC_A=$VETH_MAC_A MAC_B=$VETH_MAC_B
    unset DEV_A DEV_B MAX_SIZE
}

for link in $LINKS; do
    shape $link
    set_rates $link
    bare_a=veth_a bare_b=veth_b bare_net=198.51.100
    case $link in vxlan*)
        vxlan_up
        bare_a=vxlan0 bare_b=vxlan0 bare_net=192.0.2
        ;;
    esac
    ip -n $NA addr add $bare_net.1/24 dev $bare_a
    ip -n $NB addr add $bare_net.2/24 dev $bare_b
    PID_A= PID_B=
    if has_family 4; then
        measure $link $bare_net.2 bare
        goal_rows $link $bare_net.2 bare
    fi
    ip -n $NA addr del $bare_net.1/24 dev $bare_a
    ip -n $NB addr del $bare_net.2/24 dev $bare_b
    if has_family 6; then
        veth_ipv6 0
        ip -n $NA addr add 2001:db8:1::1/64 dev $bare_a nodad
        ip -n $NB addr add 2001:db8:1::2/64 dev $bare_b nodad
        measure $link 2001:db8:1::2 "bare IPv6"
        veth_ipv6 1
    fi
    for mode in $MODES; do
        for threads in default ${THREADS:-}; do
            threads_opt=()
            [ "$threads" = default ] || threads_opt=(--threads $threads)
            LINK_A_OPTS=(--address 2001:db8::1/64 ${MAX_SIZE[@]+"${MAX_SIZE[@]}"})
            LINK_B_OPTS=(--address 2001:db8::2/64 ${MAX_SIZE[@]+"${MAX_SIZE[@]}"})
            start_links --mode $mode ${threads_opt[@]+"${threads_opt[@]}"} "${EXTRA[@]}" || {
                cat "$LOG_A" "$LOG_B" >&2
                exit 1
            }
            label="$mode"
            [ "$threads" = default ] || label="$mode, $threads threads"
            [ ${#EXTRA[@]} -eq 0 ] || label="$label ${EXTRA[*]}"
            if has_family 4; then
                measure $link 192.0.2.2 "$label"
                goal_rows $link 192.0.2.2 "$label"
            fi
            if has_family 6; then
                wait_usable 2001:db8::2
                measure $link 2001:db8::2 "$label IPv6"
            fi
            kill -TERM $PID_A $PID_B
            wait $PID_A $PID_B 2>/dev/null
            report_drops
        done
    done
    case $link in vxlan*) vxlan_down ;; esac
done
echo "flood/s: delivered datagrams per second under a flood of $PAYLOAD-byte payloads over $FLOWS flows;"
echo "cpuA/M, cpuB/M: CPU-seconds of the sending and the receiving link per million delivered;"
echo "fl p99ms: one-way latency under the flood (the queues it fills), in ms;"
echo "p99, load/s: one-way latency at the offered load, and what it delivered"
