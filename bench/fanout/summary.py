#!/usr/bin/env python3
"""Median and range of fanout_bench's counters over rounds.

Each round is one `fanout_bench --benchmark_format=json` output (or --benchmark_out) file;
files given after `--against` are a second build's rounds, shown beside the first's.

    summary.py after-1.json after-2.json ... [--against before-1.json before-2.json ...]
"""
import json
import statistics
import sys
from collections import defaultdict

FANOUT = [("ratio", "ours / batching", 2), ("p99_ratio", "p99 / batching's", 2),
          ("events_per_s", "ours frames/s", 0), ("batch_events_per_s", "batching frames/s", 0),
          ("cpu_us_per_frame", "CPU us a frame, ours", 2), ("batch_cpu_us_per_frame", "batching", 2),
          ("p99_us", "p99 us, ours", 0), ("batch_p99_us", "batching", 0), ("floor_ratio", "ours / floor", 2)]
WINDOW = [("p50_us", "p50 us", 0), ("p99_us", "p99 us", 0), ("p99_over_p50", "p99 / p50", 1),
          ("events_per_s", "frames/s", 0), ("batch_p50_us", "batching p50 us", 0),
          ("batch_p99_us", "batching p99 us", 0), ("run_p50_us", "run p50", 0), ("run_p99_us", "run p99", 0),
          ("paced_p50_us", "paced p50", 0), ("paced_p99_us", "paced p99", 0),
          ("batch_run_p99_us", "batching run p99", 0), ("batch_paced_p99_us", "batching paced p99", 0)]


def rounds(paths):
    """{benchmark name: {counter: [one value a round]}}; a shape that failed adds no values."""
    table = defaultdict(lambda: defaultdict(list))
    for path in paths:
        with open(path) as f:
            text = f.read()
        # --benchmark_out files are plain JSON; console captures may carry lines before it.
        data = json.loads(text[text.index("{"):])
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                table[b["name"]]["failed"].append(b.get("error_message", "error"))
                continue
            for key, value in b.items():
                if isinstance(value, (int, float)):
                    table[b["name"]][key].append(float(value))
    return table


def cell(values, digits):
    if not values:
        return "-"
    f = f"{{:,.{digits}f}}"
    return f"{f.format(statistics.median(values))} ({f.format(min(values))} to {f.format(max(values))})"


def short(name):
    return name.split("/", 1)[1].replace("/iterations:1", "").replace("threads:", "t").replace(
        "clients:", "c").replace("frame:", "B")


def show(title, table, columns, prefix):
    names = [n for n in table if n.startswith(prefix)]
    if not names:
        return
    print(f"\n{title}\n| shape | " + " | ".join(c[1] for c in columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for name in names:
        row = table[name]
        failed = f" ({len(row['failed'])} failed)" if row.get("failed") else ""
        print(f"| {short(name)}{failed} | " + " | ".join(cell(row.get(k, []), d) for k, _, d in columns) + " |")


def goals(table):
    """Shapes at 1.0x or more and p99 within 1.25x, by threads, from each shape's median."""
    by = defaultdict(lambda: [[], []])
    for name, row in table.items():
        if not name.startswith("BM_FanOut") or not row.get("ratio"):
            continue
        threads = short(name).split("/")[0]
        by[threads][0].append(statistics.median(row["ratio"]))
        by[threads][1].append(statistics.median(row["p99_ratio"]))
    for threads, (ratios, p99s) in sorted(by.items()):
        print(f"{threads}: median shape {statistics.median(ratios):.2f}x ({min(ratios):.2f} to {max(ratios):.2f}), "
              f"{sum(r >= 1.0 for r in ratios)}/{len(ratios)} at 1.0x or more, "
              f"p99 within 1.25x {sum(p <= 1.25 for p in p99s)}/{len(p99s)}")


def main(argv):
    if "--against" in argv:
        at = argv.index("--against")
        groups = [("this build", argv[:at]), ("against", argv[at + 1:])]
    else:
        groups = [("rounds", argv)]
    for label, paths in groups:
        table = rounds(paths)
        print(f"## {label}: {len(paths)} round(s)")
        show("BM_FanOut", table, FANOUT, "BM_FanOut")
        show("BM_WindowLatency", table, WINDOW, "BM_WindowLatency")
        print()
        goals(table)
        print()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
