#!/usr/bin/env python3
"""Prints the micro-benchmarks' figures (Google Benchmark JSON reports of kerf_micro_scalar,
kerf_micro_portable and kerf_micro) as one compact table: ns per sample of each block routine at
block sizes 64 and 1024, one column per report, and the ratio of the first report to each other.

    bench/micro_table.py build/bench/kerf_micro_scalar.json build/bench/kerf_micro_portable.json \
        build/bench/kerf_micro.json

Medians are used where the reports hold repetitions, else the single run.
"""

import json
import os
import sys

LABELS = {  # in the order of the table
    "grab_idle": "kerfgrab~ idle",
    "grab_record": "kerfgrab~ recording",
    "grab_start": "kerfgrab~ start (fade-in + attack block)",
    "grab_window": "kerfgrab~ window (attack while recording)",
    "voice_silent": "kerfvoice~ silent",
    "voice_segment_1": "kerfvoice~ segment, speed 1",
    "voice_seg_tail_1": "kerfvoice~ segment + tail, speed 1",
    "voice_tail_1": "kerfvoice~ tail only, speed 1",
    "voice_segment_0.73": "kerfvoice~ segment, speed 0.73",
    "voice_seg_tail_0.73": "kerfvoice~ segment + tail, speed 0.73",
    "voice_tail_0.73": "kerfvoice~ tail only, speed 0.73",
}
BLOCKS = ("64", "1024")


def load(path):
    """(context, {routine: {block: ns per sample or an error text}}, routines in report order)."""
    with open(path) as f:
        report = json.load(f)
    figures, order, repeated = {}, [], False
    for b in report.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        routine, _, block = name.rpartition("/")
        if routine not in figures:
            figures[routine] = {}
            order.append(routine)
        if b.get("error_occurred"):
            figures[routine][block] = "error: " + b.get("error_message", "?")
        elif b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                figures[routine][block] = b["ns/sample"]
                repeated = True
        elif not repeated and block not in figures[routine]:
            figures[routine][block] = b["ns/sample"]
    return report.get("context", {}), figures, order


def cell(v, width):
    return f"{v:{width}.2f}" if isinstance(v, float) else f"{'-':>{width}}"


def main(paths):
    reports = [load(p) for p in paths if os.path.exists(p)]
    if not reports:
        print("no micro-benchmark reports", file=sys.stderr)
        return 1
    names = []
    for (context, _, _), path in zip(reports, paths):
        name = context.get("kerf_loops", "?")
        if name in names:
            name = os.path.splitext(os.path.basename(path))[0]
        names.append(name)
    order = [r for r in LABELS if any(r in fig for _, fig, _ in reports)]
    for _, _, o in reports:
        order += [r for r in o if r not in order]

    context = reports[0][0]
    load_avg = context.get("load_avg", [])
    print(f"{context.get('date', '?')}, {context.get('num_cpus', '?')} CPUs at "
          f"{context.get('mhz_per_cpu', '?')} MHz, load average "
          + " ".join(f"{x:.2f}" for x in load_avg))
    print("ns per sample of the block (CPU time), median of the repetitions"
          + "".join(f"; {names[0]}/{n} = {names[0]} / {n}" for n in names[1:]))

    cols = names + [f"{names[0]}/{n}" for n in names[1:]]
    width = max(7, *(len(c) for c in cols))
    label_w = max(len(LABELS.get(r, r)) for r in order)
    group = " ".join(f"{c:>{width}}" for c in cols)
    print(f"{'':{label_w}}  " + "   ".join(f"{'block ' + b:^{len(group)}}" for b in BLOCKS))
    print(f"{'block routine':{label_w}}  " + "   ".join(group for _ in BLOCKS))
    errors = []
    for r in order:
        parts = []
        for b in BLOCKS:
            vals = [fig.get(r, {}).get(b) for _, fig, _ in reports]
            for n, v in zip(names, vals):
                if isinstance(v, str):
                    errors.append(f"{r}/{b} ({n}): {v}")
            row = [cell(v, width) for v in vals]
            a = vals[0]
            for c in vals[1:]:
                row.append(cell(a / c if isinstance(a, float) and isinstance(c, float) and c > 0 else None, width))
            parts.append(" ".join(row))
        print(f"{LABELS.get(r, r):{label_w}}  " + "   ".join(parts))
    print("(a tail lasts 256 samples: at block 1024 the tail rows are 256 samples of tail and 768 of"
          " segment or silence)")
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
