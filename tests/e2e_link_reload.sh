#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End-to-end test of a reload (SIGHUP) of `aggr link`: two namespaces joined by a veth pair, A's
# link run from a configuration file. While a sequence-numbered UDP stream runs from A to B, the
# file gains an address and a route: after SIGHUP both are on A's tap and the route carries
# pings, and the stream arrives whole and in order, with no drop in either link's figures. A file
# with a line the link refuses, and one that changes an option fixed while the link runs, are
# refused with the file's line or the option named, and one whose route the kernel refuses is
# undone: the link runs on as it was. The route taken out of the file goes from the tap; an
# IPv6 address and route come and go the same way. A peer added; a route beside two peers
# refused; a new single peer takes the IPv6 route through its own address. SIGUSR1 prints the
# figures.
#
# Usage: e2e_link_reload.sh BUILD_DIR. Exit 77: the machine cannot run it.
set -u

BUILD=${1:?usage: e2e_link_reload.sh BUILD_DIR}
AGGR=$BUILD/tools/aggr
T=5

source "$(dirname "$0")/support/link_e2e_checks.sh"
link_e2e_checks e2e_link_reload ip ss ping python3 timeout

NA=aggr_reload_a_$$
NB=aggr_reload_b_$$
WORK=$(mktemp -d)
PIDS=()

source "$(dirname "$0")/support/netns_pair.sh"
source "$(dirname "$0")/support/link_checks.sh"
trap netns_pair_cleanup EXIT
trap 'exit 1' INT TERM

netns_pair_setup || skip "cannot make network namespaces and a veth pair"
# IPv6 on A's tap (made after this; the veths stay without it), for its IPv6 routes.
HAVE6=1
timeout $T ip netns exec $NA sysctl -qw net.ipv6.conf.default.disable_ipv6=0 || HAVE6=0
IN_A="timeout $T ip netns exec $NA"

FAILED=0
fail() {
    echo "e2e_link_reload: FAIL: $*" >&2
    FAILED=1
}
pass() { echo "e2e_link_reload: ok: $*"; }

CONF=$WORK/a.conf
# A's file: dev, peer, address and the system call filter (which a reload works under), then
# the lines given.
write_conf() {
    printf 'dev = veth_a\npeer = %s\naddress = 192.0.2.1/24\nsyscall-filter = true\n' \
        "$MAC_B" >"$CONF.new"
    printf '%s\n' "$@" >>"$CONF.new"
    # Replaced as an editor saves it: a new file renamed over the old one.
    mv "$CONF.new" "$CONF"
}

# Sends SIGHUP to A and waits for the log line that answers it, which must match $1.
reload_a() {
    local before
    before=$(grep -c '^aggr link: reload' "$LOG_A")
    kill -HUP $PID_A
    for i in $(seq 50); do
        [ "$(grep -c '^aggr link: reload' "$LOG_A")" -gt "$before" ] && break
        sleep 0.1
    done
    grep '^aggr link: reload' "$LOG_A" | tail -n 1 | grep -q -- "$1"
}

# The sum of a link's drops, from its status.
drops_of() {
    RUNTIME_DIRECTORY=$1 timeout $T ip netns exec $2 "$AGGR" link status --tap aggr0 --json |
        python3 -c 'import json, sys; print(sum(json.load(sys.stdin)["drops"].values()))'
}

write_conf
LOG_A=$WORK/link_a.log
LOG_B=$WORK/link_b.log
RUN_A=$WORK/run_a
RUN_B=$WORK/run_b
RUNTIME_DIRECTORY=$RUN_A ip netns exec $NA "$AGGR" link --config "$CONF" 2>"$LOG_A" &
PID_A=$!
RUNTIME_DIRECTORY=$RUN_B ip netns exec $NB "$AGGR" link --dev veth_b --peer "$MAC_A" \
    --address 192.0.2.2/24 --address 198.51.100.2/32 2>"$LOG_B" &
PID_B=$!
PIDS+=($PID_A $PID_B)
wait_links_answer && $IN_A ping -q -c 1 -W 2 192.0.2.2 >/dev/null ||
    fail "the links did not start, or carry no ping"

# The stream: 8000 datagrams over 4 s, each its sequence number; the receiver counts those that
# came, and those that came after a later one.
got=$WORK/udp_got
timeout 30 ip netns exec $NB python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, 33, 1 << 23)  # SO_RCVBUFFORCE
s.bind(('192.0.2.2', 5004))
s.settimeout(3)
n, last, reordered = 0, -1, 0
try:
    while n < 8000:
        seq = int(s.recv(64))
        n += 1
        reordered += seq < last
        last = max(last, seq)
except socket.timeout:
    pass
open('$got', 'w').write('%d %d' % (n, reordered))
" &
listener=$!
PIDS+=($listener)
wait_listening $NB u 5004 || fail "no UDP listener"
timeout 30 ip netns exec $NA python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(('192.0.2.2', 5004))
start = time.monotonic()
for i in range(8000):
    s.send(b'%08d' % i)
    if i % 20 == 19:
        time.sleep(max(0, start + (i + 1) / 2000 - time.monotonic()))
" &
sender=$!
PIDS+=($sender)
sleep 1

write_conf "address = 192.0.2.11/24" "route = 198.51.100.0/24"
reload_a 'reloaded: 1 address added, 1 route added' &&
    pass "reload: an address and a route added" ||
    fail "reload: '$(tail -n 3 "$LOG_A")'"
ip -n $NA -4 -o addr show dev aggr0 | grep -q 'inet 192.0.2.11/24' &&
    ip -n $NA -4 -o addr show dev aggr0 | grep -q 'inet 192.0.2.1/24' &&
    ip -n $NA route show 198.51.100.0/24 | grep -q 'dev aggr0' &&
    $IN_A ping -q -c 2 -i 0.2 -W 2 198.51.100.2 >/dev/null &&
    pass "reload: the new address and route are on the tap and carry a ping" ||
    fail "reload: $(ip -n $NA -4 -o addr show dev aggr0; ip -n $NA route)"

# Refused whole, naming the line or the option; the route stays.
write_conf "address = 192.0.2.11/24" "route = 198.51.100.1/24"
reload_a "reload refused: $CONF line 6: --route: 198.51.100.1/24: bits set past" &&
    pass "reload: a line the link refuses is named" || fail "reload: '$(tail -n 3 "$LOG_A")'"
write_conf "address = 192.0.2.11/24" "route = 198.51.100.0/24" "mode = plain"
reload_a 'reload refused: mode is fixed while the link runs' &&
    pass "reload: a fixed option is refused" || fail "reload: '$(tail -n 3 "$LOG_A")'"
# A route the host has through another device: the kernel refuses it, and the address added
# before it is taken away again.
ip -n $NA route add 198.51.100.64/26 dev lo
write_conf "address = 192.0.2.11/24" "route = 198.51.100.0/24" "address = 192.0.2.12/24" \
    "route = 198.51.100.64/26"
reload_a 'reload refused: route 198.51.100.64/26: File exists' &&
    ! ip -n $NA -4 -o addr show dev aggr0 | grep -q 192.0.2.12 &&
    pass "reload: refused by the kernel, what it had added is undone" ||
    fail "reload: '$(tail -n 3 "$LOG_A")' $(ip -n $NA -4 -o addr show dev aggr0)"
kill -0 $PID_A 2>/dev/null && ip -n $NA route show 198.51.100.0/24 | grep -q 'dev aggr0' &&
    $IN_A ping -q -c 1 -W 2 198.51.100.2 >/dev/null &&
    pass "reload: refused, the link runs on as it was" || fail "reload: the link after a refusal"

wait $sender || fail "UDP sender"
wait $listener || fail "UDP receiver"
read -r n reordered <"$got"
[ "${n:-0}" -eq 8000 ] && [ "${reordered:-1}" -eq 0 ] &&
    pass "reload: the UDP stream arrived whole and in order" ||
    fail "reload: ${n:-0} of 8000 datagrams arrived, ${reordered:-?} reordered"
[ "$(drops_of $RUN_A $NA)" = 0 ] && [ "$(drops_of $RUN_B $NB)" = 0 ] &&
    pass "reload: no drop in either link's figures" || fail "reload: drops in the figures"

write_conf "address = 192.0.2.11/24"
reload_a 'reloaded: 1 route removed' && ! ip -n $NA route show 198.51.100.0/24 | grep -q . &&
    pass "reload: the route taken out of the file is gone" ||
    fail "reload: route removal: '$(tail -n 2 "$LOG_A")' $(ip -n $NA route)"

# IPv6: a route through the peer's link-local address, added and removed as at start.
if [ $HAVE6 = 1 ]; then
    write_conf "address = 192.0.2.11/24" "address = 2001:db8::1/64" "route = 2001:db8:1::/48"
    reload_a 'reloaded: 1 address added, 1 route added' &&
        ip -n $NA -6 route show 2001:db8:1::/48 | grep -q 'via fe80::.* dev aggr0' &&
        pass "reload: an IPv6 address and a route through the peer added" ||
        fail "reload: IPv6: '$(tail -n 1 "$LOG_A")' $(ip -n $NA -6 route)"
    write_conf "address = 192.0.2.11/24"
    reload_a 'reloaded: 1 address removed, 1 route removed' &&
        ! ip -n $NA -6 route show 2001:db8:1::/48 | grep -q . &&
        ! ip -n $NA -6 addr show dev aggr0 | grep -q 2001:db8::1 &&
        pass "reload: the IPv6 address and route removed" ||
        fail "reload: IPv6 removal: '$(tail -n 1 "$LOG_A")' $(ip -n $NA -6 route)"
fi

# Peers: a second one added, a route beside two refused as at start; one peer changed for
# another takes the IPv6 route again through the new one's link-local address.
OTHER=02:00:00:00:00:99
write_conf "address = 192.0.2.11/24" "peer = $OTHER"
reload_a 'reloaded: peers changed' &&
    RUNTIME_DIRECTORY=$RUN_A $IN_A "$AGGR" link status --tap aggr0 --json |
    python3 -c 'import json, sys; print(len(json.load(sys.stdin)["peers"]))' | grep -qx 2 &&
    $IN_A ping -q -c 1 -W 2 192.0.2.2 >/dev/null &&
    pass "reload: a peer added, the other carries on" ||
    fail "reload: peer added: '$(tail -n 1 "$LOG_A")'"
write_conf "address = 192.0.2.11/24" "peer = $OTHER" "route = 198.51.100.0/24"
reload_a 'reload refused: --route with 2 peers' && pass "reload: a route with two peers refused" ||
    fail "reload: '$(tail -n 1 "$LOG_A")'"
if [ $HAVE6 = 1 ]; then
    write_conf "route = 2001:db8:1::/48"
    reload_a 'reloaded: peers changed, 1 address removed, 1 route added' ||
        fail "reload: '$(tail -n 1 "$LOG_A")'"
    sed "s/^peer = .*/peer = $OTHER/" "$CONF" >"$CONF.new" && mv "$CONF.new" "$CONF"
    reload_a 'reloaded: peers changed, 1 route added, 1 route removed' &&
        ip -n $NA -6 route show 2001:db8:1::/48 | grep -q 'via fe80::ff:fe00:99 dev aggr0' &&
        pass "reload: a new peer takes the IPv6 route through its own address" ||
        fail "reload: new peer: '$(tail -n 1 "$LOG_A")' $(ip -n $NA -6 route)"
fi

kill -USR1 $PID_A
wait_for_line "$LOG_A" '^aggr link: sent: ' && pass "SIGUSR1 prints the figures" ||
    fail "SIGUSR1: '$(tail -n 3 "$LOG_A")'"

stop_links
if [ $FAILED -ne 0 ]; then
    tail -20 "$LOG_A" >&2
    exit 1
fi
echo "e2e_link_reload: all passed"
