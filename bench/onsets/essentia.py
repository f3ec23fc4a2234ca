#!/usr/bin/python3
"""Essentia's onset methods as anchors of the onset benchmark, at their defaults and at their best
single threshold over the corpus.

Essentia runs as its WebAssembly build (npm package essentia.js 0.1.3) under Debian's node, through
essentia_odf.js, which says what it works around. The package is installed by `install()` with npm
into a cache folder outside the repository (KERF_ESSENTIA_CACHE, else ~/.cache/kerf-essentia); kerf
neither links nor ships it.

Methods (times are the centres of the frames; 1024-sample Hann frames, hop 256):
    onsetrate       OnsetRate: Essentia's whole chain (hfc and complex, its own peak picking)
    superflux       SuperFluxExtractor: log bands, each against the maximum of its neighbours
                    some frames before; its threshold is `threshold` (default 0.05)
    hfc, complex, flux, flux signed
                    detection functions per frame (flux signed: the changes of either sign), peaks
                    picked here the way Essentia's Onsets describes its own: each function divided
                    by its maximum, a peak counts where it exceeds the median of the 11 frames
                    around it plus `alpha` (0.1) and 0.02; onsets closer than 30 ms merged

At the best single threshold: superflux over `threshold` (with its ratio test at 16 and off); the
detection functions with the peak picking SuperFluxPeaks describes, which serves them far better:
log(1 + value) divided by its maximum, a peak counts where it is the maximum of the 30 ms before and
after it and exceeds the mean of the 100 ms before it by `delta`; onsets closer than 30 ms merged.

    essentia.py [--only NAMES]      prints the table of every method at defaults and at its best
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import corpus
import score

PACKAGE = "essentia.js@0.1.3"
FRAME, HOP = 1024, 256
ODF_METHODS = ("hfc", "complex", "flux", "flux_signed")
ALPHA_DEFAULT = 0.1
DELTAS = (0.01, 0.02, 0.04, 0.06, 0.08, 0.1, 0.13, 0.16, 0.2, 0.25, 0.3)
SUPERFLUX_DEFAULT = 0.05
SUPERFLUX_THRESHOLDS = (1e-4, 3e-4, 1e-3, 3e-3, 0.01, 0.03, 0.05, 0.1)
DELAY = 5          # frames each side of the median
SILENCE = 0.02     # of the function's maximum
COMBINE_S = 0.030
HERE = os.path.dirname(os.path.abspath(__file__))


def cache_folder():
    return os.environ.get("KERF_ESSENTIA_CACHE") or os.path.join(os.path.expanduser("~"), ".cache",
                                                                  "kerf-essentia")


def install():
    """The folder of the essentia.js module, installed with npm when missing; None without node/npm."""
    folder = cache_folder()
    module = os.path.join(folder, "node_modules", "essentia.js")
    if os.path.exists(os.path.join(module, "package.json")):
        return module
    if not shutil.which("node") or not shutil.which("npm"):
        return None
    os.makedirs(folder, exist_ok=True)
    r = subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund", PACKAGE],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0 or not os.path.exists(os.path.join(module, "package.json")):
        print("essentia: npm install %s failed: %s" % (PACKAGE, r.stderr.strip()[-300:]), file=sys.stderr)
        return None
    return module


def analyse(wav, module):
    """Essentia's output for one file (see essentia_odf.js)."""
    req = {"files": [wav], "frame": FRAME, "hop": HOP, "superflux": list(SUPERFLUX_THRESHOLDS), "ratio": [16, 0]}
    with tempfile.TemporaryFile("w+") as err:
        r = subprocess.run(["node", os.path.join(HERE, "essentia_odf.js"), module], input=json.dumps(req),
                           stdout=subprocess.PIPE, stderr=err, text=True)
        if r.returncode != 0:
            err.seek(0)
            raise RuntimeError("essentia_odf.js failed on %s: %s" % (wav, err.read()[-400:]))
    out = json.loads(r.stdout)
    if any(out["superfluxpeaks_check"]):
        print("essentia: SuperFluxPeaks returns peaks again (the harness could use it)", file=sys.stderr)
    return out["files"][0]


def pick(odf, rate, alpha):
    """Onset times (s) of a detection function, frame i centred on sample i * HOP."""
    d = np.asarray(odf, dtype=float)
    top = d.max() if d.size else 0.0
    if not top > 0:
        return []
    d = d / top
    padded = np.pad(d, DELAY, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, 2 * DELAY + 1)
    threshold = np.median(windows, axis=1) + alpha
    times = []
    for i in range(1, len(d) - 1):
        if d[i] > threshold[i] and d[i] > SILENCE and d[i] >= d[i - 1] and d[i] > d[i + 1]:
            t = i * HOP / rate
            if not times or t - times[-1] >= COMBINE_S:
                times.append(t)
    return times


def pick_flux_style(odf, rate, delta, pre_avg=0.1, pre_max=0.03, post_max=0.03):
    """Onset times (s) of a detection function by the peak picking of SuperFluxPeaks (see above)."""
    d = np.log1p(np.maximum(np.asarray(odf, dtype=float), 0.0))
    top = d.max() if d.size else 0.0
    if not top > 0:
        return []
    d = d / top
    fr = rate / HOP
    avg, before, after = (int(round(t * fr)) for t in (pre_avg, pre_max, post_max))
    times = []
    for i in range(len(d)):
        if d[i] < d[max(0, i - before):i + after + 1].max():
            continue
        if d[i] < d[max(0, i - avg):i + 1].mean() + delta:
            continue
        t = i * HOP / rate
        if not times or t - times[-1] >= COMBINE_S:
            times.append(t)
    return times


def run_corpus(files, jobs=4):
    """{label: {name: times}} at defaults and {label: (setting, {name: times})} at the best single
    setting over the corpus; None when Essentia cannot be had."""
    module = install()
    if module is None:
        return None
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        raw = dict(zip([e["name"] for e in files], pool.map(lambda e: analyse(e["wav"], module), files)))
    if os.environ.get("KERF_ESSENTIA_DUMP"):
        with open(os.environ["KERF_ESSENTIA_DUMP"], "w") as f:
            json.dump(raw, f)
    return evaluate(files, raw)


def evaluate(files, raw):
    defaults, best = {}, {}
    defaults["essentia onsetrate"] = {n: r["onsetrate"] for n, r in raw.items()}
    sweeps = {"essentia superflux": {k: {n: r["superflux"][k] for n, r in raw.items()}
                                     for k in next(iter(raw.values()))["superflux"]}}
    defaults["essentia superflux"] = sweeps["essentia superflux"]["16/%g" % SUPERFLUX_DEFAULT]
    for m in ODF_METHODS:
        label = "essentia " + m.replace("_", " ")
        defaults[label] = {n: pick(r["odf"][m], r["rate"], ALPHA_DEFAULT) for n, r in raw.items()}
        sweeps[label] = {"delta %g" % d: {n: pick_flux_style(r["odf"][m], r["rate"], d) for n, r in raw.items()}
                         for d in DELTAS}
    for label, runs in sweeps.items():
        setting = max(runs, key=lambda s: score.summary(files, runs[s])["all"]["f"])
        best[label] = (setting, runs[setting])
    return defaults, best


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cache", help="corpus folder")
    ap.add_argument("--only", nargs="*", help="file names or categories")
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args(argv)
    files = corpus.load(corpus.make(args.cache))
    if args.only:
        files = [e for e in files if e["name"] in args.only or e["category"] in args.only]
    res = run_corpus(files, args.jobs)
    if res is None:
        sys.exit("essentia: node and npm are needed (Debian's nodejs, npm)")
    defaults, best = res
    print(score.format_table(files, defaults, per_file=False))
    print()
    print("at the best single setting over the corpus:")
    print(score.format_table(files, {"%s @%s" % (k, s): r for k, (s, r) in best.items()}, per_file=False))


if __name__ == "__main__":
    main()
