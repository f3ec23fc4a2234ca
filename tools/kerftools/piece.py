"""kerfpiece: renders a short piece from a sound file with kerf's recorder and player.

One headless Pd run does it all, wired as a live patch would be:

    [tabplay~ input] -> [kerfgrab~ ring]          records the sound events into the ring
    the reported positions -> segment pairs        stored in arrays, in the patch
    a sequencer steps through the score            speed, then the pair, to [kerfvoice~ ring]
    [kerfvoice~ ring] -> [*~ 0.7] -> [tabwrite~ piece] -> [soundfiler] write

    kerfpiece drums.wav                            writes drums-piece.wav beside drums.wav
    kerfpiece drums.wav --out piece.wav --seed 7 --steps 16
    kerfpiece drums.wav --score='1:1 -1:-1:gap=200 2:0.5:comp 3:1.5:cut=120 1:1'

A score is a list of steps, SEGMENT:SPEED[:OPTION...], separated by spaces or commas. SEGMENT
counts the segments the recorder found from 1, or from the end with -1 for the last; a number
beyond them wraps around. SPEED is signed (negative plays backwards), 0.125 to 8 in magnitude.
Options: comp (gain follows the speed: compensation 1) or comp=X (0 ... 1); gap=MS, the silence
after the step's end before the next step; cut=MS, the next step comes MS after this one began and
interrupts it (interrupt 1), what is left of this one fading out under it over at most 256
samples. Gaps and cuts are rounded to whole DSP ticks of 64 samples. Without --score the tool
makes one from --seed and --steps: the segments in reverse order, every other one backwards, the
others at 1, 0.5 and 1.5 (the first slow one with compensation), some cut short by the next, gaps
between.

The piece begins with the first step and ends after the last one's gap; it is the player's output
times 0.7, at the input's rate and in its sample type (or 32-bit float with --float, or what
--out-format says), mono or with --channels all every channel. A pair that the recorder
reports is kept as a segment when it runs forward by more than one tick.

Pd is KERF_PD, else `pd` on PATH; the folder holding the plug-ins is --pd-path, else
KERF_PD_PATH, else the package folder beside the tools (as for kerfslice).
"""

import math
import os
import random
import re
import shutil
import sys
import tempfile

from . import Failure, UsageError
from . import defaults, options
from . import output
from .patch import Patch, atom, f32, number
from .pd import TICK, feed_format, find_pd, find_plugin_folder, hold_blocks, readsf, run_pd, write_feed
from .options import write_stdout
from .analysis import MAX_RING
from . import audio, show
from .audio import np, open_sound, read_mono

PROG = "kerfpiece"
PLUGINS = ("kerfgrab~", "kerfvoice~")
OUT_GAIN = 0.7          # the [*~ 0.7] between the player and the piece
TAIL = defaults.TAIL_MAX  # longest fading tail of an interrupted segment (256)
MIN_SPEED, MAX_SPEED = 0.125, 8.0
MAX_PIECE = 1 << 25     # samples the piece's array may be given (t_word: 8 bytes each)
MAX_MARGIN_S = 30.0     # longest wait for the last recording to end


# ---- the score ---------------------------------------------------------------------------------

class Step:
    """One step of the score. seg counts from 1, or from the end when negative; cut and gap in ms."""

    def __init__(self, seg, speed, comp=0.0, cut=0.0, gap=0.0):
        self.seg, self.speed, self.comp, self.cut, self.gap = seg, f32(speed), comp, cut, gap

    def text(self):
        parts = ["%d" % self.seg, "%g" % self.speed]
        if self.comp:
            parts.append("comp" if self.comp == 1 else "comp=%g" % self.comp)
        if self.cut:
            parts.append("cut=%g" % self.cut)
        if self.gap:
            parts.append("gap=%g" % self.gap)
        return ":".join(parts)


def _ms(text, what, step):
    try:
        v = float(text)
    except ValueError:
        raise UsageError("score step %r: %s %r is not a number of milliseconds" % (step, what, text))
    if not math.isfinite(v) or v < 0:
        raise UsageError("score step %r: %s must be 0 or more milliseconds" % (step, what))
    return v


def parse_score(text):
    steps = []
    for item in [w for w in re.split(r"[\s,]+", text.strip()) if w]:
        fields = item.split(":")
        if len(fields) < 2:
            raise UsageError("score step %r: write SEGMENT:SPEED[:OPTION...]" % item)
        try:
            seg = int(fields[0])
        except ValueError:
            raise UsageError("score step %r: segment %r is not a whole number" % (item, fields[0]))
        if seg == 0:
            raise UsageError("score step %r: segments count from 1 (or from -1, the last)" % item)
        try:
            speed = float(fields[1])
        except ValueError:
            raise UsageError("score step %r: speed %r is not a number" % (item, fields[1]))
        if not (math.isfinite(speed) and MIN_SPEED <= abs(speed) <= MAX_SPEED):
            raise UsageError("score step %r: speed must be %g to %g in magnitude, either sign"
                          % (item, MIN_SPEED, MAX_SPEED))
        step = Step(seg, speed)
        for opt in fields[2:]:
            key, _, value = opt.partition("=")
            if key == "comp":
                if not value:
                    step.comp = 1.0
                else:
                    try:
                        step.comp = float(value)
                    except ValueError:
                        step.comp = math.nan
                    if not 0 <= step.comp <= 1:
                        raise UsageError("score step %r: comp must be 0 to 1" % item)
            elif key == "cut" and value:
                step.cut = _ms(value, "cut", item)
            elif key == "gap" and value:
                step.gap = _ms(value, "gap", item)
            else:
                raise UsageError("score step %r: unknown option %r (comp, comp=X, cut=MS, gap=MS)" % (item, opt))
        steps.append(step)
    if not steps:
        raise UsageError("the score has no steps")
    if len(steps) > 10000:
        raise UsageError("the score has %d steps; at most 10000" % len(steps))
    return steps


def make_score(seed, count):
    """The segments from the last to the first, every other step backwards at speed -1, the others
    at 1, 0.5 and 1.5 in an order the seed picks, the first slow one with compensation 1; every
    fourth step (a backward one) cut short by the next, 60 to 150 ms in; gaps of silence between."""
    rng = random.Random(seed)
    forward = [1.0, 0.5, 1.5]
    rng.shuffle(forward)
    steps, compensated = [], False
    for i in range(count):
        speed = -1.0 if i % 2 else forward[(i // 2) % len(forward)]
        step = Step(-(i + 1), speed)
        if speed == 0.5 and not compensated:
            step.comp, compensated = 1.0, True
        if i % 4 == 3 and i + 1 < count:
            step.cut = float(rng.randrange(60, 160, 10))
        else:
            step.gap = float(rng.choice([0, 0, 40, 80, 150, 250]))
        steps.append(step)
    if steps:
        steps[-1].gap = 250.0   # a little silence at the end
    return steps


def ticks_of(ms, rate):
    """Milliseconds to whole DSP ticks, rounded to nearest."""
    return int(math.floor(ms * rate / (1000.0 * TICK) + 0.5))


# ---- the recorder's timing ----------------------------------------------------------------------

def _level(power):
    """powtodb: 100 dB is a mean power of 1.0; nothing below 0."""
    return max(0.0, 100 + 10 * math.log10(power)) if power > 0 else 0.0


def recorder_plan(sound, n, params, all_channels=False):
    """Blocks the recorder is given before the score starts (the file and a silent margin long
    enough for the last recording to end), and its hold in blocks."""
    rate = sound.rate
    hold = hold_blocks(rate, n)
    blocks = (sound.frames + n - 1) // n
    loudest = 0.0
    per_piece = n * max(1, (1 << 20) // (n * sound.align))
    for _, data in sound.blocks(frames=per_piece):
        if all_channels:    # a recorder on every channel hears their mean power
            power = audio.channel_sum(data * data) / data.shape[1]
        else:
            mono = audio.mono(data).astype(np.float64)
            power = mono * mono
        power = np.where(np.isfinite(power), power, 0.0)
        pad = -len(power) % n
        sums = np.concatenate((power, np.zeros(pad))).reshape(-1, n).sum(axis=1)
        if len(sums):
            loudest = max(loudest, _level(float(sums.max()) / n))
    tc = params["timeconstant"]
    silence = max(params["silencethresh"], 20.0)
    decay = math.exp(-(1000.0 * n / rate) / tc) if tc > 0 else (0.0 if tc == 0 else math.inf)
    cap = int(MAX_MARGIN_S * rate / n) + 1
    if loudest <= silence or decay == 0.0:
        fall = 0
    elif decay < 1.0:
        fall = int(math.ceil(math.log(loudest / silence) / -math.log(decay)))
    else:
        fall = cap       # the envelope never decays: wait as long as allowed
    margin = min(cap, hold + fall + 4)
    return blocks + margin, hold


def ring_need(blocks, n, hold):
    """The ring that holds everything recorded while the file plays and the margin after it, with
    no wrap: each recording adds at most its faded block before the attack to the blocks heard."""
    return (blocks + blocks // (hold + 1) + 2) * n + n


def check_length(sound, n, blocks, hold, path):
    """Refuses a file too long for the ring; blocks: the file's and the margin after it."""
    if ring_need(blocks, n, hold) <= MAX_RING:
        return
    margin = blocks - (sound.frames + n - 1) // n
    low, high = 0, MAX_RING // n      # the most blocks of sound that fit, by bisection
    while low < high:
        mid = (low + high + 1) // 2
        if ring_need(mid + margin, n, hold) <= MAX_RING:
            low = mid
        else:
            high = mid - 1
    raise Failure("%s: too long for a piece: it lasts %.1f s, and a piece takes at most %.1f s of "
                  "sound at %d Hz" % (show(path), sound.frames / sound.rate, low * n / sound.rate, sound.rate))


def choose_ring(blocks, n, hold):
    N = 1
    while N < ring_need(blocks, n, hold):
        N <<= 1
    return N


def play_length(start, end, N, speed):
    """Samples the player plays of the pair (start, end) at speed: the distance around the ring
    less one, divided by the speed and truncated (as kerfvoice~ counts it)."""
    d = ((N + int(end) - int(start)) & (N - 1)) - 1
    return abs(int(d / speed))


# ---- the patch ---------------------------------------------------------------------------------

def _array_message(name, values):
    return r"\; %s 0 %s" % (name, " ".join(number(v) for v in values))


def names(base, rings):
    """The arrays of `rings` channels: BASE, BASE2, BASE3 ..."""
    return [base] + ["%s%d" % (base, c + 1) for c in range(1, rings)]


class PiecePatch:
    """The piece's patch, built in named parts. Every name in it is fixed here; no user text
    reaches it.

    score_ticks: (segment value for [mod], speed, compensation, interrupt, cut ticks, gap ticks)
    per step; the segment value counts from 0, or from the end when negative."""

    def __init__(self, sound, n, params, N, score_ticks, start_tick, max_segments, reader, rings=1):
        self.sound, self.n, self.params, self.N = sound, n, params, N
        self.score_ticks, self.start_tick, self.max_segments = score_ticks, start_tick, max_segments
        self.reader, self.rings = reader, rings
        self.top = Patch()
        self.tables()
        self.loading()
        self.recorder()
        self.player()
        self.sequencer()
        self.start()
        self.ending()

    def text(self):
        return "\n".join(self.top.lines()) + "\n"

    def tables(self):
        """The arrays: the rings, the piece's channels, the segments found, the score's columns."""
        N, score_ticks, max_segments, rings = self.N, self.score_ticks, self.max_segments, self.rings
        top = self.top
        S = len(score_ticks)
        rings_ = names("kp_ring", rings)
        pieces = names("kp_piece", rings)
        for name in rings_:
            top.obj("table %s %d" % (name, N + 1))
        for name in pieces:
            top.obj("table %s %d" % (name, TICK))    # resized for the score when the segments are known
        for name in ("kp_starts", "kp_ends"):
            top.obj("table %s %d" % (name, max_segments))
        for name in ("kp_seg", "kp_speed", "kp_comp", "kp_intr", "kp_cut", "kp_gap", "kp_at", "kp_pick"):
            top.obj("table %s %d" % (name, S))
        self.S, self.pieces, self.rings_ = S, pieces, rings_

    def loading(self):
        """At load: open the input, fill the score, set the recorder, start DSP and the input."""
        params, score_ticks, start_tick = self.params, self.score_ticks, self.start_tick
        top = self.top
        lb = top.obj("loadbang")
        seq = top.obj("t b b b b")
        read = top.msg(r"\; kp_play open input.wav")
        columns = list(zip(*score_ticks))
        score = " ".join(_array_message(name, col) for name, col in
                         zip(("kp_seg", "kp_speed", "kp_comp", "kp_intr", "kp_cut", "kp_gap"), columns))
        settings = " ".join(r"\; kp_grab %s %s" % (k, atom(v)) for k, v in params.items())
        setup = top.msg(score + " " + settings)
        go = top.msg(r"\; pd dsp 1 \; kp_play 1")
        wait = top.obj("delay %d 1 samp" % (start_tick * TICK))
        top.wire(lb, 0, seq, 0)
        top.wire(seq, 3, read, 0)
        top.wire(seq, 2, setup, 0)
        top.wire(seq, 1, go, 0)
        top.wire(seq, 0, wait, 0)
        self.wait = wait

    def recorder(self):
        """The recorder and its input in a subpatch at the recorder's block size; the pairs it
        reports stored."""
        n, reader, rings = self.n, self.reader, self.rings
        top, rings_ = self.top, self.rings_
        # the recorder, with the input, at its own block size; its positions become segment pairs:
        # a position reported while a recording is open (the state outlet says so) closes the
        # segment that began at the position before it
        grab = Patch("recorder")
        grab.obj("block~ %d" % n)
        rp = grab.obj("r kp_play")
        play = grab.obj(reader)
        rg = grab.obj("r kp_grab")
        rec = grab.obj("kerfgrab~ " + " ".join(rings_))
        grab.wire(rp, 0, play, 0)
        for c in range(rings):
            grab.wire(play, c, rec, c)
        grab.wire(play, rings, grab.obj("print kp_eof"), 0)
        grab.wire(rg, 0, rec, 0)
        order = grab.obj("t f b f")      # this position: as the pair's end, then the one before it
        prev = grab.obj("f")             # the position reported before
        isopen = grab.obj("spigot")      # open while a recording goes on
        pair = grab.obj("pack f f")
        for outlet in (0, 1):
            grab.wire(rec, outlet, order, 0)
        grab.wire(order, 2, pair, 1)
        grab.wire(order, 1, prev, 0)
        grab.chain(prev, isopen, pair)
        grab.wire(order, 0, prev, 1)
        grab.wire(rec, 2, isopen, 1)
        # keep a pair only when it runs forward by more than a tick (so it plays at every speed)
        check = grab.obj("t l l")
        split = grab.obj("unpack f f")
        diff = grab.obj("-")
        longer = grab.obj("< %d" % -TICK)
        keep = grab.obj("spigot")
        grab.wire(pair, 0, check, 0)
        grab.wire(check, 1, split, 0)
        grab.wire(split, 1, diff, 1)
        grab.chain(split, diff, longer)
        grab.wire(longer, 0, keep, 1)
        grab.wire(check, 0, keep, 0)
        # store: starts and ends at the counter, then the counter moves on
        store = grab.obj("t b l")
        parts = grab.obj("unpack f f")
        w_start = grab.obj("tabwrite kp_starts")
        w_end = grab.obj("tabwrite kp_ends")
        count = grab.obj("f")
        inc = grab.obj("+ 1")
        s_count = grab.obj("s kp_count")
        grab.wire(keep, 0, store, 0)
        grab.wire(store, 1, parts, 0)
        grab.wire(parts, 0, w_start, 0)
        grab.wire(parts, 1, w_end, 0)
        grab.chain(store, count, inc)
        grab.wire(inc, 0, count, 1)
        grab.wire(inc, 0, w_start, 1)
        grab.wire(inc, 0, w_end, 1)
        grab.wire(inc, 0, s_count, 0)
        top.sub(grab)

    def player(self):
        """The player and the piece's arrays, the counts and clocks the sequencer reads."""
        top, pieces, rings_ = self.top, self.pieces, self.rings_
        voice = top.obj("kerfvoice~ " + " ".join(rings_))
        tapes = []
        for c, name in enumerate(pieces):
            gain = top.obj("*~ %s" % number(OUT_GAIN))
            tapes.append(top.obj("tabwrite~ " + name))
            top.chain(gain, tapes[-1])
            top.wire(voice, c, gain, 0)

        r_count = top.obj("r kp_count")
        have = top.obj("f")              # segments stored, for the start
        have2 = top.obj("f")             # the same, for the report at the end
        top.wire(r_count, 0, have, 1)
        top.wire(r_count, 0, have2, 1)
        clock_steps = top.obj("timer 1 samp")
        clock_piece = top.obj("timer 1 samp")
        self.clock_piece = clock_piece
        self.clock_steps = clock_steps
        self.have = have
        self.have2 = have2
        self.r_count = r_count
        self.tapes = tapes
        self.voice = voice

    def sequencer(self):
        """The sequencer: a step counter; each step reads its row of the score and plays it."""
        rings = self.rings
        top, S, clock_steps, r_count, voice = self.top, self.S, self.clock_steps, self.r_count, self.voice
        nxt = top.obj("t b")
        stepf = top.obj("f")
        stept = top.obj("t f f")
        stepinc = top.obj("+ 1")
        more = top.obj("moses %d" % S)
        top.chain(nxt, stepf, stept)
        top.wire(stept, 1, stepinc, 0)
        top.wire(stepinc, 0, stepf, 1)
        top.wire(stept, 0, more, 0)
        row = top.obj("t f f f f f f f f")
        top.wire(more, 0, row, 0)
        # 7: log when the step begins and which segment it plays
        log = top.obj("t b f")
        w_at = top.obj("tabwrite kp_at")
        w_pick = top.obj("tabwrite kp_pick")
        top.wire(row, 7, log, 0)
        top.wire(log, 1, w_at, 1)
        top.wire(log, 1, w_pick, 1)
        top.wire(log, 0, clock_steps, 1)
        top.wire(clock_steps, 0, w_at, 0)
        # 6: the gap after the step's end; 5: whether the end report starts the next step
        r_gap = top.obj("tabread kp_gap")
        gap_samples = top.obj("* %d" % TICK)
        gapdelay = top.obj("delay 0 1 samp")
        r_cut0 = top.obj("tabread kp_cut")
        uncut = top.obj("== 0")
        endgate = top.obj("spigot 1")
        top.wire(row, 6, r_gap, 0)
        top.wire(r_gap, 0, gap_samples, 0)
        top.wire(gap_samples, 0, gapdelay, 1)
        top.wire(row, 5, r_cut0, 0)
        top.wire(r_cut0, 0, uncut, 0)
        top.wire(uncut, 0, endgate, 1)
        # 4, 3: compensation and interrupt mode; 2: the speed, as a float
        r_comp = top.obj("tabread kp_comp")
        m_comp = top.msg(r"compensation \$1")
        r_intr = top.obj("tabread kp_intr")
        m_intr = top.msg(r"interrupt \$1")
        r_speed = top.obj("tabread kp_speed")
        top.wire(row, 4, r_comp, 0)
        top.chain(r_comp, m_comp, voice)
        top.wire(row, 3, r_intr, 0)
        top.chain(r_intr, m_intr, voice)
        top.wire(row, 2, r_speed, 0)
        top.wire(r_speed, 0, voice, 0)
        # 1: the segment's pair to the player's right inlet
        r_seg = top.obj("tabread kp_seg")
        wrap = top.obj("mod 1")
        top.wire(r_count, 0, wrap, 1)
        look = top.obj("t f f f")
        r_start = top.obj("tabread kp_starts")
        r_end = top.obj("tabread kp_ends")
        cue = top.obj("pack f f")
        top.wire(row, 1, r_seg, 0)
        top.chain(r_seg, wrap, look)
        top.wire(look, 2, w_pick, 0)
        top.wire(look, 1, r_end, 0)
        top.wire(r_end, 0, cue, 1)
        top.wire(look, 0, r_start, 0)
        top.wire(r_start, 0, cue, 0)
        top.wire(cue, 0, voice, 1)
        # 0: a step that is cut short starts the next one after its cut
        r_cut = top.obj("tabread kp_cut")
        cuts = top.obj("sel 0")
        cut_samples = top.obj("* %d" % TICK)
        cutdelay = top.obj("delay 1 1 samp")
        top.wire(row, 0, r_cut, 0)
        top.wire(r_cut, 0, cuts, 0)
        top.wire(cuts, 1, cut_samples, 0)
        top.chain(cut_samples, cutdelay, nxt)
        # the player's end report (0 on its right outlet) starts the next step after the gap
        ended = top.obj("sel 0")
        top.wire(voice, rings, ended, 0)
        top.chain(ended, endgate, gapdelay, nxt)
        self.more, self.nxt = more, nxt

    def start(self):
        """The start, once the recorder is done: the piece's arrays sized for the score, then its
        first step."""
        top = self.top
        S = self.S
        clock_piece = self.clock_piece
        clock_steps = self.clock_steps
        have = self.have
        more = self.more
        nxt = self.nxt
        pieces = self.pieces
        r_count = self.r_count
        tapes = self.tapes
        wait = self.wait
        # the start, once the recorder is done. With no segment stored the run ends. Otherwise the
        # piece's array is sized for the score as it will play: a cut step for its cut, any other
        # step for its segment at its speed, a tail and its gap. Then the piece's recording and its
        # clocks start, a deadline is set at the array's end, and the first step begins.
        top.wire(wait, 0, have, 0)
        none = top.obj("sel 0")
        top.wire(have, 0, none, 0)
        size = top.obj("t b b b")
        top.wire(none, 1, size, 0)
        zero = top.msg("0")
        times = top.obj("until")
        index = top.obj("f")
        index_t = top.obj("t f f")
        index_inc = top.obj("+ 1")
        top.wire(size, 2, zero, 0)
        top.wire(zero, 0, index, 1)
        steps_count = top.msg("%d" % S)
        top.wire(size, 1, steps_count, 0)
        top.chain(steps_count, times, index, index_t)
        top.wire(index_t, 1, index_inc, 0)
        top.wire(index_inc, 0, index, 1)
        fields = top.obj("t f f f f")
        b_seg = top.obj("tabread kp_seg")
        b_wrap = top.obj("mod 1")
        top.wire(r_count, 0, b_wrap, 1)
        b_speed = top.obj("tabread kp_speed")
        b_cut = top.obj("tabread kp_cut")
        b_gap = top.obj("tabread kp_gap")
        bound = top.obj(r"expr if(\$f3 > 0 \, \$f3 * %d \, (kp_ends[\$f1] - kp_starts[\$f1]) / abs(\$f2) "
                        r"+ %d + \$f4 * %d)" % (TICK, TAIL + 2 * TICK, TICK))
        top.wire(index_t, 0, fields, 0)
        top.wire(fields, 3, b_gap, 0)
        top.wire(b_gap, 0, bound, 3)
        top.wire(fields, 2, b_cut, 0)
        top.wire(b_cut, 0, bound, 2)
        top.wire(fields, 1, b_speed, 0)
        top.wire(b_speed, 0, bound, 1)
        top.chain(fields, b_seg, b_wrap, bound)
        total = top.obj("+")
        top.wire(bound, 0, total, 0)
        top.wire(total, 0, total, 1)
        top.wire(zero, 0, total, 1)
        sum_ = top.obj("f")
        top.wire(total, 0, sum_, 1)
        top.wire(zero, 0, sum_, 1)
        top.wire(size, 0, sum_, 0)
        in_ticks = top.obj("/ %d" % TICK)
        whole_ticks = top.obj("i")
        slack = top.obj("+ 2")
        samples = top.obj("* %d" % TICK)
        fits = top.obj("moses %d" % (MAX_PIECE + 1))
        begin = top.obj("t b f f f")
        top.chain(sum_, in_ticks, whole_ticks, slack, samples, fits, begin)
        resize = top.msg(" ".join(r"\; %s resize \$1" % name for name in pieces))
        fmt_size = top.obj("makefilename %d")
        pr_size = top.obj("print kp_size")
        deadline = top.obj("delay 1 1 samp")
        top.wire(begin, 3, resize, 0)
        top.wire(begin, 2, fmt_size, 0)
        top.wire(fmt_size, 0, pr_size, 0)
        top.wire(begin, 1, deadline, 0)
        late = top.obj("t b b")
        pr_late = top.obj("print kp_deadline")
        top.wire(deadline, 0, late, 0)
        top.wire(late, 1, pr_late, 0)
        toolong = top.obj("t b b")
        pr_long = top.obj("print kp_too_long")
        top.wire(fits, 1, toolong, 0)
        top.wire(toolong, 1, pr_long, 0)
        rolling = top.obj("t b b")
        top.wire(begin, 0, rolling, 0)
        for tape in tapes:
            top.wire(rolling, 1, tape, 0)
        top.wire(rolling, 1, clock_steps, 0)
        top.wire(rolling, 1, clock_piece, 0)
        top.wire(rolling, 0, nxt, 0)
        done = top.obj("t b b")
        pr_done = top.obj("print kp_score_done")
        top.wire(more, 1, done, 0)
        top.wire(done, 1, pr_done, 0)
        self.done, self.late, self.none, self.toolong = done, late, none, toolong

    def ending(self):
        """The end, once: stop, write the piece and the logs, report, quit."""
        sound = self.sound
        top = self.top
        clock_piece = self.clock_piece
        done = self.done
        have2 = self.have2
        late = self.late
        none = self.none
        pieces = self.pieces
        tapes = self.tapes
        toolong = self.toolong
        once = top.obj("spigot 1")
        top.wire(late, 0, once, 0)
        top.wire(toolong, 0, once, 0)
        top.wire(none, 0, once, 0)
        top.wire(done, 0, once, 0)
        fin = top.obj("t b b b b b b")
        top.wire(once, 0, fin, 0)
        shut = top.msg("0")
        top.wire(fin, 5, shut, 0)
        top.wire(shut, 0, once, 1)
        stop = top.msg("stop")
        top.wire(fin, 4, stop, 0)
        for tape in tapes:
            top.wire(stop, 0, tape, 0)
        dumps = top.msg(r"write -bytes 4 starts.wav kp_starts \, write -bytes 4 ends.wav kp_ends \, "
                        r"write -bytes 4 at.wav kp_at \, write -bytes 4 pick.wav kp_pick")
        sf_dump = top.obj("soundfiler")
        top.wire(fin, 3, dumps, 0)
        top.wire(dumps, 0, sf_dump, 0)
        fmt_count = top.obj("makefilename %d")
        pr_count = top.obj("print kp_count")
        top.wire(fin, 2, have2, 0)
        top.chain(have2, fmt_count, pr_count)
        frames = top.obj("+ 0.5")
        whole = top.obj("i")
        ft = top.obj("t f f")
        fmt_frames = top.obj("makefilename %d")
        pr_frames = top.obj("print kp_frames")
        write = top.msg(r"write -wave -bytes 4 -rate %d -nframes \$1 piece.wav %s"
                        % (sound.rate, " ".join(pieces)))
        sf_write = top.obj("soundfiler")
        fmt_written = top.obj("makefilename %d")
        pr_written = top.obj("print kp_written")
        top.wire(fin, 1, clock_piece, 1)
        top.chain(clock_piece, frames, whole, ft)
        top.wire(ft, 1, fmt_frames, 0)
        top.wire(fmt_frames, 0, pr_frames, 0)
        something = top.obj("moses 1")
        top.wire(ft, 0, something, 0)
        top.wire(something, 1, write, 0)
        top.chain(write, sf_write, fmt_written, pr_written)
        quit_ = top.msg(r"\; pd quit")
        top.wire(fin, 0, quit_, 0)


def build_patch(sound, n, params, N, score_ticks, start_tick, max_segments, reader, rings=1):
    """The piece's patch text (see PiecePatch)."""
    return PiecePatch(sound, n, params, N, score_ticks, start_tick, max_segments, reader, rings).text()


# ---- running it ---------------------------------------------------------------------------------

def parse_console(lines):
    """The numbers the patch reports; a problem that Pd reports fails the run."""
    got = {}
    for line in lines:
        words = line.split()
        if not words:
            continue
        head = words[0]
        if head in ("kp_count:", "kp_frames:", "kp_written:", "kp_size:"):
            got[head[:-1]] = int(words[-1])
        elif head in ("kp_deadline:", "kp_score_done:", "kp_too_long:", "kp_eof:"):
            got[head[:-1]] = True
        elif "couldn't create" in line:
            raise Failure("Pd could not create %s (is it built for this Pd?)" % " or ".join(PLUGINS))
        elif line.startswith("error:") or "readsf~:" in line or any(p + ":" in line for p in PLUGINS):
            raise Failure("Pd reported: %s" % line.strip())
    if "kp_eof" not in got:
        raise Failure("Pd could not read the input to its end")
    if "kp_count" not in got:
        raise Failure("Pd stopped before the piece was done")
    return got


def render(args, sound, steps, pd, plugin_dir, outputs, target):
    """Makes the piece and stages it as the output `target`; returns what the summary tells."""
    n = args.block
    params = options.recorder_settings(args)
    blocks, hold = recorder_plan(sound, n, params, args.channels == "all")
    check_length(sound, n, blocks, hold, args.input)
    N = choose_ring(blocks, n, hold)
    start_tick = (blocks * n + TICK - 1) // TICK + 2
    max_segments = blocks // hold + 2
    rate = sound.rate
    longest = min(N - 2, (blocks + 1) * n)
    rows, worst = [], 0
    for i, st in enumerate(steps):
        cut = ticks_of(st.cut, rate) if st.cut else 0
        if st.cut and cut < 1:
            # the command line is sound; the input's rate makes a tick longer than the cut
            raise Failure("score step %d: cut=%g is shorter than a tick (%.2f ms)"
                          % (i + 1, st.cut, 1000.0 * TICK / rate))
        gap = ticks_of(st.gap, rate)
        interrupt = 1 if i > 0 and steps[i - 1].cut else 0
        seg = st.seg - 1 if st.seg > 0 else st.seg
        rows.append((seg, st.speed, st.comp, interrupt, cut, gap))
        worst += cut * TICK if cut else longest / abs(st.speed) + TAIL + (gap + 2) * TICK
    # the patch sizes the piece when it knows the segments; the run's time limit allows for the
    # longest piece that any segments could give, capped as the patch caps it
    worst = min(worst, MAX_PIECE)
    timeout = args.timeout if args.timeout is not None else 60 + (blocks * n + worst) / rate
    work = tempfile.mkdtemp(prefix="kerfpiece-")
    try:
        rings = sound.channels if args.channels == "all" else 1
        write_feed(sound, os.path.join(work, "input.wav"), rings > 1)
        channels, _, width = feed_format(sound, rings > 1)
        with open(os.path.join(work, "patch.pd"), "w") as f:
            f.write(build_patch(sound, n, params, N, rows, start_tick, max_segments,
                                readsf(channels, channels * width, n), rings))
        code, lines = run_pd(pd, plugin_dir, work, rate, timeout)
        got = parse_console(lines)
        if code != 0:
            raise Failure("Pd exited with status %d" % code)
        count = got["kp_count"]
        if count == 0:
            raise Failure("%s: no sound events found, nothing to play (try a lower --attackthresh)"
                          % show(args.input))
        if got.get("kp_too_long"):
            raise Failure("the score would make a piece of more than %.0f s (fewer steps, or faster ones)"
                          % (MAX_PIECE / rate))
        if got.get("kp_deadline"):
            raise Failure("internal: the piece ran past the %s samples it was given" % got.get("kp_size"))
        if "kp_written" not in got or got["kp_written"] != got.get("kp_frames"):
            raise Failure("Pd did not write the piece")

        def column(name, size):
            try:
                values = read_mono(os.path.join(work, name))
            except Failure:
                raise Failure("Pd did not write %s" % name)
            if len(values) < size:
                raise Failure("Pd wrote %d values to %s, not %d" % (len(values), name, size))
            return [int(v) for v in values[:size]]

        starts, ends = column("starts.wav", count), column("ends.wav", count)
        at, pick = column("at.wav", len(steps)), column("pick.wav", len(steps))
        try:
            written = open_sound(os.path.join(work, "piece.wav"))
        except Failure:
            raise Failure("Pd wrote no readable piece")
        peak = 0.0
        for _, data in written.blocks():
            finite = np.abs(data[np.isfinite(data)])
            if finite.size:
                peak = max(peak, float(finite.max()))
        summary = []
        for i, st in enumerate(steps):
            k = pick[i]
            length = play_length(starts[k], ends[k], N, st.speed)
            cut = rows[i][4] * TICK
            summary.append({"step": i + 1, "segment": k + 1, "speed": st.speed, "compensation": st.comp,
                            "at": at[i], "samples": min(length, cut) if cut else length,
                            "cut": bool(cut) and cut < length,
                            "interrupts": bool(rows[i][3]) and summary[-1]["cut"],
                            "pair": (starts[k], ends[k])})
        fmt, subtype = out_type(args, sound, target)
        if (fmt, subtype) == ("WAV", "FLOAT"):
            def copy(f):    # as Pd wrote it
                with open(os.path.join(work, "piece.wav"), "rb") as piece:
                    shutil.copyfileobj(piece, f, 1 << 20)
        else:
            def copy(f):
                blocks = (audio.quantise(data, subtype) if subtype in audio.INT_BITS else data
                          for _, data in written.blocks())
                audio.write_blocks(f, blocks, rate, written.channels, fmt, subtype)
        outputs.stage_file(target, copy)
        return got["kp_frames"], count, summary, peak, (fmt, subtype), written.channels
    finally:
        options.remove_folder(work)


def type_text(subtype):
    bits = audio.INT_BITS.get(subtype)
    if bits:
        return "%d-bit" % bits
    return {"FLOAT": "32-bit float", "DOUBLE": "64-bit float"}.get(subtype, audio.SUBTYPES.get(subtype, subtype))


def out_type(args, sound, target):
    """(libsndfile format, sample type) of the piece: --float, else --out-format, else the input's
    sample type in the format that the output's name says (the input's when it names none)."""
    if args.float:
        return "WAV", "FLOAT"
    ext = os.path.splitext(target.path)[1].lower().lstrip(".")
    named = {"aif": "aiff", "wave": "wav"}.get(ext, ext)
    given = args.out_format or (named if named in audio.CONTAINERS else None)
    fmt, subtype, _ = audio.out_format(sound, given)
    return fmt, subtype


def format_summary(summary, count, frames, rate, out, out_type, peak, channels=1):
    lines = ["%4s  %7s  %6s  %8s  %11s" % ("step", "segment", "speed", "at (s)", "length (ms)")]
    for r in summary:
        notes = []
        if r["compensation"]:
            notes.append("compensation %g" % r["compensation"])
        if r["interrupts"]:
            notes.append("interrupts the step before")
        if r["cut"]:
            notes.append("cut short by the next")
        lines.append("%4d  %7d  %6g  %8.3f  %11.1f%s"
                     % (r["step"], r["segment"], r["speed"], r["at"] / rate, 1000.0 * r["samples"] / rate,
                        ("  " + "; ".join(notes)) if notes else ""))
    level = "peak %+.1f dBFS" % (20 * math.log10(peak)) if peak > 0 else "silent"
    if out_type[1] in audio.INT_BITS and peak >= 32767 / 32768.0:
        level += " (clipped: --float keeps every sample)"
    lines.append("%d step%s from %d segment%s; %s: %.3f s at %d Hz, %s, %s"
                 % (len(summary), "" if len(summary) == 1 else "s", count, "" if count == 1 else "s",
                    out, frames / rate, rate, type_text(out_type[1])
                    + ("" if channels == 1 else ", %d channels" % channels), level))
    return "\n".join(lines) + "\n"


# ---- the command -------------------------------------------------------------------------------

def parse_args(argv):
    ap = options.parser(
        PROG,
        description="Renders a short piece from a sound file: kerfgrab~ records its sound events in a "
                    "headless Pd, and kerfvoice~ plays the segments back by a score (reordered, "
                    "backwards, at other speeds) into a new sound file.",
        epilog="A score is a list of steps SEGMENT:SPEED[:OPTION...], separated by spaces or commas "
               "(write --score=... when it begins with a minus). SEGMENT counts the segments found "
               "from 1, or from -1 for the last; numbers beyond them wrap around. SPEED: 0.125 to 8 "
               "in magnitude, negative plays backwards. Options: comp or comp=X, the player's "
               "compensation (slow playback louder); gap=MS, silence after the step; cut=MS, the "
               "next step interrupts this one MS after it began. Gaps and cuts are rounded to "
               "whole ticks of 64 samples.\n\n"
               "The piece is the player's output times 0.7, at the input's sample rate and in its "
               "sample type (or 32-bit float with --float, or what --out-format says), mono, or "
               "every channel with --channels all. It starts with the first step and ends after "
               "the last step's gap. The score is printed on stdout: step, segment, speed, when it "
               "begins in the piece and how long it plays.\n\n"
               "Environment: KERF_PD (the Pd binary), KERF_PD_PATH (the folder with the plug-ins).",
        parents=[options.recorder_options(), options.host_options("60 s plus a few times the lengths")])
    ap.add_argument("input", help="the sound file whose sound events make the piece")
    ap.add_argument("--out", metavar="FILE", action=options.NonEmpty,
                    help="the piece to write (default: the input's name with -piece.wav, beside it)")
    ap.add_argument("--score", metavar="STEPS", help="the score to play (default: one made from "
                    "--seed and --steps)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the score made when none is given "
                    "(default 1)")
    ap.add_argument("--steps", type=options.whole(1, 1000), default=12,
                    help="number of steps of the score made when none is given (default 12)")
    ap.add_argument("--float", action="store_true", help="write a 32-bit float WAV file")
    ap.add_argument("--out-format", metavar="FORMAT[:TYPE]", type=options.out_format,
                    help="the piece's format and sample type (e.g. wav:int16, flac); default: the "
                         "input's sample type, in the format that --out names (else the input's)")
    ap.add_argument("--channels", choices=("mix", "all"), default="mix",
                    help="mix: the channels mixed to mono, one ring, a mono piece (default); all: a "
                         "ring per channel for the recorder and the player, a piece of every channel")
    return ap.parse_args(argv)


def find_plugins(given):
    return find_plugin_folder(given, PLUGINS)


def make_piece(args):
    steps = parse_score(args.score) if args.score is not None else make_score(args.seed, args.steps)
    sound = open_sound(args.input)
    out = args.out
    if out is None:
        stem = os.path.splitext(os.path.basename(args.input))[0] or "piece"
        ext = "wav" if args.float else audio.out_format(sound, args.out_format)[2]
        out = os.path.join(os.path.dirname(args.input), stem + "-piece." + ext)
    target = output.check_file(out, {output.identity(args.input)}, "--out")
    n = args.block
    hold = hold_blocks(sound.rate, n)
    check_length(sound, n, (sound.frames + n - 1) // n + hold + 4, hold, args.input)   # the least margin
    if sound.missing:
        sys.stderr.write("%s: %s\n" % (PROG, sound.cut_short("using")))
    pd = find_pd()
    plugin_dir = find_plugins(args.pd_path)
    outputs = output.Outputs(PROG)
    try:
        frames, count, summary, peak, kind, channels = render(args, sound, steps, pd, plugin_dir, outputs, target)
        write_stdout(format_summary(summary, count, frames, sound.rate, show(out), kind, peak, channels))
        outputs.commit()
    finally:
        outputs.discard()
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    return options.run(PROG, lambda: make_piece(parse_args(argv)))
