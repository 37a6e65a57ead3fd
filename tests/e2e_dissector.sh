#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End to end: the Wireshark dissector (wireshark/aggr.lua) under tshark against the receive
# module as `aggr decompress` runs it. On hand-made frames, on the sample and the test captures
# compressed in every mode (with the originals), on those frames cut short and changed, and on
# the fuzz corpora: both deliver the same packets, byte for byte, and end the same frames early,
# and the dissector ends each walk where `aggr show` (the codec's decoder) does. Rebuilt packets
# of the sample, the test capture and the odd and real captures equal the originals byte for byte.
set -uo pipefail

# With CORPUS (a folder holding fuzz_receive/ and fuzz_roundtrip/, such as the corpora a
# fuzzing run grew), only the fuzz corpus checks run, on those.
build=${1:?usage: e2e_dissector.sh BUILD_DIR [CORPUS]}
corpus=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
aggr=$build/tools/aggr
lua=$here/../wireshark/aggr.lua
sample=$here/../samples/sample.pcap
captures="python3 $here/support/captures.py"
. "$here/support/odd_corpus.sh"
check="python3 $here/support/dissector_check.py"

[ -x "$aggr" ] || { echo "skipped: $aggr not built"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: no python3"; exit 77; }
command -v tshark >/dev/null || { echo "skipped: no tshark"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/support/runner.sh"
aggr=$(run_wrapped "$aggr" "$work")

# tshark reads no configuration or plugins of the user running the test: an installed copy of
# the dissector would load alongside the one under test. Debian's init.lua lets Lua scripts run
# as root; the run below shows whether this tshark does.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
tshark -v 2>/dev/null | grep -q "with Lua" || { echo "skipped: tshark without Lua"; exit 77; }
# A copy installed in the global plugin folder loads by itself (a second copy given with -X
# would clash with it): when it is the tree's own file, the checks run on it; another one is in
# the way.
lua_x=(-X "lua_script:$lua")
global_lua=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
if [ -n "$global_lua" ] && [ -e "$global_lua/aggr.lua" ]; then
    if ! cmp -s "$global_lua/aggr.lua" "$lua"; then
        echo "FAIL: $global_lua/aggr.lua differs from $lua and would load beside it;" \
            "install this tree's copy or remove it to test"
        exit 1
    fi
    echo "the installed copy $global_lua/aggr.lua is this tree's: testing that one"
    lua=installed lua_x=()
fi
fields=$(tshark -G fields "${lua_x[@]}" 2>"$work/lua.err")
if ! grep -q "	aggr.packet	" <<<"$fields"; then
    echo "FAIL: tshark did not load $lua: $(head -c 500 "$work/lua.err")"
    exit 1
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run CMD...: runs a check, counts a failure when it fails.
run() {
    "$@" || fail "$*"
}

# fuzz_corpora DIR: the fuzz_receive inputs are frame bodies, received as 0x9001 and as 0x9000
# frames; fuzz_roundtrip inputs are packet lists, taken both as frame bodies and as packets to
# compress (as they are, and shaped as the fuzz target shapes them, which the header modes take).
fuzz_corpora() {
    local dir=$1
    run $check frames "$work/fuzz-frames.pcap" "$dir"/fuzz_receive/* "$dir"/fuzz_roundtrip/*
    run $check agree "$aggr" "$lua" "$work/fuzz-frames.pcap"
    run $check packets "$work/fuzz-packets.pcap" "$dir"/fuzz_roundtrip/*
    for mode in plain header header-data; do
        if "$aggr" compress --mode "$mode" "$work/fuzz-packets.pcap" "$work/fuzz-$mode.pcap" \
            2>/dev/null; then
            run $check agree "$aggr" "$lua" "$work/fuzz-$mode.pcap"
        else
            fail "compress --mode $mode of the fuzz_roundtrip packets"
        fi
    done
}

# finish: the summary and the exit status.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures failures"
        exit 1
    fi
    echo "all passed"
    exit 0
}

if [ -n "$corpus" ]; then
    echo "== the fuzz corpora in $corpus"
    fuzz_corpora "$corpus"
    finish
fi

$captures make "$work" || exit 1

echo "== the plugin's version is the command's"
want=$("$aggr" --version | awk '{print $2}')
got=$(tshark -G plugins "${lua_x[@]}" 2>/dev/null | awk -F'\t' '$1 ~ /aggr\.lua$/ {print $2}')
[ "$got" = "$want" ] || fail "tshark -G plugins gives the dissector version '$got', aggr is $want"

echo "== hand-made frames: every way a walk goes on or stops"
run $check fixtures "$aggr" "$lua"

echo "== the sample and the test capture, compressed in every mode"
for input in "$sample" "$work/eth.pcap"; do
    name=$(basename "$input" .pcap)
    for mode in plain header header-data; do
        out=$work/$name-$mode.pcap
        "$aggr" compress --mode "$mode" "$input" "$out" 2>/dev/null || {
            fail "compress --mode $mode $input"
            continue
        }
        run $check originals "$lua" "$work/merged.pcap" "$mode" "$out" "$input"
        run $check agree "$aggr" "$lua" "$out"
        run $check mutate "$work/mutated.pcap" "$out" 1 "$aggr"
        run $check agree "$aggr" "$lua" "$work/mutated.pcap"
    done
done

# dissect_all NAME DIR FILE...: the captures compressed in every mode, all of a mode through
# tshark at once: the dissector shows each original packet byte for byte, in order, and agrees
# with the module and aggr show. Files that compress refuses are left out.
dissect_all() {
    local name=$1 dir=$2 mode file pairs out
    shift 2
    for mode in plain header header-data; do
        pairs=()
        for file in "$@"; do
            out=$work/$name-$file.$mode.out
            "$aggr" compress --mode "$mode" "$dir/$file" "$out" 2>/dev/null && pairs+=("$out" "$dir/$file")
        done
        [ "${#pairs[@]}" -gt 0 ] || { fail "$name: no capture compressed in $mode"; continue; }
        run $check originals "$lua" "$work/$name-$mode.pcap" "$mode" "${pairs[@]}"
        run $check agree "$aggr" "$lua" "$work/$name-$mode.pcap"
    done
}

echo "== the odd captures (damaged checksums, crafted lengths, options, fragments, tags...)"
odd=$work/odd
if ! make_odd_corpus "$odd"; then
    fail "making the corpus of odd captures"
else
    odd_files=()
    while read -r _ file; do odd_files+=("$file"); done <"$odd/cases"
    dissect_all odd "$odd" "${odd_files[@]}"
fi

echo "== the real captures"
real=$here/data/real
real_files=()
for file in "$real"/*.pcap "$real"/*.pcapng; do [ -e "$file" ] && real_files+=("$(basename "$file")"); done
[ "${#real_files[@]}" -gt 0 ] || fail "no real captures in $real"
dissect_all real "$real" "${real_files[@]}"

echo "== rebuilt packets are data sources of their own"
tshark -n -o gui.console_open:NEVER "${lua_x[@]}" -r "$work/sample-header-data.pcap" -x \
    2>/dev/null >"$work/hex"
grep -q "^Rebuilt packet 1 ([0-9]* bytes):" "$work/hex" || fail "no 'Rebuilt packet 1' in tshark -x"
grep -q "^Rebuilt packet 2 ([0-9]* bytes):" "$work/hex" || fail "no 'Rebuilt packet 2' in tshark -x"

echo "== the fuzz corpora"
fuzz_corpora "$here/../fuzz/corpus"
finish
