"""kerfslice: slices a WAV file into sound events with kerf's onset recorder, kerfgrab~.

The recorder runs for real, inside a headless Pd, on the file's samples at the file's rate, with the
thresholds given here; so the segments found offline are the ones that the same settings find live.

    kerfslice drums.wav                        table of segments on stdout
    kerfslice drums.wav --format json          the same as JSON (or csv)
    kerfslice drums.wav --out slices/ --svg drums.svg --attackthresh 75
"""

import json
import os
import shutil
import sys
import tempfile

from . import Failure, UsageError
from . import options
from .options import DEFAULTS
from .output import Outputs, check_out_dir, check_out_file
from .patch import Patch, f32, float_at_least, number
from .pd import TICK, Progress, find_pd, find_plugin_folder, run_pd
from .svg import render_svg
from .wav import float_wav, read_wav, wav_bytes

PROG = "kerfslice"
PLUGIN = "kerfgrab~"
MAX_RING = 1 << 23           # the array length N + 1 must be exact as a 32-bit float
MAX_TICKS = (1 << 24) - 64   # the tick counter is a float as well


# ---- the patch ---------------------------------------------------------------------------------

def build_patch(frames, ringlen, block, params, quit_tick, progress_every):
    """The analysis patch. Every name in it is fixed here; no user text reaches it.

    The recorder and a [tabplay~] of the input sit together in a subpatch with [block~ n], so the
    recorder's m-th block is the file's samples m*n ... m*n+n-1. A [bang~] counter in the main patch
    counts DSP ticks; each report is passed through [delay 0] before the counter is read, so it
    reads k + 1 for a report that follows tick k, whatever the order of the DSP chain."""
    top = Patch()
    top.obj("table kerfslice_in %d" % float_at_least(frames))
    top.obj("table kerfslice_ring %d" % ringlen)
    lb = top.obj("loadbang")
    seq = top.obj("t b b b")
    read = top.msg("read input.wav kerfslice_in")
    sf = top.obj("soundfiler")
    fmt_read = top.obj("makefilename %d")
    pr_read = top.obj("print kerfslice_read")
    settings = " ".join(r"\; kerfslice_grab %s %s" % (k, number(params[k])) for k in sorted(params))
    setm = top.msg(settings)
    go = top.msg(r"\; pd dsp 1 \; kerfslice_play bang")
    top.wire(lb, 0, seq, 0)
    top.wire(seq, 2, read, 0)
    top.wire(read, 0, sf, 0)
    top.wire(sf, 0, fmt_read, 0)
    top.wire(fmt_read, 0, pr_read, 0)
    top.wire(seq, 1, setm, 0)
    top.wire(seq, 0, go, 0)

    grab = Patch("grab")
    grab.obj("block~ %d" % block)
    rp = grab.obj("r kerfslice_play")
    play = grab.obj("tabplay~ kerfslice_in")
    rg = grab.obj("r kerfslice_grab")
    rec = grab.obj("kerfgrab~ kerfslice_ring")
    grab.wire(rp, 0, play, 0)
    grab.wire(play, 0, rec, 0)
    grab.wire(rg, 0, rec, 0)
    for outlet, tag in ((0, "kerfslice_attack"), (1, "kerfslice_end")):
        split = grab.obj("t b f")
        pos = grab.obj("f")
        later = grab.obj("delay 0")
        both = grab.obj("t b b")
        tick = grab.obj("f")
        rt = grab.obj("r kerfslice_tick")
        fpos = grab.obj("makefilename %d")
        ftick = grab.obj("makefilename %d")
        pack = grab.obj("pack s s")
        out = grab.obj("print " + tag)
        grab.wire(rec, outlet, split, 0)
        grab.wire(split, 1, pos, 1)
        grab.wire(split, 0, later, 0)
        grab.wire(later, 0, both, 0)
        grab.wire(rt, 0, tick, 1)
        grab.wire(both, 1, tick, 0)
        grab.wire(tick, 0, ftick, 0)
        grab.wire(ftick, 0, pack, 1)
        grab.wire(both, 0, pos, 0)
        grab.wire(pos, 0, fpos, 0)
        grab.wire(fpos, 0, pack, 0)
        grab.wire(pack, 0, out, 0)
    top.sub(grab)

    bang = top.obj("bang~")
    count = top.obj("f")
    inc = top.obj("+ 1")
    send = top.obj("s kerfslice_tick")
    stop = top.obj("sel %d" % quit_tick)
    fin = top.obj("t b b")
    dump = top.msg("write -bytes 4 ring.wav kerfslice_ring")
    sf2 = top.obj("soundfiler")
    done = top.msg(r"\; kerfslice_done bang \; pd quit")
    rdone = top.obj("r kerfslice_done")
    pdone = top.obj("print kerfslice_done")
    top.wire(bang, 0, count, 0)
    top.wire(count, 0, inc, 0)
    top.wire(inc, 0, count, 1)
    top.wire(inc, 0, send, 0)
    top.wire(inc, 0, stop, 0)
    top.wire(stop, 0, fin, 0)
    top.wire(fin, 1, dump, 0)
    top.wire(dump, 0, sf2, 0)
    top.wire(fin, 0, done, 0)
    top.wire(rdone, 0, pdone, 0)
    if progress_every:
        mod = top.obj("mod %d" % progress_every)
        zero = top.obj("sel 0")
        held = top.obj("f")
        fmt = top.obj("makefilename %d")
        pp = top.obj("print kerfslice_tick")
        top.wire(inc, 0, held, 1)     # an outlet sends along its wires in the order they were made
        top.wire(inc, 0, mod, 0)
        top.wire(mod, 0, zero, 0)
        top.wire(zero, 0, held, 0)
        top.wire(held, 0, fmt, 0)
        top.wire(fmt, 0, pp, 0)
    return "\n".join(top.lines()) + "\n"




def parse_console(lines, frames):
    """The reports from Pd's console, as (kind, ring position, counter), kind 'attack' or 'end'."""
    events, read, done = [], None, False
    for line in lines:
        words = line.split()
        if not words:
            continue
        head = words[0]
        if head in ("kerfslice_attack:", "kerfslice_end:"):
            events.append(("attack" if head == "kerfslice_attack:" else "end", int(words[-2]), int(words[-1])))
        elif head == "kerfslice_read:":
            read = int(words[-1])
        elif head == "kerfslice_done:":
            done = True
        elif "couldn't create" in line:
            raise Failure("Pd could not create %s (is the plug-in built for this Pd?)" % PLUGIN)
        elif line.startswith("error:") or PLUGIN + ":" in line:
            raise Failure("Pd reported: %s" % line.strip())
    if read is None or f32(read) != f32(frames):
        raise Failure("Pd could not read the input (%s of %d samples read)"
                      % ("none" if read is None else read, frames))
    if not done:
        raise Failure("Pd stopped before the end of the analysis")
    return events


# ---- from reports to segments ------------------------------------------------------------------

def _flush(x):
    """What the recorder stores for a sample: values of magnitude below 2^-63 or from 2^65 become 0."""
    a = abs(x)
    return 0.0 if (a < 2.0 ** -63 or a >= 2.0 ** 65 or a != a) else x


def blocks_of_tick(k, block):
    """The recorder blocks computed in DSP tick k."""
    if block >= TICK:
        per = block // TICK
        return [k // per] if k % per == 0 else []
    per = TICK // block
    return list(range(k * per, (k + 1) * per))


def attack_block_matches(ring, size, pos, mono, m, n):
    """Does the ring hold file block m right after the fade-in written from `pos`?"""
    for i in range(n):
        f = m * n + i
        x = mono[f] if 0 <= f < len(mono) else 0.0
        if ring[(pos + n + i) % size] != _flush(x):
            return False
    return True


def map_segments(events, sound, block, ringsize, ring):
    """Segments (start, end, recording, kind) in file samples, from the recorder's reports.

    While idle the recorder does not move its write position, so ring positions are not file
    positions. A start (an attack while idle) reported after the recorder's block m wrote the
    faded-in block m-1 and block m from the reported position: the recording's ring origin. The
    ring then advances one place per file sample until the end, so later positions (the zero
    crossing of an attack while recording, the end) map through that origin. An end reported
    after block m lies at (m+1)*n."""
    n, frames, N = block, sound.frames, ringsize
    segments = []
    origin = None          # (file sample, ring position) where the current recording began
    first_block = None
    recording = 0
    for kind, pos, counter in events:
        k = counter - 1
        cand = blocks_of_tick(k, n)
        if not cand:
            raise Failure("internal: a report after tick %d, when the recorder did not run" % k)
        if kind == "attack" and origin is None:
            m = cand[0]
            if len(cand) > 1:
                matching = [c for c in cand if attack_block_matches(ring, N, pos, sound.mono, c, n)]
                m = matching[0] if matching else cand[0]
            recording += 1
            first_block = m
            origin = ((m - 1) * n, pos)
            segments.append([max(0, (m - 1) * n), None, recording, "start"])
        elif kind == "attack":
            # the most recent zero crossing before the attack block, through the recording's origin
            f0, p0 = origin
            f = f0 + (pos - p0) % N
            limit = cand[-1] * n
            while f + N < limit:
                f += N
            if not ((first_block + 1) * n <= f < limit and f > segments[-1][0]):
                f = cand[0] * n    # no crossing seen since this recording began: its attack block
            segments[-1][1] = f
            segments.append([f, None, recording, "attack"])
        elif kind == "end" and origin is not None:
            f0, p0 = origin
            length = (pos - p0) % N
            ends = [(c + 1) * n for c in cand if ((c + 1) * n - f0 - length) % N == 0]
            if not ends:
                raise Failure("internal: an end at ring position %d does not fit its recording" % pos)
            segments[-1][1] = min(frames, ends[0])
            origin = None
    if segments and segments[-1][1] is None:
        segments[-1][1] = frames    # still recording when the file ended
    return [tuple(s) for s in segments if s[0] < frames]


# ---- output ------------------------------------------------------------------------------------

def segment_rows(segments, rate):
    rows = []
    for i, (start, end, rec, kind) in enumerate(segments, 1):
        rows.append({"index": i, "start": start, "end": end, "start_s": round(start / rate, 6),
                     "length_ms": round(1000.0 * (end - start) / rate, 3), "recording": rec,
                     "onset": kind})
    return rows


def format_table(rows, sound, path):
    lines = ["%5s  %10s  %10s  %10s  %11s  %4s" % ("#", "start", "end", "time (s)", "length (ms)", "rec")]
    for r in rows:
        lines.append("%5d  %10d  %10d  %10.4f  %11.2f  %4d%s"
                     % (r["index"], r["start"], r["end"], r["start_s"], r["length_ms"], r["recording"],
                        "" if r["onset"] == "start" else "  (attack while recording)"))
    recs = len({r["recording"] for r in rows})
    lines.append("%d segment%s in %d recording%s; %s: %d samples, %.3f s at %d Hz"
                 % (len(rows), "" if len(rows) == 1 else "s", recs, "" if recs == 1 else "s",
                    os.path.basename(path), sound.frames, sound.frames / sound.rate, sound.rate))
    return "\n".join(lines) + "\n"


def format_csv(rows):
    out = ["index,start,end,start_s,length_ms,recording,onset"]
    for r in rows:
        out.append("%d,%d,%d,%.6f,%.3f,%d,%s" % (r["index"], r["start"], r["end"], r["start_s"],
                                                 r["length_ms"], r["recording"], r["onset"]))
    return "\n".join(out) + "\n"


def format_json(rows, sound, path, params, block):
    doc = {"file": path, "rate": sound.rate, "samples": sound.frames, "channels": sound.channels,
           "format": sound.format_name, "block": block, "parameters": params, "segments": rows}
    return json.dumps(doc, indent=2) + "\n"




def parse_args(argv):
    ap = options.parser(
        PROG,
        description="Slices a WAV file into sound events with kerf's onset recorder kerfgrab~, run in a "
                    "headless Pd at the file's sample rate, so that thresholds tuned here work the same "
                    "live.",
        epilog="The four recorder settings go to kerfgrab~ as its messages; the object clips a value "
               "below its floor to the floor (attackstep 1, attackthresh 60, silencethresh 20; "
               "timeconstant has none). Levels are in dB where 100 dB is a mean power of 1.0 "
               "(a full-scale square wave).\n\n"
               "Input: 16/24/32-bit integer or 32-bit float WAV, any number of channels (mixed to "
               "mono), any sample rate. Output: one row per segment with its index, first and end "
               "sample (the end is the first sample after it), start time, length and the recording "
               "it belongs to; a segment that began while the recorder was already recording starts "
               "at the zero crossing that kerfgrab~ reports.\n\n"
               "Environment: KERF_PD (the Pd binary), KERF_PD_PATH (the folder with kerfgrab~).",
        parents=[options.recorder_options(), options.host_options("60 s plus the file's duration")])
    ap.add_argument("input", help="the WAV file to slice")
    ap.add_argument("--format", choices=("table", "csv", "json"), default="table",
                    help="how the segments are printed on stdout (default table)")
    ap.add_argument("--out", metavar="DIR", help="write each segment to DIR as its own WAV file "
                    "(the mono mixdown, in the input's sample format and rate)")
    ap.add_argument("--svg", metavar="FILE", help="draw the waveform with the segments marked")
    return ap.parse_args(argv)


def choose_ring(frames, block):
    """Ring length N, a power of two that holds the whole file and a block or two more, and the
    array length L = N + 1 (the guard point). Long files get the longest ring whose positions are
    exact as floats; the ring then wraps, which the mapping allows for."""
    need = (frames + block - 1) // block * block + 2 * block
    N = 1
    while N < need:
        N <<= 1
    N = min(N, MAX_RING)
    return N, N + 1


def analyse(args, sound, pd, plugin_dir):
    n = args.block
    blocks = (sound.frames + n - 1) // n
    last_tick = ((blocks - 1) * n) // TICK          # the tick that computes the file's last block
    quit_tick = last_tick + 3 + max(1, n // TICK)   # counter value when Pd stops: reports are in
    if quit_tick >= MAX_TICKS:
        raise Failure("%s: too long (at most %d samples)" % (args.input, MAX_TICKS * TICK))
    N, L = choose_ring(sound.frames, n)
    params = options.recorder_settings(args)
    long_file = sound.frames / sound.rate > 20
    progress = Progress(sys.stderr.isatty() and long_file, "analysing", PROG)
    every = max(1, int(0.5 * sound.rate / TICK)) if progress.enabled else 0
    timeout = args.timeout if args.timeout is not None else 60 + sound.frames / sound.rate
    work = tempfile.mkdtemp(prefix="kerfslice-")
    try:
        with open(os.path.join(work, "input.wav"), "wb") as f:
            f.write(float_wav(sound.mono, sound.rate))
        with open(os.path.join(work, "patch.pd"), "w") as f:
            f.write(build_patch(sound.frames, L, n, params, quit_tick, every))
        code, lines = run_pd(pd, plugin_dir, work, sound.rate, timeout, quit_tick, progress)
        events = parse_console(lines, sound.frames)
        if code != 0:
            raise Failure("Pd exited with status %d" % code)
        try:
            ring_sound = read_wav(os.path.join(work, "ring.wav"))
        except Failure:
            raise Failure("Pd did not write the ring it recorded")
        ring = ring_sound.mono
        if len(ring) < L:
            raise Failure("Pd wrote a ring of %d samples, not %d" % (len(ring), L))
        segments = map_segments(events, sound, n, N, ring)
        return segments, params, ring, N, events
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["tune"]:
        # a subcommand; a file named "tune" is reached as ./tune
        try:
            from . import tune
        except ImportError:
            sys.stderr.write("%s: tune: not in this version of the tools (a file named tune: ./tune)\n" % PROG)
            return 2
        return tune.main(argv[1:])
    args = parse_args(argv)
    outputs = Outputs(PROG)
    try:
        # everything that can be checked before the work starts
        if args.out:
            check_out_dir(args.out)
        if args.svg:
            check_out_file(args.svg)
        sound = read_wav(args.input)
        pd = find_pd()
        plugin_dir = find_plugin_folder(args.pd_path)
        segments, params, _, _, _ = analyse(args, sound, pd, plugin_dir)
        rows = segment_rows(segments, sound.rate)
        try:
            if args.svg:
                outputs.stage_file(args.svg, render_svg(sound, segments, args.input, params, args.block)
                                   .encode("utf-8"))
            if args.out:
                stem = os.path.splitext(os.path.basename(args.input))[0] or "segment"
                width = max(3, len(str(len(segments))))
                bps = sound.bytes_per_sample
                files = []
                for i, (start, end, _, _) in enumerate(segments, 1):
                    data = sound.native[start * bps:end * bps]
                    files.append(("%s-%0*d.wav" % (stem, width, i),
                                  wav_bytes(data, sound.rate, sound.fmt, sound.bits)))
                outputs.stage_folder(args.out, files)
            outputs.commit()
        except OSError as e:
            where = e.filename or args.out or args.svg
            raise Failure("cannot write %s: %s" % (where, e.strerror or e))
        if args.format == "json":
            text = format_json(rows, sound, args.input, params, args.block)
        elif args.format == "csv":
            text = format_csv(rows)
        else:
            text = format_table(rows, sound, args.input)
        sys.stdout.write(text)
        return 0
    except Failure as e:
        outputs.discard()
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1
    except KeyboardInterrupt:
        outputs.discard()
        sys.stderr.write("%s: interrupted\n" % PROG)
        return 130


if __name__ == "__main__":
    sys.exit(main())
