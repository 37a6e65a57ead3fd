#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The codec on the build host and on a cross-built target agree: every capture of samples/ and
# tests/data/real/, in every mode and at frame sizes 200, 1500 and 9000, compressed by both
# gives the same frames record by record (the files' headers may differ in byte order only),
# and each side's decompress turns the other's frames back into the capture's packets.
#
# Usage: cross_interop.sh HOST_BUILD CROSS_BUILD, with AGGR_RUNNER the command that runs the
# cross build's programs ("qemu-mips -L /usr/mips-linux-gnu").
set -uo pipefail

host_build=${1:?usage: cross_interop.sh HOST_BUILD CROSS_BUILD}
cross_build=${2:?usage: cross_interop.sh HOST_BUILD CROSS_BUILD}
here=$(cd "$(dirname "$0")" && pwd)
captures="python3 $here/support/captures.py"
host=$host_build/tools/aggr
[ -n "${AGGR_RUNNER:-}" ] || { echo "cross_interop: AGGR_RUNNER is not set"; exit 2; }
for program in "$host" "$cross_build/tools/aggr"; do
    [ -x "$program" ] || { echo "cross_interop: $program is not built"; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/support/runner.sh"
target=$(run_wrapped "$cross_build/tools/aggr" "$work")

failures=0 frames_same=0 records_same=0 decoded=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

inputs=("$here/../samples/sample.pcap" "$here"/data/real/*.pcap "$here"/data/real/*.pcapng)
for mode in plain header header-data; do
    for size in 200 1500 9000; do
        pairs=()
        for input in "${inputs[@]}"; do
            name=$(basename "$input").$mode.$size
            for side in host target; do
                "${!side}" compress --mode "$mode" --max-size "$size" "$input" \
                    "$work/$name.$side" 2>"$work/err" || fail "$side compress $name: $(head -c 300 "$work/err")"
            done
            if verdict=$($captures same "$work/$name.host" "$work/$name.target"); then
                frames_same=$((frames_same + 1))
                records_same=$((records_same + ${verdict#same }))
            else
                fail "$name: $verdict"
            fi
            # Each side decodes the other's frames.
            "$target" decompress "$work/$name.host" "$work/$name.host.back" 2>"$work/err" ||
                fail "target decompress of the host's $name: $(head -c 300 "$work/err")"
            "$host" decompress "$work/$name.target" "$work/$name.target.back" 2>"$work/err" ||
                fail "host decompress of the target's $name: $(head -c 300 "$work/err")"
            pairs+=("$input" "$work/$name.host.back" "$input" "$work/$name.target.back")
        done
        while read -r verdict rest; do
            if [ "$verdict" = ok ]; then
                decoded=$((decoded + 1))
            else
                fail "$verdict $rest"
            fi
        done < <($captures check "$mode" "${pairs[@]}")
        rm -f "$work"/*.back "$work"/*.host "$work"/*.target
    done
done

expected=$((3 * 3 * ${#inputs[@]}))
[ "$frames_same" = "$expected" ] || fail "$frames_same of $expected compressed files the same"
[ "$decoded" = $((2 * expected)) ] || fail "$decoded of $((2 * expected)) decodes checked"
echo "cross_interop: $frames_same compressed files ($records_same records) the same on both," \
    "$decoded decodes across back to the originals; $failures failures"
[ "$failures" = 0 ]
