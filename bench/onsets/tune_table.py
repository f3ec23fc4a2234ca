#!/usr/bin/python3
"""kerfslice tune on the onset corpus: per file, F against the true onsets at the defaults, tuned
with the automatic reference (aubio), tuned with --onsets given the true onsets, and the best
setting of an exhaustive grid; and how long each tune took.

    tune_table.py [--build DIR] [--cache DIR] [--detector level|spectral|both] [--no-grid] [--only NAMES]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

import corpus  # noqa: E402
from kerftools import tune  # noqa: E402
from kerftools.pd import Progress  # noqa: E402
from kerftools.wav import open_wav  # noqa: E402

# the exhaustive grid of each detector: every combination of these values
GRIDS = {
    "level": {"attackstep": [1, 1.5, 2, 3, 4, 5, 6, 8, 10, 13],
              "attackthresh": [60, 62, 64, 66, 68, 70, 73, 76, 80],
              "silencethresh": [20, 30, 40, 50, 60],
              "timeconstant": [25, 40, 60, 90, 130, 180, 250, 350, 500, 750, 1100, 1600, 2400, 3500, 5000]},
}


def grid(detector):
    out = [{}]
    for name, values in GRIDS[detector].items():
        out = [dict(g, **{name: float(v)}) for g in out for v in values]
    return out


def tuned(entry, detector, reference, plugins, jobs):
    sound = open_wav(entry["wav"])
    search = tune.Search(sound, entry["wav"], reference, "pd", plugins, jobs, Progress(False, ""))
    start = time.time()
    dets = ["level", "spectral"] if detector == "both" else [detector]
    best = None
    for det in dets:
        if det not in tune.DETECTORS:
            continue
        found = tune.tune_detector(search, det)
        if best is None or found[1].f > best[1].f:
            best = found
    seconds = time.time() - start
    det, _, settings, segments = best
    truth_score = tune.match(entry["truth"], tune.onset_times(segments, sound.rate))
    default = search.results[("level", tune.key("level", tune.defaults("level")))]
    default_truth = tune.match(entry["truth"], tune.onset_times(default[2], sound.rate))
    return truth_score, default_truth, det, settings, seconds, search


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build")
    ap.add_argument("--cache")
    ap.add_argument("--detector", default="level", choices=("level", "spectral", "both"))
    ap.add_argument("--no-grid", action="store_true")
    ap.add_argument("--only")
    ap.add_argument("--method", default=tune.AUBIO_METHOD, help="aubio's method for the automatic reference")
    ap.add_argument("--jobs", type=int, default=2, help="Pd runs at a time in a tune (default 2)")
    ap.add_argument("--grid-jobs", type=int, default=4)
    args = ap.parse_args(argv)
    plugins = os.path.join(args.build or os.path.join(HERE, "..", "..", "build"), "kerf")
    plugins = os.path.abspath(plugins)
    files = corpus.load(corpus.make(args.cache))
    if args.only:
        keep = set(args.only.split(","))
        files = [e for e in files if e["name"] in keep or e["category"] in keep]
    print("%-16s %-10s %8s %8s %8s %8s  %6s %6s  %s" % ("file", "category", "default", "tuned", "tuned*",
                                                        "grid", "s", "s*", "tuned settings (automatic reference)"))
    sums = [0.0, 0.0, 0.0, 0.0]
    worst_gap = 0.0
    for e in files:
        ref = tune.aubio_onsets(e["wav"], args.method)
        auto, default, det, settings, secs, _ = tuned(e, args.detector, ref, plugins, args.jobs)
        given, _, _, _, secs_given, search = tuned(e, args.detector, e["truth"], plugins, args.jobs)
        if args.no_grid:
            grid_f = None
        else:
            search.jobs = args.grid_jobs
            settings_grid = [tune.clip("level", g) for g in grid("level")]
            search.run("level", settings_grid, "grid")
            grid_f = max(search.results[("level", tune.key("level", g))][0].f for g in settings_grid)
        vals = [default.f, auto.f, given.f, grid_f if grid_f is not None else float("nan")]
        for i, v in enumerate(vals):
            sums[i] += v
        if grid_f is not None:
            worst_gap = max(worst_gap, grid_f - given.f)
        print("%-16s %-10s %8.3f %8.3f %8.3f %8s  %6.1f %6.1f  %s" % (
            e["name"], e["category"], default.f, auto.f, given.f, "-" if grid_f is None else "%.3f" % grid_f,
            secs, secs_given, tune.message_text(det, settings)), flush=True)
    n = len(files)
    print("%-27s %8.3f %8.3f %8.3f %8s" % ("mean", sums[0] / n, sums[1] / n, sums[2] / n,
                                          "-" if args.no_grid else "%.3f" % (sums[3] / n)))
    print("tuned: automatic reference (aubio %s); tuned*: --onsets given the true onsets; grid: the best of "
          "the exhaustive grid (%s); all F against the true onsets" % (args.method,
                                                                      " x ".join(str(len(v)) for v in GRIDS["level"].values())))
    if not args.no_grid:
        print("largest shortfall of tuned* below the grid's best: %.3f" % worst_gap)


if __name__ == "__main__":
    main()
