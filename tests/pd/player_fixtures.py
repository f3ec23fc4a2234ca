"""Fixtures for the kerfvoice~ tests in the real host.

- `host_cos_table()`: the running Pd's 512-step cosine table, read back through
  [cos~] fed with k/512 (which returns the table's entries unchanged; see
  kerfpd.cos_table), and `weight(k)` = 0.5 - 0.5 * cos_table[k], the tail's
  window weight.
- `Voice`: the player worked out from its documented formulas, one step at a
  time (no runs, no shortcuts): speed floor, gain, interrupt rules, hand-over,
  start position and length, and the block routine's per-sample arithmetic in
  double precision with one rounding to float32 per output sample.  Tests use
  it to compute expected outputs; the facts that matter are also written out
  by hand in each test's table.
- `VoiceRig`: one [kerfvoice~] in a device canvas of its own, its signal
  captured and its right outlet watched from block 0, with a `Voice` fed the
  same messages at the same blocks.
- `noise()`: deterministic float32 values for rings whose every sample differs.
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import cos_table, diff_f32, f32  # noqa: E402
from kerftools.defaults import TAIL_MAX  # noqa: E402  (256: the longest tail, as the player has it)

INT_MAX = 2 ** 31 - 1
SPEED_IS_0 = "kerfvoice~: speed is 0: cue points ignored"
NAN_BITS = 0x7FC00000


# ---------------------------------------------------------------- the host's table

def host_cos_table():
    """Entries 0 ... 511 of the running Pd's cos_table, as float32 values."""
    return cos_table()[:512]


def weight(k):
    """Window weight of a tail sample with k samples left (1 ... 256), in double."""
    return 0.5 - 0.5 * host_cos_table()[k]


# ---------------------------------------------------------------- ring contents

def noise(n, seed=1, low=0.05, high=1.0):
    """n deterministic float32 values with magnitudes in low ... high and random
    signs (a 32-bit LCG, its top bit for the sign, the next 24 for the
    magnitude): no two alike, none near 0 unless low is."""
    out, s = [], seed & 0xFFFFFFFF
    for _ in range(n):
        s = (1664525 * s + 1013904223) & 0xFFFFFFFF
        mag = low + (high - low) * (((s >> 7) & 0xFFFFFF) / float(1 << 24))
        out.append(f32(mag if s >> 31 else -mag))
    return out


def ring_length(size):
    """N for an array of `size` elements: the largest power of two <= size - 1."""
    return 1 << ((size - 1).bit_length() - 1)


def read(ring, mask, p):
    """Interpolated read at position p: (value in double, ring index k).
    The integer part is p truncated toward zero, k its low bits; for positions
    beyond the 32-bit range the reduction modulo N gives the same index and
    fraction, so the exact integer part serves for every p."""
    i = int(p)                     # toward zero, exact
    k = i & mask                   # two's complement low bits, also for i < 0
    f = p - i
    a, b = ring[k], ring[k + 1]
    return a + f * (b - a), k


# ---------------------------------------------------------------- the player

class Voice:
    """kerfvoice~ from its documented behaviour, field by field."""

    def __init__(self):
        self.startpos = self.lastindex = self.speed = self.segspeed = 0.0
        self.fadepos = self.fadespeed = self.compensation = self.fadegain = 0.0
        self.gain, self.minspeed = 1.0, f32(0.125)
        self.interrupt = self.ringsize = self.mask = 0
        self.remaining = self.count = self.fadeleft = self.fadecount = 0
        self.ring = None
        self.testvalue = 0.0
        self.end_owed = False         # a pair left nothing to play: 0 after the next block

    # -- dsp: binding ---------------------------------------------------------
    def bind(self, values):
        """A dsp call: `values` is the array's contents, or None when there is
        no usable array. Fewer than 2 elements bind nothing."""
        if values is None or len(values) < 2:
            self.ring = None
            return
        self.ringsize = ring_length(len(values))
        self.mask = self.ringsize - 1
        self.ring = [f32(v) for v in values]

    # -- messages ---------------------------------------------------------------
    def float(self, f):
        f = f32(f)
        if math.isnan(f):
            return
        floor = self.minspeed
        if f >= 0:
            self.speed = floor if f < floor else f
        else:
            self.speed = -floor if f > -floor else f

    def set_minspeed(self, f):
        if not math.isnan(f32(f)):
            self.minspeed = abs(f32(f))

    def set_compensation(self, f):
        f = f32(f)
        if not math.isnan(f):
            self.compensation = 1.0 if f > 1 else 0.0 if f < 0 else f

    def set_interrupt(self, f):
        f = f32(f)
        self.interrupt = 1 if f == 1 else -1 if f == -1 else 0

    def cuepoints(self, start, end, speed=0.0):
        """Returns 1.0 (sent on the right outlet), SPEED_IS_0 (a console line)
        or None (ignored silently). A speed other than 0 is this segment's,
        raised to the floor as a float's is, instead of the stored one."""
        start, end, own = f32(start), f32(end), f32(speed)
        for c in (start, end):
            if not (c >= 0 and c < 2.0 ** 31):          # negative, NaN, inf, >= 2^31
                return None
        if math.isnan(own):
            return None
        playing = self.remaining != 0
        if playing and not (self.interrupt == 1 or (self.interrupt == -1 and self.segspeed < 0)):
            return None
        speed = self.speed
        if own != 0:
            floor = self.minspeed
            speed = (floor if own < floor else own) if own >= 0 else (-floor if own > -floor else own)
        if speed == 0 or not math.isfinite(speed):
            return SPEED_IS_0
        N = self.ringsize
        if playing and self.count != 0:                 # an unheard segment hands nothing over
            self.fadeleft = min(self.remaining, TAIL_MAX)
            self.fadecount = 0
            self.fadepos = f32(N + self.lastindex)
            self.fadespeed = self.segspeed
            self.fadegain = self.gain
        self.startpos = f32(N + start) if speed > 0 else f32(N + end - 1)
        self.count = 0
        d = ((N + int(end) - int(start)) & self.mask) - 1
        self.remaining = min(abs(math.trunc(d / speed)), INT_MAX)
        self.segspeed = speed
        k = math.trunc(abs(speed))
        g = f32((1 - k) * self.compensation + 1)
        self.gain = f32(0.7) if g < 0.7 else g
        self.end_owed = self.remaining == 0 and self.fadeleft == 0
        return 1.0

    def stop(self):
        """The segment playing becomes the tail (one that has not sounded yet is
        dropped); a player left with nothing to play owes its end report after
        the next block."""
        playing = self.remaining != 0 or self.fadeleft != 0
        if self.remaining and self.count:
            self.fadeleft = min(self.remaining, TAIL_MAX)
            self.fadecount = 0
            self.fadepos = f32(self.ringsize + self.lastindex)
            self.fadespeed = self.segspeed
            self.fadegain = self.gain
        self.remaining = 0
        if playing and self.fadeleft == 0:
            self.end_owed = True

    def test_line(self):
        return "x->testvalue %f" % self.testvalue

    # -- the block routine --------------------------------------------------------
    def perform(self, n):
        """One block: (n output samples, True if 0 goes out on the right outlet)."""
        if self.ring is None or (self.remaining == 0 and self.fadeleft == 0):
            ended, self.end_owed = self.end_owed, False
            return [0.0] * n, ended
        ring, mask = self.ring, self.mask
        count, remaining, fadeleft, fadecount = self.count, self.remaining, self.fadeleft, self.fadecount
        last, out = 0, []
        for _ in range(n):
            s = 0.0
            if remaining:
                v, last = read(ring, mask, self.startpos + count * self.segspeed)
                s = v * self.gain
                count, remaining = count + 1, remaining - 1
            value = s
            if fadeleft:
                t, _ = read(ring, mask, self.fadepos + fadecount * self.fadespeed)
                value = s + (t * self.fadegain) * weight(fadeleft)
                fadeleft, fadecount = fadeleft - 1, fadecount + 1
            out.append(f32(value))
        self.lastindex = float(last)
        self.count, self.remaining, self.fadeleft, self.fadecount = count, remaining, fadeleft, fadecount
        ended = remaining == 0 and fadeleft == 0
        self.testvalue = f32(weight(128))
        return out, ended


# ---------------------------------------------------------------- one player in Pd

class VoiceRig:
    """A [kerfvoice~ ARRAY] in a device canvas of its own (block n), its output
    captured for `blocks` blocks and its right outlet watched, and a Voice that
    gets the same messages at the same blocks.

    `values` is the array's initial contents (what the first dsp call binds),
    or None for a failed binding."""

    def __init__(self, patch, array, values, blocks, block=64):
        self.patch, self.block, self.blocks = patch, block, blocks
        self.dev = patch.device(block=block, length=blocks)
        self.obj = self.dev.obj("kerfvoice~" + (" " + array if array else ""))
        self.capture_tag = self.dev.capture(self.obj, 0, n=blocks * block)
        self.state_tag = self.dev.watch(self.obj, 1)
        self.model = Voice()
        self.model.bind(values)
        self._actions = {}           # block -> [function of the model]
        self.on_end = None           # function of the model, run at a 0 report
        self._expected = None
        self._nan_tags = []          # watches on the [tabread]s that send NaN

    def _add(self, block, action):
        self._actions.setdefault(block, []).append(action)

    def send(self, block, *atoms):
        """A message at the left inlet, landing before `block`: a number (the
        speed) or a selector with its numbers. NaN arguments, which a patch
        cannot type, are read from an array by [tabread] into a message box
        with $1 in their place."""
        if any(_is_nan(a) for a in atoms):
            self._send_nan(block, atoms)
        else:
            self.dev.at(block, self.obj, list(atoms))
        self._add(block, lambda m: _apply(m, atoms))

    def pair(self, block, *numbers, inlet=1):
        """A list of two numbers (or three: the pair's own speed) at the right
        inlet, or at the left with inlet 0."""
        self.dev.at(block, (self.obj, inlet), list(numbers))
        self._add(block, lambda m: ("out", m.cuepoints(*numbers)))

    def _send_nan(self, block, atoms):
        name = "kerfvnan"
        if name not in self.patch.arrays:
            self.patch.array(name, bits=[NAN_BITS], dump=False)
        rd = self.dev.obj("tabread " + name)
        if len(atoms) == 1:
            self.dev.connect(rd, 0, self.obj, 0)
        else:
            text = " ".join("$1" if _is_nan(a) else a if isinstance(a, str) else repr(float(a))
                            for a in atoms)
            box = self.dev.msg(text)
            self.dev.connect(rd, 0, box, 0)
            self.dev.connect(box, 0, self.obj, 0)
        self.dev.at(block, rd, "0")
        self._nan_tags.append(self.dev.watch(rd, 0))

    def host(self, block, text, model=None):
        """A whole message box (such as "; pd dsp 0; pd dsp 1"), with what it
        does to the player (a function of the model) if anything."""
        self.dev.at(block, None, text)
        if model:
            self._add(block, lambda m: (model(m), None)[1])

    def expected(self):
        """What the model says: (samples, reports [(block, value)], console
        lines [(block, kind, text)]), worked out once."""
        if self._expected is None:
            self._expected = self._run_model()
        return self._expected

    def _run_model(self):
        m = self.model
        samples, reports, lines = [], [], []
        for b in range(self.blocks):
            for action in self._actions.get(b, ()):
                res = action(m)
                if res is None:
                    continue
                kind, value = res
                if kind == "out" and value == 1.0:
                    reports.append((self.event_block(b - 1), 1.0))
                elif kind == "out" and value == SPEED_IS_0:
                    lines.append((b, "error", SPEED_IS_0))
                elif kind == "post":
                    lines.append((b, "post", value))
            out, ended = m.perform(self.block)
            samples += out
            if ended:
                reports.append((self.event_block(b), 0.0))
                if self.on_end and self.on_end(m) == 1.0:
                    reports.append((self.event_block(b), 1.0))
        return samples, reports, lines

    # -- reading a result ---------------------------------------------------------
    def samples(self, result):
        return result.capture(self.capture_tag)

    def event_block(self, block):
        """The block an event sent during device block `block` carries: for
        blocks shorter than 64, the last block of the tick (see kerfpd)."""
        if block < 0:
            return -1
        hop = self.dev.hop
        tick = block * hop // 64 if hop >= 64 else block // (64 // hop)
        return self.dev.block_of_tick(tick)

    def reports(self, result):
        """(block, value) of the right outlet up to the rig's last block (the
        run goes on as long as its longest device)."""
        last = self.event_block(self.blocks - 1)
        return [(e.block, e.value) for e in result.watch(self.state_tag) if e.block <= last]

    def check(self, test, result):
        """Assert that Pd's output and right-outlet reports are the model's;
        returns the output."""
        want, want_reports, _ = self.expected()
        for tag in self._nan_tags:
            sent = result.values(tag)
            test.assertTrue(len(sent) == 1 and math.isnan(sent[0]), "NaN route: %r" % sent)
        got = self.samples(result)
        test.assertIsNone(diff_f32(got, want), "output")
        test.assertEqual(self.reports(result), want_reports, "right outlet")
        return got

    def lines(self):
        """The console lines the model expects from this player."""
        return self.expected()[2]


def answer_once(rig, report, pair):
    """Wires the rig's player so that the first `report` (0 or 1) on its right
    outlet is answered at once with the list `pair` at its right inlet: [sel]
    into a [spigot] that the answer closes."""
    d = rig.dev
    sel, gate, tb = d.obj("sel %d" % report), d.obj("spigot 1"), d.obj("t b b")
    close, answer = d.msg("0"), d.msg(list(pair))
    d.connect(rig.obj, 1, sel, 0)
    d.connect(sel, 0, gate, 0)
    d.connect(gate, 0, tb, 0)
    d.connect(tb, 1, close, 0)
    d.connect(close, 0, gate, 1)
    d.connect(tb, 0, answer, 0)
    d.connect(answer, 0, rig.obj, 1)


def _is_nan(a):
    return isinstance(a, float) and math.isnan(a)


def _apply(m, atoms):
    head = atoms[0]
    if not isinstance(head, str):
        m.float(head)
        return None
    args = atoms[1:]
    if head == "cuepoints":
        return "out", m.cuepoints(*args)
    if head == "minspeed":
        m.set_minspeed(*args)
    elif head == "compensation":
        m.set_compensation(*args)
    elif head == "interrupt":
        m.set_interrupt(*args)
    elif head == "test":
        return "post", m.test_line()
    elif head == "stop":
        m.stop()
    else:
        raise ValueError("unknown message %r" % (atoms,))
    return None


def console(result, needle="kerfvoice~"):
    """(block, kind, text) of the run's console lines that mention `needle`,
    and of "x->testvalue" posts."""
    return [(l.block, l.kind, l.text) for l in result.lines(phase="run")
            if needle in l.text or l.text.startswith("x->testvalue")]


def nonzero_run(samples, first):
    """Length of the run of nonzero samples from index `first`."""
    n = 0
    while first + n < len(samples) and samples[first + n] != 0.0:
        n += 1
    return n
