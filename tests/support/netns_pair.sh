# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the link's end-to-end test and its benchmark: two network namespaces joined by a
# veth pair (veth_a in $NA, veth_b in $NB) and `aggr link` run in each.
#
# The caller sets NA, NB, WORK (a scratch folder) and PIDS (an array of the PIDs to end on
# exit), and T, the seconds allowed for one step.

# Ends what the caller started and removes the namespaces and the scratch folder.
netns_pair_cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    ip netns del $NA 2>/dev/null
    ip netns del $NB 2>/dev/null
    rm -rf "$WORK"
}

# Makes the namespaces and the veth pair, up, with no IPv6 (its neighbour discovery would put
# frames of its own on the veths). Sets MAC_A and MAC_B. Fails when namespaces cannot be made.
netns_pair_setup() {
    ip netns add $NA 2>/dev/null || return 1
    ip netns add $NB || return 1
    local ns
    for ns in $NA $NB; do
        timeout $T ip netns exec $ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
            net.ipv6.conf.default.disable_ipv6=1 || return 1
        timeout $T ip -n $ns link set lo up || return 1
    done
    timeout $T ip link add veth_a netns $NA type veth peer name veth_b netns $NB || return 1
    timeout $T ip -n $NA link set veth_a up || return 1
    timeout $T ip -n $NB link set veth_b up || return 1
    MAC_A=$(ip -n $NA -o link show veth_a | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
    MAC_B=$(ip -n $NB -o link show veth_b | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
}

# Starts `$AGGR link` on both veths (or on DEV_A and DEV_B, when set, with MAC_A and MAC_B
# their addresses) with the given extra options (and those in the arrays
# LINK_A_OPTS and LINK_B_OPTS, when set, for one side), logging to LOG_A and LOG_B; the links
# give their taps 192.0.2.1 and 192.0.2.2. Their status sockets are kept in scratch folders
# (RUN_A, RUN_B) in place of /run/aggr, as a service manager's $RUNTIME_DIRECTORY puts them; in
# each, the link's namespace has a folder of its own. Returns once both links answer on their
# sockets: a link binds its socket early but answers only once its receive sockets are open and
# it is ready. Sets PID_A and PID_B. With -v: the logs hold the receive module's own lines too,
# which the tests read.
start_links() {
    LOG_A=$WORK/link_a.log
    LOG_B=$WORK/link_b.log
    RUN_A=$WORK/run_a
    RUN_B=$WORK/run_b
    RUNTIME_DIRECTORY=$RUN_A ip netns exec $NA "$AGGR" -v link --dev "${DEV_A:-veth_a}" --peer "$MAC_B" \
        --address 192.0.2.1/24 "$@" ${LINK_A_OPTS[@]+"${LINK_A_OPTS[@]}"} 2>"$LOG_A" &
    PID_A=$!
    RUNTIME_DIRECTORY=$RUN_B ip netns exec $NB "$AGGR" -v link --dev "${DEV_B:-veth_b}" --peer "$MAC_A" \
        --address 192.0.2.2/24 "$@" ${LINK_B_OPTS[@]+"${LINK_B_OPTS[@]}"} 2>"$LOG_B" &
    PID_B=$!
    PIDS+=($PID_A $PID_B)
    wait_links_answer
}

# Returns once the links of tap aggr0 in $NA and $NB, with their sockets in RUN_A and RUN_B,
# both answer on them (bounded: 1 on time out).
wait_links_answer() {
    local i
    for i in $(seq 100); do
        # A socket left by a link that was killed answers nobody: only the new links pass.
        RUNTIME_DIRECTORY=$RUN_A timeout 2 ip netns exec $NA "$AGGR" link status --tap aggr0 \
            >/dev/null 2>&1 &&
            RUNTIME_DIRECTORY=$RUN_B timeout 2 ip netns exec $NB "$AGGR" link status --tap aggr0 \
                >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# The figure $3 ("frames", "receive socket frames") of group $2 ("sent", "drops") in the last
# figures the link logging to $1 wrote (SIGUSR1, or its exit): the number after the figure's
# name on the latest "aggr link: GROUP: ..." line. Empty when there is none.
logged_figure() {
    grep "^aggr link: $2: " "$1" | tail -1 |
        sed -n "s/^aggr link: $2: \(.*, \)\{0,1\}$3 \([0-9-][0-9.]*\)\([,;].*\)\{0,1\}\$/\2/p"
}

# The sum of the figures on the latest "aggr link: GROUP: ..." line of $1, group $2.
logged_total() {
    grep "^aggr link: $2: " "$1" | tail -1 | sed "s/^aggr link: $2: //" | tr ',' '\n' |
        awk '{ total += $NF } END { print total + 0 }'
}
