#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Makes samples/sample.pcap: real traffic between two network namespaces joined by a veth pair
# (192.0.2.1 and 192.0.2.2): ping of several sizes, a small TCP transfer and small UDP
# datagrams, captured with tcpdump on one end. Needs root, iproute2, tcpdump, ping and nc
# (netcat-openbsd), ethtool. Everything it makes is removed on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/sample.pcap}
tag=aggr$$
ns_a=${tag}a
ns_b=${tag}b
work=$(mktemp -d)
tcpdump_pid=

cleanup() {
    if [ -n "$tcpdump_pid" ]; then kill "$tcpdump_pid" 2>/dev/null || true; fi
    ip netns del "$ns_a" 2>/dev/null || true
    ip netns del "$ns_b" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }

ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add veth-a netns "$ns_a" type veth peer name veth-b netns "$ns_b"
in_a ip addr add 192.0.2.1/24 dev veth-a
in_b ip addr add 192.0.2.2/24 dev veth-b
# Segments as they go on a wire: no offload superpackets larger than the MTU.
in_a ip link set veth-a gso_max_size 1500
in_b ip link set veth-b gso_max_size 1500
# Checksums filled in before capture, as a real NIC puts them on the wire.
in_a ethtool -K veth-a tx off >/dev/null
in_b ethtool -K veth-b tx off >/dev/null
in_a ip link set veth-a up
in_b ip link set veth-b up
in_a ip link set lo up
in_b ip link set lo up

in_a timeout 60 tcpdump -i veth-a -n -U -s 0 -w "$work/capture.pcap" 2>"$work/tcpdump.log" &
tcpdump_pid=$!
# tcpdump says it is listening once the capture is open.
for _ in $(seq 50); do
    grep -q listening "$work/tcpdump.log" 2>/dev/null && break
    sleep 0.1
done
# Let the link settle (router solicitations, neighbour discovery) before the traffic.
sleep 1

# Ping of several sizes, quick bursts.
for size in 16 56 200 512 1000 1472; do
    in_a timeout 10 ping -q -c 4 -i 0.05 -s "$size" 192.0.2.2 >/dev/null
done

# A small TCP transfer: some 35 KB of English text, sent once.
cp /usr/share/common-licenses/GPL-3 "$work/payload.txt"
in_b timeout 10 nc -l 192.0.2.2 5001 >"$work/received.txt" </dev/null &
server=$!
sleep 0.3
in_a timeout 10 nc -N 192.0.2.2 5001 <"$work/payload.txt" >/dev/null
wait "$server" || true
cmp -s "$work/payload.txt" "$work/received.txt" || { echo "TCP transfer incomplete" >&2; exit 1; }

# Small UDP datagrams, one way, with a listener so that no port-unreachable comes back.
in_b timeout 5 nc -u -l 192.0.2.2 5002 >/dev/null &
listener=$!
sleep 0.3
# Bash's /dev/udp sends each write as one datagram.
in_a timeout 5 bash -c '
    exec 3>/dev/udp/192.0.2.2/5002
    for i in $(seq 1 20); do
        printf "reading %03d: temperature 21.%d C\n" "$i" "$((i % 10))" >&3
        sleep 0.01
    done
    # and a burst, as a sensor gateway flushing its queue
    for i in $(seq 21 60); do
        printf "reading %03d: temperature 21.%d C\n" "$i" "$((i % 10))" >&3
    done'
kill "$listener" 2>/dev/null || true
wait "$listener" 2>/dev/null || true

sleep 0.5
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" || true
tcpdump_pid=
cp "$work/capture.pcap" "$out"
echo "wrote $out ($(stat -c %s "$out") bytes)"
