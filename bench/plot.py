#!/usr/bin/python3
"""Throughput against frame size for both assemblers and memcpy.

    plot.py ASSEMBLERS_JSON OUT_PNG

Reads the sweep/header and sweep/marker runs of assemblers_bench (8-bit
monochrome frames, warm source) from its Google Benchmark JSON output and
draws GB/s of each assembler and of memcpy over the same transfers.
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def series(benchmarks, prefix):
    pts = sorted((b["frame_bytes"], b["asm_GBps"], b["memcpy_GBps"])
                 for b in benchmarks
                 if b["name"].startswith(prefix) and not b.get("error_occurred")
                 and b.get("run_type", "iteration") == "iteration")
    return [p[0] for p in pts], [p[1] for p in pts], [p[2] for p in pts]


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
    fig, ax = plt.subplots(figsize=(8, 4.5))
    for prefix, label, colour in (("sweep/header", "header framing", "tab:blue"),
                                  ("sweep/marker", "marker framing", "tab:orange")):
        size, asm, copy = series(benchmarks, prefix)
        if not size:
            continue
        kib = [s / 1024 for s in size]
        ax.plot(kib, asm, "o-", color=colour, label=label + ": assembler")
        ax.plot(kib, copy, "x--", color=colour, alpha=0.6, label=label + ": memcpy, same transfers")
    ax.set_xscale("log", base=2)
    ax.set_xlabel("frame size (KiB, 8-bit monochrome)")
    ax.set_ylabel("GB/s of stream")
    ax.set_ylim(bottom=0)
    ax.set_title("Frame assembly against memcpy (warm source, 32 x 128 KiB ring)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)
    print("wrote", sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
