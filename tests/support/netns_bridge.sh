# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the end-to-end test and the benchmark of several peers on one link: routers, each
# a network namespace with one device (a0 for router a, b0 for b, ...) whose other end is a
# port of one bridge, and `aggr link` run in them.
#
# The caller sets ROUTERS (the routers' one-letter names), BRIDGE_ROUTER (the router whose
# namespace holds the bridge too, or a name of its own for a namespace that holds it alone),
# NS_PREFIX (the namespaces are NS_PREFIX_r_PID), WORK (a scratch folder), PIDS (an array of
# the PIDs to end on exit), T (the seconds allowed for one step) and, for stop_router_links,
# fail. Sets the associative arrays NS (router -> namespace) and MAC (router -> its device's
# address); LINK_PID maps router and tap (`aaggr0`) to the link's PID.
declare -A NS MAC LINK_PID

# Ends what the caller started and removes the namespaces and the scratch folder.
netns_bridge_cleanup() {
    local pid r
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    for r in "${!NS[@]}"; do ip netns del ${NS[$r]} 2>/dev/null; done
    rm -rf "$WORK"
}

# Makes the namespaces, the bridge and the routers' devices, up. The devices carry no IPv6 (its
# neighbour discovery would put frames of its own on the segment); what is made after them
# (the taps) has it. Fails when namespaces cannot be made.
netns_bridge_setup() {
    local r
    for r in $ROUTERS $BRIDGE_ROUTER; do
        [ -z "${NS[$r]:-}" ] || continue
        NS[$r]=${NS_PREFIX}_${r}_$$
        ip netns add ${NS[$r]} || return 1
        timeout $T ip netns exec ${NS[$r]} sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
            net.ipv6.conf.default.disable_ipv6=1 || return 1
        timeout $T ip -n ${NS[$r]} link set lo up || return 1
    done
    local br=${NS[$BRIDGE_ROUTER]}
    timeout $T ip -n $br link add br0 type bridge || return 1
    timeout $T ip -n $br link set br0 up || return 1
    for r in $ROUTERS; do
        timeout $T ip link add ${r}0 netns ${NS[$r]} type veth peer name p$r netns $br || return 1
        timeout $T ip -n $br link set p$r master br0 up || return 1
        timeout $T ip -n ${NS[$r]} link set ${r}0 up || return 1
        MAC[$r]=$(ip -n ${NS[$r]} -o link show ${r}0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
    done
    for r in $ROUTERS $BRIDGE_ROUTER; do
        timeout $T ip netns exec ${NS[$r]} sysctl -qw net.ipv6.conf.default.disable_ipv6=0 ||
            return 1
    done
}

# in_router R COMMAND...: runs COMMAND in router R's namespace (bounded), with its links'
# status sockets in a scratch folder of its own, as a service manager's $RUNTIME_DIRECTORY
# puts them.
in_router() {
    local r=$1
    shift
    RUNTIME_DIRECTORY=$WORK/run_$r timeout $T ip netns exec ${NS[$r]} "$@"
}

# start_router_link R TAP OPTIONS...: starts `$AGGR -v link` of router R on its device with tap
# TAP and the options, logging to $WORK/link_R_TAP.log; returns once it answers status (or
# fails, showing its log, once it has exited or 5 s have passed). Sets LINK_PID[R TAP].
start_router_link() {
    local r=$1 tap=$2 log=$WORK/link_$1_$2.log i
    RUNTIME_DIRECTORY=$WORK/run_$r ip netns exec ${NS[$r]} "$AGGR" -v link --dev ${r}0 \
        --tap $tap "${@:3}" 2>"$log" &
    LINK_PID[$r$tap]=$!
    PIDS+=($!)
    for i in $(seq 50); do
        in_router $r "$AGGR" link status --tap $tap >/dev/null 2>&1 && return 0
        kill -0 ${LINK_PID[$r$tap]} 2>/dev/null || break
        sleep 0.1
    done
    echo "--- $log" >&2
    cat "$log" >&2
    return 1
}

# stop_router_links: SIGTERM to every link started, each waited for (bounded); the caller's fail
# names those that did not stop or exited with a status other than 0.
stop_router_links() {
    local link pid
    for link in "${!LINK_PID[@]}"; do kill -TERM ${LINK_PID[$link]} 2>/dev/null; done
    for link in "${!LINK_PID[@]}"; do
        pid=${LINK_PID[$link]}
        timeout $T tail --pid=$pid -f /dev/null || {
            fail "link $link did not stop on SIGTERM"
            kill -KILL $pid 2>/dev/null
        }
        wait $pid || fail "link $link exited with status $? after SIGTERM"
    done
    LINK_PID=()
}
