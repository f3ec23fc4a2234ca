#!/usr/bin/python3
"""kerfslice on a library of many short files: throughput on 1 job and on several, beside a shell
loop of aubiocut (Debian's aubio-tools) over the same files on the same number of cores, and
kerfslice run once per file.

The library: 1,000 mono 16-bit WAV files of 5 to 15 s at 44.1 kHz, each a seeded patchwork of
stretches of kerf's own example sound (tools/kerftools/sound.py, rendered with a few seeds) at
other gains, made once into ~/.cache/kerf-tools-batch. The batch's CSV rows are checked to be the
per-file runs' rows, in order.

    bench/tools_batch.py [--build build] [--files 1000] [--jobs 6] [--json FILE]
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time

import numpy as np
import soundfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from kerftools import sound as example  # noqa: E402

RATE = 44100
CACHE = os.path.join(os.path.expanduser("~"), ".cache", "kerf-tools-batch")
SEEDS = 6


def make_library(folder, count):
    """count files of 5-15 s from stretches of the example sound; returns their paths."""
    paths = [os.path.join(folder, "take%04d.wav" % i) for i in range(count)]
    if all(os.path.exists(p) for p in paths):
        return paths
    os.makedirs(folder, exist_ok=True)
    sources = [np.asarray(example.render(RATE, seed), dtype=np.float64) for seed in range(SEEDS)]
    rng = random.Random(7)
    for p in paths:
        if os.path.exists(p):
            continue
        length = int(rng.uniform(5.0, 15.0) * RATE)
        parts, have = [], 0
        while have < length:
            src = sources[rng.randrange(SEEDS)]
            a = rng.randrange(0, len(src) - RATE)
            piece = src[a:a + rng.randrange(RATE // 2, len(src) - a)] * rng.uniform(0.3, 1.0)
            parts.append(piece)
            have += len(piece)
        soundfile.write(p + ".part", np.concatenate(parts)[:length], RATE, subtype="PCM_16", format="WAV")
        os.replace(p + ".part", p)
    return paths


def timed(cmd, **kw):
    start = time.monotonic()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    return time.monotonic() - start, done


def main():
    ap = argparse.ArgumentParser(description="kerfslice on many short files, beside aubiocut")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build tree (default build/)")
    ap.add_argument("--files", type=int, default=1000, help="files in the library (default 1000)")
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1),
                    help="cores of the parallel runs (default 6, or fewer processors)")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    folder = os.path.join(CACHE, "library-%d" % args.files)
    paths = make_library(folder, args.files)
    seconds = sum(soundfile.info(p).frames for p in paths) / RATE
    env = dict(os.environ, KERF_PD_PATH=os.path.join(os.path.abspath(args.build), "kerf"))
    tool = [sys.executable, os.path.join(ROOT, "tools", "kerfslice")]
    listing = os.path.join(CACHE, "library-%d.txt" % args.files)
    with open(listing, "w") as f:
        f.write("".join(p + "\n" for p in paths))
    rows, out = [], {}

    def report(label, wall, jobs, note=""):
        rate = len(paths) / wall
        rows.append({"run": label, "jobs": jobs, "seconds": round(wall, 2), "files_per_s": round(rate, 2),
                     "audio_s_per_s": round(seconds / wall, 1)})
        print("%-34s %4d  %9.1f  %10.2f  %14.0f%s" % (label, jobs, wall, rate, seconds / wall, note))
        sys.stdout.flush()

    print("%d files, %.0f s of sound (%.1f to %.1f s each)" % (
        len(paths), seconds, min(soundfile.info(p).frames for p in paths) / RATE,
        max(soundfile.info(p).frames for p in paths) / RATE))
    print("%-34s %4s  %9s  %10s  %14s" % ("run", "jobs", "time (s)", "files/s", "sound s per s"))
    for jobs in (1, args.jobs):
        wall, done = timed(tool + [folder, "--format", "csv", "--jobs", str(jobs)], env=env)
        if done.returncode != 0:
            raise SystemExit("kerfslice failed: %s" % done.stderr.decode()[-500:])
        out[jobs] = done.stdout.decode()
        report("kerfslice FOLDER --jobs %d" % jobs, wall, jobs)
    # one kerfslice (so one Pd) per file, as before batches: the rows must be the batch's
    loop = "xargs -d '\\n' -P %d -n 1 %s %s --format csv < %s" % (
        args.jobs, sys.executable, os.path.join(ROOT, "tools", "kerfslice"), listing)
    wall, done = timed(["bash", "-c", loop], env=env)
    report("kerfslice FILE, once per file", wall, args.jobs)
    single = {}
    for line in done.stdout.decode().splitlines():
        if not line.startswith("file,"):
            single.setdefault(line.split(",", 1)[0], []).append(line)
    per_file = [line for p in paths for line in single.get(p, [])]
    same = all(out[j].splitlines()[1:] == per_file for j in out)
    print("batch rows equal the per-file runs' rows, in order: %s (%d rows)" % ("yes" if same else "NO",
                                                                                  len(per_file)))
    aubio = shutil.which("aubiocut")
    aubio_rate = None
    if aubio:
        for jobs in (1, args.jobs):
            wall, done = timed(["bash", "-c", "xargs -d '\\n' -P %d -n 1 %s -i < %s > /dev/null"
                                % (jobs, aubio, listing)])
            report("aubiocut -i FILE, a loop", wall, jobs)
            aubio_rate = rows[-1]["files_per_s"] if jobs == 1 else aubio_rate
    else:
        print("aubiocut not found (Debian: aubio-tools): its loop is left out")
    by = {r["run"]: r for r in rows}
    one = by["kerfslice FOLDER --jobs 1"]["files_per_s"]
    many = by["kerfslice FOLDER --jobs %d" % args.jobs]["files_per_s"]
    print("scaling: %.2f x on %d jobs (%.2f x the jobs)" % (many / one, args.jobs, many / one / args.jobs))
    if aubio_rate:
        print("kerfslice on 1 job against the aubiocut loop on 1 core: %.1f x the files per second"
              % (one / aubio_rate))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rows": rows, "same_rows": same, "files": len(paths), "seconds": seconds}, f, indent=2)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
