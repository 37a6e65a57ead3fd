#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A short end-to-end check of a link with several peers: three network namespaces on one bridge,
# each running `aggr link` whose peers are the other two (192.0.2.1-3/24, 2001:db8::1-3/64 on
# the taps). Between every pair ping and ping -6 answer, ARP and neighbour discovery going to
# every peer; a packet to a neighbour that is no peer is dropped and counted; status lists each
# peer with the time since its last frame.
#
# Usage: e2e_link_peers.sh BUILD_DIR. Exit 77: the machine cannot run it (no tun device, no netns).
set -u

BUILD=${1:?usage: e2e_link_peers.sh BUILD_DIR}
AGGR=$BUILD/tools/aggr
T=5 # seconds allowed for one step

source "$(dirname "$0")/support/link_e2e_checks.sh"
link_e2e_checks e2e_link_peers ip ping python3 timeout

NS=(aggr_e2ep_a_$$ aggr_e2ep_b_$$ aggr_e2ep_c_$$)
BRIDGE=aggr_e2ep_br_$$
WORK=$(mktemp -d)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do timeout 5 tail --pid="$pid" -f /dev/null 2>/dev/null; done
    for ns in "${NS[@]}" $BRIDGE; do ip netns del "$ns" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

FAILED=0
fail() {
    echo "e2e_link_peers: FAIL: $*" >&2
    FAILED=1
}
pass() { echo "e2e_link_peers: ok: $*"; }

ip netns add $BRIDGE && ip -n $BRIDGE link add br0 type bridge && ip -n $BRIDGE link set br0 up ||
    skip "cannot make a namespace with a bridge"
declare -A MAC
for i in 0 1 2; do
    ns=${NS[$i]}
    ip netns add "$ns" &&
        ip -n "$ns" link add e0 type veth peer name p$i netns $BRIDGE &&
        ip -n $BRIDGE link set p$i master br0 up && ip -n "$ns" link set e0 up ||
        skip "cannot make the namespaces' veths"
    MAC[$ns]=$(ip -n "$ns" -j link show e0 | python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["address"])')
done
for i in 0 1 2; do
    ns=${NS[$i]} peers=()
    for other in "${NS[@]}"; do [ "$other" = "$ns" ] || peers+=(--peer "${MAC[$other]}"); done
    RUNTIME_DIRECTORY=$WORK/run$i ip netns exec "$ns" "$AGGR" link --dev e0 "${peers[@]}" \
        --address 192.0.2.$((i + 1))/24 --address 2001:db8::$((i + 1))/64 >"$WORK/link$i.log" 2>&1 &
    PIDS+=($!)
done
for i in 0 1 2; do
    for _ in $(seq 50); do
        RUNTIME_DIRECTORY=$WORK/run$i timeout $T ip netns exec "${NS[$i]}" "$AGGR" link status \
            --tap aggr0 >/dev/null 2>&1 && break
        sleep 0.1
    done
done

for a in 0 1 2; do
    for b in 0 1 2; do
        [ $a = $b ] && continue
        for v in 4 6; do
            to=192.0.2.$((b + 1))
            [ $v = 6 ] && to=2001:db8::$((b + 1))
            timeout $T ip netns exec "${NS[$a]}" ping -$v -c 2 -i 0.2 -W 2 $to >/dev/null &&
                pass "ping -$v from $((a + 1)) to $((b + 1))" ||
                fail "ping -$v from $((a + 1)) to $((b + 1))"
        done
    done
done

# A neighbour whose address is no peer's: its packets go nowhere, counted.
ip -n "${NS[0]}" neigh replace 192.0.2.99 lladdr 02:00:00:00:00:99 dev aggr0
timeout $T ip netns exec "${NS[0]}" ping -c 1 -W 1 192.0.2.99 >/dev/null
RUNTIME_DIRECTORY=$WORK/run0 timeout $T ip netns exec "${NS[0]}" "$AGGR" link status --tap aggr0 \
    --json >"$WORK/a.json" || fail "A's status"
python3 - "$WORK/a.json" "${MAC[${NS[1]}]}" "${MAC[${NS[2]}]}" <<'PY' &&
import json, sys
s = json.load(open(sys.argv[1]))
assert s["drops"]["no_such_peer"] >= 1, s["drops"]
peers = {p["address"]: p for p in s["peers"]}
assert sorted(peers) == sorted(sys.argv[2:]), peers
for p in peers.values():
    assert p["last_frame_s"] is not None and p["last_frame_s"] < 10, p
    assert p["sent"]["packets"] > 0 and p["received"]["packets"] > 0, p
PY
    pass "A's status: both peers heard from, the packet to no peer counted" ||
    fail "A's status: $(head -c 600 "$WORK/a.json")"
out=$(RUNTIME_DIRECTORY=$WORK/run0 timeout $T ip netns exec "${NS[0]}" "$AGGR" link status --tap aggr0)
echo "$out" | grep -q "^  peer ${MAC[${NS[2]}]}: last frame [0-9.]* s ago, " &&
    pass "readable status: a line per peer" || fail "readable status: $out"

exit $FAILED
