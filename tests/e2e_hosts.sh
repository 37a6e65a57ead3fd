#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End-to-end test of several links on one host: three namespaces (A, B, C) on one bridge (in a
# fourth), where A runs two links on its one device, to B (tap aggr0) and to C (tap aggr1), and
# B and C each run one back to A, both with the default tap name aggr0 and no runtime
# directory set. Every link starts and answers status in its own namespace; `link status`
# lists the links of the caller's namespace only; A's own address as --peer is a usage error; of
# two links for B started on A's device at once, one is refused; a second link on A's device
# for B, or on A's tap to B, is refused while the first runs; pings between A and each of
# B and C arrive once each, and each of A's links drops the other peer's frames. Once the links
# stop, their namespaces' status folders are gone.
#
# Usage: e2e_hosts.sh BUILD_DIR. Exit 77: the machine cannot run it (no tun device, no netns).
set -u

BUILD=${1:?usage: e2e_hosts.sh BUILD_DIR}
AGGR=$BUILD/tools/aggr
T=5 # seconds allowed for one step

source "$(dirname "$0")/support/link_e2e_checks.sh"
link_e2e_checks e2e_hosts ip ping python3 timeout stat

NA=aggr_hosts_a_$$
NB=aggr_hosts_b_$$
NC=aggr_hosts_c_$$
NBR=aggr_hosts_br_$$
WORK=$(mktemp -d)
PIDS=()
FOLDERS=() # the status folders of the namespaces' links, /run/aggr/netns-INODE

cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    # Left only when a link was killed; nothing but this test's links lives in them.
    for folder in "${FOLDERS[@]}"; do rm -rf "$folder"; done
    for ns in $NA $NB $NC $NBR; do ip netns del $ns 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM


# The default place of status sockets, as the links find it with no environment set.
unset RUNTIME_DIRECTORY

# Namespaces A, B and C, each with a device a0, b0, c0 whose other end is a port of the bridge
# in NBR. No IPv6: its neighbour discovery would put frames of its own on the segment.
setup() {
    local ns dev
    for ns in $NA $NB $NC $NBR; do
        ip netns add $ns || return 1
        timeout $T ip netns exec $ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
            net.ipv6.conf.default.disable_ipv6=1 || return 1
        FOLDERS+=("/run/aggr/netns-$(stat -L -c %i /run/netns/$ns)")
    done
    timeout $T ip -n $NBR link add br0 type bridge || return 1
    timeout $T ip -n $NBR link set br0 up || return 1
    for dev in a b c; do
        ns=aggr_hosts_${dev}_$$
        timeout $T ip link add ${dev}0 netns $ns type veth peer name p$dev netns $NBR || return 1
        timeout $T ip -n $NBR link set p$dev master br0 up || return 1
        timeout $T ip -n $ns link set ${dev}0 up || return 1
    done
}
setup || skip "cannot make network namespaces, veth pairs and a bridge"
mac() { ip -n $1 -o link show $2 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2; }
MAC_A=$(mac $NA a0)
MAC_B=$(mac $NB b0)
MAC_C=$(mac $NC c0)

# Starts a link in namespace $1 with the options that follow, logging to $WORK/link_$1_N.log;
# returns once it answers status for its tap ($2). Appends its PID to PIDS.
start_link() {
    local ns=$1 tap=$2
    local log=$WORK/link_${ns}_$tap.log
    ip netns exec $ns "$AGGR" link --tap $tap "${@:3}" 2>"$log" &
    PIDS+=($!)
    local i
    for i in $(seq 50); do
        timeout 2 ip netns exec $ns "$AGGR" link status --tap $tap >/dev/null 2>&1 && return 0
        kill -0 $! 2>/dev/null || break
        sleep 0.1
    done
    echo "--- $log" >&2
    cat "$log" >&2
    return 1
}

# A command that must fail with status $2 and print one line matching $3 (fixed text).
check_refused() {
    local label=$1 want=$2 pattern=$3 out status
    out=$("${@:4}" 2>&1)
    status=$?
    if [ $status -eq "$want" ] && echo "$out" | grep -qF -- "$pattern"; then
        pass "$label"
    else
        fail "$label: status $status, output '$out'"
    fi
}

check_refused "the device's own address as --peer is a usage error" 2 \
    "--peer $MAC_A is the address of a0 itself" \
    timeout $T ip netns exec $NA "$AGGR" link --dev a0 --peer "$MAC_A"
ip -n $NA link show aggr0 >/dev/null 2>&1 && fail "a refused link left its tap"

# No link yet: listing fails, so that `status && ...` tells that a link runs.
check_refused "status with no link in the namespace fails" 1 \
    "no link runs in this network namespace" timeout $T ip netns exec $NA "$AGGR" link status --json

# Two links for B started at once on A's device: the one that comes second waits until the
# first one's socket is there, and is refused.
race() {
    local one two i
    ip netns exec $NA "$AGGR" link --dev a0 --peer "$MAC_B" --tap aggr2 2>"$WORK/race_2.log" &
    one=$!
    ip netns exec $NA "$AGGR" link --dev a0 --peer "$MAC_B" --tap aggr3 2>"$WORK/race_3.log" &
    two=$!
    PIDS+=($one $two)
    for i in $(seq 50); do
        kill -0 $one 2>/dev/null && kill -0 $two 2>/dev/null || break
        sleep 0.1
    done
    local refused=$(cat "$WORK"/race_*.log | grep -c "peer $MAC_B on a0 is served already")
    kill -TERM $one $two 2>/dev/null
    wait $one
    local status_one=$?
    wait $two
    local status_two=$?
    PIDS=("${PIDS[@]:0:${#PIDS[@]}-2}")
    # The one refused exits 1; the other stops on SIGTERM with 0.
    [ "$refused" = 1 ] && [ $((status_one + status_two)) = 1 ] &&
        pass "of two links started at once for one peer, the second is refused" ||
        fail "two links at once: $refused refused, exit statuses $status_one and $status_two"
}
race

# Two queues on A's tap to B: a tap another process could attach queues of its own to.
start_link $NA aggr0 --dev a0 --peer "$MAC_B" --address 192.0.2.1/30 --send-threads 2 ||
    fail "A's link to B"
start_link $NB aggr0 --dev b0 --peer "$MAC_A" --address 192.0.2.2/30 || fail "B's link"
start_link $NC aggr0 --dev c0 --peer "$MAC_A" --address 192.0.2.6/30 || fail "C's link"
pass "the same tap name with the defaults in three namespaces: every link answers"

check_refused "a second link for a peer served already on the device is refused" 1 \
    "peer $MAC_B on a0 is served already, by the link of tap \"aggr0\"" \
    timeout $T ip netns exec $NA "$AGGR" link --dev a0 --peer "$MAC_B" --tap aggr2
ip -n $NA link show aggr2 >/dev/null 2>&1 && fail "the refused link left its tap"
check_refused "a second link on a tap in use is refused before it takes the tap's queues" 1 \
    'tap "aggr0" is in use already, by the link of tap "aggr0"' \
    timeout $T ip netns exec $NA "$AGGR" link --dev a0 --peer 02:00:00:00:00:09 --send-threads 2

start_link $NA aggr1 --dev a0 --peer "$MAC_C" --address 192.0.2.5/30 || fail "A's link to C"

# Listing: A's two links, by tap, with their peers; B sees its own link only.
timeout $T ip netns exec $NA "$AGGR" link status --json >"$WORK/a.json" || fail "A: status --json"
python3 - "$WORK/a.json" "$MAC_B" "$MAC_C" <<'PY' && pass "status lists A's two links by tap" ||
import json, sys
links = json.load(open(sys.argv[1]))
assert sorted(links) == ["aggr0", "aggr1"], links
peers = {tap: [p["address"] for p in l["peers"]] for tap, l in links.items()}
assert peers == {"aggr0": [sys.argv[2]], "aggr1": [sys.argv[3]]}, links
assert all(l["device"] == "a0" and l["up"] == 1 for l in links.values()), links
PY
    fail "A's listing: $(cat "$WORK/a.json")"
out=$(timeout $T ip netns exec $NA "$AGGR" link status)
[ "$(echo "$out" | grep -c '^aggr link on ')" = 2 ] &&
    echo "$out" | grep -q "^aggr link on aggr1 (device a0, pid [0-9]*)$" &&
    echo "$out" | grep -q "^  peer $MAC_C: last frame " &&
    pass "readable status of every link of the namespace" || fail "A's readable listing: '$out'"
out=$(timeout $T ip netns exec $NB "$AGGR" link status)
[ "$(echo "$out" | grep -c '^aggr link on ')" = 1 ] &&
    echo "$out" | grep -q "^aggr link on aggr0 (device b0, pid [0-9]*)$" &&
    echo "$out" | grep -q "^  peer $MAC_A: last frame " &&
    pass "B lists its own link only" || fail "B's listing: '$out'"

# The completion offers the taps of the namespace's links after `status --tap`.
if [ -r /usr/share/bash-completion/bash_completion ]; then
    got=$(timeout $T ip netns exec $NA bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$0"
        COMP_WORDS=(aggr link status --tap ""); COMP_CWORD=4
        COMP_LINE="aggr link status --tap "; COMP_POINT=${#COMP_LINE}
        _aggr; echo "${COMPREPLY[*]}"' "$(dirname "$0")/../contrib/completion/aggr")
    [ "$got" = "aggr0 aggr1" ] && pass "completion of status --tap: A's taps" ||
        fail "completion of status --tap in A: '$got'"
fi

# Each pair once: a packet delivered twice shows as a duplicate in ping's summary.
for pair in "$NA 192.0.2.2" "$NA 192.0.2.6" "$NB 192.0.2.1" "$NC 192.0.2.5"; do
    set -- $pair
    out=$(timeout 10 ip netns exec $1 ping -c 5 -i 0.1 -W 2 $2 2>&1)
    if echo "$out" | grep -q ' 0% packet loss' && ! echo "$out" | grep -q duplicates; then
        pass "ping $2 from ${1%_$$}: every answer once"
    else
        fail "ping $2 from ${1%_$$}: $(echo "$out" | tail -2)"
    fi
done
# Each of A's links took its own peer's packets alone, the 5 requests and 5 replies of the
# pings with its peer (and its peer's ARP, written into the tap among them, which the figures
# count apart as well); the other peer's frames never reached it (the receive socket's filter
# drops them in the kernel).
timeout $T ip netns exec $NA "$AGGR" link status --json >"$WORK/a.json" || fail "A: status --json"
python3 - "$WORK/a.json" <<'PY' && pass "each of A's links takes only its own peer's frames" ||
import json, sys
links = json.load(open(sys.argv[1]))
for tap in "aggr0", "aggr1":
    l = links[tap]
    ip = l["received"]["packets"] - l["received"]["other_frames"]
    assert ip == 10 and l["drops"]["not_from_peer"] == 0, (tap, l)
PY
    fail "A's links' figures: $(cat "$WORK/a.json")"

# Stopped, the links take their sockets and their namespaces' folders with them.
for pid in "${PIDS[@]}"; do kill -TERM $pid 2>/dev/null; done
for pid in "${PIDS[@]}"; do
    timeout $T tail --pid=$pid -f /dev/null || fail "link $pid did not stop on SIGTERM"
    wait $pid || fail "link $pid exited with status $? after SIGTERM"
done
PIDS=()
# A sanitizer build reports here what it found in the links.
grep -l 'Sanitizer\|runtime error' "$WORK"/*.log >&2 && fail "sanitizer reports"
left=$(ls -d "${FOLDERS[@]}" 2>/dev/null)
[ -z "$left" ] && pass "no status folder left behind" || fail "left behind: $left"

link_e2e_finish
