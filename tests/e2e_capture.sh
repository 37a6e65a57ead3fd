#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End to end: the built `aggr` on small captures written here and on the shipped sample:
# compress, decompress and stats, every error the commands report, and their exit codes; and
# on a corpus of odd captures, every record back in every mode.
set -uo pipefail

build=${1:?usage: e2e_capture.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
aggr=$build/tools/aggr
sample=$here/../samples/sample.pcap
captures="python3 $here/support/captures.py"
. "$here/support/odd_corpus.sh"

[ -x "$aggr" ] || { echo "skipped: $aggr not built"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: no python3"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/support/runner.sh"
aggr=$(run_wrapped "$aggr" "$work")
$captures make "$work" || exit 1

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect STATUS PATTERN CMD...: runs CMD, checks its exit status and that its standard error
# matches PATTERN (an extended regular expression; empty: anything).
expect() {
    local want=$1 pattern=$2
    shift 2
    "$@" >"$work/stdout" 2>"$work/stderr"
    local got=$?
    if [ "$got" != "$want" ]; then
        fail "$* exited $got, not $want: $(head -c 300 "$work/stderr")"
    elif [ -n "$pattern" ] && ! grep -Eq -- "$pattern" "$work/stderr"; then
        fail "$*: standard error does not match '$pattern': $(head -c 300 "$work/stderr")"
    fi
}

echo "== round trips in every mode"
for mode in plain header header-data; do
    for input in "$work/eth.pcap" "$sample"; do
        out=$work/c-$mode.pcap back=$work/d-$mode.pcap
        expect 0 "" "$aggr" compress --mode "$mode" "$input" "$out"
        expect 0 "decompress: [0-9]+ frames, [0-9]+ packets delivered, 0 frames ended early" \
            "$aggr" decompress "$out" "$back"
        $captures roundtrip "$input" "$back" || fail "round trip of $input in $mode"
        grep -q $'\r' "$work/stderr" && fail "progress shown though standard error is a file"
    done
done

# every_record_back DIR FILE...: each capture DIR/FILE through compress and decompress in every
# mode gives back every record, IPv4 packets byte for byte and in order within their pair.
every_record_back() {
    local dir=$1 mode file verdict rest checked pairs back
    shift
    for mode in plain header header-data; do
        pairs=()
        for file in "$@"; do
            back=$work/${dir##*/}-$file.$mode.back
            expect 0 "" "$aggr" compress --mode "$mode" "$dir/$file" "$work/c.pcap"
            expect 0 "decompress: [0-9]+ frames, [0-9]+ packets delivered, 0 frames ended early" \
                "$aggr" decompress "$work/c.pcap" "$back"
            pairs+=("$dir/$file" "$back")
        done
        checked=0
        while read -r verdict file rest; do
            checked=$((checked + 1))
            [ "$verdict" = ok ] || fail "$file $rest"
        done < <(python3 "$here/support/captures.py" check "$mode" "${pairs[@]}")
        [ "$checked" = "$#" ] || fail "$mode: $checked of $# files checked"
    done
}

# stats_lose_nothing DIR FILE...: stats, which decompresses in memory, agrees on each capture:
# nothing lost or changed in any mode.
stats_lose_nothing() {
    local dir=$1 file
    shift
    for file in "$@"; do
        expect 0 "" "$aggr" stats --json "$dir/$file"
        python3 -c '
import json, sys
for m in json.load(open(sys.argv[1]))["modes"]:
    t = m["round_trip"]
    assert t["lost"] == 0 and t["differing"] == 0 and t["identical"] > 0, (m["mode"], t)
' "$work/stdout" || fail "stats on $file"
    done
}

echo "== real captures (make_real_captures.sh): every record back in every mode"
real=$here/data/real
real_files=()
for file in "$real"/*.pcap "$real"/*.pcapng; do real_files+=("$(basename "$file")"); done
[ "${#real_files[@]}" -ge 7 ] || fail "only ${#real_files[@]} real captures in $real"
every_record_back "$real" "${real_files[@]}"
stats_lose_nothing "$real" "${real_files[@]}"
# The dual-stack capture's IPv6 goes in 0x88B5 frames in every mode, and counts in the saving.
expect 0 "" "$aggr" stats --json "$real/veth-dual-stack.pcap"
python3 -c '
import json, sys
for m in json.load(open(sys.argv[1]))["modes"]:
    assert m["ipv6_aggregated"] > 30 and m["saving"] > 0, (m["mode"], m["ipv6_aggregated"])
' "$work/stdout" || fail "stats counts no IPv6 on the dual-stack capture"

echo "== odd captures: every record back in every mode, IP packets byte for byte, in order"
odd=$work/odd
if ! make_odd_corpus "$odd"; then
    fail "making the corpus of odd captures"
else
    declare -A case_of
    while read -r name file; do case_of[$file]=$name; done <"$odd/cases"
    every_record_back "$odd" "${!case_of[@]}"
    stats_lose_nothing "$odd" "${!case_of[@]}"
    # Tagged frames are aggregated within their VLAN, the frames carrying the tags.
    "$aggr" compress --mode plain "$odd/qinq.pcap" "$odd/qinq.c.pcap" 2>/dev/null
    tcpdump -enr "$odd/qinq.c.pcap" 2>/dev/null | grep -q "ethertype 802.1Q-QinQ.*vlan 100.*vlan 5.*0x9000" ||
        fail "QinQ frames not aggregated with their tags"
    expect 1 "^aggr: .*wifi-interface.pcapng: interface 1: unsupported link type IEEE802_11 \(105\)" \
        "$aggr" compress "$odd/wifi-interface.pcapng" "$odd/x.pcap"
    [ "$(wc -l <"$work/stderr")" = 1 ] || fail "unsupported interface: not one line"
    expect 1 "^aggr: .*late.pcapng: record 2: timestamp out of range" \
        "$aggr" compress "$odd/late.pcapng" "$odd/x.pcap"
    [ -e "$odd/x.pcap" ] && fail "a capture refused wrote OUT"
fi

echo "== link types, precision and time order"
for input in eth-nano.pcap eth-nano.pcapng; do
    expect 0 "" "$aggr" compress "$work/$input" "$work/nano.pcap"
    [[ "$($captures info "$work/nano.pcap")" =~ ^nano\ 1\ [0-9]+\ ordered$ ]] ||
        fail "$input: $($captures info "$work/nano.pcap")"
done
expect 0 "" "$aggr" compress "$work/eth-micro.pcapng" "$work/micro.pcap"
[[ "$($captures info "$work/micro.pcap")" =~ ^micro\ 1\ [0-9]+\ ordered$ ]] ||
    fail "micro pcapng: $($captures info "$work/micro.pcap")"
for input in raw sll sll2; do
    expect 0 "" "$aggr" compress --src 02:00:00:00:00:0a --dst 02:00:00:00:00:0b \
        "$work/$input.pcap" "$work/$input.out.pcap"
    tcpdump -enr "$work/$input.out.pcap" >"$work/dump" 2>/dev/null
    grep -q "^[0-9:.]* 02:00:00:00:00:0a > 02:00:00:00:00:0b, ethertype Unknown (0x9001)" \
        "$work/dump" || fail "$input: frames do not carry --src and --dst"
    expect 0 "" "$aggr" decompress "$work/$input.out.pcap" "$work/$input.back.pcap"
    want=$([ $input = sll ] && echo 91 || echo 90)  # sll.pcap has an IPv6 record too
    [ "$($captures info "$work/$input.back.pcap")" = "micro 1 $want ordered" ] ||
        fail "$input: $($captures info "$work/$input.back.pcap")"
done
expect 0 "1 record not aggregated" "$aggr" compress "$work/sll.pcap" "$work/sll.out.pcap"

echo "== aggregate frames captured shorter than they were"
"$aggr" compress --mode plain "$work/eth.pcap" "$work/c.pcap" 2>/dev/null
$captures snap "$work/c.pcap" "$work/snapped.pcap" 200
expect 0 "warning: .*snapped.pcap: [1-9][0-9]* aggregate frames captured shorter than they were" \
    "$aggr" decompress "$work/snapped.pcap" "$work/x.pcap"
rm -f "$work/x.pcap"

echo "== OUT: a FIFO is written in place, a symbolic link has its target replaced"
mkfifo "$work/fifo"
timeout 20 cat "$work/fifo" >"$work/from-fifo.pcap" &
reader=$!
expect 0 "" timeout 20 "$aggr" compress --mode plain "$work/eth.pcap" "$work/fifo"
wait $reader
[ -p "$work/fifo" ] || fail "the FIFO was replaced"
# A device such as /dev/null: a node of the null device of our own, so that a fault replaces
# only that.
if mknod "$work/null" c 1 3 2>/dev/null; then
    expect 0 "" "$aggr" compress --mode plain "$work/eth.pcap" "$work/null"
    [ -c "$work/null" ] || fail "a device OUT was replaced"
    ls "$work" | grep -q 'tmp-' && fail "a temporary file was left beside a device OUT"
fi
"$aggr" decompress "$work/from-fifo.pcap" "$work/x.pcap" 2>/dev/null
$captures roundtrip "$work/eth.pcap" "$work/x.pcap" >/dev/null || fail "through a FIFO"
mkdir "$work/real"
echo old >"$work/real/target.pcap"
ln -s real/target.pcap "$work/link.pcap"
expect 0 "" "$aggr" compress --mode plain "$work/eth.pcap" "$work/link.pcap"
[ -L "$work/link.pcap" ] || fail "the symbolic link was replaced"
cmp -s "$work/real/target.pcap" "$work/c.pcap" || fail "the link's target was not written"
ls "$work/real" | grep -q 'tmp-' && fail "a temporary file was left beside the target"
rm -f "$work/x.pcap"

echo "== standard input and output"
"$aggr" compress --mode plain - - <"$work/eth.pcap" 2>/dev/null |
    "$aggr" decompress - - 2>/dev/null >"$work/piped.pcap"
$captures roundtrip "$work/eth.pcap" "$work/piped.pcap" || fail "pipe round trip"

echo "== stats"
expect 0 "" "$aggr" stats "$work/eth.pcap"
for mode in plain header header-data; do
    grep -Eq "^$mode +[0-9]+ " "$work/stdout" || fail "stats table has no row for $mode"
done
expect 0 "" "$aggr" stats --json --mode header "$sample"
python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
m = r["modes"]
assert [x["mode"] for x in m] == ["header"], m
t = m[0]["round_trip"]
assert t["lost"] == 0 and t["identical"] + t["differing"] > 100, t
assert sum(t["why"].values()) == t["differing"], t
n = m[0]["not_aggregated"]
assert sum(n["why"].values()) == n["count"] and n["why"].get("not_ip", 0) > 0, n
' "$work/stdout" || fail "stats --json"
# The sample's English text and ping patterns are what the predictor is for: header-data saves
# far more than header mode on them (31% against 5% on the wire), and a give-up rule that sends
# such flows raw shows here.
expect 0 "" "$aggr" stats --json --mode all "$sample"
python3 -c '
import json, sys
s = {m["mode"]: m["saving"] for m in json.load(open(sys.argv[1]))["modes"]}
assert s["header-data"] > 0.25 and s["header-data"] > s["header"] + 0.15, s
' "$work/stdout" || fail "stats: header-data saving on the sample"
# Every packet comes back as it went: nothing differs, in any mode.
stats_lose_nothing "$(dirname "$sample")" "$(basename "$sample")"
stats_lose_nothing "$work" eth.pcap

echo "== a capture cut short"
expect 0 "warning: .*cut.pcap: capture cut short .*; [0-9]+ bytes dropped" \
    "$aggr" compress "$work/cut.pcap" "$work/cut.out.pcap"
[ -s "$work/cut.out.pcap" ] || fail "nothing written for a capture cut short"
expect 0 "cut short" "$aggr" stats "$work/cut.pcap"

echo "== errors: one line naming the file, exit 1; OUT untouched"
echo "keep" >"$work/existing.pcap"
expect 1 "^aggr: .*missing.pcap: No such file" \
    "$aggr" compress "$work/missing.pcap" "$work/existing.pcap"
expect 1 "^aggr: .*text.pcap: not a capture" \
    "$aggr" compress "$work/text.pcap" "$work/existing.pcap"
expect 1 "^aggr: .*empty.pcap: not a capture" "$aggr" stats "$work/empty.pcap"
expect 1 "^aggr: .*wifi.pcap: unsupported link type" \
    "$aggr" compress "$work/wifi.pcap" "$work/existing.pcap"
expect 1 "^aggr: .*raw.pcap: not an Ethernet capture" \
    "$aggr" decompress "$work/raw.pcap" "$work/existing.pcap"
chmod 000 "$work/eth.pcap"
if ! [ -r "$work/eth.pcap" ]; then  # root reads it anyway
    expect 1 "eth.pcap: Permission denied" "$aggr" stats "$work/eth.pcap"
fi
chmod 644 "$work/eth.pcap"
expect 1 "nodir/out.pcap: cannot create" "$aggr" compress "$work/eth.pcap" "$work/nodir/out.pcap"
[ "$(cat "$work/existing.pcap")" = keep ] || fail "a failed run changed OUT"
ls "$work" | grep -q 'tmp-' && fail "a temporary file was left behind"

echo "== usage errors: exit 2"
expect 2 "" "$aggr" compress --mode fast "$work/eth.pcap" "$work/x.pcap"
expect 2 "" "$aggr" compress --bogus "$work/eth.pcap" "$work/x.pcap"
expect 2 "" "$aggr" compress "$work/eth.pcap"
expect 2 "" "$aggr" compress --max-size 63 "$work/eth.pcap" "$work/x.pcap"
expect 2 "" "$aggr" compress --window-us 3600000001 "$work/eth.pcap" "$work/x.pcap"
expect 2 "" "$aggr" compress --window-us -1 "$work/eth.pcap" "$work/x.pcap"
expect 2 "" "$aggr" compress --src 02:00:00:00:01 "$work/eth.pcap" "$work/x.pcap"
expect 2 "" "$aggr" decompress --host nonsense "$work/eth.pcap" "$work/x.pcap"
expect 2 "" "$aggr" stats --mode fast "$work/eth.pcap"
expect 2 "" "$aggr" stats
expect 2 "" "$aggr"
cp "$work/eth.pcap" "$work/same.pcap"
expect 2 "same file" "$aggr" compress "$work/same.pcap" "$work/same.pcap"
expect 2 "same file" "$aggr" decompress "$work/same.pcap" "$work/./same.pcap"
cmp -s "$work/eth.pcap" "$work/same.pcap" || fail "IN == OUT changed the file"
[ -e "$work/x.pcap" ] && fail "a usage error wrote OUT"

echo "== decompress classes frames by --host"
expect 0 "" "$aggr" compress --mode plain "$work/eth.pcap" "$work/c.pcap"
expect 0 "8 frames not addressed to this host" \
    "$aggr" decompress --host 02:00:00:00:00:02 "$work/c.pcap" "$work/h.pcap"
# The module's own lines only with -v.
expect 0 "not PACKET_HOST" "$aggr" decompress -v --host 02:00:00:00:00:02 "$work/c.pcap" "$work/h.pcap"
# Only the frames to 02:00:00:00:00:02 are for this host: the packets from A.
[ "$($captures info "$work/h.pcap")" = "micro 1 62 ordered" ] ||
    fail "--host: $($captures info "$work/h.pcap")"

echo "== frames of our types that are not ours: compress warns, decompress writes them as they were"
if [ -e "$odd/aggregate-types.pcap" ]; then
    expect 0 "4 records are already of an aggregate type" \
        "$aggr" compress "$odd/aggregate-types.pcap" "$work/c.pcap"
    expect 0 "4 frames of an aggregate type that held no packet, written as they were" \
        "$aggr" decompress "$work/c.pcap" "$work/d.pcap"
    $captures roundtrip "$odd/aggregate-types.pcap" "$work/d.pcap" >/dev/null ||
        fail "frames of our types lost"
    # With --host, the one for another host (the switch's keepalive to itself) is dropped.
    expect 0 "3 frames of an aggregate type that held no packet" \
        "$aggr" decompress --host 02:00:00:00:00:02 "$work/c.pcap" "$work/h.pcap"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all passed"
