#!/usr/bin/env python3
"""What N voices in one [kerfvoice~ -voices N] cost beside N separate [kerfvoice~]s, in the real
Pd, in instructions (valgrind's callgrind, counted inside Pd's scheduler ticks only).

Every voice plays one long segment of a 2^18-sample ring at a speed of its own (0.61, 0.67, ...,
none whole, so that every sample interpolates), started before the first tick and lasting beyond
the run; the outputs go to one [dac~] inlet (for the separate players Pd adds the N signals there,
as a patch of N players does). Each configuration's count less that of the same patch without
players (the [dac~] alone) is its cost; printed per N: the N-voice object, the N objects, their
ratio, and per voice and sample. A figure, not a test: nothing is asserted.

    bench/voices.py [--build build] [--voices 1,8,32,64] [--seconds 1] [--jobs 4] [--json FILE]
"""

import argparse
import json
import os
import pathlib
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pd_side_by_side import Runner  # noqa: E402

RING = 1 << 18
SR = 44100


def speed(k):
    return 0.61 + 0.06 * k


def patch(voices, separate, seconds):
    """A patch of `voices` voices (none: the [dac~] alone), in one object or in `voices` objects."""
    lines = ["#N canvas 0 0 800 600 12;",
             "#X obj 10 10 table ring %d;" % (RING + 1),
             "#X obj 10 40 loadbang;",
             "#X msg 10 70 \\; ring sinesum %d 1 0.5 0.25 \\; pd dsp 1;" % RING,
             "#X obj 200 40 delay %g;" % (seconds * 1000),
             "#X msg 200 70 \\; pd quit;",
             "#X obj 10 400 dac~ 1;"]
    # the loadbang fills the ring and starts DSP (the player binds its ring then), then sends
    # the pairs: Pd fires an outlet's connections in the order they were made
    conns = ["#X connect 1 0 2 0;", "#X connect 1 0 3 0;", "#X connect 3 0 4 0;"]
    dac = 5
    if voices:
        for o in range(voices if separate else 1):
            player = len(lines) - 1                     # the canvas line is no object
            text = "kerfvoice~ ring" if separate else "kerfvoice~ -voices %d ring" % voices
            lines.append("#X obj %d 300 %s;" % (10 + 30 * o, text))
            pairs = [(o, speed(o))] if separate else [(k, speed(k)) for k in range(voices)]
            msg = " \\, ".join("list %d %d %g" % (k * 7, RING - 64 + k * 7, s) for k, s in pairs)
            lines.append("#X msg %d 200 %s;" % (10 + 30 * o, msg))
            conns += ["#X connect %d 0 %d 0;" % (player, dac), "#X connect 1 0 %d 0;" % (player + 1),
                      "#X connect %d 0 %d 0;" % (player + 1, player)]
    return "\n".join(lines + conns) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--pd", default="pd")
    ap.add_argument("--voices", default="1,8,32,64")
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--json")
    args = ap.parse_args()
    counts = [int(v) for v in args.voices.split(",")]
    package = pathlib.Path(args.build).resolve() / "kerf"
    with tempfile.TemporaryDirectory(prefix="kerf-voices-") as tmp:
        runner = Runner(args.pd, package, pathlib.Path(tmp), timeout=120)
        runs = [("base", 0, False)] + [(f"{kind}{n}", n, kind == "objects")
                                       for n in counts for kind in ("voices", "objects")]
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            totals = dict(zip([r[0] for r in runs],
                              pool.map(lambda r: runner.callgrind(patch(r[1], r[2], args.seconds), r[0]), runs)))
    samples = int(args.seconds * SR)
    base = totals["base"]
    rows = []
    print(f"kerfvoice~ voices, {args.seconds:g} s of logical time ({samples} samples), instructions "
          f"inside Pd's ticks less the [dac~] alone ({base} instructions)")
    print(f"{'N':>4} {'one object':>14} {'N objects':>14} {'ratio':>7} {'object/voice/sample':>20} "
          f"{'objects/voice/sample':>21}")
    for n in counts:
        one = totals[f"voices{n}"] - base
        many = totals[f"objects{n}"] - base
        rows.append({"voices": n, "one_object": one, "separate_objects": many, "ratio": one / many})
        print(f"{n:>4} {one:>14} {many:>14} {one / many:>7.3f} {one / n / samples:>20.2f} "
              f"{many / n / samples:>21.2f}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"seconds": args.seconds, "base": base, "rows": rows},
                                                      indent=1) + "\n")


if __name__ == "__main__":
    main()
