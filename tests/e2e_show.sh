#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End to end: `aggr show` on frames compress made in every mode and on damaged frames, and the
# link figures of `stats` (--frame-overhead, --sweep, --json) with the plot drawn from them.
set -uo pipefail

build=${1:?usage: e2e_show.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
aggr=$build/tools/aggr
sample=$here/../samples/sample.pcap

[ -x "$aggr" ] || { echo "skipped: $aggr not built"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: no python3"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/support/runner.sh"
aggr=$(run_wrapped "$aggr" "$work")
python3 "$here/support/captures.py" make "$work" || exit 1

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

echo "== show lists every record compress wrote"
for mode in plain header header-data; do
    "$aggr" compress --mode "$mode" "$sample" "$work/c.pcap" 2>"$work/err" || fail "compress $mode"
    packets=$(sed -En 's/.*compress: ([0-9]+) packets in.*/\1/p' "$work/err")
    "$aggr" show "$work/c.pcap" >"$work/show" 2>"$work/err" || fail "show $mode"
    grep -q "STOPPED" "$work/show" && fail "$mode: a frame compress wrote stops early"
    records=$(sed -En 's/.*, ([0-9]+) (record|packet)s?$/\1/p' "$work/show" | awk '{s += $1} END {print s + 0}')
    [ "$records" = "$packets" ] || fail "$mode: show counts $records records, compress $packets"
    "$aggr" show -v "$work/c.pcap" >"$work/verbose" || fail "show -v $mode"
    lines=$(grep -c '^ *[0-9]* @[0-9]' "$work/verbose")
    [ "$lines" = "$packets" ] || fail "$mode: show -v lists $lines records, compress $packets"
    "$aggr" show --json "$work/c.pcap" >"$work/json" || fail "show --json $mode"
    python3 - "$work/json" "$packets" "$mode" <<'PY' || fail "show --json $mode"
import json, sys
n = 0
for line in open(sys.argv[1]):
    f = json.loads(line)
    if f["type"] == "other":
        continue
    assert f["type"] == ("plain" if sys.argv[3] == "plain" else "compressed"), f
    assert f["end"]["status"] == "complete", f
    at = 0
    for r in f["records"]:
        assert r["offset"] == at, (r, at)
        at += r["bytes"]
        assert r["packet"]["length"] >= 20 and r["packet"]["src"].count(".") == 3, r
        assert ("flags" in r) == (sys.argv[3] != "plain"), r
    assert at + 14 == f["captured"], f
    n += len(f["records"])
assert n == int(sys.argv[2]), (n, sys.argv[2])
PY
done

echo "== show says where a damaged frame stops and why"
python3 - "$work/damaged.pcap" <<'PY'
import struct, sys
head = bytes.fromhex("020000000002020000000001")
# A 0x9001 frame whose first record takes the source address from a reference it has not got
# (flag SADDR = 0x20, record word 0x20 << 3), and a 0x9000 frame with 3 stray bytes after a
# 20-byte packet.
bad_record = struct.pack("!HH", 0x20 << 3, 20) + bytes(14)
ip = bytes.fromhex("45000014000100004001") + bytes(2) + bytes([192, 0, 2, 1, 192, 0, 2, 2])
frames = [head + b"\x90\x01" + bad_record, head + b"\x90\x00" + ip + b"\x01\x02\x03"]
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
    for i, fr in enumerate(frames):
        f.write(struct.pack("<IIII", 1700000000, i, len(fr), len(fr)) + fr)
PY
"$aggr" show "$work/damaged.pcap" >"$work/show" 2>"$work/err" || fail "show of damaged frames failed"
grep -q "STOPPED at 0: first record of the frame names SADDR" "$work/show" ||
    fail "no reason for the refused record: $(cat "$work/show")"
grep -q "STOPPED at 20: 3 bytes left" "$work/show" || fail "no reason for stray bytes"
grep -q "2 frames stop before their end" "$work/err" || fail "no summary of frames stopped"
"$aggr" show "$work/raw.pcap" >/dev/null 2>"$work/err"
[ $? = 1 ] && grep -q "not an Ethernet capture" "$work/err" || fail "show of a raw capture"

echo "== stats: the link's overhead, the delay and the sweep"
"$aggr" stats "$sample" >"$work/table" 2>/dev/null || fail "stats"
grep -q "not aggregated" "$work/table" || fail "no 'not aggregated' column"
grep -q "passed" "$work/table" && fail "the old 'passed' column is still there"
for overhead in 0 400; do
    "$aggr" stats --json --mode header-data --frame-overhead $overhead "$sample" \
        >"$work/o$overhead.json" 2>/dev/null || fail "stats --frame-overhead $overhead"
done
python3 - "$work/o0.json" "$work/o400.json" <<'PY' || fail "stats --frame-overhead"
import json, sys
lo, hi = (json.load(open(p)) for p in sys.argv[1:])
assert lo["frame_overhead"] == 0 and hi["frame_overhead"] == 400
assert hi["modes"][0]["saving"] > lo["modes"][0]["saving"], "fewer frames save more per frame"
d = lo["modes"][0]["delay_us"]
assert 0 <= d["mean"] <= d["p99"] <= d["max"] <= 1000, d
PY
"$aggr" stats --sweep --json "$sample" >"$work/sweep.json" 2>/dev/null || fail "stats --sweep"
python3 - "$work/sweep.json" <<'PY' || fail "stats --sweep --json"
import json, sys
r = json.load(open(sys.argv[1]))
rows = r["sweep"]
assert len(rows) == 5 * 2 * 3, len(rows)
for x in rows:
    assert x["delay_us"]["max"] <= x["window_us"], x
    assert x["round_trip"]["lost"] == 0, x
w0 = [x for x in rows if x["window_us"] == 0 and x["max_size"] == 1500]
w100 = [x for x in rows if x["window_us"] == 100000 and x["max_size"] == 1500]
for a, b in zip(w0, w100):
    assert a["mode"] == b["mode"] and a["frames"] >= b["frames"], (a, b)
PY
"$aggr" stats --sweep --sweep-windows-us 0,5000 --sweep-sizes 600 --mode header "$sample" \
    >"$work/table" 2>/dev/null || fail "stats --sweep with lists"
[ "$(grep -c '^ *[0-9]* *600 header ' "$work/table")" = 2 ] || fail "sweep rows: $(cat "$work/table")"
# The plot runs on Debian's python3 and its python3-matplotlib.
if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
    "$here/../tools/plot_stats.py" "$work/sweep.json" "$work/sweep.png" ||
        fail "plot_stats.py"
    [ "$(head -c 4 "$work/sweep.png" | od -An -c | tr -d ' ')" = "211PNG" ] ||
        fail "plot_stats.py wrote no PNG"
else
    echo "plot not drawn: no python3-matplotlib"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all passed"
