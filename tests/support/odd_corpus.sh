# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the end-to-end scripts. make_odd_corpus DIR writes the corpus of odd captures
# (odd_captures.py, a list of them in DIR/cases) with a python3 that has scapy (python3-scapy,
# which Debian installs for its own python3); without one it says so and fails.
make_odd_corpus() {
    local py
    for py in python3 /usr/bin/python3; do
        if "$py" -c "import scapy.all" 2>/dev/null; then
            mkdir -p "$1" && "$py" "$(dirname "${BASH_SOURCE[0]}")/odd_captures.py" make "$1"
            return
        fi
    done
    echo "no python3 with scapy (python3-scapy) to make the corpus of odd captures" >&2
    return 1
}
