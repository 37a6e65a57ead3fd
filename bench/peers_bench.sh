#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# One link serving two peers at once, against the bare link, on the frame-cost link of
# link_bench.sh: three routers (A, B, C) on one bridge, each router's device shaped as the
# benchmark's veths are (stab adds 500 bytes of "airtime" to every frame, tbf limits the rate to
# 10 Mbit/s), so that what A sends to B and to C shares A's airtime. From A, small UDP
# datagrams (100 flows to each) flood B and C at once for SECONDS_PER_RUN seconds: first over
# the bare devices (198.51.100.1, .2 and .3), then through `aggr link` with its defaults, one
# link a router whose peers are the other two (taps at 192.0.2.1, .2 and .3); through the
# links, B alone is flooded first, for what one peer gets on the same links. For each: the
# datagrams per second each peer received, B's share against C's (the smaller over the larger),
# the total against the bare link's total of the same round, and the frames A's link sent each
# peer in the flood to both, with their packets per frame (from its status). ROUNDS rounds
# (default 3) alternate the bare link and the links, so that a change in the machine's load
# shows in both.
#
# Usage: peers_bench.sh BUILD_DIR [aggr link options added to every link]
#   SECONDS_PER_RUN (default 3), UDP_PAYLOAD (default 64 bytes), ROUNDS (default 3).
# Needs root, /dev/net/tun, tc, and the udp_load program built with the benchmarks. Not part of
# the test suite: its numbers depend on the machine. Prints a verdict line per round for the
# two goals: each peer's share within 20% of the other's, and the total at least 6 times the
# bare link's.
set -u

BUILD=${1:?usage: peers_bench.sh BUILD_DIR [aggr link options]}
shift
EXTRA=("$@")
AGGR=$BUILD/tools/aggr
LOAD=$BUILD/bench/udp_load
DURATION=${SECONDS_PER_RUN:-3}
PAYLOAD=${UDP_PAYLOAD:-64}
LIMIT=$((DURATION + 10)) # seconds a measurement may take
T=5                     # seconds any other step may take
FLOWS=100

for tool in ip tc ping timeout; do
    command -v $tool >/dev/null || {
        echo "peers_bench: $tool is not installed" >&2
        exit 1
    }
done
for prog in "$AGGR" "$LOAD"; do
    [ -x "$prog" ] || {
        echo "peers_bench: $prog not built" >&2
        exit 1
    }
done

WORK=$(mktemp -d)
PIDS=()
ROUTERS="a b c"
BRIDGE_ROUTER=x # a namespace that holds the bridge alone
NS_PREFIX=aggr_pbench
fail() { echo "peers_bench: $*" >&2; }
source "$(dirname "$0")/../tests/support/netns_bridge.sh"
trap netns_bridge_cleanup EXIT
trap 'exit 1' INT TERM

netns_bridge_setup || exit 1
declare -A HOST=([a]=1 [b]=2 [c]=3)
for r in $ROUTERS; do
    tc -n ${NS[$r]} qdisc add dev ${r}0 root stab overhead 500 linklayer ethernet \
        tbf rate 10mbit burst 16k latency 20ms || exit 1
done

# flood NET ROUTER...: A floods each ROUTER at its address in NET (NET.2 for b, NET.3 for c)
# at once; sets RATE[b] and RATE[c] to what each receiver counted a second (0: not flooded).
declare -A RATE
flood() {
    local net=$1 r i pids=()
    shift
    RATE=([b]=0 [c]=0)
    for r in "$@"; do
        timeout $T ip netns exec ${NS[a]} ping -q -c 1 -W 1 $net.${HOST[$r]} >/dev/null 2>&1
        rm -f "$WORK/recv_$r" "$WORK/recv_$r.log"
        timeout $LIMIT ip netns exec ${NS[$r]} "$LOAD" recv $net.${HOST[$r]} 6001 1 \
            >"$WORK/recv_$r" 2>"$WORK/recv_$r.log" &
        pids+=($!)
        PIDS+=($!)
        for i in $(seq 50); do
            grep -q listening "$WORK/recv_$r.log" 2>/dev/null && break
            sleep 0.05
        done
    done
    for r in "$@"; do
        timeout $LIMIT ip netns exec ${NS[a]} "$LOAD" send $net.${HOST[$r]} 6001 $DURATION 0 \
            $PAYLOAD $FLOWS >/dev/null &
        pids+=($!)
        PIDS+=($!)
    done
    wait "${pids[@]}"
    for r in "$@"; do
        read -r RATE[$r] _ <"$WORK/recv_$r"
        RATE[$r]=$((${RATE[$r]:-0} / DURATION))
    done
}

bare_round() {
    local r
    for r in $ROUTERS; do ip -n ${NS[$r]} addr add 198.51.100.${HOST[$r]}/24 dev ${r}0; done
    flood 198.51.100 b c
    for r in $ROUTERS; do ip -n ${NS[$r]} addr flush dev ${r}0; done
}

aggr_round() {
    local r o peers
    for r in $ROUTERS; do
        peers=()
        for o in $ROUTERS; do [ $o = $r ] || peers+=(--peer "${MAC[$o]}"); done
        start_router_link $r aggr0 "${peers[@]}" --address 192.0.2.${HOST[$r]}/24 \
            ${EXTRA[@]+"${EXTRA[@]}"} || exit 1
    done
    flood 192.0.2 b
    ALONE_B=${RATE[b]}
    in_router a "$AGGR" link status --tap aggr0 --json >"$WORK/before.json"
    flood 192.0.2 b c
    in_router a "$AGGR" link status --tap aggr0 --json >"$WORK/after.json"
    # What A's link made of each peer's share of the flood to both.
    python3 - "$WORK/before.json" "$WORK/after.json" "${MAC[b]}" "${MAC[c]}" >"$WORK/peer_lines" <<'PY'
import json, sys
before, after = ({p["address"]: p for p in json.load(open(f))["peers"]} for f in sys.argv[1:3])
for name, mac in zip("BC", sys.argv[3:]):
    d = {k: after[mac]["sent"][k] - before[mac]["sent"][k] for k in ("frames", "packets", "dropped")}
    print("      A to %s: %d frames of %.1f packets, %d dropped" % (name, d["frames"],
          d["packets"] / max(1, d["frames"]), d["dropped"]))
PY
    stop_router_links
}

# row ROUND LABEL B_PER_S C_PER_S BARE_TOTAL [VERDICT]: one row; with VERDICT, a line that says
# whether it meets the goals.
row() {
    awk -v round=$1 -v label="$2" -v b=$3 -v c=$4 -v bare=$5 -v verdict=${6:-0} 'BEGIN {
        total = b + c
        share = b < c ? b / c : (b > 0 ? c / b : 0)
        x = bare > 0 ? total / bare : 0
        printf "%-5d %-30s %8d %8d %8d %6s %7.2f\n", round, label, b, c, total,
            (b > 0 && c > 0 ? sprintf("%.2f", share) : "-"), x
        if (verdict)
            printf "      shares within 20%%: %s; total >= 6x bare: %s\n",
                (share >= 0.8 ? "yes" : "NO"), (x >= 6 ? "yes" : "NO")
    }'
}

label="aggr link, defaults"
[ ${#EXTRA[@]} -eq 0 ] || label="aggr link ${EXTRA[*]}"
printf '%-5s %-30s %8s %8s %8s %6s %7s\n' round run "B/s" "C/s" "total/s" share "x bare"
for round in $(seq ${ROUNDS:-3}); do
    bare_round
    bare=$((RATE[b] + RATE[c]))
    row $round bare ${RATE[b]} ${RATE[c]} $bare
    aggr_round
    row $round "$label, B alone" $ALONE_B 0 $bare
    row $round "$label" ${RATE[b]} ${RATE[c]} $bare 1
    cat "$WORK/peer_lines"
done
echo "B/s, C/s: datagrams of $PAYLOAD-byte payloads per second each peer received, A flooding both"
echo "at once over $FLOWS flows each; share: the smaller of the two over the larger; x bare: the"
echo "total against the bare link's total of the same round"
