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
import math
import os
import stat
import sys
import tempfile

from . import Failure, UsageError
from . import options
from . import output
from . import audio, cues, show
from .audio import np
from .patch import Patch, atom
from .pd import (TICK, Progress, feed_format, find_pd, find_plugin_folder, hold_blocks, parallel, readsf,
                 run_pd, write_feed)
from .segments import map_segments
from .svg import Envelope, render_svg

PROG = "kerfslice"
PLUGIN = "kerfgrab~"
MAX_RING = 1 << 23           # the array length N + 1 must be exact as a 32-bit float
MAX_CHANNELS = 64            # rings a recorder takes, and channels [readsf~] reads
WRAP = 1 << 16               # the tick counter is two floats: ticks = high * WRAP + low
RUN_BYTES = 1 << 28          # the copies for Pd that one run of a batch writes at most (unless one is more)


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
    done = top.msg(r"\; kerfslice_done bang \; kerfslice_next bang")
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



# ---- output ------------------------------------------------------------------------------------

def segment_rows(segments, rate, path):
    rows = []
    for i, (start, end, rec, kind) in enumerate(segments, 1):
        rows.append({"file": path, "index": i, "start": start, "end": end, "start_s": round(start / rate, 6),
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


CSV_HEADER = "file,index,start,end,start_s,length_ms,recording,onset\n"


def _csv_field(text):
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def format_csv(rows):
    """The rows without the header line."""
    return "".join("%s,%d,%d,%d,%.6f,%.3f,%d,%s\n" % (_csv_field(r["file"]), r["index"], r["start"], r["end"],
                                                      r["start_s"], r["length_ms"], r["recording"], r["onset"])
                   for r in rows)


def json_doc(rows, sound, path, used, block, rings):
    doc = {"file": path, "rate": sound.rate, "samples": sound.frames, "channels": sound.channels,
           "format": sound.format_name, "container": sound.container, "rings": rings, "block": block,
           "parameters": used, "segments": rows}
    if sound.missing:
        doc["missing"] = sound.missing
    return doc


def settings_text(used, block):
    return "  ".join("%s %s" % (k, v if isinstance(v, str) else "%g" % v) for k, v in used.items()) + \
        "  block %d" % block


# ---- the command -------------------------------------------------------------------------------

def parse_args(argv):
    ap = options.parser(
        PROG,
        description="Slices sound files into sound events with kerf's onset recorder kerfgrab~, run in "
                    "a headless Pd at each file's sample rate, so that thresholds tuned here work the "
                    "same live.",
        epilog="The recorder settings go to kerfgrab~ as its messages; the object clips a value "
               "below its floor to the floor (attackstep 1, attackthresh 60, silencethresh 20, "
               "fluxthresh 1, fluxadapt 0; timeconstant has none), and the JSON report gives the "
               "values it used. --detector spectral sends the detector's name and its two settings "
               "(attackstep is then unused). Levels are in "
               "dB where 100 dB is a mean power of 1.0 (a full-scale square wave).\n\n"
               "Input: every format and sample type that libsndfile reads (WAV of any sample type, "
               "AIFF, FLAC, Ogg Vorbis, MP3 ...), any number of channels (mixed to mono, or each its "
               "own ring with --channels all), any sample rate, any length. Output: one row per "
               "segment with its file, index, first and end sample (the end is the first sample "
               "after it), start time, length and the recording it belongs to; a segment that began "
               "while the recorder was already recording starts at the zero crossing that kerfgrab~ "
               "reports.\n\n"
               "Many files: give several, or folders (searched for sound files; --recursive to "
               "descend), or --files-from LIST. Each of --jobs headless Pds slices files one after "
               "another; a file that fails is reported in one line and the others go on (exit "
               "status 1 at the end). With several files --out DIR writes DIR/STEM/STEM-NNN.EXT, "
               "--cues DIR writes DIR/STEM.wav (DIR is made when missing).\n\n"
               "Files written (--svg, --out, --cues) are regular files, each written beside its "
               "place and then renamed into it; a link is followed. --out DIR holds this run's "
               "segments afterwards: files named like them (STEM-NNN.EXT) from an earlier run are "
               "removed. Nothing is left behind when a run fails.\n\n"
               "kerfslice tune TAKE finds the recorder settings that cut a take best (see "
               "kerfslice tune --help); a file named tune is given as ./tune.\n\n"
               "Environment: KERF_PD (the Pd binary), KERF_PD_PATH (the folder with kerfgrab~), "
               "KERF_PROGRESS_SECONDS (how often progress is told when stderr is not a terminal, "
               "default 10).",
        parents=[options.recorder_options(), options.host_options("60 s plus the file's duration")])
    ap.add_argument("input", nargs="*", metavar="FILE_OR_FOLDER", help="the sound files to slice, or "
                    "folders of them")
    ap.add_argument("--files-from", metavar="LIST", action=options.NonEmpty,
                    help="also slice the files named in LIST, one path a line (- for stdin)")
    ap.add_argument("--recursive", action="store_true", help="search folders and their subfolders")
    ap.add_argument("--jobs", type=options.whole(1, 256), default=None, metavar="N",
                    help="headless Pds at a time (default: the processor count)")
    ap.add_argument("--channels", choices=("mix", "all"), default="mix",
                    help="mix: the channels mixed to mono, one ring (default); all: every channel its "
                         "own ring of one recorder, and segment files with all channels")
    ap.add_argument("--format", choices=("table", "csv", "json"), default="table",
                    help="how the segments are printed on stdout (default table)")
    ap.add_argument("--out", metavar="DIR", action=options.NonEmpty,
                    help="write each segment to DIR as its own sound file (the mono mixdown, or "
                    "all channels with --channels all, in the input's format, sample type and rate)")
    ap.add_argument("--out-format", metavar="FORMAT[:TYPE]", type=options.out_format,
                    help="the segment files' format instead (wav, aiff, flac, ogg, mp3, caf, w64, au), "
                         "and sample type (e.g. wav:float32, flac:int24)")
    ap.add_argument("--cues", metavar="OUT.wav", action=options.NonEmpty,
                    help="write the input as a WAV file with a cue point and a label at each segment "
                         "start, for a sample editor (the samples unchanged)")
    ap.add_argument("--svg", metavar="FILE", action=options.NonEmpty,
                    help="draw the waveform with the segments marked (one input file)")
    args = ap.parse_args(argv)
    if not args.input and not args.files_from:
        ap.error("no input: give FILE_OR_FOLDER ... or --files-from LIST")
    return args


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


class Loudest:
    """The loudest block of n frames of the input as the recorder hears it (the mean power of the
    channels it is given), in Pd's dB; fed the blocks in order."""

    def __init__(self, n, all_channels):
        self.n, self.all, self.carry, self.power = n, all_channels, np.zeros(0), 0.0

    def add(self, data):
        if self.all:
            power = audio.channel_sum(data * data) / data.shape[1]
        else:
            m = audio.mono(data).astype(np.float64)
            power = m * m
        power = np.where(np.isfinite(power), power, 0.0)
        power = np.concatenate((self.carry, power))
        whole = len(power) // self.n * self.n
        if whole:
            self.power = max(self.power, float(power[:whole].reshape(-1, self.n).mean(axis=1).max()))
        self.carry = power[whole:]

    def level(self):
        if len(self.carry):
            self.power = max(self.power, float(self.carry.sum() / self.n))
        return max(0.0, 100 + 10 * math.log10(self.power)) if self.power > 0 else 0.0


class Job:
    """One file of a Pd run: where its patch and copy lie, and what the analysis needs to know."""

    def __init__(self, args, sound, index, envelope=None, keep_ring=False):
        n = args.block
        self.sound, self.envelope, self.keep_ring = sound, envelope, keep_ring
        self.rings = sound.channels if args.channels == "all" else 1
        if self.rings > MAX_CHANNELS:
            raise Failure("%s: %d channels; --channels all takes at most %d"
                          % (show(sound.path), self.rings, MAX_CHANNELS))
        blocks = (sound.frames + n - 1) // n
        last_tick = ((blocks - 1) * n) // TICK          # the tick that computes the file's last block
        self.quit_tick = last_tick + 3 + max(1, n // TICK)   # counter value when it ends: reports are in
        self.N, self.L = choose_ring(sound.frames, n, self.rings)
        # reports of the attack outlet: one at most every hold blocks (the hold as kerfgrab~ counts it)
        self.slots = blocks // hold_blocks(sound.rate, n) + 2 if n < TICK else 0
        channels, _, width = feed_format(sound, self.rings > 1)
        self.reader = readsf(channels, channels * width, n)
        self.name = "f%d" % index


def driver_patch(names, period):
    """The patch that opens the files' patches (NAME/NAME.pd) one after another: each when the
    last one has asked for the next (kerfslice_next) and closed, and only at a DSP tick that is a
    multiple of `period` (the recorder's block in ticks), so that each file's blocks fall on the
    same ticks as in a Pd of its own; 'kerfslice_file: I' precedes the I-th file's lines."""
    top = Patch()
    lb = top.obj("loadbang")
    dsp = top.msg(r"\; pd dsp 1")
    top.wire(lb, 0, dsp, 0)
    # the files' names, as a list to step through
    names_msg = top.msg(" ".join(names))
    top.wire(lb, 0, names_msg, 0)
    store = top.obj("list")         # the names still to open
    top.wire(names_msg, 0, store, 1)
    # the gate that waits for an aligned tick, open while a file is to be opened
    gate = top.obj("spigot 1")
    step = top.obj("t b b")
    top.chain(top.tick_counter(), top.obj("mod %d" % period), top.obj("sel 0"), gate, step)
    shut = top.msg("0")
    top.wire(step, 1, shut, 0)
    top.wire(shut, 0, gate, 1)
    top.wire(step, 0, store, 0)
    split = top.obj("list split 1", io=(2, 3))
    top.wire(store, 0, split, 0)
    top.wire(split, 1, store, 1)
    rest_empty = top.msg(r"\; kerfslice_all bang \; pd quit")
    top.wire(split, 2, rest_empty, 0)
    each = top.obj("t s s s")
    top.wire(split, 0, each, 0)
    # the next name: its marker line, the name of its canvas for closing it later, its opening
    opener = top.msg(r"\; pd open \$1.pd \$1")
    marker = top.obj("print kerfslice_file")
    closer_name = top.obj("makefilename pd-%s.pd")
    held = top.obj("symbol", io=(2, 1))
    top.wire(each, 2, marker, 0)
    top.wire(each, 1, closer_name, 0)
    top.wire(closer_name, 0, held, 1)
    top.wire(each, 0, opener, 0)
    # a file's patch asks for the next one: after a zero delay (its message has returned) it is
    # closed, and the gate opens
    after = top.obj("t b b")
    top.chain(top.obj("r kerfslice_next"), top.obj("delay 0"), after)
    top.wire(after, 1, held, 0)
    close = top.msg(r"\; \$1 menuclose 0")
    top.wire(held, 0, close, 0)
    one = top.msg("1")
    top.wire(after, 0, one, 0)
    top.wire(one, 0, gate, 1)
    top.wire(top.obj("r kerfslice_all"), 0, top.obj("print kerfslice_all"), 0)
    return top.text()


def split_console(lines, count):
    """Pd's console lines of a run, per file (by the 'kerfslice_file: fI' lines), and the lines
    before the first file; a file that Pd never reached has None."""
    sections, before, current = [None] * count, [], None
    for line in lines:
        if line.startswith("kerfslice_file:"):
            try:
                current = int(line.split()[-1][1:])
                sections[current] = []
            except (ValueError, IndexError):
                before.append(line)
            continue
        (before if current is None else sections[current]).append(line)
    return sections, before


def run_files(args, jobs, pd, plugin_dir, progress=None):
    """Analyses the files of `jobs` (one sample rate) in one Pd run, one after another; returns per
    job an Analysis or the Failure that ended it."""
    rate = jobs[0].sound.rate
    n = args.block
    settings = options.recorder_settings(args)
    single = len(jobs) == 1 and progress is not None and progress.enabled and progress.ticks
    results = [None] * len(jobs)
    work = tempfile.mkdtemp(prefix="kerfslice-")
    try:
        for i, job in enumerate(jobs):
            folder = os.path.join(work, job.name)
            os.mkdir(folder)
            try:
                on_block = (lambda first, data, e=job.envelope: e.add(first, audio.mono(data))) \
                    if job.envelope is not None else None
                write_feed(job.sound, os.path.join(folder, "input.wav"), job.rings > 1, on_block=on_block)
            except Failure as e:
                results[i] = e
                continue
            every = progress_step(rate) if single else 0
            with open(os.path.join(folder, job.name + ".pd"), "w") as f:
                f.write(build_patch(job.L, job.rings, n, settings, job.quit_tick, every, job.slots, job.reader))
        todo = [job.name for job, r in zip(jobs, results) if r is None]
        if not todo:
            return results
        with open(os.path.join(work, "patch.pd"), "w") as f:
            f.write(driver_patch(todo, max(1, n // TICK)))
        length = sum(job.sound.frames for job in jobs) / rate
        timeout = args.timeout if args.timeout is not None else 60 + length
        done = [0]

        def watch(line):
            if line.startswith("kerfslice_tick:"):
                if single:
                    try:
                        progress.show(_counter(line.split()) / jobs[0].quit_tick)
                    except ValueError:
                        pass
                return True
            if line.startswith("kerfslice_done:") and progress is not None:
                progress.step()
            return False

        code, lines = run_pd(pd, plugin_dir, work, rate, timeout, watch)
        if single:
            progress.clear()
        sections, before = split_console(lines, len(jobs))
        for line in before:
            if "couldn't create" in line or line.startswith("error:"):
                raise Failure("Pd reported: %s" % line.strip())
        for i, job in enumerate(jobs):
            if results[i] is not None:
                continue
            try:
                if sections[i] is None:
                    raise Failure("Pd stopped before the analysis of this file (status %d)" % code)
                results[i] = finish(job, parse_console(sections[i]), os.path.join(work, job.name), n)
            except Failure as e:
                results[i] = e
        if code != 0:
            for i, r in enumerate(results):
                if isinstance(r, Analysis):
                    continue
                if r is None:
                    results[i] = Failure("Pd exited with status %d" % code)
        return results
    finally:
        options.remove_folder(work)


def finish(job, events, folder, n):
    """The segments of one file from its reports and what its patch left in `folder`."""
    sound = job.sound
    ring = check = None
    if job.keep_ring:
        try:
            ring = audio.read_mono(os.path.join(folder, "ring.wav"))
        except Failure:
            raise Failure("Pd did not write the ring it recorded")
        if len(ring) < job.L:
            raise Failure("Pd wrote a ring of %d samples, not %d" % (len(ring), job.L))
    if job.slots:
        if sum(kind == "attack" for kind, _, _ in events) > job.slots:
            raise Failure("internal: more attacks reported than the recorder's hold allows")
        try:
            check = audio.read_mono(os.path.join(folder, "check.wav"))
        except Failure:
            raise Failure("Pd did not write the samples of its attack blocks")
    feed = audio.open_sound(os.path.join(folder, "input.wav"))

    def block_samples(m):
        parts = [data[:, 0].astype(np.float32) for _, data in feed.blocks(m * n, (m + 1) * n)]
        out = list(np.concatenate(parts)) if parts else []
        return out + [0.0] * (n - len(out))

    segments = map_segments(events, sound.frames, n, job.N, ring, block_samples,
                            (lambda i: check[i * n:(i + 1) * n]) if job.slots else None)
    return Analysis(segments, events, job.N, ring, job.envelope)


def analyse(args, sound, pd, plugin_dir, envelope=None, keep_ring=False):
    """One file's analysis, in a Pd of its own."""
    long_file = sound.frames / sound.rate > 20
    progress = BatchProgress(1, sys.stderr.isatty() and long_file, ticks=True)
    result = run_files(args, [Job(args, sound, 0, envelope, keep_ring)], pd, plugin_dir, progress)[0]
    if isinstance(result, Failure):
        raise result
    return result


class BatchProgress(Progress):
    """Progress of a run: files done of all (or, for one long file, the ticks of its analysis)."""

    def __init__(self, total, enabled, ticks=False):
        Progress.__init__(self, enabled, "analysing", PROG)
        self.total, self.done, self.ticks = total, 0, ticks

    def step(self):
        with self.lock:
            self.done += 1
        if not self.ticks:
            self.show(self.done / self.total, "(%d of %d files)" % (self.done, self.total))


# ---- the files ----------------------------------------------------------------------------------

def gather(args):
    """The input files in order: each file given, the sound files in each folder given (sorted by
    name; with --recursive their subfolders too), then the lines of --files-from. Returns the
    paths and whether this is a batch (more than one input, or a folder)."""
    given = list(args.input)
    if args.files_from:
        given += read_list(args.files_from)
    paths, batch = [], len(given) != 1
    for path in given:
        try:
            is_dir = stat.S_ISDIR(os.stat(path).st_mode)
        except OSError:
            is_dir = False
        if not is_dir:
            paths.append(path)
            continue
        batch = True
        found = []
        for folder, subfolders, files in os.walk(path, onerror=_walk_error):
            subfolders.sort()
            if not args.recursive:
                subfolders[:] = []
            found += sorted(os.path.join(folder, f) for f in files
                            if f.lower().endswith(audio.SOUND_SUFFIXES) and not f.startswith("."))
        paths += found
    if not paths:
        raise Failure("no sound files found in %s" % ", ".join(show(p) for p in given))
    return paths, batch


def _walk_error(e):
    raise Failure("cannot read %s: %s" % (show(e.filename or ""), e.strerror or e))


def read_list(path):
    try:
        if path == "-":
            text = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                text = f.read()
    except OSError as e:
        raise Failure("%s: cannot read: %s" % (show(path), e.strerror or e))
    return [os.fsdecode(line) for line in text.split(b"\n") if line.strip()]


def make_folder(option, path):
    """The folder of a batch's outputs: an existing one, or made now in an existing folder."""
    if os.path.isdir(path):
        return
    if os.path.lexists(path):
        raise UsageError("%s %s: with several files it names a folder" % (option, show(path)))
    try:
        os.mkdir(path)
    except OSError as e:
        raise Failure("cannot create %s: %s" % (show(path), e.strerror or e))


def stem_of(path):
    return os.path.splitext(os.path.basename(path))[0] or "segment"


class Plan:
    """One input's outputs, checked before any work: its sound, where its segment files, cue file
    and picture go."""

    def __init__(self, args, path, batch):
        self.path = path
        self.sound = audio.open_sound(path)
        self.inputs = {output.identity(path)}
        self.stem = stem_of(path)
        self.pattern = output.segment_pattern(self.stem)
        self.out = None
        if args.out:
            self.out = os.path.join(args.out, self.stem) if batch else args.out
            output.check_folder(self.out, self.inputs, self.pattern)
        self.svg = output.check_file(args.svg, self.inputs, "--svg") if args.svg else None
        if self.out is not None and self.svg is not None and (
                os.path.realpath(self.out) == self.svg.real or (
                os.path.dirname(self.svg.real) == os.path.realpath(self.out)
                and self.pattern.match(os.path.basename(self.svg.real)))):
            raise UsageError("--svg %s is where --out puts its segments" % show(args.svg))
        self.cues = None
        if args.cues:
            where = os.path.join(args.cues, self.stem + ".wav") if batch else args.cues
            self.cues = output.check_file(where, self.inputs, "--cues")
            if self.out is not None and os.path.dirname(self.cues.real) == os.path.realpath(self.out) \
                    and self.pattern.match(os.path.basename(self.cues.real)):
                raise UsageError("--cues %s is where --out puts its segments" % show(where))
        self.format = audio.out_format(self.sound, args.out_format)


def segment_writer(sound, start, end, all_channels, fmt, subtype):
    """write(f) for the segment file of frames start ... end - 1: with all channels or the mono
    mixdown, in `fmt` and `subtype`. The input's own sample type (or another integer one) is
    written from its exact samples, so that a lossless format keeps them; another type from the
    floats, integers rounded to nearest."""
    channels = sound.channels if all_channels else 1
    exact = subtype == sound.subtype or (sound.exact_dtype == "int32" and subtype in audio.INT_BITS)

    def convert(data):
        if exact:
            return data if channels == sound.channels else audio.mono_exact(data, sound.subtype)
        floats = data if channels == sound.channels else audio.mono(data)[:, None]
        return audio.quantise(floats, subtype) if subtype in audio.INT_BITS else floats

    def write(f):
        blocks = (convert(data) for _, data in
                  sound.blocks(start, end, dtype=sound.exact_dtype if exact else "float64"))
        audio.write_blocks(f, blocks, sound.rate, channels, fmt, subtype)
    return write


def cue_writer(sound, segments):
    """write(f) for the input as a WAV file with a cue point and label at each segment start."""
    subtype = sound.subtype if sound.lossless and audio.sf.check_format("WAV", sound.subtype) else "FLOAT"
    dtype = sound.exact_dtype if subtype == sound.subtype else "float64"
    points = [(start, "segment %d" % i) for i, (start, _, _, _) in enumerate(segments, 1)]

    def write(f):
        audio.write_blocks(f, (data for _, data in sound.blocks(dtype=dtype)), sound.rate, sound.channels,
                           "WAV", subtype)
        f.flush()
        with open(f.name, "r+b") as again:
            try:
                cues.add_cues(again, points)
            except ValueError as e:
                raise Failure("cannot write %s: %s" % (show(f.name), e))
    return write


def quiet_hint(plan, found, args):
    """The one line for a take that gave no segment: its loudest block and the option to try."""
    used = options.settings_used(args)
    loudest = Loudest(args.block, args.channels == "all" and plan.sound.channels > 1)
    for _, data in plan.sound.blocks():
        loudest.add(data)
    level, thresh = loudest.level(), used["attackthresh"]
    name = show(plan.path)
    if level <= options.RECORDER_FLOORS["attackthresh"]:
        return ("hint: %s: no segments; its loudest block is at %.1f dB, below the recorder's floor of "
                "%g dB for an attack: the take is too quiet for kerfgrab~ (raise its level)"
                % (name, level, options.RECORDER_FLOORS["attackthresh"]))
    if level <= thresh:
        return ("hint: %s: no segments; its loudest block is at %.1f dB, below attackthresh %g: try "
                "--attackthresh %g" % (name, level, thresh,
                                       max(options.RECORDER_FLOORS["attackthresh"], math.floor(level - 6))))
    if used.get("detector") != "spectral":
        return ("hint: %s: no segments; its loudest block is at %.1f dB, above attackthresh %g but no "
                "block rose far enough above the envelope: try --detector spectral" % (name, level, thresh))
    return None


def stage(plan, found, args, outputs):
    """Stages the outputs of one file; returns its rows."""
    sound = plan.sound
    segments = found.segments
    rings = sound.channels if args.channels == "all" else 1
    if plan.svg is not None:
        picture = render_svg(found.envelope, sound.frames, sound.rate, segments,
                             show(os.path.basename(plan.path)),
                             settings_text(options.settings_used(args), args.block)).encode("utf-8")
        outputs.stage_file(plan.svg, lambda f: f.write(picture))
    if plan.out is not None:
        fmt, subtype, ext = plan.format
        width = max(3, len(str(len(segments))))
        files = [("%s-%0*d.%s" % (plan.stem, width, i, ext),
                  segment_writer(sound, start, end, rings > 1, fmt, subtype))
                 for i, (start, end, _, _) in enumerate(segments, 1)]
        outputs.stage_folder(plan.out, files, plan.pattern, plan.inputs)
    if plan.cues is not None:
        outputs.stage_file(plan.cues, cue_writer(sound, segments))
    return segment_rows(segments, sound.rate, plan.path)


def slice_files(args):
    paths, batch = gather(args)
    if args.svg and len(paths) > 1:
        raise UsageError("--svg draws one file; %d are given" % len(paths))
    for option, where in (("--out", lambda p: os.path.join(args.out, stem_of(p))),
                          ("--cues", lambda p: os.path.join(args.cues, stem_of(p) + ".wav"))):
        if batch and getattr(args, option[2:]):
            stems = {}
            for p in paths:
                other = stems.setdefault(stem_of(p), p)
                if other != p:
                    raise UsageError("%s and %s would share %s %s" % (show(other), show(p), option, show(where(p))))
    if batch:
        for option, folder in (("--out", args.out), ("--cues", args.cues)):
            if folder:
                make_folder(option, folder)
    # everything that can be checked before the work starts; a single file fails at once
    plans = []
    for p in paths:
        try:
            plans.append(Plan(args, p, batch))
        except UsageError:
            raise
        except Failure as e:
            if not batch:
                raise
            plans.append(e)
    for plan in plans:
        if not isinstance(plan, Failure) and plan.sound.missing:
            sys.stderr.write("%s: %s\n" % (PROG, plan.sound.cut_short("slicing")))
    pd = find_pd()
    plugin_dir = find_plugin_folder(args.pd_path)
    used = options.settings_used(args)
    rings_of = lambda s: s.channels if args.channels == "all" else 1
    if not batch:
        plan = plans[0]
        envelope = Envelope(plan.sound.frames) if plan.svg is not None else None
        found = analyse(args, plan.sound, pd, plugin_dir, envelope)
        outputs = output.Outputs(PROG)
        try:
            rows = stage(plan, found, args, outputs)
            if args.format == "json":
                text = json.dumps(json_doc(rows, plan.sound, plan.path, used, args.block,
                                           rings_of(plan.sound)), indent=2) + "\n"
            elif args.format == "csv":
                text = CSV_HEADER + format_csv(rows)
            else:
                text = format_table(rows, plan.sound, plan.path)
            options.write_stdout(text)
            outputs.commit()
        finally:
            outputs.discard()
        if not found.segments:
            hint = quiet_hint(plan, found, args)
            if hint:
                sys.stderr.write("%s: %s\n" % (PROG, hint))
        return 0
    return slice_batch(args, plans, pd, plugin_dir, used, rings_of)


def _say(path, error):
    text = str(error)
    name = show(path)
    sys.stderr.write("%s: %s\n" % (PROG, text if name in text else "%s: %s" % (name, text)))


def slice_batch(args, plans, pd, plugin_dir, used, rings_of):
    """Many files: runs of Pd (one per group of files of one rate, `--jobs` at a time), the rows
    printed in the order of the files as they come in."""
    jobs_n = args.jobs or os.cpu_count() or 1
    todo = [(i, p) for i, p in enumerate(plans) if not isinstance(p, Failure)]
    results = [p if isinstance(p, Failure) else None for p in plans]
    by_rate = {}
    for i, p in todo:
        by_rate.setdefault(p.sound.rate, []).append(i)
    # a run: up to 64 files of one rate (fewer, to give every job its share), whose copies for Pd,
    # all written before it starts, take at most RUN_BYTES on the disk (a longer file runs alone)
    runs = []
    for rate, items in sorted(by_rate.items()):
        per = max(1, min(64, -(-len(items) // jobs_n)))
        run, size = [], 0
        for i in items:
            sound = plans[i].sound
            channels, _, width = feed_format(sound, args.channels == "all")
            need = sound.frames * channels * width
            if run and (len(run) == per or size + need > RUN_BYTES):
                runs.append(run)
                run, size = [], 0
            run.append(i)
            size += need
        runs.append(run)
    progress = BatchProgress(len(todo), True)

    def work(k):
        run = runs[k]
        try:
            out = run_files(args, [Job(args, plans[i].sound, j) for j, i in enumerate(run)], pd, plugin_dir,
                            progress)
        except Failure as e:
            out = [e] * len(run)
        for i, r in zip(run, out):
            results[i] = r

    state = {"printed": 0, "failed": 0}
    docs = []

    def flush(everything=False):
        # each file's rows once it and every file before it are done
        while state["printed"] < len(plans):
            r = results[state["printed"]]
            if r is None:
                if not everything:
                    return
                r = Failure("not analysed")
            state["failed"] += emit(args, plans[state["printed"]], r, used, rings_of, docs)
            state["printed"] += 1

    if args.format == "csv":
        options.write_stdout(CSV_HEADER)
    parallel(len(runs), jobs_n, work, poll=flush)
    flush(everything=True)
    progress.clear()
    failed = state["failed"]
    if args.format == "json":
        options.write_stdout(json.dumps({"files": docs}, indent=2) + "\n")
    if failed:
        raise Failure("%d of %d files failed" % (failed, len(plans)))
    return 0


def emit(args, plan, result, used, rings_of, docs):
    """Writes one file's outputs and prints its rows; returns 1 when it failed."""
    if isinstance(plan, Failure):
        sys.stderr.write("%s: %s\n" % (PROG, plan))
        return 1
    if isinstance(result, Failure):
        _say(plan.path, result)
        return 1
    outputs = output.Outputs(PROG)
    try:
        rows = stage(plan, result, args, outputs)
        outputs.commit()
    except Failure as e:
        _say(plan.path, e)
        return 1
    finally:
        outputs.discard()
    if args.format == "json":
        docs.append(json_doc(rows, plan.sound, plan.path, used, args.block, rings_of(plan.sound)))
    elif args.format == "csv":
        options.write_stdout(format_csv(rows))
    else:
        options.write_stdout("%s\n%s" % (show(plan.path), format_table(rows, plan.sound, plan.path)))
    if not result.segments:
        hint = quiet_hint(plan, result, args)
        if hint:
            sys.stderr.write("%s: %s\n" % (PROG, hint))
    return 0


def main(argv=None):
    return options.run(PROG, lambda: slice_files(parse_args(sys.argv[1:] if argv is None else argv)))
