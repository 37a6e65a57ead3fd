#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Throughput of `aggr link` against the bare link it runs over.
#
# Two network namespaces joined by a veth pair. First the veths themselves carry IPv4
# (198.51.100.1 and .2); then the veths carry no IPv4 and `aggr link` runs in each namespace,
# with the taps at 192.0.2.1 and .2. Each way is measured alike: small UDP datagrams sent as
# fast as one process can for a while (datagrams per second delivered, and loss), and one TCP
# stream (Mbit/s). Prints both and the ratio link/bare.
#
# Usage: link_bench.sh BUILD_DIR [aggr link options, default --mode header-data]
#   SECONDS_PER_RUN (default 5), UDP_PAYLOAD (default 18 bytes) in the environment.
# Needs root, /dev/net/tun, python3 and socat. Not part of the test suite: its numbers depend
# on the machine.
set -u

BUILD=${1:?usage: link_bench.sh BUILD_DIR [aggr link options]}
shift
OPTIONS=("$@")
[ ${#OPTIONS[@]} -gt 0 ] || OPTIONS=(--mode header-data)
AGGR=$BUILD/tools/aggr
DURATION=${SECONDS_PER_RUN:-5}
PAYLOAD=${UDP_PAYLOAD:-18}
LIMIT=$((DURATION + 10)) # seconds a measurement may take
T=5                     # seconds any other step may take

for tool in ip python3 socat timeout; do
    command -v $tool >/dev/null || {
        echo "link_bench: $tool is not installed" >&2
        exit 1
    }
done
[ -x "$AGGR" ] || {
    echo "link_bench: $AGGR not built" >&2
    exit 1
}

NA=aggr_bench_a_$$
NB=aggr_bench_b_$$
WORK=$(mktemp -d)
PIDS=()
source "$(dirname "$0")/../tests/support/netns_pair.sh"
trap netns_pair_cleanup EXIT
trap 'exit 1' INT TERM

netns_pair_setup || exit 1

# UDP: prints "sent delivered" datagram counts for $DURATION seconds from $NA to $1.
measure_udp() {
    local addr=$1 got=$WORK/udp_count
    rm -f "$got"
    timeout $LIMIT ip netns exec $NB python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, 33, 1 << 24)  # SO_RCVBUFFORCE
s.bind(('$addr', 6001))
s.settimeout(1.5)
n = 0
try:
    while True:
        s.recv(2048)
        n += 1
except socket.timeout:
    pass
open('$got', 'w').write(str(n))
" &
    local receiver=$!
    PIDS+=($receiver)
    sleep 0.5
    local sent
    sent=$(timeout $LIMIT ip netns exec $NA python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data = b'x' * $PAYLOAD
end = time.monotonic() + $DURATION
n = 0
while time.monotonic() < end:
    for _ in range(100):
        try:
            s.sendto(data, ('$addr', 6001))
            n += 1
        except OSError:
            pass
print(n)
")
    wait $receiver
    echo "$sent $(cat "$got" 2>/dev/null || echo 0)"
}

# TCP: prints the bytes one stream carried in $DURATION seconds from $NA to $1.
measure_tcp() {
    local addr=$1 got=$WORK/tcp_count
    timeout $LIMIT ip netns exec $NB sh -c "socat -u TCP-LISTEN:6002,reuseaddr - | wc -c >$got" &
    local receiver=$!
    PIDS+=($receiver)
    sleep 0.5
    timeout $DURATION ip netns exec $NA socat -u /dev/zero TCP:$addr:6002
    wait $receiver
    cat "$got"
}

# Runs both measurements against addr; sets UDP_SENT, UDP_GOT and TCP_BYTES.
measure() {
    read -r UDP_SENT UDP_GOT < <(measure_udp "$1")
    TCP_BYTES=$(measure_tcp "$1")
}

report() {
    awk -v label="$1" -v s="$UDP_SENT" -v g="$UDP_GOT" -v b="$TCP_BYTES" -v d="$DURATION" '
        BEGIN {
            loss = (s > 0 ? 100 * (s - g) / s : 0)
            printf "%-5s UDP %9.0f/s sent, %9.0f/s delivered (%.2f%% lost)   TCP %8.1f Mbit/s\n",
                label, s / d, g / d, loss, b * 8 / d / 1e6
        }'
}

# The bare link.
ip -n $NA addr add 198.51.100.1/24 dev veth_a
ip -n $NB addr add 198.51.100.2/24 dev veth_b
measure 198.51.100.2
BARE_UDP=$UDP_GOT
BARE_TCP=$TCP_BYTES
report bare
ip -n $NA addr flush dev veth_a
ip -n $NB addr flush dev veth_b

# The same link through `aggr link`.
start_links "${OPTIONS[@]}" || {
    cat "$LOG_A" "$LOG_B" >&2
    exit 1
}
measure 192.0.2.2
report link
echo "aggr link ${OPTIONS[*]}"
awk -v u="$UDP_GOT" -v bu="$BARE_UDP" -v t="$TCP_BYTES" -v bt="$BARE_TCP" 'BEGIN {
    printf "ratio link/bare: UDP %.2f  TCP %.2f\n", (bu > 0 ? u / bu : 0), (bt > 0 ? t / bt : 0) }'
kill -TERM $PID_A $PID_B
wait $PID_A $PID_B 2>/dev/null
echo "figures of the sending side:"
grep '^aggr link: ' "$LOG_A" | tail -5
echo "figures of the receiving side:"
grep '^aggr link: ' "$LOG_B" | tail -5
