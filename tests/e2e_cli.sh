#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# End to end: the aggr command line itself. A table of invocations with the exit status, the
# stream that must say something and what it must say; the module's log shown only with -v;
# the bash completion's answers; and every option in the man pages, the README and the completion.
set -uo pipefail

build=${1:?usage: e2e_cli.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
aggr=$build/tools/aggr
sample=$here/../samples/sample.pcap

[ -x "$aggr" ] || { echo "skipped: $aggr not built"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/support/runner.sh"
aggr=$(run_wrapped "$aggr" "$work")

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# check STATUS STREAM PATTERN ARGS...: runs aggr ARGS; its exit status must be STATUS and STREAM
# (out or err) must match PATTERN (an extended regular expression). The other stream must be
# empty, so that usage asked for and usage after an error go each to its own place.
check() {
    local want=$1 stream=$2 pattern=$3
    shift 3
    timeout 30 "$aggr" "$@" >"$work/out" 2>"$work/err"
    local got=$? other=err
    [ "$stream" = err ] && other=out
    if [ "$got" != "$want" ]; then
        fail "aggr $* exited $got, not $want: $(head -c 300 "$work/err")"
    elif ! grep -Eq -- "$pattern" "$work/$stream"; then
        fail "aggr $*: standard $stream does not match '$pattern': $(head -c 300 "$work/$stream")"
    elif [ -s "$work/$other" ]; then
        fail "aggr $*: standard $other not empty: $(head -c 300 "$work/$other")"
    fi
}

version=$(sed -n 's/^project(aggr VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
mac_error="not a MAC address \(xx:xx:xx:xx:xx:xx\)"

echo "== the command itself"
check 0 out "^aggr $version( \(git [0-9a-f]+(-dirty)?\))?\$" --version
check 0 out "^aggr $version" -V
check 0 out "Usage: aggr" help
check 0 out "Usage: aggr" --help
check 0 out "--window-us" help compress
check 0 out "--peer" help link
check 0 out "--host" decompress --help
check 2 err "Usage: aggr" # no command: the usage, as a usage error
check 2 err "Usage: aggr" -v
check 2 err "^aggr: unknown command 'bogus'" bogus
check 2 err "^  decompress " bogus # and the list of commands
check 2 err "unknown command 'bogus'" help bogus
check 2 err "unknown command 'bogus'" -v bogus --mode plain
check 2 err "^aggr: unknown option '--bogus'" --bogus
check 2 err "Usage: aggr" -v --bogus
check 2 err "^aggr: .*--no-such-option" stats --no-such-option "$sample"
check 2 err "IN is required" stats

echo "== values out of range, in plain words"
check 2 err "--window-us: Value -5 not in range 0 to 3600000000\$" stats --window-us -5 "$sample"
check 2 err "--window-us: Value 1e400 not in range 0 to 3600000000\$" stats --window-us 1e400 "$sample"
check 2 err "--max-packets: Value -1 not in range 0 to 4294967295\$" compress --max-packets -1 a b
check 2 err "--max-size: Value 63 not in range 64 to 9000\$" compress --max-size 63 a b
check 2 err "--hold-us: Value -1 not in range 0 to 1000000\$" link --dev lo --peer 02:00:00:00:00:01 --hold-us -1
check 2 err "--threads: Value 0 not in range 1 to 64\$" link --dev lo --peer 02:00:00:00:00:01 --threads 0
check 2 err "--mode: " compress --mode fast a b

echo "== small words right"
check 0 out "^Usage: aggr stats \[OPTIONS\] IN" help stats
check 0 out "^Usage: aggr link \[OPTIONS\]" help link
check 0 out "root or the link's own user" link status --help
check 2 err "^aggr: --window-us: not a number: abc\$" stats --window-us abc "$sample"
check 2 err "^aggr: --threads: not a number: x\$" link --dev lo --peer 02:00:00:00:00:01 --threads x
check 2 err "^aggr: --sweep-windows-us: an empty value in the list\$" stats --sweep --sweep-windows-us 1,,2 "$sample"
check 2 err "^aggr: --sweep-sizes: an empty value in the list\$" stats --sweep --sweep-sizes 1500, "$sample"
check 2 err "^aggr: IN and OUT are the same file: " compress "$sample" "$sample"
# One packet the sample's frames would carry, and one record they would not.
python3 -c '
import struct, sys
data = open(sys.argv[1], "rb").read()
ipv4 = other = None
at = 24
while at < len(data) and (ipv4 is None or other is None):
    caplen = struct.unpack("<I", data[at + 8:at + 12])[0]
    record, frame = data[at:at + 16 + caplen], data[at + 16:at + 16 + caplen]
    carried = frame[12:14] == b"\x08\x00" and not frame[0] & 1
    if carried and ipv4 is None:
        ipv4 = record
    elif not carried and other is None:
        other = record
    at += 16 + caplen
open(sys.argv[2], "wb").write(data[:24] + ipv4 + other)
open(sys.argv[3], "wb").write(data[:24] + ipv4)' "$sample" "$work/one.pcap" "$work/ipv4.pcap"
check 0 err "^aggr: compress: 1 packet in 1 frame, 1 record not aggregated\$" compress "$work/one.pcap" "$work/one-frame.pcap"
check 0 err "^aggr: decompress: 1 frame, 1 packet delivered, 0 frames ended early\$" decompress "$work/one-frame.pcap" "$work/one-back.pcap"
check 0 out "ipv4.pcap: 1 packet, " stats "$work/ipv4.pcap"

echo "== one spelling of a MAC address for every option"
for bad in 2:0:0:0:0:1 +2:00:00:00:00:01 02-00-00-00-00-01 02:00:00:00:00:01:03; do
    bad_re=${bad//+/\\+}
    check 2 err "--peer: $mac_error: $bad_re\$" link --dev lo --peer "$bad"
    check 2 err "--host: $mac_error: $bad_re\$" decompress --host "$bad" a b
    check 2 err "--src: $mac_error: $bad_re\$" compress --src "$bad" a b
    check 2 err "--dst: $mac_error: $bad_re\$" compress --dst "$bad" a b
done

echo "== peers: repeatable, from the command line or the configuration, each another host"
m1=02:00:00:00:00:01 m2=02:00:00:00:00:02
many=()
for i in $(seq 65); do many+=(--peer "$(printf '02:00:00:00:01:%02x' "$i")"); done
while IFS='|' read -r pattern words; do
    # shellcheck disable=SC2086 # the words are the arguments
    check 2 err "^aggr: $pattern" link --dev lo $words
done <<TABLE
--peer $m1 is given twice\$|--peer $m1 --peer $m2 --peer $m1
--peer ff:ff:ff:ff:ff:ff is a group \(broadcast or multicast\) address|--peer $m1 --peer ff:ff:ff:ff:ff:ff
--peer 33:33:00:00:00:01 is a group|--peer 33:33:00:00:00:01
--peer 00:00:00:00:00:00 is the all-zero address|--peer 00:00:00:00:00:00
65 peers, more than a link takes \(64\)\$|${many[*]}
--route with 2 peers: a route through the tap would name none of them|--peer $m1 --peer $m2 --route 10.0.0.0/8
--ipv4-only with 2 peers|--peer $m1 --peer $m2 --ipv4-only
TABLE
printf 'dev = lo\npeer = %s\npeer = %s\nroute = 10.0.0.0/8\n' $m1 $m2 >"$work/peers.conf"
check 2 err "^aggr: --route with 2 peers" link --config "$work/peers.conf"

echo "== the module's log only with -v; its refusals in the summary, in words"
frames=$work/frames.pcap
check 0 err "^aggr: compress: " compress --mode plain "$sample" "$frames"
check 0 err "^aggr: decompress: [0-9]+ frames, 0 packets delivered, 0 frames ended early, [0-9]+ frames not addressed to this host\$" \
    decompress --host 02:00:00:00:00:09 "$frames" "$work/none.pcap"
grep -q "deagr:" "$work/err" && fail "decompress without -v showed the module's log: $(head -c 300 "$work/err")"
for order in "-v decompress" "decompress -v"; do
    # shellcheck disable=SC2086 # the words of $order are two arguments
    check 0 err "deagr: packet type 3 \(not PACKET_HOST\)" $order --host 02:00:00:00:00:09 "$frames" "$work/none.pcap"
    grep -q "deagr: registering proto" "$work/err" || fail "aggr $order: no load line"
done
check 0 err "^aggr: decompress: [0-9]+ frames, [0-9]+ packets delivered, 0 frames ended early\$" \
    decompress "$frames" "$work/back.pcap"
check 0 out '^\{"version":"'"$version"'.*"file":' stats --json "$sample"

echo "== standard output that cannot be written fails the run, in a line"
for words in "stats $sample" "stats --json $sample" "show $frames" "show --json $frames" \
    "compress $sample -" "decompress $frames -" "help stats"; do
    # shellcheck disable=SC2086 # the words are the arguments
    "$aggr" $words >/dev/full 2>"$work/err"
    got=$?
    [ "$got" = 1 ] || fail "aggr $words >/dev/full exited $got, not 1"
    grep -Eq "^aggr: standard output: write error: No space left on device\$" "$work/err" ||
        fail "aggr $words >/dev/full: $(head -c 300 "$work/err")"
done

echo "== names from files and the command line reach the terminal escaped"
check 1 err "^aggr: in\\\\x1b\\[2Jx\\\\x0ay: No such file or directory\$" stats "$(printf 'in\e[2Jx\ny')"
check 2 err "^aggr: --peer: .*\\\\x1b\\[2J\$" link --dev lo --peer "$(printf '\e[2J')"

echo "== the link's configuration file: a regular file, of a bounded size, its lines named"
conf=$work/link.conf
check 1 err "^aggr: $work: not a regular file\$" link --config "$work"
check 1 err "^aggr: /dev/zero: not a regular file\$" link --config /dev/zero
head -c 1100000 /dev/zero | tr '\0' '#' >"$conf" # one long comment
check 1 err "^aggr: $conf: longer than 1 MiB, too long for a configuration file\$" link --config "$conf"
printf 'dev = lo\nde\0v = lo\n' >"$conf"
check 1 err "^aggr: $conf line 2: unknown key 'de\\\\x00v'\$" link --config "$conf"
printf 'dev = lo\npeer = 02:00:00:00:00:01\n\nthreads = 0\n' >"$conf"
check 1 err "^aggr: $conf line 4: --threads: Value 0 not in range 1 to 64\$" link --config "$conf"
printf 'dev = lo\npeer = 02:00:00:00:00:01\naddress = 192.0.2.1/24\naddress = 192.0.2.300/24\n' >"$conf"
check 1 err "^aggr: $conf line 4: --address: " link --config "$conf"

echo "== under the journal, every line of an error has its priority"
: >"$work/err"
journal=$(stat -c '%d:%i' "$work/err")
every_line_has_priority() {
    grep -qv '^<[0-9]>' "$work/err" && fail "$1: a line without its priority: $(cat "$work/err")"
}
JOURNAL_STREAM=$journal check 2 err "^<3>aggr: --threads: Value 0 not in range 1 to 64\$" \
    link --dev lo --peer 02:00:00:00:00:01 --threads 0
grep -q "^<3>See 'aggr help'" "$work/err" || fail "the usage error's hint has no priority: $(cat "$work/err")"
every_line_has_priority "a usage error"
JOURNAL_STREAM=$journal check 2 err "^<3>aggr: unknown command 'bogus'\$" bogus
every_line_has_priority "an unknown command"
JOURNAL_STREAM=$journal check 1 err "^<3>aggr: /dev/zero: not a regular file\$" link --config /dev/zero
every_line_has_priority "a failed run"

echo "== JSON stays JSON whatever the file's name"
latin1=$work/$(printf 'caf\xe9\x1b')-sample.pcap
cp "$sample" "$latin1"
check 0 out '"file":' stats --json "$latin1"
python3 -c '
import json, sys
report = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
assert report["file"].endswith("caf\ufffd\x1b-sample.pcap"), report["file"]
assert report["modes"][0]["frames"] > 0' "$work/out" || fail "stats --json of a name not in UTF-8: $(head -c 300 "$work/out")"

echo "== bash completion"
completion=$here/../contrib/completion/aggr
if [ -r /usr/share/bash-completion/bash_completion ]; then
    # complete WORDS... EXPECTED: the words offered for the last of WORDS.
    while IFS='|' read -r line expected; do
        got=$(cd "$here/../samples" && bash -c '
            source /usr/share/bash-completion/bash_completion
            source "$0"
            COMP_WORDS=($1 "$2"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
            _aggr; echo "${COMPREPLY[*]}"' "$completion" "${line% *}" "${line##* }")
        [ "$got" = "$expected" ] || fail "completion of '$line': '$got', not '$expected'"
    done <<'TABLE'
aggr de|decompress
aggr -v st|stats
aggr stats --mode |plain header header-data all
aggr compress --mode h|header header-data
aggr stats --w|--window-us
aggr decompress --|--host --help
aggr link --p|--peer
aggr link sta|status
aggr link status --|--json --tap --help
aggr help l|link
aggr stats sam|sample.pcap
TABLE
else
    echo "skipped: no bash-completion"
fi

echo "== every option of every command in its man page, the README and the completion"
# The options a command's --help lists (first column of its Options section), --help aside.
options_of() {
    "$aggr" "$@" --help | sed -n '/^Options:/,/^[^ ]/p' | grep -E '^  +-' | awk '{print $1}' |
        tr ',' '\n' | grep -E '^--' | grep -vx -- --help
}
# The commands aggr --help lists, and the subcommands each of those lists.
commands=$("$aggr" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && /^  [a-z]/ {print $1}')
for cmd in $commands; do
    [ "$cmd" = help ] && continue
    subs=$("$aggr" "$cmd" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && /^  [a-z]/ {print $1}')
    page=$here/../man/aggr.1.scd
    [ "$cmd" = link ] && page=$here/../man/aggr-link.8.scd
    for words in "$cmd" $(for s in $subs; do echo "$cmd/$s"; done); do
        for opt in $(options_of ${words//\// }); do
            grep -q -- "\*$opt\*" "$page" || fail "$words $opt: not in $(basename "$page")"
            grep -q -- "$opt\b" "$here/../README.md" || fail "$words $opt: not in the README"
            grep -q -- "$opt\b" "$completion" || fail "$words $opt: not in the completion"
        done
    done
done
grep -q -- "\*--version\*" "$here/../man/aggr.1.scd" || fail "--version: not in aggr.1"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all passed"
