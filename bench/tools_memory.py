#!/usr/bin/python3
"""Memory and time of kerfslice on long recordings: 1 min, 10 min, 60 min and 3 h, mono and stereo,
48 kHz, 16-bit, one burst of noise every two seconds (so the ring fills and wraps and every
recording is reported).

For each file it runs the real command line (tools/kerfslice --format csv, the plug-in from the
build) and prints the wall time and the peak resident memory: of the tool and Pd together (the sum
over the process tree, sampled every 20 ms) and of the larger single process (from the kernel's
own count, wait4). The segments found are counted as a check that the run did its work.

The files are made once into ~/.cache/kerf-tools-bench (about 4.5 GB of WAV files, and FLAC
files of the same sound). Last, the copy that Pd streams is written from the longest mono and
stereo files alone (the stereo one mixed to mono), timed in this process.

    bench/tools_memory.py [--build build] [--lengths 1,10,60,180] [--channels 1,2] [--mode mix]
                          [--formats wav,flac]
"""

import argparse
import json
import math
import os
import random
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import numpy as np  # noqa: E402
import soundfile  # noqa: E402
from kerftools.audio import open_sound  # noqa: E402
from kerftools.pd import write_feed  # noqa: E402

RATE = 48000
PERIOD_S = 2
CACHE = os.path.join(os.path.expanduser("~"), ".cache", "kerf-tools-bench")


def make(path, minutes, channels):
    """A 16-bit file of `minutes` at 48 kHz: every two seconds a 50 ms burst of decaying noise."""
    if os.path.exists(path):
        return
    rng = random.Random(1)
    period = [0] * (PERIOD_S * RATE)
    for i in range(int(0.05 * RATE)):
        period[i] = int(12000 * math.exp(-i / 800.0) * rng.uniform(-1.0, 1.0))
    block = np.repeat(np.asarray(period, dtype=np.int16)[:, None], channels, axis=1)
    frames = minutes * 60 * RATE
    tmp = path + ".part"
    fmt = "FLAC" if path.endswith(".flac") else "WAV"
    with soundfile.SoundFile(tmp, "w", RATE, channels, "PCM_16", format=fmt) as f:
        for _ in range(frames // (PERIOD_S * RATE)):
            f.write(block)
    os.replace(tmp, path)


def tree_rss(pid):
    """Resident memory (bytes) of a process and all its descendants, now."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except (OSError, ValueError):
            pass
    return total


def measure(cmd, env):
    """(wall seconds, peak of the tree's summed RSS, peak RSS of the larger process, status, stdout)."""
    out_r, out_w = os.pipe()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        # the child runs the command or ends here, never goes on with the caller's code
        try:
            os.dup2(out_w, 1)
            os.close(out_r)
            os.execvpe(cmd[0], cmd, env)
        finally:
            os._exit(127)
    os.close(out_w)
    chunks, peak, done = [], [0], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tree_rss(pid))
            time.sleep(0.02)

    def drain():
        while True:
            b = os.read(out_r, 65536)
            if not b:
                break
            chunks.append(b)

    threads = [threading.Thread(target=sample, daemon=True), threading.Thread(target=drain, daemon=True)]
    for t in threads:
        t.start()
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    done.set()
    for t in threads:
        t.join(5)
    os.close(out_r)
    return wall, peak[0], usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status), b"".join(chunks).decode()


def main():
    ap = argparse.ArgumentParser(description="kerfslice's memory and time on long recordings")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build tree (default build/)")
    ap.add_argument("--lengths", default="1,10,60,180", help="minutes, comma-separated (default 1,10,60,180)")
    ap.add_argument("--channels", default="1,2", help="channel counts (default 1,2)")
    ap.add_argument("--mode", choices=("mix", "all"), default="mix", help="kerfslice --channels (default mix)")
    ap.add_argument("--formats", default="wav,flac", help="file formats, comma-separated (default wav,flac)")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()
    os.makedirs(CACHE, exist_ok=True)
    env = dict(os.environ, KERF_PD_PATH=os.path.join(os.path.abspath(args.build), "kerf"))
    tool = os.path.join(ROOT, "tools", "kerfslice")
    rows = []
    print("%8s  %6s  %8s  %9s  %9s  %14s  %13s  %8s" % ("length", "format", "channels", "file (MB)", "time (s)",
                                                        "peak RSS (MB)", "largest (MB)", "segments"))
    for minutes, channels, ext in [(int(m), int(c), e) for e in args.formats.split(",")
                                   for m in args.lengths.split(",") for c in args.channels.split(",")]:
        if True:
            path = os.path.join(CACHE, "bench-%dmin-%dch.%s" % (minutes, channels, ext))
            make(path, minutes, channels)
            cmd = [sys.executable, tool, path, "--format", "csv", "--channels", args.mode]
            wall, peak, largest, code, out = measure(cmd, env)
            starts = [int(line.split(",")[2]) for line in out.splitlines()[1:]] if code == 0 else []
            segments = len(starts)
            expect = minutes * 60 // PERIOD_S
            # each burst begins a period; its segment begins a block of 64 before it
            if starts != [max(0, k * PERIOD_S * RATE - 64) for k in range(expect)]:
                segments = -1
            label = "%d min" % minutes if minutes < 60 else "%g h" % (minutes / 60.0)
            print("%8s  %6s  %8d  %9.0f  %9.1f  %14.1f  %13.1f  %8s%s"
                  % (label, ext, channels, os.path.getsize(path) / 1e6, wall, peak / 1e6, largest / 1e6,
                     segments, "" if segments == expect else "  (expected %d; status %d)" % (expect, code)))
            sys.stdout.flush()
            rows.append({"minutes": minutes, "channels": channels, "format": ext, "mode": args.mode, "seconds": wall,
                         "peak_rss": peak, "largest_rss": largest, "segments": segments, "status": code})
    # the mixing alone: the copy that Pd streams written from each file (in this process), the
    # stereo mix against the mono copy
    mixing = {}
    for channels in [int(c) for c in args.channels.split(",")]:
        path = os.path.join(CACHE, "bench-%dmin-%dch.%s" % (max(int(m) for m in args.lengths.split(",")), channels,
                                                            args.formats.split(",")[0]))
        feed = os.path.join(CACHE, "feed.wav")
        start = time.monotonic()
        write_feed(open_sound(path), feed)
        mixing[channels] = time.monotonic() - start
        os.remove(feed)
        print("copy for Pd (mixed to mono) of %s: %.1f s" % (os.path.basename(path), mixing[channels]))
    if 1 in mixing and 2 in mixing:
        print("stereo mix against the mono copy: %.2f x the time" % (mixing[2] / mixing[1]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": rows, "copy_seconds": mixing}, f, indent=2)
    return 0 if all(r["status"] == 0 for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
