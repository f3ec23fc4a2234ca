"""kerfslice: slices a WAV file into sound events with kerf's onset recorder, kerfgrab~.

The recorder runs for real, inside a headless Pd, on the file's samples at the file's rate, with the
thresholds given here; so the segments found offline are the ones that the same settings find live.

    kerfslice drums.wav                        table of segments on stdout
    kerfslice drums.wav --format json          the same as JSON (or csv)
    kerfslice drums.wav --out slices/ --svg drums.svg --attackthresh 75
    kerfslice tune TAKE.wav ...                a subcommand (a file named tune: ./tune)

Pd streams the file from disk ([readsf~] reads a copy in a format every Pd reads), and the tool
reads it a piece at a time, so memory stays the same whatever the length.
"""

import json
import os
import shutil
import sys
import tempfile

from . import Failure, UsageError
from . import options
from . import output
from .patch import Patch, atom
from .pd import (TICK, Progress, feed_format, find_pd, find_plugin_folder, hold_blocks, readsf, run_pd,
                 write_feed)
from .svg import Envelope, render_svg
from .wav import open_wav, read_mono, show, write_pieces

PROG = "kerfslice"
PLUGIN = "kerfgrab~"
MAX_RING = 1 << 23           # the array length N + 1 must be exact as a 32-bit float
MAX_CHANNELS = 64            # rings a recorder takes, and channels [readsf~] reads
WRAP = 1 << 16               # the tick counter is two floats: ticks = high * WRAP + low


# ---- the patch ---------------------------------------------------------------------------------

def ring_name(c):
    return "kerfslice_ring" if c == 0 else "kerfslice_ring%d" % (c + 1)


def _read_counter(p, out):
    """[t b b b] that reads the tick counter (high, low) into the inlets 1 and 2 of `out` and then
    bangs its inlet 0 from the [t]'s outlet 0; returns the [t]."""
    t = p.obj("t b b b")
    for inlet, name, outlet in ((2, "kerfslice_lo", 2), (1, "kerfslice_hi", 1)):
        held = p.obj("f")
        r = p.obj("r " + name)
        fmt = p.obj("makefilename %d")
        p.wire(r, 0, held, 1)
        p.wire(t, outlet, held, 0)
        p.wire(held, 0, fmt, 0)
        p.wire(fmt, 0, out, inlet)
    return t


def build_patch(ringlen, rings, block, settings, quit_tick, progress_every, snapshots=0, reader=None):
    """The analysis patch. Every name in it is fixed here; no user text reaches it.

    The recorder and a [readsf~] of the input sit together in a subpatch with [block~ n], so the
    recorder's m-th block is the file's samples m*n ... m*n+n-1. A [bang~] counter in the main
    patch counts DSP ticks (as two floats, high and low, so that it stays exact at any length);
    each report is passed through [delay 0] before the counter is read, so it reads k + 1 for a
    report that follows tick k, whatever the order of the DSP chain.

    snapshots > 0 (blocks shorter than a tick): at the i-th report of the attack outlet the n ring
    samples after the reported position (for a start, the attack block) are copied to
    kerfslice_check[i n ...], room for `snapshots` reports, dumped with the ring at the end."""
    top = Patch()
    for c in range(rings):
        top.obj("table %s %d" % (ring_name(c), ringlen))
    if snapshots:
        top.obj("table kerfslice_check %d" % (snapshots * block))
    lb = top.obj("loadbang")
    seq = top.obj("t b b b")
    openit = top.msg(r"\; kerfslice_sf open input.wav")
    setm = top.msg(" ".join([r"\; kerfslice_grab %s %s" % (k, atom(v)) for k, v in settings.items()]
                            + [r"\; kerfslice_count %d" % block] * bool(snapshots)))
    go = top.msg(r"\; pd dsp 1 \; kerfslice_sf 1")
    top.wire(lb, 0, seq, 0)
    top.wire(seq, 2, openit, 0)
    top.wire(seq, 1, setm, 0)
    top.wire(seq, 0, go, 0)

    grab = Patch("grab")
    grab.obj("block~ %d" % block)
    rsf = grab.obj("r kerfslice_sf")
    sf = grab.obj(reader or "readsf~ %d" % rings)
    rg = grab.obj("r kerfslice_grab")
    rec = grab.obj("kerfgrab~ " + " ".join(ring_name(c) for c in range(rings)))
    grab.wire(rsf, 0, sf, 0)
    for c in range(rings):
        grab.wire(sf, c, rec, c)
    grab.wire(rg, 0, rec, 0)
    if snapshots:
        fork = grab.obj("t f f")
        grab.wire(rec, 0, fork, 0)
        order = grab.obj("t f b")           # the slot first, then the samples
        slot = grab.obj("f")
        slot_t = grab.obj("t f f")
        slot_inc = grab.obj("+ 1")
        times = grab.obj("* %d" % block)
        after = grab.obj("+ %d" % block)
        wrap = grab.obj("mod %d" % (ringlen - 1))
        get = grab.obj("array get kerfslice_ring")
        put = grab.obj("array set kerfslice_check")
        count = grab.obj("r kerfslice_count")
        grab.wire(fork, 1, order, 0)
        grab.wire(order, 1, slot, 0)
        grab.wire(slot, 0, slot_t, 0)
        grab.wire(slot_t, 1, slot_inc, 0)
        grab.wire(slot_inc, 0, slot, 1)
        grab.wire(slot_t, 0, times, 0)
        grab.wire(times, 0, put, 1)
        grab.wire(order, 0, after, 0)
        grab.wire(after, 0, wrap, 0)
        grab.wire(wrap, 0, get, 0)
        grab.wire(count, 0, get, 1)
        grab.wire(get, 0, put, 0)
    for outlet, tag in ((0, "kerfslice_attack"), (1, "kerfslice_end")):
        split = grab.obj("t b f")
        pos = grab.obj("f")
        later = grab.obj("delay 0")
        fpos = grab.obj("makefilename %d")
        pack = grab.obj("pack s s s")
        out = grab.obj("print " + tag)
        read = _read_counter(grab, pack)
        grab.wire(fork if snapshots and outlet == 0 else rec, 0 if snapshots and outlet == 0 else outlet,
                  split, 0)
        grab.wire(split, 1, pos, 1)
        grab.wire(split, 0, later, 0)
        grab.wire(later, 0, read, 0)
        grab.wire(read, 0, pos, 0)
        grab.wire(pos, 0, fpos, 0)
        grab.wire(fpos, 0, pack, 0)
        grab.wire(pack, 0, out, 0)
    eof = grab.obj("t b")
    pack = grab.obj("pack s s s")
    grab.wire(sf, rings, eof, 0)
    read = _read_counter(grab, pack)
    grab.wire(eof, 0, read, 0)
    end_msg = grab.msg("symbol eof")
    grab.wire(read, 0, end_msg, 0)
    grab.wire(end_msg, 0, pack, 0)
    grab.wire(pack, 0, grab.obj("print kerfslice_eof"), 0)
    top.sub(grab)

    # the counter: low = ticks mod WRAP, high = ticks div WRAP
    bang = top.obj("bang~")
    low = top.obj("f")
    inc = top.obj("+ 1")
    wrap = top.obj("mod %d" % WRAP)
    each = top.obj("t f f f f")
    top.wire(bang, 0, low, 0)
    top.wire(low, 0, inc, 0)
    top.wire(inc, 0, wrap, 0)
    top.wire(wrap, 0, each, 0)
    top.wire(each, 3, low, 1)
    carry = top.obj("sel 0")
    high = top.obj("f")
    hinc = top.obj("+ 1")
    hsend = top.obj("t f f")
    top.wire(each, 2, carry, 0)
    top.wire(carry, 0, high, 0)
    top.wire(high, 0, hinc, 0)
    top.wire(hinc, 0, hsend, 0)
    top.wire(hsend, 1, high, 1)
    top.wire(hsend, 0, top.obj("s kerfslice_hi"), 0)
    top.wire(each, 1, top.obj("s kerfslice_lo"), 0)
    check = top.obj("t f f")
    top.wire(each, 0, check, 0)
    # the end: when the counter reaches quit_tick, dump the first ring, report, quit
    at_low = top.obj("sel %d" % (quit_tick % WRAP))
    hi_now = top.obj("f")
    at_high = top.obj("sel %d" % (quit_tick // WRAP))
    top.wire(check, 0, at_low, 0)
    top.wire(at_low, 0, hi_now, 0)
    top.wire(top.obj("r kerfslice_hi"), 0, hi_now, 1)
    top.wire(hi_now, 0, at_high, 0)
    fin = top.obj("t b b")
    dump = top.msg("write -bytes 4 ring.wav kerfslice_ring"
                   + (r" \, write -bytes 4 check.wav kerfslice_check" if snapshots else ""))
    sf2 = top.obj("soundfiler")
    done = top.msg(r"\; kerfslice_done bang \; pd quit")
    top.wire(at_high, 0, fin, 0)
    top.wire(fin, 1, dump, 0)
    top.wire(dump, 0, sf2, 0)
    top.wire(fin, 0, done, 0)
    top.wire(top.obj("r kerfslice_done"), 0, top.obj("print kerfslice_done"), 0)
    if progress_every:
        # progress_every divides WRAP: a line when the low count is a multiple of it
        mod = top.obj("mod %d" % progress_every)
        zero = top.obj("sel 0")
        pack = top.obj("pack s s s")
        read = _read_counter(top, pack)
        tick_msg = top.msg("symbol tick")
        top.wire(check, 1, mod, 0)
        top.wire(mod, 0, zero, 0)
        top.wire(zero, 0, read, 0)
        top.wire(read, 0, tick_msg, 0)
        top.wire(tick_msg, 0, pack, 0)
        top.wire(pack, 0, top.obj("print kerfslice_tick"), 0)
    return top.text()


def _counter(words):
    return int(words[-2]) * WRAP + int(words[-1])


def parse_console(lines):
    """The reports from Pd's console, as (kind, ring position, counter), kind 'attack' or 'end'."""
    events, eof, done = [], False, False
    for line in lines:
        words = line.split()
        if not words:
            continue
        head = words[0]
        if head in ("kerfslice_attack:", "kerfslice_end:") and len(words) >= 4:
            events.append(("attack" if head == "kerfslice_attack:" else "end", int(words[-3]), _counter(words)))
        elif head == "kerfslice_eof:":
            eof = True
        elif head == "kerfslice_done:":
            done = True
        elif "couldn't create" in line:
            raise Failure("Pd could not create %s (is the plug-in built for this Pd?)" % PLUGIN)
        elif line.startswith("error:") or PLUGIN + ":" in line or "readsf~:" in line:
            raise Failure("Pd reported: %s" % line.strip())
    if not eof:
        raise Failure("Pd could not read the input to its end")
    if not done:
        raise Failure("Pd stopped before the end of the analysis")
    return events


def progress_step(rate):
    """Ticks between progress lines: about half a second of sound, a power of two (it divides WRAP)."""
    step = 1
    while step * 2 <= min(WRAP, 0.5 * rate / TICK):
        step *= 2
    return step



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


def attack_block_matches(ring, size, pos, samples, n):
    """Does the ring hold the block `samples` right after the fade-in written from `pos`?"""
    for i in range(n):
        if ring[(pos + n + i) % size] != _flush(samples[i]):
            return False
    return True


def map_segments(events, frames, block, ringsize, ring, block_samples, snapshots=None):
    """Segments (start, end, recording, kind) in file samples, from the recorder's reports.

    While idle the recorder does not move its write position, so ring positions are not file
    positions. A start (an attack while idle) reported after the recorder's block m wrote the
    faded-in block m-1 and block m from the reported position: the recording's ring origin. The
    ring then advances one place per file sample until the end, so later positions (the zero
    crossing of an attack while recording, the end) map through that origin. An end reported
    after block m lies at (m+1)*n.

    When the recorder's blocks are shorter than a tick, a start reported after a tick could come
    from any of its blocks: the one whose samples (block_samples(m), the first channel's) the
    ring held after the fade-in is the one: snapshots(i), the n samples there when the i-th report
    of the attack outlet came, or else the ring itself as it was left at the end."""
    n, N = block, ringsize
    segments = []
    origin = None          # (file sample, ring position) where the current recording began
    first_block = None
    recording = 0
    attacks = 0            # reports of the attack outlet so far, this one included
    for kind, pos, counter in events:
        attacks += kind == "attack"
        k = counter - 1
        cand = blocks_of_tick(k, n)
        if not cand:
            raise Failure("internal: a report after tick %d, when the recorder did not run" % k)
        if kind == "attack" and origin is None:
            m = cand[0]
            if len(cand) > 1:
                if snapshots is not None:
                    held = snapshots(attacks - 1)
                    matching = [c for c in cand if all(h == _flush(x) for h, x in zip(held, block_samples(c)))]
                else:
                    matching = [c for c in cand if attack_block_matches(ring, N, pos, block_samples(c), n)]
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


def format_json(rows, sound, path, used, block, rings):
    doc = {"file": path, "rate": sound.rate, "samples": sound.frames, "channels": sound.channels,
           "format": sound.format_name, "rings": rings, "block": block, "parameters": used,
           "segments": rows}
    if sound.missing:
        doc["missing"] = sound.missing
    return json.dumps(doc, indent=2) + "\n"


def settings_text(used, block):
    return "  ".join("%s %s" % (k, v if isinstance(v, str) else "%g" % v) for k, v in used.items()) + \
        "  block %d" % block


# ---- the command -------------------------------------------------------------------------------

def parse_args(argv):
    ap = options.parser(
        PROG,
        description="Slices a WAV file into sound events with kerf's onset recorder kerfgrab~, run in a "
                    "headless Pd at the file's sample rate, so that thresholds tuned here work the same "
                    "live.",
        epilog="The recorder settings go to kerfgrab~ as its messages; the object clips a value "
               "below its floor to the floor (attackstep 1, attackthresh 60, silencethresh 20, "
               "fluxthresh 1, fluxadapt 0; timeconstant has none), and the JSON report gives the "
               "values it used. --detector spectral sends the detector's name and its two settings "
               "(attackstep is then unused). Levels are in "
               "dB where 100 dB is a mean power of 1.0 (a full-scale square wave).\n\n"
               "Input: 16/24/32-bit integer or 32-bit float WAV, any number of channels (mixed to "
               "mono, or each its own ring with --channels all), any sample rate, any length. Output: "
               "one row per segment with its index, first and end sample (the end is the first sample "
               "after it), start time, length and the recording it belongs to; a segment that began "
               "while the recorder was already recording starts at the zero crossing that kerfgrab~ "
               "reports.\n\n"
               "Files written (--svg, --out) are regular files, each written beside its place and "
               "then renamed into it; a link is followed. --out DIR holds this run's segments "
               "afterwards: files named like them (STEM-NNN.wav) from an earlier run are removed. "
               "Nothing is left behind when a run fails.\n\n"
               "kerfslice tune TAKE.wav finds the recorder settings that cut a take best (see "
               "kerfslice tune --help); a file named tune is given as ./tune.\n\n"
               "Environment: KERF_PD (the Pd binary), KERF_PD_PATH (the folder with kerfgrab~).",
        parents=[options.recorder_options(), options.host_options("60 s plus the file's duration")])
    ap.add_argument("input", help="the WAV file to slice")
    ap.add_argument("--channels", choices=("mix", "all"), default="mix",
                    help="mix: the channels mixed to mono, one ring (default); all: every channel its "
                         "own ring of one recorder, and segment files with all channels")
    ap.add_argument("--format", choices=("table", "csv", "json"), default="table",
                    help="how the segments are printed on stdout (default table)")
    ap.add_argument("--out", metavar="DIR", help="write each segment to DIR as its own WAV file "
                    "(the mono mixdown, or all channels with --channels all, in the input's sample "
                    "format and rate)")
    ap.add_argument("--svg", metavar="FILE", help="draw the waveform with the segments marked")
    return ap.parse_args(argv)


def choose_ring(frames, block, rings=1):
    """Ring length N, a power of two that holds the whole file and a block or two more, and the
    array length L = N + 1 (the guard point). Long files get the longest ring whose positions are
    exact as floats, shared out among the rings of several channels so that all of them together
    take no more memory than one; the ring then wraps, which the mapping allows for."""
    need = (frames + block - 1) // block * block + 2 * block
    N = 1
    while N < need:
        N <<= 1
    share = 1
    while share < rings:
        share <<= 1
    N = min(N, max(MAX_RING // share, 4 * block))
    return N, N + 1


class Analysis:
    """What a run found: segments (start, end, recording, kind), the reports, the ring length N,
    the first ring (when asked for), the waveform's envelope (when asked for)."""

    def __init__(self, segments, events, N, ring, envelope):
        self.segments, self.events, self.N, self.ring, self.envelope = segments, events, N, ring, envelope


def analyse(args, sound, pd, plugin_dir, envelope=None, keep_ring=False):
    n = args.block
    rings = sound.channels if args.channels == "all" else 1
    if rings > MAX_CHANNELS:
        raise Failure("%s: %d channels; --channels all takes at most %d" % (show(args.input), rings, MAX_CHANNELS))
    blocks = (sound.frames + n - 1) // n
    last_tick = ((blocks - 1) * n) // TICK          # the tick that computes the file's last block
    quit_tick = last_tick + 3 + max(1, n // TICK)   # counter value when Pd stops: reports are in
    N, L = choose_ring(sound.frames, n, rings)
    # reports of the attack outlet: one at most every hold blocks (the hold as kerfgrab~ counts it)
    slots = blocks // hold_blocks(sound.rate, n) + 2 if n < TICK else 0
    long_file = sound.frames / sound.rate > 20
    progress = Progress(sys.stderr.isatty() and long_file, "analysing", PROG)
    every = progress_step(sound.rate) if progress.enabled else 0
    timeout = args.timeout if args.timeout is not None else 60 + sound.frames / sound.rate

    def watch(line):
        if line.startswith("kerfslice_tick:"):
            try:
                progress.show(_counter(line.split()) / quit_tick)
            except ValueError:
                pass
            return True
        return False

    channels, _, bits = feed_format(sound, rings > 1)
    reader = readsf(channels, channels * bits // 8, n)
    work = tempfile.mkdtemp(prefix="kerfslice-")
    try:
        feed_path = os.path.join(work, "input.wav")
        write_feed(sound, feed_path, rings > 1, envelope.add if envelope is not None else None)
        with open(os.path.join(work, "patch.pd"), "w") as f:
            f.write(build_patch(L, rings, n, options.recorder_settings(args), quit_tick, every, slots, reader))
        try:
            code, lines = run_pd(pd, plugin_dir, work, sound.rate, timeout, watch)
        finally:
            progress.clear()
        events = parse_console(lines)
        if code != 0:
            raise Failure("Pd exited with status %d" % code)
        ring = check = None
        if keep_ring:
            try:
                ring = read_mono(os.path.join(work, "ring.wav"))
            except Failure:
                raise Failure("Pd did not write the ring it recorded")
            if len(ring) < L:
                raise Failure("Pd wrote a ring of %d samples, not %d" % (len(ring), L))
        if slots:
            if sum(kind == "attack" for kind, _, _ in events) > slots:
                raise Failure("internal: more attacks reported than the recorder's hold allows")
            try:
                check = read_mono(os.path.join(work, "check.wav"))
            except Failure:
                raise Failure("Pd did not write the samples of its attack blocks")
        feed = open_wav(feed_path)

        def block_samples(m):
            out = []
            for _, raw in feed.pieces(m * n, (m + 1) * n):
                out.extend(feed.channel(raw, 0))
            return out + [0.0] * (n - len(out))

        segments = map_segments(events, sound.frames, n, N, ring, block_samples,
                                (lambda i: check[i * n:(i + 1) * n]) if slots else None)
        return Analysis(segments, events, N, ring, envelope)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def segment_writer(sound, start, end, all_channels):
    """write(f) for the segment file of frames start ... end - 1: in the input's sample format,
    with all channels or the mono mixdown (for one channel, the input's own bytes)."""
    channels = sound.channels if all_channels else 1

    def write(f):
        if channels == sound.channels:
            pieces = (raw for _, raw in sound.pieces(start, end))
        else:
            pieces = (sound.mono_native(raw) for _, raw in sound.pieces(start, end))
        write_pieces(f, pieces, (end - start) * channels * sound.bytes_per_sample, sound.rate,
                     sound.tag, sound.bits, channels)
    return write


def slice_file(args):
    outputs = output.Outputs(PROG)
    try:
        # everything that can be checked before the work starts
        sound = open_wav(args.input)
        inputs = {output.identity(args.input)}
        stem = os.path.splitext(os.path.basename(args.input))[0] or "segment"
        pattern = output.segment_pattern(stem)
        svg = output.check_file(args.svg, inputs, "--svg") if args.svg else None
        if args.out:
            output.check_folder(args.out, inputs, pattern)
            if svg is not None and (os.path.realpath(args.out) == svg.real or (
                    os.path.dirname(svg.real) == os.path.realpath(args.out)
                    and pattern.match(os.path.basename(svg.real)))):
                raise UsageError("--svg %s is where --out puts its segments" % show(args.svg))
        if sound.missing:
            sys.stderr.write("%s: %s\n" % (PROG, sound.cut_short("slicing")))
        pd = find_pd()
        plugin_dir = find_plugin_folder(args.pd_path)
        envelope = Envelope(sound.frames) if svg is not None else None
        found = analyse(args, sound, pd, plugin_dir, envelope)
        segments = found.segments
        rows = segment_rows(segments, sound.rate)
        used = options.settings_used(args)
        rings = sound.channels if args.channels == "all" else 1
        if svg is not None:
            picture = render_svg(envelope, sound.frames, sound.rate, segments, show(os.path.basename(args.input)),
                                 settings_text(used, args.block)).encode("utf-8")
            outputs.stage_file(svg, lambda f: f.write(picture))
        if args.out:
            width = max(3, len(str(len(segments))))
            files = [("%s-%0*d.wav" % (stem, width, i), segment_writer(sound, start, end, rings > 1))
                     for i, (start, end, _, _) in enumerate(segments, 1)]
            outputs.stage_folder(args.out, files, pattern, inputs)
        if args.format == "json":
            text = format_json(rows, sound, args.input, used, args.block, rings)
        elif args.format == "csv":
            text = format_csv(rows)
        else:
            text = format_table(rows, sound, args.input)
        options.write_stdout(text)
        outputs.commit()
        return 0
    finally:
        outputs.discard()


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["tune"]:
        # a subcommand; a file named "tune" is reached as ./tune
        from . import tune
        return tune.main(argv[1:])
    return options.run(PROG, lambda: slice_file(parse_args(argv)))
