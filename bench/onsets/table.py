#!/usr/bin/python3
"""The onset benchmark: every detector on the corpus, scored the same way, and what each costs.

Makes the corpus if needed (corpus.py), runs kerfgrab~ at its defaults and with `detector spectral`
(shown as n/a while the plug-in has no such detector), bonk~ at its defaults, aubio's hfc, complex
and specflux at theirs, Essentia's methods (essentia.py) at theirs and at their best single
setting; prints F per file, and F, precision, recall and the median timing error per category and
over all; then the real-time factor of each (CPU seconds per second of audio) on a
10-minute file. The scores also go to a JSON report.

    table.py [--build DIR] [--cache DIR] [--json FILE] [--no-cost] [--jobs N] [--tune]

--tune adds tune_table.py's table: kerfslice tune on every file (a few minutes more).
"""

import argparse
import json
import os
import sys

import corpus
import detectors
import essentia
import score

KERF_DETECTORS = {"kerfgrab~": [], "kerf spectral": ["detector spectral"]}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", help="kerf build folder (default build/ of this tree)")
    ap.add_argument("--cache", help="corpus folder (default KERF_ONSET_CACHE or ~/.cache/kerf-onsets)")
    ap.add_argument("--json", help="report file (default BUILD/bench/onsets.json)")
    ap.add_argument("--no-cost", action="store_true", help="skip the real-time factors")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--pd", default="pd")
    ap.add_argument("--tune", action="store_true", help="also kerfslice tune on every file (tune_table.py)")
    args = ap.parse_args(argv)
    plugins = detectors.plugin_folder(args.build)
    folder = corpus.make(args.cache)
    files = corpus.load(folder)
    say = lambda text: print("onsets: " + text, file=sys.stderr, flush=True)

    results = {}
    for label, msgs in KERF_DETECTORS.items():
        say("running " + label)
        res = detectors.kerfgrab_corpus(files, [msgs], plugins, args.pd, args.jobs)
        results[label] = None if res is None else res[0]
    say("running bonk~")
    results["bonk~"] = detectors.over_corpus(lambda e: detectors.bonk_file(e["wav"], plugins, args.pd), files,
                                             args.jobs)
    for method in detectors.AUBIO_METHODS:
        say("running aubio " + method)
        results["aubio " + method] = detectors.over_corpus(lambda e: detectors.aubio_file(e["wav"], method),
                                                           files, args.jobs)
    say("running Essentia's methods")
    anchors = essentia.run_corpus(files, args.jobs)
    best = {}
    if anchors is None:
        say("no Essentia (node and npm are needed: Debian's nodejs, npm); left out")
    else:
        results.update(anchors[0])
        best = {"%s @%s" % (k, s): r for k, (s, r) in anchors[1].items()}
    print("Onset benchmark: %d files, %d onsets, %.0f s; a detection counts within +-%d ms of a true onset"
          % (len(files), sum(len(e["truth"]) for e in files), sum(e["seconds"] for e in files),
             round(1000 * score.TOLERANCE_S)))
    print()
    print(score.format_table(files, results))
    if best:
        print()
        print("Essentia's methods at their best single setting over the corpus (essentia.py)")
        print(score.format_table(files, best, per_file=False))
    report = {"scores": {k: (None if v is None else score.summary(files, v)) for k, v in results.items()},
              "best_setting": {k: score.summary(files, v) for k, v in best.items()}}

    if not args.no_cost:
        say("real-time factors on a 10-minute file")
        long_wav = corpus.make_long(folder)
        kerf = {k: (v if results[k] is not None else None) for k, v in KERF_DETECTORS.items()}
        rtf = detectors.real_time_factors(long_wav, plugins, kerf, args.pd)
        print()
        print("Real-time factor (CPU seconds per second of audio, 10-minute file; Pd's own reading")
        print("and playing of the file subtracted for the Pd objects; kerfgrab~: one of 16 at once)")
        for k, v in rtf.items():
            print("  %-16s %s" % (k, "n/a" if v is None else "%.5f" % v))
        report["real_time_factor"] = rtf

    out = args.json or os.path.join(args.build or os.path.join(os.path.dirname(plugins)), "bench", "onsets.json")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as f:
        json.dump(report, f, indent=1)
    say("report written to " + out)
    if args.tune:
        import tune_table
        say("kerfslice tune on every file")
        print()
        tune_table.main((["--build", args.build] if args.build else []) + (["--cache", args.cache] if args.cache else []))


if __name__ == "__main__":
    main()
