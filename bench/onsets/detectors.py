#!/usr/bin/python3
"""Runs the onset detectors on the corpus: kerfgrab~ and bonk~ in a real headless Pd, aubio's.

kerfgrab~ runs with any list of messages, sent to it before DSP starts; many candidates (each a list
of messages) listen to the same file in one Pd run, each in a subpatch of its own with its own ring.
The time a reported segment start stands for is the same for every kerfgrab~ detector: the time of
the reported ring position plus one block. For a start from idle that is the first sample of the
attack block (the report is the faded-in block before it); for an attack while recording, one block
after the zero crossing the recorder reports. bonk~ reports no position: its time is that of the
first sample of the analysis hop (128 samples at its defaults) that ends with the DSP tick after
which it reports. aubio's times are its own.

    detectors.py kerfgrab --out DIR                        today's defaults
    detectors.py kerfgrab --messages "detector spectral" --out DIR
    detectors.py kerfgrab --messages "attackstep 3, timeconstant 300" --messages "attackstep 4" --out DIR
    detectors.py bonk --out DIR
    detectors.py aubio --method specflux --out DIR

With several --messages, candidate i goes to DIR/c<i>/; every run prints its scores. DIR/NAME.txt
holds the detected times in seconds, one per line, for score.py --detections DIR.
"""

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

import corpus
import score

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from kerftools import tune  # noqa: E402
from kerftools.patch import Patch, position_report, print_every  # noqa: E402
from kerftools.pd import headless_command  # noqa: E402
from kerftools.audio import open_sound as open_wav  # noqa: E402

BLOCK = 64                      # Pd's DSP tick
BONK_HOP = 128                  # bonk~'s analysis period at its defaults
AUBIO_METHODS = ("hfc", "complex", "specflux")
_SAFE = re.compile(r"^[A-Za-z][A-Za-z0-9_]*( [-+.0-9eE]+| [A-Za-z][A-Za-z0-9_]*)*$")


class Unavailable(Exception):
    """The plug-in does not know a message it was given (a detector not built in)."""


def parse_messages(text):
    """'detector spectral, attackstep 3' -> ['detector spectral', 'attackstep 3']."""
    msgs = [" ".join(m.split()) for m in text.split(",") if m.strip()]
    for m in msgs:
        if not _SAFE.match(m):
            raise ValueError("not a plain message: %r" % m)
    return msgs


def plugin_folder(build=None):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    folder = os.path.join(build or os.path.join(root, "build"), "kerf")
    if not os.path.exists(os.path.join(folder, "kerfgrab~.pd_linux")):
        raise SystemExit("onsets: no kerfgrab~ in %s (build kerf first)" % folder)
    return folder


# ---- patches -----------------------------------------------------------------------------------

def _read_tick(p, pack):
    """The tick count ([r onsets_tick]) as whole-number text into inlet 1 of `pack`."""
    both = p.obj("t b b")
    tick = p.obj("f")
    rt = p.obj("r onsets_tick")
    ftick = p.obj("makefilename %d")
    p.wire(rt, 0, tick, 1)
    p.wire(both, 1, tick, 0)
    p.chain(tick, ftick)
    p.wire(ftick, 0, pack, 1)
    return both


def _report(p, source, outlet, tag):
    """Prints 'TAG: POSITION TICKS' for each float on an outlet; TICKS is k + 1 after DSP tick k."""
    position_report(p, source, outlet, tag, 2, _read_tick)


def analysis_patch(frames, listeners, settings, progress_every=0):
    """The patch: the file in a table played from tick 0 into every listener subpatch.

    listeners: Patch objects with an [inlet~] as their first box; settings: text of a message box
    sent before DSP starts. The run ends a few ticks after the file."""
    top = Patch()
    top.obj("table onsets_in %d" % frames)
    lb = top.obj("loadbang")
    seq = top.obj("t b b b")
    read = top.msg("read input.wav onsets_in")
    sf = top.obj("soundfiler")
    fread = top.obj("makefilename %d")
    pread = top.obj("print onsets_read")
    setm = top.msg(settings or "")
    go = top.msg(r"\; pd dsp 1 \; onsets_play bang")
    top.wire(lb, 0, seq, 0)
    top.wire(seq, 2, read, 0)
    top.wire(read, 0, sf, 0)
    top.wire(sf, 0, fread, 0)
    top.wire(fread, 0, pread, 0)
    top.wire(seq, 1, setm, 0)
    top.wire(seq, 0, go, 0)
    rp = top.obj("r onsets_play")
    play = top.obj("tabplay~ onsets_in")
    top.wire(rp, 0, play, 0)
    for sub in listeners:
        top.wire(play, 0, top.sub(sub), 0)
    inc = top.tick_counter()
    send = top.obj("s onsets_tick")
    stop = top.obj("sel %d" % (frames // BLOCK + 4))
    quit_ = top.msg(r"\; pd quit")
    top.wire(inc, 0, send, 0)
    top.wire(inc, 0, stop, 0)
    top.wire(stop, 0, quit_, 0)
    if progress_every:
        print_every(top, inc, progress_every, "onsets_progress")
    return top.text()


def bonk_listener():
    sub = Patch("bonk")
    inl = sub.obj("inlet~")
    b = sub.obj("bonk~", io=(1, 2))
    one = sub.obj("f 0")        # bonk~'s left outlet sends a list at an attack: make it a float
    sub.wire(inl, 0, b, 0)
    t = sub.obj("t b")
    sub.wire(b, 0, t, 0)
    sub.wire(t, 0, one, 0)
    _report(sub, one, 0, "bonk")
    return sub


def plain_listener():
    sub = Patch("none")
    sub.obj("inlet~")
    return sub


# ---- running Pd --------------------------------------------------------------------------------

def run_pd(patch_text, wav, plugin_dir, pd="pd", timeout=600, on_line=None, rate=corpus.RATE,
           ready="onsets_read:"):
    """Runs a patch on a WAV file; returns (console lines, CPU seconds of the Pd process)."""
    with tempfile.TemporaryDirectory(prefix="kerf-onsets-pd-") as work:
        os.symlink(os.path.abspath(wav), os.path.join(work, "input.wav"))
        os.symlink(plugin_dir, os.path.join(work, "plugins"))
        with open(os.path.join(work, "patch.pd"), "w") as f:
            f.write(patch_text)
        cmd = headless_command(pd, ["patch.pd"], rate, ["plugins"])
        proc = subprocess.Popen(cmd, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        lines = []
        # a Pd that runs past the timeout is stopped, whether it prints or not
        watchdog = threading.Timer(timeout, proc.kill)
        watchdog.start()
        try:
            for raw in proc.stderr:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                lines.append(line)
                if on_line:
                    on_line(line)
        finally:
            watchdog.cancel()
            proc.stderr.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        cpu = usage.ru_utime + usage.ru_stime
    if not any(l.startswith(ready) for l in lines):
        raise RuntimeError("Pd did not read %s:\n%s" % (wav, "\n".join(lines[-20:])))
    for l in lines:
        if "couldn't create" in l:
            raise RuntimeError("Pd: " + l)
    return lines, cpu


def _frames(wav):
    """A table length that holds the file's samples, exact as a 32-bit float (a multiple of 256)."""
    return (os.path.getsize(wav) // 4 + 255) // 256 * 256


def kerfgrab_file(wav, candidates, plugin_dir, pd="pd"):
    """For one file: a list, per candidate (a list of messages), of the times in seconds that its
    segment starts stand for. The candidates run as kerfslice tune runs them (kerftools.tune), a
    few hundred to a Pd run."""
    sound = open_wav(wav)
    out = []
    for i in range(0, len(candidates), tune.MAX_PER_RUN):
        try:
            segs = tune.run_candidates(sound, wav, candidates[i:i + tune.MAX_PER_RUN], pd, plugin_dir)
        except tune.Unknown as e:
            raise Unavailable(str(e))
        out += [tune.onset_times(seg, sound.rate) for seg in segs]
    return out


def bonk_file(wav, plugin_dir, pd="pd"):
    lines, _ = run_pd(analysis_patch(_frames(wav), [bonk_listener()], ""), wav, plugin_dir, pd)
    out = []
    for l in lines:
        m = re.match(r"^bonk: (?:list )?(-?\d+) (\d+)$", l.strip())
        if m:
            out.append((int(m.group(2)) * BLOCK - BONK_HOP) / corpus.RATE)
    return out


def aubio_file(wav, method):
    out = subprocess.run(["aubioonset", "-i", wav, "-O", method], check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL).stdout.decode()
    return [float(w) for w in out.split()]


def over_corpus(fn, files, jobs=4):
    """{name: fn(entry)} for every corpus file, `jobs` at a time."""
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        return dict(zip([e["name"] for e in files], pool.map(fn, files)))


def kerfgrab_corpus(files, candidates, plugin_dir, pd="pd", jobs=4):
    """[{name: times} per candidate], or None when the plug-in does not know a message given."""
    try:
        per_file = over_corpus(lambda e: kerfgrab_file(e["wav"], candidates, plugin_dir, pd), files, jobs)
    except Unavailable:
        return None
    return [{name: res[i] for name, res in per_file.items()} for i in range(len(candidates))]


# ---- cost on a long file -----------------------------------------------------------------------

def pd_cpu(wav, listeners, settings, plugin_dir, pd="pd"):
    return run_pd(analysis_patch(_frames(wav), listeners, settings), wav, plugin_dir, pd)[1]


def kerf_cpu(sound, wav, candidates, plugin_dir, pd):
    """CPU seconds of the Pd run of kerfslice tune's patch with these candidates (none: the file
    played into nothing)."""
    frames = sound.frames
    text = tune.build_patch(frames, candidates, (frames + BLOCK - 1) // BLOCK + 4, 0)
    return run_pd(text, wav, plugin_dir, pd, ready="kerfslice_read:")[1]


def real_time_factors(wav, plugin_dir, kerf_candidates, pd="pd", rounds=3, copies=16):
    """CPU seconds per second of audio for each detector on one long file. For the Pd detectors the
    same patch without the detector is subtracted (reading the file, playing it); a kerfgrab~ costs
    so little beside that that `copies` of it listen at once and the difference is divided among
    them. The best of `rounds` runs counts."""
    seconds = len(corpus.read_wav(wav)) / corpus.RATE
    best = lambda f: min(f() for _ in range(rounds))
    base = best(lambda: pd_cpu(wav, [plain_listener()], "", plugin_dir, pd))
    out = {}
    sound = open_wav(wav)
    kerf_base = best(lambda: kerf_cpu(sound, wav, [], plugin_dir, pd))
    for label, msgs in kerf_candidates.items():
        if msgs is None:
            out[label] = None
            continue
        out[label] = max(0.0, best(lambda: kerf_cpu(sound, wav, [msgs] * copies, plugin_dir, pd)) - kerf_base) \
            / seconds / copies
    out["bonk~"] = max(0.0, best(lambda: pd_cpu(wav, [bonk_listener()], "", plugin_dir, pd)) - base) / seconds
    for method in AUBIO_METHODS:
        def run():
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            aubio_file(wav, method)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        out["aubio " + method] = best(run) / seconds
    return out


# ---- command line ------------------------------------------------------------------------------

def write_detections(folder, detections):
    os.makedirs(folder, exist_ok=True)
    for name, times in detections.items():
        with open(os.path.join(folder, name + ".txt"), "w") as f:
            f.write("".join("%.6f\n" % t for t in times))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("detector", choices=("kerfgrab", "bonk", "aubio"))
    ap.add_argument("--messages", action="append", default=None, metavar="TEXT",
                    help="kerfgrab~: messages sent before DSP, comma-separated; repeat for more candidates")
    ap.add_argument("--method", default="specflux", help="aubio: onset method (default specflux)")
    ap.add_argument("--out", metavar="DIR", help="write DIR/NAME.txt (DIR/c<i>/NAME.txt for several candidates)")
    ap.add_argument("--cache", help="corpus folder (default KERF_ONSET_CACHE or ~/.cache/kerf-onsets)")
    ap.add_argument("--build", help="kerf build folder (default build/ of this tree)")
    ap.add_argument("--only", help="comma-separated file names or categories")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--per-file", action="store_true", help="also print F per file")
    args = ap.parse_args(argv)
    files = corpus.load(corpus.make(args.cache))
    if args.only:
        keep = set(args.only.split(","))
        files = [e for e in files if e["name"] in keep or e["category"] in keep]
    if args.detector == "kerfgrab":
        cands = [parse_messages(t) for t in (args.messages or [""])]
        res = kerfgrab_corpus(files, cands, plugin_folder(args.build), jobs=args.jobs)
        if res is None:
            sys.exit("onsets: kerfgrab~ does not know one of the messages (not built in?)")
        labels = [", ".join(c) or "defaults" for c in cands]
        results = dict(zip(labels, res))
    elif args.detector == "bonk":
        results = {"bonk~": over_corpus(lambda e: bonk_file(e["wav"], plugin_folder(args.build)), files, args.jobs)}
    else:
        results = {"aubio " + args.method: over_corpus(lambda e: aubio_file(e["wav"], args.method), files, args.jobs)}
    if args.out:
        for i, dets in enumerate(results.values()):
            write_detections(args.out if len(results) == 1 else os.path.join(args.out, "c%d" % i), dets)
    for i, (label, dets) in enumerate(results.items()):
        if len(results) > 1:
            print("c%d: %s" % (i, label))
        print(score.format_table(files, {"F" if len(label) > 12 else label: dets}, per_file=args.per_file))
        print()


if __name__ == "__main__":
    main()
