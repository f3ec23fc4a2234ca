"""kerfslice's analysis: sound files sliced by kerf's onset recorder, kerfgrab~, in a headless Pd.

The recorder runs for real, inside a headless Pd, on the file's samples at the file's rate, with the
thresholds given; so the segments found offline are the ones that the same settings find live. One
Pd run slices many files one after another (a driver patch opens each file's patch in turn), each
exactly as a Pd of its own would.

Pd streams each file from disk ([readsf~] reads a copy in a format every Pd reads), and the tool
reads it a block at a time, so memory stays the same whatever the length.
"""

import os
import sys
import tempfile

from . import Failure, show
from . import audio, defaults, options
from .audio import np
from .patch import Patch, atom, position_report
from .pd import TICK, Progress, _stopping, feed_format, hold_blocks, readsf, run_pd, write_feed
from .segments import lookback_blocks, map_segments

PROG = "kerfslice"

PLUGIN = "kerfgrab~"
MAX_RING = 1 << 23           # the array length N + 1 must be exact as a 32-bit float
MAX_CHANNELS = defaults.MAX_RINGS  # rings a recorder takes (64), and channels [readsf~] reads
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
        source = (fork, 0) if snapshots and outlet == 0 else (rec, outlet)
        position_report(grab, source[0], source[1], tag, 3, _read_counter)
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
        # the blocks a start from idle may be placed back over (the spectral detector's look-back)
        spectral = options.recorder_settings(args).get("detector") == "spectral"
        self.back = lookback_blocks(sound.rate, n) if spectral else 0
        # reports of the attack outlet: one at most every hold blocks (the hold as kerfgrab~ counts
        # it); their snapshots tell which block a start wrote when the report alone does not
        self.slots = blocks // hold_blocks(sound.rate, n) + 2 if n < TICK or self.back else 0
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


def prepare(job, folder, n, settings, every, on_block=None):
    """Makes the folder of one file of a run: the copy that Pd streams and the file's patch; None,
    or the Failure that kept the copy from being written."""
    os.mkdir(folder)
    try:
        write_feed(job.sound, os.path.join(folder, "input.wav"), job.rings > 1, on_block=on_block)
    except Failure as e:
        return e
    with open(os.path.join(folder, job.name + ".pd"), "w") as f:
        f.write(build_patch(job.L, job.rings, n, settings, job.quit_tick, every, job.slots, job.reader))
    return None


def run_files(args, jobs, pd, plugin_dir, progress=None, workers=None):
    """Analyses the files of `jobs` (one sample rate) in one Pd run, one after another; returns per
    job an Analysis or the Failure that ended it. The files' folders are made, their results
    mapped and the run's folder removed by `workers` (pd.Workers) when given, else here."""
    rate = jobs[0].sound.rate
    n = args.block
    settings = options.recorder_settings(args)
    single = len(jobs) == 1 and progress is not None and progress.enabled and progress.ticks
    results = [None] * len(jobs)
    helper = workers.take() if workers is not None else None
    work = tempfile.mkdtemp(prefix="kerfslice-")
    try:
        every = progress_step(rate) if single else 0
        if helper is not None and all(job.envelope is None for job in jobs):
            results = [workers.call(helper, prepare, job, os.path.join(work, job.name), n, settings, every)
                       for job in jobs]
        else:
            for i, job in enumerate(jobs):
                on_block = (lambda first, data, e=job.envelope: e.add(first, audio.mono(data))) \
                    if job.envelope is not None else None
                results[i] = prepare(job, os.path.join(work, job.name), n, settings, every, on_block)
        todo = [job.name for job, r in zip(jobs, results) if r is None]
        if not todo:
            return results
        with open(os.path.join(work, "patch.pd"), "w") as f:
            f.write(driver_patch(todo, max(1, n // TICK)))
        length = sum(job.sound.frames for job in jobs) / rate
        timeout = args.timeout if args.timeout is not None else 60 + length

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
                done = (job, parse_console(sections[i]), os.path.join(work, job.name), n)
                results[i] = finish(*done) if helper is None else workers.call(helper, finish, *done)
            except Failure as e:
                if _stopping[0]:
                    raise
                results[i] = e
        if code != 0:
            for i, r in enumerate(results):
                if isinstance(r, Analysis):
                    continue
                if r is None:
                    results[i] = Failure("Pd exited with status %d" % code)
        return results
    finally:
        if helper is not None:
            try:
                workers.call(helper, options.remove_folder, work)
            except Failure:
                pass
            workers.give(helper)
        options.remove_folder(work)     # (at once when it is gone)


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
                            (lambda i: check[i * n:(i + 1) * n]) if job.slots else None, job.back)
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
