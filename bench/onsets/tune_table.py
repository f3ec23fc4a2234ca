#!/usr/bin/python3
"""kerfslice tune on the onset corpus. Per file, F against the true onsets: at the defaults (of the
level detector, and of the spectral one: sdef); tuned with the automatic reference (kerfslice tune's
own, reference.py; --method NAME: aubio's instead), for the level detector and for the better of both detectors
(the one tune picks, after its check against aubio's onsets); tuned with --onsets given the true
onsets (*); the best setting of an exhaustive grid of each detector; and the automatic reference's
own F. Also how long each tune took (both detectors, automatic reference included, on the cores
--jobs gives it), and that time per 20 s of audio.

    tune_table.py [--build DIR] [--cache DIR] [--no-grid] [--only NAMES] [--method specflux]

The mean of each column is printed per category too, and for sdef, both, both* and ref also the
pooled F (the category's files' counts summed, as table.py pools them).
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
from kerftools.audio import open_sound as open_wav  # noqa: E402

# the exhaustive grid of each detector: every combination of these values
GRIDS = {
    "level": {"attackstep": [1, 1.5, 2, 3, 4, 5, 6, 8, 10, 13],
              "attackthresh": [60, 62, 64, 66, 68, 70, 73, 76, 80],
              "silencethresh": [20, 30, 40, 50, 60],
              "timeconstant": [25, 40, 60, 90, 130, 180, 250, 350, 500, 750, 1100, 1600, 2400, 3500, 5000]},
    "spectral": {"fluxthresh": [3, 5, 8, 12, 16, 20, 25, 30, 40, 50, 60, 75],
                 "fluxadapt": [0, 0.5, 1, 2, 3, 3.5, 4.5, 6],
                 "attackthresh": [60, 62, 64, 66, 68, 70, 73, 76, 80],
                 "silencethresh": [50],
                 "timeconstant": [150, 1000]},
}


def grid(detector):
    out = [{}]
    for name, values in GRIDS[detector].items():
        out = [dict(g, **{name: float(v)}) for g in out for v in values]
    return out


def tune_all(entry, sound, reference, plugins, jobs, detectors):
    """A Search after tuning each detector on `reference`, {detector: its tuned result}, seconds."""
    search = tune.Search(sound, entry["wav"], reference, "pd", plugins, jobs, Progress(False, ""))
    start = time.time()
    found = {d: tune.tune_detector(search, d) for d in detectors}
    return search, found, time.time() - start


def truth_score(entry, sound, result):
    return tune.match(entry["truth"], tune.onset_times(result[3], sound.rate))


POOLED = ("sdef", "both", "both*", "ref")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build")
    ap.add_argument("--cache")
    ap.add_argument("--no-grid", action="store_true")
    ap.add_argument("--only")
    ap.add_argument("--method", help="aubio's onsets by this method as the automatic reference instead")
    ap.add_argument("--jobs", type=int, default=2, help="Pd runs at a time in a tune (default 2)")
    ap.add_argument("--grid-jobs", type=int, default=4)
    args = ap.parse_args(argv)
    plugins = os.path.abspath(os.path.join(args.build or os.path.join(HERE, "..", "..", "build"), "kerf"))
    files = corpus.load(corpus.make(args.cache))
    if args.only:
        keep = set(args.only.split(","))
        files = [e for e in files if e["name"] in keep or e["category"] in keep]
    detectors = [d for d in ("level", "spectral") if d in tune.DETECTORS]
    cols = ["default", "sdef", "level", "level*", "lgrid", "both", "both*", "grid", "ref", "s"]
    print("%-16s %-10s" % ("file", "category") + "".join("%8s" % c for c in cols) + "  settings tune picks (automatic reference)")
    sums = {c: 0.0 for c in cols}
    cats = {}
    pooled = {}      # category -> column -> [matched, detections, onsets]
    audio_s = 0.0    # seconds of audio
    gaps = {"level": 0.0, "both": 0.0}
    for e in files:
        sound = open_wav(e["wav"])
        start = time.time()
        if args.method:
            auto_reference, check = tune.aubio_onsets(e["wav"], args.method), None
        else:
            auto_reference, _, check = tune.automatic_reference(sound, e["wav"], "pd", plugins)
        lead = time.time() - start
        auto_search, auto, secs = tune_all(e, sound, auto_reference, plugins, args.jobs, detectors)
        pick = tune.recommend(auto_search, auto, check)[0]
        secs += lead
        search, given, _ = tune_all(e, sound, e["truth"], plugins, args.jobs, detectors)
        default = search.results[("level", tune.key("level", tune.defaults("level")))]
        sdefault = search.results[("spectral", tune.key("spectral", tune.defaults("spectral")))]
        scores = {"default": truth_score(e, sound, ("level",) + default),
                  "sdef": truth_score(e, sound, ("spectral",) + sdefault),
                  "level": truth_score(e, sound, auto["level"]), "level*": truth_score(e, sound, given["level"]),
                  "both": truth_score(e, sound, pick), "both*": truth_score(e, sound, tune.best_detector(given)),
                  "ref": tune.match(e["truth"], auto_reference)}
        row = {c: sc.f for c, sc in scores.items()}
        row["s"] = secs
        for c in POOLED:
            for cat in (e["category"], "all"):
                counts = pooled.setdefault(cat, {}).setdefault(c, [0, 0, 0])
                for i, v in enumerate((scores[c].matched, scores[c].detections, scores[c].onsets)):
                    counts[i] += v
        audio_s += sound.frames / sound.rate
        grid_best = {}
        if not args.no_grid:
            search.jobs = args.grid_jobs
            for d in detectors:
                settings = [tune.clip(d, g) for g in grid(d)]
                search.run(d, settings, "grid")
                grid_best[d] = max(search.results[(d, tune.key(d, g))][0].f for g in settings)
            row["lgrid"], row["grid"] = grid_best["level"], max(grid_best.values())
            gaps["level"] = max(gaps["level"], row["lgrid"] - row["level*"])
            gaps["both"] = max(gaps["both"], row["grid"] - row["both*"])
        for c in cols:
            sums[c] += row.get(c, 0.0)
            cats.setdefault(e["category"], {}).setdefault(c, []).append(row.get(c, 0.0))
        print("%-16s %-10s" % (e["name"], e["category"])
              + "".join("%8s" % ("-" if c not in row else ("%.1f" if c == "s" else "%.3f") % row[c]) for c in cols)
              + "  " + tune.message_text(pick[0], pick[2]), flush=True)
    n = len(files)
    for cat, values in list(cats.items()) + [("all", {c: [sums[c] / n] for c in cols})]:
        print("%-27s" % ("mean " + cat if cat != "all" else "mean")
              + "".join("%8s" % ("-" if args.no_grid and c in ("lgrid", "grid") else
                                 ("%.1f" if c == "s" else "%.3f") % (sum(values[c]) / len(values[c])))
                        for c in cols))
    for cat in list(cats) + ["all"]:
        counts = pooled[cat]
        print("%-27s" % ("pooled " + cat) + "".join(
            "%8s" % ("%.3f" % (2.0 * counts[c][0] / (counts[c][1] + counts[c][2])) if c in counts else "")
            for c in cols))
    print("%-27s%.1f s per 20 s of audio" % ("tune time", 20.0 * sums["s"] / audio_s))
    print("default: kerfgrab~ as created; sdef: with detector spectral; level: the level detector tuned on %s; both: the better "
          "of both detectors tuned so (the one tune picks); *: tuned with --onsets given the true onsets; "
          "lgrid, grid: the best setting of the exhaustive grid of the level detector (%s settings), of either "
          "detector; ref: the automatic reference itself; s: seconds per tune of both detectors, %d Pd runs at a "
          "time. All F against the true onsets."
          % ("aubio %s's onsets" % args.method if args.method else "tune's automatic reference",
             " x ".join(str(len(v)) for v in GRIDS["level"].values()), args.jobs))
    if not args.no_grid:
        print("largest shortfall below the grid's best: level* %.3f, both* %.3f" % (gaps["level"], gaps["both"]))


if __name__ == "__main__":
    main()
