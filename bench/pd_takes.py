#!/usr/bin/env python3
"""How long kerfgrab~'s "write FILE" and "read FILE" take in the real Pd, for rings of 1 s, 1 min
and 10 min of array at 44100 Hz (the ring being the largest power of two below the array's
length), mono and stereo.

For each size a patch reads a 32-bit float WAV of a whole ring with a cue point every second (so
the memory holds a segment a second), then writes it back (-bytes 4 and -bytes 2) and reads it
again, each timed with [realtime] around the one message. Nothing is asserted: the figures are
printed (milliseconds, median of the runs).

    bench/pd_takes.py [--build build] [--runs 3]
"""

import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile

SR = 44100
SIZES = [("1 s", SR), ("1 min", 60 * SR), ("10 min", 600 * SR)]


def ring_of(length):
    return 1 << ((length - 1).bit_length() - 1)


def write_wav(path, frames, chans):
    """A WAV file of `frames` frames (a slow ramp, 32-bit float) with a cue point every second."""
    cues = list(range(0, frames, SR))
    with open(path, "wb") as f:
        data_len = frames * chans * 4
        cue = struct.pack("<I", len(cues)) + b"".join(
            struct.pack("<II4sIII", i + 1, c, b"data", 0, 0, c) for i, c in enumerate(cues))
        riff = 4 + 24 + 8 + data_len + 8 + len(cue)
        f.write(b"RIFF" + struct.pack("<I", riff) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 3, chans, SR, SR * 4 * chans, 4 * chans, 32))
        f.write(b"data" + struct.pack("<I", data_len))
        block = 65536
        for start in range(0, frames, block):
            count = min(block, frames - start)
            f.write(struct.pack("<%df" % (count * chans), *([((start + i) % 1000) / 1000.0 for i in range(count)
                                                            for _ in range(chans)])))
        f.write(b"cue " + struct.pack("<I", len(cue)) + cue)


def patch(length, chans, take, out):
    names = " ".join("r%d" % c for c in range(chans))
    lines = ["#N canvas 0 0 400 400 12;"]
    for c in range(chans):
        lines.append("#X obj 10 %d table r%d %d;" % (10 + 20 * c, c, length))
    lines += [
        "#X obj 10 200 kerfgrab~ %s;" % names,               # 0 + chans
        "#X obj 10 100 loadbang;",                            # 1
        "#X msg 10 130 \\; t1 read %s \\; t2 write %s \\; t3 write -bytes 2 %s \\; t4 read %s \\; pd quit;"
        % (take, out, out + "2", out),                        # 2
    ]
    base = chans
    obj = [base]
    # each message timed: [r tK] -> [t a b] -> b: realtime reset; a: the message; then the time
    for k in range(1, 5):
        y = 250 + 30 * k
        lines += ["#X obj 10 %d r t%d;" % (y, k), "#X obj 60 %d t b a b;" % y,
                  "#X obj 160 %d realtime;" % y, "#X obj 260 %d print took%d;" % (y, k)]
    conns = ["#X connect %d 0 %d 0;" % (base + 1, base + 2)]
    for k in range(4):
        r, t, rt, pr = base + 3 + 4 * k, base + 4 + 4 * k, base + 5 + 4 * k, base + 6 + 4 * k
        conns += ["#X connect %d 0 %d 0;" % (r, t), "#X connect %d 2 %d 0;" % (t, rt),
                  "#X connect %d 1 %d 0;" % (t, base), "#X connect %d 0 %d 1;" % (t, rt),
                  "#X connect %d 0 %d 0;" % (rt, pr)]
    del obj
    return "\n".join(lines + conns) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    plugins = os.path.abspath(os.path.join(args.build, "kerf"))
    print("%-7s %-5s %9s %11s %12s %12s %11s" % ("array", "chans", "ring", "read ms", "write -b4", "write -b2",
                                                 "read again"))
    with tempfile.TemporaryDirectory(prefix="kerf-takes-") as folder:
        for label, length in SIZES:
            for chans in (1, 2):
                N = ring_of(length)
                take = os.path.join(folder, "take.wav")
                write_wav(take, N - 1, chans)   # every segment shorter than the ring
                times = {k: [] for k in range(1, 5)}
                for _ in range(args.runs):
                    pd = os.path.join(folder, "bench.pd")
                    with open(pd, "w") as f:
                        f.write(patch(length, chans, take, os.path.join(folder, "out.wav")))
                    out = subprocess.run(["pd", "-nogui", "-nosound", "-batch", "-noprefs", "-nrt", "-stderr",
                                          "-r", str(SR), "-path", plugins, "-open", pd],
                                         capture_output=True, text=True, timeout=600).stderr
                    for line in out.splitlines():
                        if line.startswith("took"):
                            k, v = line.split(":")
                            times[int(k[4:])].append(float(v))
                    if "error" in out:
                        print(out, file=sys.stderr)
                med = [statistics.median(times[k]) if times[k] else float("nan") for k in range(1, 5)]
                print("%-7s %-5d %9d %11.1f %12.1f %12.1f %11.1f" % (label, chans, N, *med))


if __name__ == "__main__":
    main()
