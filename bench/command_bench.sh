#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Time of `aggr compress` (each mode) and `aggr decompress` on a capture of small packets,
# against `tcpdump -r IN -w OUT` copying the same capture: the cost of reading and writing
# the records, which is the floor for any command that rewrites a capture.
#
# Usage: command_bench.sh BUILD_DIR [CAPTURE]
#   Without CAPTURE, a 200 MB small-packet capture is made by make_mix_capture.py (once; it
#   is kept in WORK). Everything is read and written in WORK (default /dev/shm, a tmpfs), so
#   the disk does not enter the figures. RUNS (default 5) in the environment.
# Needs hyperfine, tcpdump and python3. Not part of the test suite: its numbers depend on the
# machine. Build with -DCMAKE_BUILD_TYPE=Release for figures worth comparing.
set -eu

BUILD=${1:?usage: command_bench.sh BUILD_DIR [CAPTURE]}
AGGR=$(realpath "$BUILD/tools/aggr")
WORK=${WORK:-/dev/shm}
RUNS=${RUNS:-5}
HERE=$(dirname "$(realpath "$0")")

for tool in hyperfine tcpdump python3; do
    command -v $tool >/dev/null || {
        echo "command_bench: $tool is not installed" >&2
        exit 1
    }
done

IN=${2:-$WORK/aggr_bench_mix.pcap}
if [ ! -e "$IN" ]; then
    echo "command_bench: making $IN" >&2
    python3 "$HERE/make_mix_capture.py" "$IN" 200
fi
OUT=$WORK/aggr_bench_out.$$
trap 'rm -f "$OUT".*' EXIT

# The frames decompress reads, made once.
"$AGGR" compress --mode header-data "$IN" "$OUT.frames.pcap" 2>/dev/null

# One hyperfine run per command; its mean in seconds.
mean() {
    local json=$OUT.json
    hyperfine --style none --warmup 1 --runs "$RUNS" --export-json "$json" "$1" >/dev/null
    python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$json"
}

base=$(mean "tcpdump -r $IN -w $OUT.copy.pcap 2>/dev/null")
printf '%-24s %8s %7s\n' command seconds ratio
printf '%-24s %8.3f %7.2f\n' "tcpdump -r -w" "$base" 1
for mode in plain header header-data; do
    t=$(mean "$AGGR compress --mode $mode $IN $OUT.$mode.pcap 2>/dev/null")
    printf '%-24s %8.3f %7.2f\n' "compress $mode" "$t" "$(awk -v a="$t" -v b="$base" 'BEGIN { print a / b }')"
done
t=$(mean "$AGGR decompress $OUT.frames.pcap $OUT.back.pcap 2>/dev/null")
printf '%-24s %8.3f %7.2f\n' "decompress header-data" "$t" "$(awk -v a="$t" -v b="$base" 'BEGIN { print a / b }')"
