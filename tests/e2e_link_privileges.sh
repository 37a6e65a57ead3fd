#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End-to-end test of what a running `aggr link` holds once it is set up, in two network
# namespaces joined by a veth pair: in every thread only CAP_NET_ADMIN (effective, permitted
# and bounding; nothing inheritable or ambient), no_new_privs, and with --syscall-filter a
# system call filter (where the build has one); with --user, that user's uid and gids, its
# status socket open to that user and to root, and IPv4 still crossing. And that aggregate
# frames from a host that is not the peer are dropped before the link reads them.
#
# Usage: e2e_link_privileges.sh BUILD_DIR. Exit 77: the machine cannot run it.
set -u

BUILD=${1:?usage: e2e_link_privileges.sh BUILD_DIR}
AGGR=$BUILD/tools/aggr
T=5 # seconds allowed for one step

source "$(dirname "$0")/support/link_e2e_checks.sh"
link_e2e_checks e2e_link_privileges ip ping python3 timeout setpriv
id nobody >/dev/null 2>&1 || skip "no user nobody"
NOBODY_UID=$(id -u nobody)
NOBODY_GID=$(id -g nobody)

NA=aggr_e2e_priv_a_$$
NB=aggr_e2e_priv_b_$$
WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()

source "$(dirname "$0")/support/netns_pair.sh"
trap 'netns_pair_cleanup' EXIT
trap 'exit 1' INT TERM

netns_pair_setup || skip "cannot make network namespaces and a veth pair"

FAILED=0
fail() {
    echo "e2e_link_privileges: FAIL: $*" >&2
    FAILED=1
}
pass() { echo "e2e_link_privileges: ok: $*"; }

# A runs as nobody with a system call filter (seccomp mode 2); B stays root, and as it runs
# under no filter and is not asked for one, has none (mode 0). Both drop their capabilities.
LINK_A_OPTS=(--user nobody --syscall-filter)
start_links || { cat "$LOG_A" "$LOG_B" >&2; fail "the links did not start"; exit 1; }

CAP_NET_ADMIN_ONLY=0000000000001000
# Every thread of the link, the status and receive threads started after set-up among them.
check_threads() {
    local label=$1 pid=$2 uid=$3 gid=$4 seccomp=$5 log=$6 task field bad=0 threads=0
    # A link asked for a filter says why when it has none (a build without libseccomp).
    local no_filter
    no_filter=$(grep 'no system call filter' "$log")
    [ -z "$no_filter" ] || { echo "e2e_link_privileges: $label: $no_filter"; seccomp=0; }
    for task in /proc/$pid/task/*; do
        threads=$((threads + 1))
        for field in CapEff CapPrm CapBnd; do
            [ "$(awk -v f=$field: '$1 == f {print $2}' "$task/status")" = $CAP_NET_ADMIN_ONLY ] ||
                { fail "$label: $task: $(grep "^$field:" "$task/status")"; bad=1; }
        done
        for field in CapInh CapAmb; do
            [ "$(awk -v f=$field: '$1 == f {print $2}' "$task/status")" = 0000000000000000 ] ||
                { fail "$label: $task: $(grep "^$field:" "$task/status")"; bad=1; }
        done
        [ "$(awk '$1 == "NoNewPrivs:" {print $2}' "$task/status")" = 1 ] ||
            { fail "$label: $task: no_new_privs not set"; bad=1; }
        [ "$(awk '$1 == "Seccomp:" {print $2}' "$task/status")" = "$seccomp" ] ||
            { fail "$label: $task: $(grep '^Seccomp:' "$task/status"), not $seccomp"; bad=1; }
        # Real, effective, saved and file system ids alike.
        [ "$(awk '$1 == "Uid:" {print $2, $3, $4, $5}' "$task/status")" = "$uid $uid $uid $uid" ] ||
            { fail "$label: $task: $(grep '^Uid:' "$task/status")"; bad=1; }
        [ "$(awk '$1 == "Gid:" {print $2, $3, $4, $5}' "$task/status")" = "$gid $gid $gid $gid" ] ||
            { fail "$label: $task: $(grep '^Gid:' "$task/status")"; bad=1; }
    done
    [ $threads -gt 1 ] || { fail "$label: only $threads thread"; bad=1; }
    [ $bad = 0 ] &&
        pass "$label: $threads threads with CAP_NET_ADMIN alone, no_new_privs, uid $uid, seccomp $seccomp"
}
check_threads "A, --user nobody" $PID_A $NOBODY_UID $NOBODY_GID 2 "$LOG_A"
check_threads "B, as root" $PID_B 0 0 0 "$LOG_B"
# No supplementary group of root's is left to the user.
groups=$(awk '$1 == "Groups:" {$1 = ""; print}' /proc/$PID_A/status)
for g in $groups; do
    [ "$g" = 0 ] && fail "A: still in group 0: $groups"
done

timeout $T ip netns exec $NA ping -c 3 -i 0.2 -W 2 -q 192.0.2.2 >/dev/null &&
    pass "A pings B through the links" || fail "A cannot ping B through the links"

AS_NOBODY=(setpriv --reuid $NOBODY_UID --regid $NOBODY_GID --clear-groups)
# Each link answers in its own network namespace.
RUNTIME_DIRECTORY=$RUN_A ip netns exec $NA timeout $T "$AGGR" link status --tap aggr0 >/dev/null &&
    pass "root reads A's status" || fail "root cannot read A's status"
RUNTIME_DIRECTORY=$RUN_A ip netns exec $NA "${AS_NOBODY[@]}" timeout $T "$AGGR" link status --tap aggr0 >/dev/null &&
    pass "A's user reads A's status" || fail "A's user cannot read A's status"
out=$(RUNTIME_DIRECTORY=$RUN_B ip netns exec $NB "${AS_NOBODY[@]}" timeout $T "$AGGR" link status \
    --tap aggr0 2>&1) && fail "nobody reads B's status, a root link's"
echo "$out" | grep -q 'permission denied' && pass "nobody may not read B's status, a root link's" ||
    fail "nobody asking for B's status: '$out'"

# Aggregate frames to B from a source on the segment that is not A: the kernel drops them,
# so B never sees them (before the filter, it counted each as not from the peer).
figure() { # the named figure of B's status
    RUNTIME_DIRECTORY=$RUN_B ip netns exec $NB timeout $T "$AGGR" link status --tap aggr0 --json | python3 -c "
import json, sys
def find(node, path):
    for key in path:
        node = node[key]
    return node
print(find(json.load(sys.stdin), sys.argv[1].split('.')))" "$1"
}
frames_before=$(figure received.frames 2>/dev/null)
timeout $T ip netns exec $NA python3 - "$MAC_B" <<'PY' || fail "could not send the spoofed frames"
import socket, sys
dst = bytes.fromhex(sys.argv[1].replace(':', ''))
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(('veth_a', 0))
for i in range(200):
    src = bytes([0x02, 0x00, 0x5e, 0x00, 0x53, i])
    s.send(dst + src + b'\x90\x00' + bytes(46))
PY
sleep 0.3
not_from_peer=$(figure drops.not_from_peer)
frames_after=$(figure received.frames 2>/dev/null)
[ "$not_from_peer" = 0 ] && [ "$frames_before" = "$frames_after" ] &&
    pass "200 frames from other sources dropped before the link reads them" ||
    fail "frames from other sources reached the link: not_from_peer $not_from_peer, frames $frames_before -> $frames_after"

# Under the filter, both as root: traffic crosses, and SIGTERM ends each link cleanly, its
# status socket and the namespace's folder removed (every call of the way out allowed).
for pid in $PID_A $PID_B; do
    kill -TERM $pid
    wait $pid
done
LINK_A_OPTS=(--syscall-filter)
LINK_B_OPTS=(--syscall-filter)
start_links || { cat "$LOG_A" "$LOG_B" >&2; fail "the filtered links did not start"; exit 1; }
[ "$(awk '$1 == "Seccomp:" {print $2}' /proc/$PID_B/status)" = 2 ] ||
    grep -q 'no system call filter' "$LOG_B" || fail "B has no system call filter"
timeout $T ip netns exec $NA ping -c 3 -i 0.2 -W 2 -q 192.0.2.2 >/dev/null ||
    fail "no ping through the filtered links"
for side in A B; do
    pid=PID_$side run=RUN_$side log=LOG_$side
    kill -TERM ${!pid}
    wait ${!pid}
    status=$?
    left=$(find "${!run}" -mindepth 1 2>/dev/null)
    [ $status = 0 ] && [ -z "$left" ] &&
        pass "$side, filtered: pings crossed, and SIGTERM left nothing behind" ||
        fail "$side, filtered: exit $status, left: $left; $(tail -n 3 "${!log}")"
done

exit $FAILED
