# SPDX-License-Identifier: BSD-3-Clause
# Steps the link's end-to-end tests share. Sourced; the caller defines fail and pass, and sets
# WORK (a scratch folder), PIDS (the PIDs to end on exit), PID_A, PID_B, LOG_A and LOG_B (the
# two links and their logs), and, for tcp_transfer, PAYLOAD_SUM (the digest of $WORK/payload).

# Stops both links with SIGTERM and waits for them (bounded).
stop_links() {
    kill -TERM $PID_A $PID_B 2>/dev/null
    local pid i
    for pid in $PID_A $PID_B; do
        for i in $(seq 50); do
            kill -0 $pid 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL $pid 2>/dev/null && fail "link $pid did not stop on SIGTERM"
        wait $pid 2>/dev/null || fail "link $pid exited with status $? after SIGTERM"
    done
    # A sanitizer build reports here what it found in the links.
    grep -l 'Sanitizer\|runtime error' "$LOG_A" "$LOG_B" >&2 && fail "sanitizer reports"
}

# Waits (bounded) until namespace $1 has a socket listening on port $3 of protocol $2 (t or u).
wait_listening() {
    local i
    for i in $(seq 30); do
        ip netns exec $1 ss -ln$2 2>/dev/null | grep -q ":$3 " && return 0
        sleep 0.1
    done
    return 1
}

# Waits (bounded) until the command succeeds.
eventually() {
    local i
    for i in $(seq 50); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

# start_babel NS NAME: babeld in namespace NS on its tap aggr0, hellos every second, announcing
# the loopback prefixes NS has (IPv4 in 198.51.100.0/24, IPv6 /128s in 2001:db8::/32) and
# nothing else; its configuration, state, PID file ($WORK/babeld_NAME.pid) and log in WORK.
start_babel() {
    local ns=$1 name=$2
    cat >"$WORK/babeld_$name.conf" <<EOF
default hello-interval 1
interface aggr0
redistribute local ip 198.51.100.0/24 le 32 allow
redistribute local ip 2001:db8::/32 ge 128 allow
redistribute local deny
EOF
    ip netns exec $ns babeld -c "$WORK/babeld_$name.conf" -S "$WORK/babeld_$name.state" \
        -I "$WORK/babeld_$name.pid" -L "$WORK/babeld_$name.log" &
    PIDS+=($!)
}

# Waits (bounded) until file $1 holds a line matching $2.
wait_for_line() {
    local i
    for i in $(seq 50); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# One TCP transfer of $WORK/payload from namespace $2 to the listener in $3 at $4, port $5;
# digests must match.
tcp_transfer() {
    local label=$1 from=$2 to=$3 addr=$4 port=$5
    local got=$WORK/tcp_got
    rm -f "$got"
    timeout 30 ip netns exec $to socat -u TCP-LISTEN:$port,reuseaddr OPEN:"$got",creat,trunc &
    local listener=$!
    PIDS+=($listener)
    wait_listening $to t $port || fail "$label: no TCP listener in $to"
    timeout 30 ip netns exec $from socat -u OPEN:"$WORK/payload" TCP:$addr:$port ||
        fail "$label: TCP send $from -> $to"
    wait $listener || fail "$label: TCP receive in $to"
    if [ "$(sha256sum <"$got" | cut -d' ' -f1)" = "$PAYLOAD_SUM" ]; then
        pass "$label: TCP $(stat -c %s "$got") bytes intact ($from -> $to)"
    else
        fail "$label: TCP bytes differ ($from -> $to, got $(stat -c %s "$got" 2>/dev/null) bytes)"
    fi
}

# A burst of $5 small UDP datagrams from namespace $2 to $4, port 5003, in namespace $3, sent
# in groups of 50 back to back so that they queue in the tap, yet never overflow its queue.
# Every one must arrive: the receiver counts distinct datagrams until it has them all or
# nothing came for 2 s.
udp_burst() {
    local label=$1 from=$2 to=$3 addr=$4 count=$5 got=$WORK/udp_got
    rm -f "$got"
    timeout 30 ip netns exec $to python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, 33, 1 << 23)  # SO_RCVBUFFORCE: hold the whole burst
s.bind(('$addr', 5003))
s.settimeout(2)
seen = set()
try:
    while len(seen) < $count:
        seen.add(s.recv(64))
except socket.timeout:
    pass
open('$got', 'w').write(str(len(seen)))
" &
    local listener=$!
    PIDS+=($listener)
    wait_listening $to u 5003 || fail "$label: no UDP listener"
    timeout 20 ip netns exec $from python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range($count):
    s.sendto(b'%08d' % i, ('$addr', 5003))
    if i % 50 == 49:
        time.sleep(0.002)
" || fail "$label: UDP send"
    wait $listener || fail "$label: UDP receiver"
    local n
    n=$(cat "$got" 2>/dev/null || echo 0)
    if [ "$n" -eq $count ]; then
        pass "$label: $count UDP datagrams delivered"
    else
        fail "$label: $n of $count UDP datagrams delivered"
    fi
}
