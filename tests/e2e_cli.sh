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
    "$aggr" "$@" >"$work/out" 2>"$work/err"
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

echo "== one spelling of a MAC address for every option"
for bad in 2:0:0:0:0:1 +2:00:00:00:00:01 02-00-00-00-00-01 02:00:00:00:00:01:03; do
    bad_re=${bad//+/\\+}
    check 2 err "--peer: $mac_error: $bad_re\$" link --dev lo --peer "$bad"
    check 2 err "--host: $mac_error: $bad_re\$" decompress --host "$bad" a b
    check 2 err "--src: $mac_error: $bad_re\$" compress --src "$bad" a b
    check 2 err "--dst: $mac_error: $bad_re\$" compress --dst "$bad" a b
done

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
