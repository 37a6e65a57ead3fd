# SPDX-License-Identifier: BSD-3-Clause
# What every end-to-end test of the live link checks before it starts: it exits 77 (skipped,
# saying why) where this machine cannot run it. Sourced; the script sets AGGR first.
#
#   source "$(dirname "$0")/support/link_e2e_checks.sh"
#   link_e2e_checks NAME TOOL...   # NAME starts the skip line; each TOOL must be installed

# Ends the test as skipped, with the reason on stderr.
skip() {
    echo "$LINK_E2E_NAME: skipped: $*" >&2
    exit 77
}

link_e2e_checks() {
    LINK_E2E_NAME=$1
    shift
    [ -z "${AGGR_RUNNER:-}" ] ||
        skip "the link needs the host kernel's tap, namespaces and BPF for its own program, not one under AGGR_RUNNER=$AGGR_RUNNER"
    [ "$(id -u)" = 0 ] || skip "needs root to make network namespaces"
    [ -c /dev/net/tun ] || skip "no /dev/net/tun"
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    [ -x "$AGGR" ] || skip "$AGGR is not built (a build without the tools)"
}

# A step's outcome: a failure is reported and remembered, the test goes on.
FAILED=0
fail() {
    echo "$LINK_E2E_NAME: FAIL: $*" >&2
    FAILED=1
}
pass() { echo "$LINK_E2E_NAME: ok: $*"; }

# Ends the test: "all passed", or the last lines of the links' (and babeld's) logs in WORK and
# exit 1.
link_e2e_finish() {
    if [ "$FAILED" -ne 0 ]; then
        local log
        for log in "$WORK"/link_*.log "$WORK"/babeld_*.log; do
            [ -e "$log" ] || continue
            echo "--- $log" >&2
            tail -20 "$log" >&2
        done
        exit 1
    fi
    echo "$LINK_E2E_NAME: all passed"
}
