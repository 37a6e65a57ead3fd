#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Makes the captures in tests/data/real/: traffic between two network namespaces (192.0.2.1 and
# 192.0.2.2 on a veth pair; 198.51.100.1 and 198.51.100.2 through a UDP tunnel of two tun
# devices joined by socat), sent and answered by the kernels' own stacks (real_traffic.py):
# HTTP bulk and interactive TCP, DNS-like and other UDP, IP fragments of large datagrams, UDP
# without checksum, ping, ICMP errors, a refused connection. Last, a dual-stack round on the
# veth (2001:db8::1 and 2001:db8::2 beside the IPv4 addresses): ping -6 to the link-local and
# the global address, a TCP transfer and UDP datagrams over IPv6, neighbour discovery.
#
# Taken twice. First with checksum offload off (checksums complete, segments no larger than
# the MTU, as on a wire): tcpdump on the veth (Ethernet), on the tun (raw IP), on "any" (Linux
# cooked), with a snap length of 96, and dumpcap on the veth, the tun and "any" at once (pcapng,
# three link types). Then with offload on, as a sending host's own capture sees its traffic:
# TCP and UDP checksums not yet finished, TCP segments up to 64 KB (tcpdump on the veth in
# nanoseconds, and on "any" as cooked v2).
#
# Needs root, iproute2, ethtool, tcpdump, dumpcap (with tshark), socat, python3. Nothing it
# makes outlives it: every process it starts is ended by its id and the namespaces removed on
# every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/real}
NA=aggrcap$$a
NB=aggrcap$$b
WORK=$(mktemp -d)
PIDS=()
# shellcheck disable=SC2034  # the seconds netns_pair.sh allows one step
T=10
work=$WORK
# shellcheck source=tests/support/netns_pair.sh
. "$here/../support/netns_pair.sh"
# The clean-up goes on past what is already gone (a process ended, a namespace not made).
trap 'set +e; netns_pair_cleanup' EXIT INT TERM

in_a() { ip netns exec "$NA" "$@"; }
in_b() { ip netns exec "$NB" "$@"; }

# wait_for FILE PATTERN: until FILE holds PATTERN, 10 s at most.
wait_for() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "timed out waiting for '$2' in $1" >&2
    return 1
}

netns_pair_setup || { echo "cannot make network namespaces" >&2; exit 1; }
in_a ip addr add 192.0.2.1/24 dev veth_a
in_b ip addr add 192.0.2.2/24 dev veth_b
# IPv6 back on the veths: its neighbour discovery is the other traffic a real capture holds.
in_a sysctl -qw net.ipv6.conf.veth_a.disable_ipv6=0
in_b sysctl -qw net.ipv6.conf.veth_b.disable_ipv6=0

# The tunnel: each tun's packets go to the other end as UDP datagrams on port 4789.
in_a timeout 120 socat UDP:192.0.2.2:4789,bind=192.0.2.1:4789 \
    TUN:198.51.100.1/24,tun-name=tun-a,iff-no-pi,up 2>"$work/socat-a.log" &
PIDS+=($!)
in_b timeout 120 socat UDP:192.0.2.1:4789,bind=192.0.2.2:4789 \
    TUN:198.51.100.2/24,tun-name=tun-b,iff-no-pi,up 2>"$work/socat-b.log" &
PIDS+=($!)
for _ in $(seq 50); do
    ip -n "$NA" link show tun-a >/dev/null 2>&1 && ip -n "$NB" link show tun-b >/dev/null 2>&1 &&
        break
    sleep 0.1
done
# Datagrams that fit the veth once wrapped in IPv4 and UDP.
in_a ip link set tun-a mtu 1400
in_b ip link set tun-b mtu 1400

mkdir "$work/www"
head -c 8000 /usr/share/common-licenses/GPL-3 >"$work/www/bulk.txt"
in_b timeout 120 python3 "$here/real_traffic.py" serve "$work/www" 192.0.2.2 198.51.100.2 \
    >"$work/server.log" 2>&1 &
PIDS+=($!)
wait_for "$work/server.log" ready

# offload on|off: checksum and segmentation offload on both veths.
offload() {
    if [ "$1" = off ]; then
        in_a ethtool -K veth_a tx off >/dev/null
        in_b ethtool -K veth_b tx off >/dev/null
        in_a ip link set veth_a gso_max_size 1500
        in_b ip link set veth_b gso_max_size 1500
    else
        in_a ethtool -K veth_a tx on tso on gso on >/dev/null
        in_b ethtool -K veth_b tx on tso on gso on >/dev/null
        in_a ip link set veth_a gso_max_size 65536
        in_b ip link set veth_b gso_max_size 65536
    fi
}

# capture NAME COMMAND...: starts a capture in A writing $work/NAME.
captures=()
capture() {
    local name=$1
    shift
    in_a timeout 60 "$@" -w "$work/$name" 2>"$work/$name.log" &
    PIDS+=($!)
    captures+=("$!:$name")
}

# traffic: one round of everything, A the client, with pings around it.
traffic() {
    sleep 1  # router solicitations and neighbour discovery first, as on any link
    in_a timeout 10 ping -q -c 3 -i 0.05 192.0.2.2 >/dev/null
    in_a timeout 10 ping -q -c 1 -s 1472 192.0.2.2 >/dev/null  # a full frame
    in_a timeout 10 ping -q -c 1 -s 3000 192.0.2.2 >/dev/null  # an echo in fragments
    in_a timeout 10 ping -q -c 2 -i 0.05 198.51.100.2 >/dev/null
    in_a timeout 30 python3 "$here/real_traffic.py" client 192.0.2.2 198.51.100.2
    sleep 0.5
}

# stop_captures: ends every capture started and keeps its file.
stop_captures() {
    local entry pid name
    for entry in "${captures[@]}"; do
        pid=${entry%%:*} name=${entry#*:}
        kill -INT "$pid" 2>/dev/null || true
        wait "$pid" || true
        [ -s "$work/$name" ] || { echo "no capture $name: $(cat "$work/$name.log")" >&2; exit 1; }
        install -m 644 "$work/$name" "$out/$name"
    done
    captures=()
}

mkdir -p "$out"
offload off
capture veth.pcap tcpdump -i veth_a -n -U -s 0
capture tun-raw.pcap tcpdump -i tun-a -n -U -s 0
capture any-sll.pcap tcpdump -i any -n -U -s 0
capture veth-snap96.pcap tcpdump -i veth_a -n -U -s 96
capture dumpcap-multi.pcapng dumpcap -q -i veth_a -i tun-a -i any -s 0
for entry in "${captures[@]}"; do
    name=${entry#*:}
    wait_for "$work/$name.log" "listening\|Capturing"
done
traffic
stop_captures

offload on
capture veth-offload-nano.pcap tcpdump -i veth_a -n -U -s 0 --time-stamp-precision=nano
capture any-sll2-offload.pcap tcpdump -i any -y LINUX_SLL2 -n -U -s 0
for entry in "${captures[@]}"; do
    name=${entry#*:}
    wait_for "$work/$name.log" "listening"
done
traffic
stop_captures

# The dual-stack round, offload off: IPv6 beside IPv4 on the veth.
in_a ip -6 addr add 2001:db8::1/64 dev veth_a nodad
in_b ip -6 addr add 2001:db8::2/64 dev veth_b nodad
offload off
capture veth-dual-stack.pcap tcpdump -i veth_a -n -U -s 0
wait_for "$work/veth-dual-stack.pcap.log" "listening"
sleep 1
link_local_b=$(in_b ip -6 -o addr show dev veth_b scope link | awk '{print $4}' | cut -d/ -f1)
in_a timeout 10 ping -6 -q -c 3 -i 0.05 "$link_local_b%veth_a" >/dev/null
in_a timeout 10 ping -6 -q -c 3 -i 0.05 2001:db8::2 >/dev/null
in_a timeout 10 ping -6 -q -c 1 -s 3000 2001:db8::2 >/dev/null  # an echo in fragments
in_a timeout 10 ping -q -c 2 -i 0.05 192.0.2.2 >/dev/null
in_b timeout 20 socat -u "FILE:$work/www/bulk.txt" "TCP6-LISTEN:8086,bind=[2001:db8::2],reuseaddr" &
PIDS+=($!)
in_b timeout 20 socat "UDP6-RECVFROM:5006,bind=[2001:db8::2],fork" PIPE &
PIDS+=($!)
sleep 0.5
in_a timeout 10 socat -u "TCP6:[2001:db8::2]:8086" "CREATE:$work/bulk6.txt"
cmp -s "$work/www/bulk.txt" "$work/bulk6.txt" || { echo "TCP over IPv6 lost bytes" >&2; exit 1; }
for n in 12 200 1200; do
    head -c "$n" /dev/zero | tr '\0' 'q' |
        in_a timeout 5 socat -t 0.3 - "UDP6-SENDTO:[2001:db8::2]:5006" >/dev/null
done
sleep 0.5
stop_captures

ls -l "$out"
