# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the e2e scripts. AGGR_RUNNER, when set, is the command that runs the build's
# programs: a cross build's emulator ("qemu-mips -L /usr/mips-linux-gnu"), which ctest passes
# on from CMAKE_CROSSCOMPILING_EMULATOR.

# run_wrapped PROGRAM DIR: prints the command that runs PROGRAM: PROGRAM itself, or under
# AGGR_RUNNER a script in DIR of the same name that starts it there (so that the helpers the
# scripts hand it to, python and tshark checks, run it too).
run_wrapped() {
    local program=$1 dir=$2
    if [ -z "${AGGR_RUNNER:-}" ]; then
        echo "$program"
        return
    fi
    local wrapper
    wrapper=$dir/$(basename "$program")
    printf '#!/bin/sh\nexec %s %q "$@"\n' "$AGGR_RUNNER" "$(realpath "$program")" >"$wrapper"
    chmod +x "$wrapper"
    echo "$wrapper"
}

# skip_under_runner WHAT: exits 77 (skipped) with the reason when the programs run under
# AGGR_RUNNER, for a test that needs what a user-mode emulator does not give the program.
skip_under_runner() {
    if [ -n "${AGGR_RUNNER:-}" ]; then
        echo "skipped: $* (the programs run under AGGR_RUNNER=$AGGR_RUNNER)"
        exit 77
    fi
}
