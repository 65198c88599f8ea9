#!/usr/bin/env python3
"""Summary of the samples backfill-memory.sh writes: launch, peak, end of the back-fill, each
minute of idle time, the relaunch, and a text plot of the resident size.

    python3 scripts/dev/backfill-memory-summary.py SAMPLES.tsv
"""
import csv
import sys


def mb(kb):
    return int(kb) / 1024


def main(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    if not rows:
        sys.exit("no samples")
    for row in rows:
        row["t"] = float(row["seconds"])
    backfill = [r for r in rows if r["phase"] == "backfill"]
    idle = [r for r in rows if r["phase"] == "idle"]
    trimmed = [r for r in rows if r["phase"] == "after-trim"]
    relaunch = [r for r in rows if r["phase"] == "relaunch"]

    def line(label, r):
        text = (f"{label:<28} {r['t']:8.0f} s  RSS {mb(r['vmrss_kb']):7.0f} MB  anon {mb(r['anonymous_kb']):7.0f} MB"
                f"  thumbnails {int(r['thumbnails']):6d}")
        # Newer samples also hold the resident pages of the mapped library file.
        if r.get("mapped_library_kb"):
            text += f"  mapped library {mb(r['mapped_library_kb']):5.0f} MB"
        return text

    if backfill:
        first_launch(backfill, idle, trimmed, line)
    for r in trimmed:
        print(line("after malloc_trim(0)", r))
    if relaunch:
        steady = relaunch[len(relaunch) // 2:]
        low = min(mb(r["vmrss_kb"]) for r in steady)
        high = max(mb(r["vmrss_kb"]) for r in steady)
        low_anon = min(mb(r["anonymous_kb"]) for r in steady)
        high_anon = max(mb(r["anonymous_kb"]) for r in steady)
        print(line("relaunch first sample", relaunch[0]))
        print(line("relaunch last sample", relaunch[-1]))
        print(f"relaunch (second half of its samples): RSS {low:.0f}-{high:.0f} MB, anon {low_anon:.0f}-{high_anon:.0f} MB")
        if backfill:
            end = (idle or backfill)[-1]
            rss, anon = mb(end["vmrss_kb"]), mb(end["anonymous_kb"])
            print(f"end of idle / relaunch: RSS {rss / high:.2f}-{rss / low:.2f}x, anon {anon / high_anon:.2f}-"
                  f"{anon / low_anon:.2f}x (goal <= 1.5x)")
    plot(rows)


def first_launch(backfill, idle, trimmed, line):
    print(line("launch (first sample)", backfill[0]))
    first = backfill + idle + trimmed
    peak = max(first, key=lambda r: int(r["vmrss_kb"]))
    print(line("peak", peak))
    # The back-fill ended at the first sample at which every thumbnail was on disk.
    total = int(backfill[-1]["thumbnails"])
    ended = next(r for r in backfill if int(r["thumbnails"]) == total)
    print(line("thumbnails all on disk", ended))
    print(line("back-fill done (quiet)", backfill[-1]))
    if idle:
        t0 = backfill[-1]["t"]
        minute = 1
        for r in idle:
            if r["t"] - t0 >= 60 * minute - 2.5:
                print(line(f"idle {minute} min", r))
                minute += 1
        for name, key in (("RSS", "vmrss_kb"), ("anon", "anonymous_kb")):
            values = [mb(r[key]) for r in idle]
            base = mb(backfill[-1][key])
            print(f"idle: {name} from {base:.0f} MB to {values[-1]:.0f} MB ({100 * (values[-1] - base) / base:+.1f} %),"
                  f" range {min(values):.0f}-{max(values):.0f} MB ({100 * (min(values) - base) / base:+.1f} % to"
                  f" {100 * (max(values) - base) / base:+.1f} % of the end of the back-fill)")


def plot(rows):
    # A text plot: one row per 30 s, a character per 20 MB.
    print("\nresident size (one row per 30 s; 20 MB a character: '#' anonymous, '.' the rest, mostly mapped files):")
    shown = -1e9
    previous = None
    for r in rows:
        if r["phase"] == "relaunch" and previous != "relaunch":
            print("--- relaunch")
            shown = -1e9
        if r["t"] - shown >= 30 or r is rows[-1]:
            v, a = mb(r["vmrss_kb"]), mb(r["anonymous_kb"])
            print(f"{r['phase']:<10} {r['t']:7.0f} s {v:6.0f} MB {'#' * int(a / 20)}{'.' * int((v - a) / 20)}")
            shown = r["t"]
        previous = r["phase"]


if __name__ == "__main__":
    main(sys.argv[1])
