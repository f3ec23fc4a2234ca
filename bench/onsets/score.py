#!/usr/bin/python3
"""Scores onset detections against the corpus's true onsets, the same rule for every detector.

A detection counts when it lies within +-50 ms of a true onset that no earlier detection has taken;
each detection takes the earliest such onset (in time order this matches as many as any matching
can). The rule is kerfslice tune's own (tools/kerftools/tune.py), so tuning and benchmark agree. Precision = matched / detections, recall = matched / true onsets, F their harmonic mean; the
timing error of a match is detection minus true onset. Categories and the whole corpus pool the
counts and the errors of their files.

    score.py --detections DIR        DIR/NAME.txt per corpus file: times in seconds, one per line
    score.py --detections DIR --json

Python use (no numpy needed; the tools package is found beside this folder):

    import score
    s = score.match(truth_seconds, detected_seconds)      # a Score
    rows = score.table({"mine": {name: times, ...}}, corpus.load())
"""

import argparse
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from kerftools import tune  # noqa: E402

TOLERANCE_S = tune.TOLERANCE_S


class Score:
    """Counts and errors of one file, or pooled over several."""

    def __init__(self, matched=0, detections=0, onsets=0, errors=None):
        self.matched, self.detections, self.onsets = matched, detections, onsets
        self.errors = list(errors or [])

    def __add__(self, other):
        return Score(self.matched + other.matched, self.detections + other.detections,
                     self.onsets + other.onsets, self.errors + other.errors)

    @property
    def precision(self):
        return self.matched / self.detections if self.detections else (1.0 if not self.onsets else 0.0)

    @property
    def recall(self):
        return self.matched / self.onsets if self.onsets else 1.0

    @property
    def f(self):
        p, r = self.precision, self.recall
        return 2 * p * r / (p + r) if p + r else 0.0

    @property
    def median_error_ms(self):
        return 1000.0 * statistics.median(self.errors) if self.errors else None

    @property
    def median_abs_error_ms(self):
        return 1000.0 * statistics.median(abs(e) for e in self.errors) if self.errors else None

    def as_dict(self):
        return {"f": self.f, "precision": self.precision, "recall": self.recall, "matched": self.matched,
                "detections": self.detections, "onsets": self.onsets,
                "median_error_ms": self.median_error_ms, "median_abs_error_ms": self.median_abs_error_ms}


def match(truth, detections, tolerance=TOLERANCE_S):
    """The Score of detection times against true onset times (both in seconds), by the rule that
    kerfslice tune scores its candidates with."""
    s = tune.match(truth, detections, tolerance)
    return Score(s.matched, s.detections, s.onsets, s.errors)


def score_files(files, detections):
    """{name: Score} for the corpus entries that have detections (a dict name -> times)."""
    return {e["name"]: match(e["truth"], detections[e["name"]]) for e in files if e["name"] in detections}


def by_category(files, scores):
    """{category: pooled Score} and the pooled Score over all files scored."""
    cats = {}
    for e in files:
        if e["name"] in scores:
            cats[e["category"]] = cats.get(e["category"], Score()) + scores[e["name"]]
    return cats, sum(cats.values(), Score())


def _fmt(x, form="%.3f"):
    return "-" if x is None else form % x


def format_table(files, results, per_file=True):
    """A text table: for each detector (results: name -> {file: times} or None when not available)
    F, precision, recall and median error per file, per category and over all."""
    names = list(results)
    width = max(12, max(len(n) for n in names) + 1)
    lines = []
    header = "%-16s %-10s" % ("file", "category") + "".join("%*s" % (width, n) for n in names)
    rows = []
    scored = {n: (score_files(files, r) if r is not None else None) for n, r in results.items()}
    if per_file:
        for e in files:
            cells = []
            for n in names:
                s = scored[n]
                cells.append("n/a" if s is None or e["name"] not in s else "%.3f" % s[e["name"]].f)
            rows.append("%-16s %-10s" % (e["name"], e["category"]) + "".join("%*s" % (width, c) for c in cells))
    lines.append("F per file" if per_file else "")
    lines.append(header)
    lines.extend(rows)
    pooled = {n: (by_category(files, s) if s is not None else None) for n, s in scored.items()}
    cats = []
    for e in files:
        if e["category"] not in cats:
            cats.append(e["category"])
    for label, pick in (("F", lambda s: s.f), ("precision", lambda s: s.precision), ("recall", lambda s: s.recall),
                        ("median err ms", lambda s: s.median_error_ms),
                        ("median |err| ms", lambda s: s.median_abs_error_ms)):
        lines.append("")
        lines.append("%-27s" % label + "".join("%*s" % (width, n) for n in names))
        for cat in cats + ["all"]:
            cells = []
            for n in names:
                p = pooled[n]
                if p is None:
                    cells.append("n/a")
                    continue
                s = p[1] if cat == "all" else p[0].get(cat)
                v = None if s is None else pick(s)
                cells.append(_fmt(v, "%.1f" if "ms" in label else "%.3f"))
            lines.append("%-27s" % ("  " + cat) + "".join("%*s" % (width, c) for c in cells))
    return "\n".join(lines).lstrip("\n")


def summary(files, detections):
    """A dict: per file, per category and 'all', each as Score.as_dict()."""
    scores = score_files(files, detections)
    cats, total = by_category(files, scores)
    return {"files": {k: v.as_dict() for k, v in scores.items()},
            "categories": {k: v.as_dict() for k, v in cats.items()}, "all": total.as_dict()}


def read_detections(folder, files):
    """{name: times} from folder/NAME.txt for each corpus file that has one."""
    import corpus
    out = {}
    for e in files:
        path = os.path.join(folder, e["name"] + ".txt")
        if os.path.exists(path):
            out[e["name"]] = corpus.read_times(path)
    return out


def main(argv=None):
    import corpus
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--detections", required=True, metavar="DIR",
                    help="folder with NAME.txt per corpus file (times in seconds, one per line)")
    ap.add_argument("--cache", help="corpus folder (default KERF_ONSET_CACHE or ~/.cache/kerf-onsets)")
    ap.add_argument("--json", action="store_true", help="print the scores as JSON")
    args = ap.parse_args(argv)
    files = corpus.load(args.cache)
    dets = read_detections(args.detections, files)
    if not dets:
        sys.exit("score: no NAME.txt of a corpus file in %s" % args.detections)
    missing = [e["name"] for e in files if e["name"] not in dets]
    if args.json:
        print(json.dumps(summary(files, dets), indent=1))
    else:
        print(format_table(files, {os.path.basename(os.path.normpath(args.detections)) or "detections": dets}))
    if missing:
        print("score: no detections for %s (left out)" % ", ".join(missing), file=sys.stderr)


if __name__ == "__main__":
    main()
