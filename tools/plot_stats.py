#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Draws what `aggr stats --sweep --json` found: the saving on the wire and the 99th percentile
of the delay added, against the window, one line per mode.

  plot_stats.py SWEEP.json OUT.png [--max-size N]

With several max sizes in the sweep, N picks one (default: 1500 when swept, else the first).
"""
import argparse
import json
import sys

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("sweep", help="output of aggr stats --sweep --json (- for standard input)")
    ap.add_argument("png")
    ap.add_argument("--max-size", type=int)
    a = ap.parse_args()
    report = json.load(sys.stdin if a.sweep == "-" else open(a.sweep))
    rows = report.get("sweep")
    if not rows:
        sys.exit("plot_stats.py: %s holds no sweep (run aggr stats --sweep --json)" % a.sweep)
    sizes = sorted({r["max_size"] for r in rows})
    size = a.max_size or (1500 if 1500 in sizes else sizes[0])
    if size not in sizes:
        sys.exit("plot_stats.py: max size %d not in the sweep (%s)" % (size, sizes))
    modes = []
    for r in rows:
        if r["mode"] not in modes:
            modes.append(r["mode"])

    fig, (saving, delay) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
    for mode in modes:
        line = sorted((r for r in rows if r["mode"] == mode and r["max_size"] == size),
                      key=lambda r: r["window_us"])
        # A log axis cannot show 0: the 0 window is drawn at 1 us and labelled so.
        x = [max(r["window_us"], 1) for r in line]
        saving.plot(x, [100 * r["saving"] for r in line], marker="o", label=mode)
        delay.plot(x, [r["delay_us"]["p99"] / 1000 for r in line], marker="o", label=mode)
    for ax in (saving, delay):
        ax.set_xscale("log")
        ax.grid(True, which="both", alpha=0.3)
    # Delays span decades too; linear below 10 us so that a delay of 0 can be drawn.
    delay.set_yscale("symlog", linthresh=0.01)
    delay.set_ylim(bottom=0)
    saving.set_ylabel("saving on the wire (%)")
    delay.set_ylabel("added delay, p99 (ms)")
    delay.set_xlabel("window (us; 0 drawn at 1)")
    saving.legend(title="mode")
    name = report.get("file", "")
    saving.set_title("%s: %d packets, max size %d, frame overhead %d bytes"
                     % (name.split("/")[-1], report["packets"], size, report["frame_overhead"]))
    fig.tight_layout()
    fig.savefig(a.png, dpi=80)


if __name__ == "__main__":
    main()
