"""kerfgrab~ in the real Pd: the guard point, input that fails the flush
test, rings shorter than a block, the binding and its console lines, arrays
created, renamed or resized after the object, input that is no float32 (in a
Pd with 64-bit floats).

Tested here: every value written into the ring passes the flush test; the guard point N mirrors index 0 whenever index 0 is written, by the
recording pass, a start or a window; writes never pass index N, for every
ring and block size and across a resize; an array of fewer than 2
elements is refused with "kerfgrab~: NAME: array needs at least 2 elements"
but marked as used by DSP, so that resizing it binds it at once.

Debian's Pd runs with flush-to-zero and denormals-are-zero: a denormal input
acts as 0 in arithmetic and comparisons, and no route out of Pd can tell a
denormal from 0 (a dump shows a zero of the denormal's sign, so a leaked
negative denormal still shows as -0.0).
"""

import math
import unittest

from kerfpd import Obj, host
from recorder_fixtures import (FLOAT_TEMPLATE_BAD, FLOAT_TEMPLATE_PLAIN, Blocks, Patch,
                               Recorder, RecorderTestCase, RingModel, amplitude, attack, clear_of,
                               const, cos_table, decay_factor, end, f32, f32_bits, fade_gains,
                               first_crossing, from_bits, hold_blocks, marks, noise, passes_flush,
                               ring_length, seen_block, silence, silence_end)

HOLD = hold_blocks(44100, 64)
INF, NAN = math.inf, math.nan
HOST = host()

# Values that fail the flush test (each must reach the ring as +0.0) and
# values just inside it (they pass unchanged).
FAILING = [0x7FC00000,   # NaN
           0xFFC12345,   # negative NaN with payload
           0x7F800000,   # +inf
           0xFF800000,   # -inf
           0x80000000,   # -0.0
           0x00000001,   # smallest denormal
           0x807FFFFF,   # largest negative denormal
           0x1F800000,   # 2^-64
           0x9F800000,   # -2^-64
           0x60000000,   # 2^65
           0xE0000000,   # -2^65
           0x0DA24260]   # 1e-30
PASSING = [0x20000000,   # 2^-63
           0xA0000000,   # -2^-63
           0x5F7FFFFF,   # just below 2^65
           0xDF7FFFFF,
           0x3F800000]   # 1.0


def pattern_block(n, seed):
    """n float32 samples: the failing and passing values spread among 60 dB
    noise (index 0 holds a NaN)."""
    vals = [from_bits(b) for b in FAILING + PASSING]
    out = noise(n, 60, seed)
    for i, v in enumerate(vals):
        out[(i * 5) % n] = v
    return out


def all_pass_or_zero(testcase, values, what):
    """Every element either passes the flush test or is +0.0."""
    for i, v in enumerate(values):
        b = f32_bits(v)
        testcase.assertTrue(b == 0 or passes_flush(v),
                            "%s[%d] = %r (0x%08x) fails the flush test" % (what, i, v, b))


class Guard(RecorderTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.cases = {}

        def new(name, size, n=64, sig=None, msgs=()):
            d = p.device(block=n)
            rec = Recorder(p, d, name, size=size, init=marks(size))
            rec.feed(sig.samples())
            for b, m in msgs:
                rec.at(b, m)
            cls.cases[name] = (rec, sig)
            return rec

        # the recording pass over index 0 (N = 256): blocks 5 and 9 begin at 0
        for name, first in (("wrap_tiny", 1e-30), ("wrap_normal", -0.375), ("wrap_nan", NAN)):
            sig = Blocks(64, 14, lambda b: noise(64, 60, b + 40))
            sig[9] = [first] + sig[9][1:]
            new(name, 260, sig=sig, msgs=[(2, "start"), (10, "draw")])
        # a start at N - 64 = 960 (N = 1024): its attack block lands at 0 ... 63
        for name, first in (("start_wrap", 0.25), ("start_wrap_nan", NAN)):
            sig = Blocks(64, 24, lambda b: noise(64, 60, b + 70))
            sig[20] = [first] + sig[20][1:]
            new(name, 1030, sig=sig, msgs=[(2, "start"), (16, "draw"), (20, "start"), (21, "draw")])
        # a window from index 0 (n = 64, write position 256 after the attack block)
        sig = Blocks(64, 8, lambda b: noise(64, 60, b + 90))
        new("window_zero", 1030, sig=sig, msgs=[(2, "start"), (4, "start"), (5, "draw")])
        # a window across index 0 (n = 512, N = 1024: 768 ... 1023, 0 ... 255)
        sig = Blocks(512, 7, lambda b: noise(512, 60, b + 95))
        new("window_across", 1030, n=512, sig=sig, msgs=[(2, "start"), (4, "start"), (5, "draw")])
        cls.result = p.run()
        cls.table = cos_table()

    def ring(self, name):
        return self.result.array(self.cases[name][0].array)

    def test_recording_pass_renews_the_guard(self):
        for name, first in (("wrap_tiny", 0.0), ("wrap_normal", -0.375), ("wrap_nan", 0.0)):
            rec, sig = self.cases[name]
            with self.subTest(name):
                ring = self.ring(name)
                self.assertEqual(f32_bits(ring[0]), f32_bits(first))
                self.assertEqual(f32_bits(ring[256]), f32_bits(first))      # a copy of index 0
                m = RingModel(marks(260))
                wp = m.start(0, sig[1], sig[2])
                for b in range(3, 10):
                    wp = m.record(wp, sig[b])
                self.assertArray(ring, m.a, name)
                self.assertReports(self.result, rec, attack(2, 0) + end(9, wp))     # "draw" ends it

    def test_start_at_the_end_of_the_ring(self):
        for name, first in (("start_wrap", 0.25), ("start_wrap_nan", 0.0)):
            rec, sig = self.cases[name]
            with self.subTest(name):
                ring = self.ring(name)
                self.assertEqual(f32_bits(ring[1024]), f32_bits(first))
                self.assertEqual(f32_bits(ring[0]), f32_bits(first))
                m = RingModel(marks(1030))
                wp = m.start(0, sig[1], sig[2])
                for b in range(3, 16):
                    wp = m.record(wp, sig[b])
                self.assertEqual(wp, 960)
                wp = m.start(wp, sig[19], sig[20])
                self.assertEqual(wp, 64)
                self.assertArray(ring, m.a, name)
                self.assertReports(self.result, rec, attack(2, 0) + end(15, 960) + attack(20, 960) + end(20, 64))

    def test_window_from_index_zero(self):
        rec, sig = self.cases["window_zero"]
        ring = self.ring("window_zero")
        m = RingModel(marks(1030))
        wp = m.start(0, sig[1], sig[2])
        for b in (3, 4):
            wp = m.record(wp, sig[b])
        self.assertEqual(m.window(wp, 64, self.table), 0)
        self.assertNotEqual(ring[0], f32(fade0(sig[1])))             # index 0 was windowed ...
        self.assertEqual(f32_bits(ring[1024]), f32_bits(ring[0]))    # ... and the guard followed
        self.assertArray(ring, m.a, "window_zero")

    def test_window_across_index_zero(self):
        rec, sig = self.cases["window_across"]
        ring = self.ring("window_across")
        m = RingModel(marks(1030))
        wp = m.start(0, sig[1], sig[2])
        for b in (3, 4):
            wp = m.record(wp, sig[b])
        self.assertEqual(wp, 0)
        self.assertEqual(m.window(wp, 512, self.table), 768)
        self.assertEqual(f32_bits(ring[1024]), f32_bits(ring[0]))
        # index 0 is the write position: weight k = 256, exactly 1; its
        # neighbours on both sides of the wrap are weighted
        self.assertEqual(ring[0], sig[3][0])
        self.assertNotEqual(ring[1], sig[3][1])
        self.assertNotEqual(ring[1023], sig[4][511])
        self.assertArray(ring, m.a, "window_across")


def fade0(block):
    """Index 0 after a start at 0: the first sample times the first gain."""
    return fade_gains(len(block))[0] * block[0]


class FlushTest(RecorderTestCase, unittest.TestCase):
    """Failing values through every write path: the fade-in, the attack
    block, the recording pass, the guard point and the window."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        # all paths: pre-roll 1, attack block 2 (by "start"; no attack by level,
        # which an infinite sample would be), recording 3, 4, window at 4
        sig = Blocks(64, 8, lambda b: noise(64, 60, b))
        for b in (1, 2, 3, 4):
            sig[b] = pattern_block(64, b)
        cls.paths_sig = sig
        cls.paths = Recorder(p, p.device(), "flushpaths", size=1030, init=marks(1030))
        cls.paths.feed(sig.samples())
        cls.paths.at_load("attackthresh 1e+309")
        for b, m in ((2, "start"), (4, "start"), (5, "draw")):
            cls.paths.at(b, m)
        # products that leave the flush range: tiny ring values under the window
        # and tiny pre-roll values under the fade-in
        sig = Blocks(64, 8, lambda b: noise(64, 60, b + 20))
        sig[1] = [f32(2.0 ** -62)] * 32 + [f32(-(2.0 ** -62))] * 32
        sig[3] = [f32(1e-16)] * 32 + [f32(-1e-16)] * 32
        cls.products_sig = sig
        cls.products = Recorder(p, p.device(), "flushprod", size=1030, init=marks(1030))
        cls.products.feed(sig.samples())
        for b, m in ((2, "start"), (6, "start"), (7, "draw")):
            cls.products.at(b, m)
        # an infinite sample makes an attack by level (S and L are infinite);
        # the envelope, infinite too, is flushed to 0 in the next block, so
        # the quiet blocks after it end the recording after the hold; a block
        # of NaN is no attack and leaves the envelope alone
        sig = Blocks(64, 100, lambda b: noise(64, 40, b + 200))
        sig[5] = sig[5][:10] + [INF] + sig[5][11:]
        sig[70] = [NAN] * 64
        sig[80] = sig[80][:3] + [-INF] + sig[80][4:]
        cls.inf_sig = sig
        cls.inf = Recorder(p, p.device(), "flushinf", size=1030, init=marks(1030))
        cls.inf.feed(sig.samples())
        # NaN blocks during a recording: no attack, no poisoned envelope (a
        # later attack by level and the end by silence still happen)
        sig = Blocks(64, 130, lambda b: const(64, amplitude(60)) if b < 100 else silence(64))
        sig[10] = [NAN] * 64
        sig[11] = [NAN] * 32 + [from_bits(0x00000001)] * 32
        sig[60] = const(64, amplitude(75))
        cls.nan_sig = sig
        cls.nan = Recorder(p, p.device(), "flushnan", size=8200, init=marks(8200))
        cls.nan.feed(sig.samples())
        cls.nan.at(2, "start")
        cls.result = p.run()
        cls.table = cos_table()

    def test_every_path(self):
        s = self.paths_sig
        ring = self.result.array("flushpaths")
        all_pass_or_zero(self, ring, "flushpaths")
        m = RingModel(marks(1030))
        wp = m.start(0, s[1], s[2])
        for b in (3, 4):
            wp = m.record(wp, s[b])
        m.window(wp, 64, self.table)
        self.assertArray(ring, m.a, "flushpaths")
        # the attack block (64 ... 127) and the recorded blocks keep the
        # passing values and hold +0.0 for the failing ones
        for base, b in ((64, 2), (128, 3)):
            for i, bits in enumerate(FAILING + PASSING):
                j = (i * 5) % 64
                want = 0 if bits in FAILING else bits
                self.assertEqual(f32_bits(ring[base + j]), want, "block %d sample %d" % (b, j))
        self.assertEqual(f32_bits(ring[0]), 0)        # NaN faded in: +0.0
        self.assertEqual(f32_bits(ring[1024]), 0)     # and so the guard point
        crossing = first_crossing(s[2][-1], s[3], 128, 1023)
        self.assertIsNotNone(crossing)
        self.assertReports(self.result, self.paths, attack(2, 0) + attack(4, crossing) + end(4, wp))

    def test_products_are_flushed(self):
        s = self.products_sig
        ring = self.result.array("flushprod")
        all_pass_or_zero(self, ring, "flushprod")
        m = RingModel(marks(1030))
        wp = m.start(0, s[1], s[2])
        for b in range(3, 7):
            wp = m.record(wp, s[b])
        m.window(wp, 64, self.table)           # wp 384: the window covers 128 ... 191, block 3
        self.assertArray(ring, m.a, "flushprod")
        # 2^-62 x a gain below 1/2 and 1e-16 x a weight below 1e-3 leave the range
        self.assertEqual(ring[0], 0.0)
        self.assertEqual(f32_bits(ring[191]), 0)
        self.assertNotEqual(ring[63], 0.0)

    def test_infinity_attacks_and_nan_does_not(self):
        s = self.inf_sig
        d = decay_factor(44100, 64, 150)
        # after the infinite block the envelope restarts from the quiet blocks
        k, envs = silence_end(INF, d, lambda k: s.level(5 + k), 50, HOLD)
        self.assertEqual(k, HOLD)
        self.assertEqual(envs[1], s.level(6))
        end1 = (128 + 64 * HOLD) & 1023
        k2, envs2 = silence_end(INF, d, lambda k: s.level(80 + k), 50, HOLD)
        want = attack(5, 0) + end(5 + HOLD, end1) + attack(80, end1)
        if 80 + k2 < self.inf.computed_blocks():
            want += end(80 + k2, (end1 + 128 + 64 * k2) & 1023)
        self.assertReports(self.result, self.inf, want)
        ring = self.result.array("flushinf")
        all_pass_or_zero(self, ring, "flushinf")
        m = RingModel(marks(1030))
        wp = m.start(0, s[4], s[5])                   # the infinite sample goes to 74 as +0.0
        self.assertEqual(m.a[74], 0.0)
        for b in range(6, 5 + HOLD + 1):
            wp = m.record(wp, s[b])
        wp = m.start(wp, s[79], s[80])
        for b in range(81, min(80 + k2 + 1, self.inf.computed_blocks())):
            wp = m.record(wp, s[b])
        self.assertArray(ring, m.a, "flushinf")

    def test_nan_does_not_poison_the_envelope(self):
        s = self.nan_sig
        d = decay_factor(44100, 64, 150)
        self.assertGreater(s.level(60) - s.level(59), 6 + 0.1)
        k, envs = silence_end(s.level(60), d, lambda k: s.level(60 + k), 50, HOLD)
        clear_of(self, envs[k], 50, 0.01, "envelope")
        clear_of(self, envs[k - 1], 50, 0.01, "envelope")
        self.assertGreater(60 + k, 100)
        # no crossing since the start: the attack reports its block's first index
        self.assertReports(self.result, self.nan, attack(2, 0) + attack(60, 128 + 64 * 57) +
                           end(60 + k, (128 + 64 * (60 + k - 2)) & 8191))
        ring = self.result.array("flushnan")
        all_pass_or_zero(self, ring, "flushnan")
        self.assertArray(ring[576:704], [0.0] * 128, "the NaN and denormal blocks 10, 11")
        m = RingModel(marks(8200))
        wp = m.start(0, s[1], s[2])
        for b in range(3, 60 + k + 1):
            wp = m.record(wp, s[b])
            if b == 60:
                m.window(wp, 64, self.table)
        self.assertArray(ring, m.a, "flushnan")


class ShortRings(RecorderTestCase, unittest.TestCase):
    """Rings shorter than a block: every write index wraps modulo N;
    the elements beyond N keep their marks."""

    CASES = [
        # (name, n, array size, messages)
        ("n64_N16", 64, 20, [(2, "start"), (5, "start"), (6, "draw")]),
        ("n64_N1", 64, 2, [(2, "start"), (4, "start"), (6, "draw")]),
        ("n4096_N1024", 4096, 1030, [(1, "start"), (3, "start"), (4, "draw")]),
        ("n8_N4", 8, 7, [(8, "start"), (16, "start"), (24, "draw")]),
    ]

    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.cases = {}
        for name, n, size, msgs in cls.CASES:
            sig = Blocks(n, 8 if n >= 64 else 32, lambda b: noise(n, 60, b + n))
            # the block before the forced attack: its one crossing lies more
            # than N samples into the block, where the write index has wrapped
            ba, N = msgs[1][0], ring_length(size)
            j = min(n - 1, N + 3)
            sign = 1.0 if sig[ba - 2][-1] >= 0 else -1.0
            sig[ba - 1] = [sign * 0.01] * j + [-sign * 0.01] * (n - j)
            rec = Recorder(p, p.device(block=n), name, size=size, init=marks(size))
            rec.feed(sig.samples())
            for b, m in msgs:
                rec.at(b, m)
            cls.cases[name] = (rec, sig)
        cls.result = p.run()
        cls.table = cos_table()

    def test_rings(self):
        for name, n, size, msgs in self.CASES:
            rec, sig = self.cases[name]
            with self.subTest(name):
                (b0, _), (ba, _), (bd, _) = msgs
                m = RingModel(marks(size))
                wp = m.start(0, sig[b0 - 1], sig[b0])
                for b in range(b0 + 1, bd):
                    wp = m.record(wp, sig[b])
                    if b == ba:
                        m.window(wp, n, self.table)
                ring = self.result.array(name)
                self.assertArray(ring, m.a, name)
                self.assertArray(ring[m.N + 1:], marks(size)[m.N + 1:], "beyond the guard point")
                self.assertEqual(f32_bits(ring[m.N]), f32_bits(ring[0]))

    def test_reported_positions_are_ring_indices(self):
        # the crossing reported at the forced attack is a ring index (0 ... N-1)
        # even where a block wraps around the ring within itself
        for name, n, size, msgs in self.CASES:
            rec, sig = self.cases[name]
            with self.subTest(name):
                (b0, _), (ba, _), (bd, _) = msgs
                N = ring_length(size)
                wp, crossing = (2 * n) % N, 0
                for b in range(b0 + 1, ba):
                    c = first_crossing(sig[b - 1][-1], sig[b], wp, N - 1)
                    crossing = crossing if c is None else c
                    wp = (wp + n) % N
                stop = wp                   # where "draw" ends the recording, at a ring index too
                for b in range(ba, bd):
                    stop = (stop + n) % N
                self.assertReports(self.result, rec, attack(seen_block(n, b0), 0) +
                                   attack(seen_block(n, ba), crossing) + end(seen_block(n, bd - 1), stop))


class Binding(RecorderTestCase, unittest.TestCase):
    """A missing array: the line at every dsp call, no ring work, a start that
    waits; the array appears (a [table] created, which makes Pd rebuild the
    chain; an array renamed, bound at the next dsp call)."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device(name="recbind")
        cls.sig = Blocks(64, 70, lambda b: noise(64, 40, b + 500))
        cls.never = Recorder(p, d, "never")
        cls.never.feed(cls.sig.samples())
        cls.never.at(2, "start")
        cls.created = Recorder(p, d, "late")
        cls.created.feed(cls.sig.samples())
        cls.created.at(2, "start")
        p.dump("late")
        p.array("spare", values=marks(1030), dump=False)
        cls.renamed = Recorder(p, d, "late2")
        cls.renamed.feed(cls.sig.samples())
        cls.renamed.at(2, "start")
        p.dump("late2")
        d.at(3, None, "; pd dsp 0; pd dsp 1")
        d.at(5, None, "; pd dsp 0; pd dsp 1")
        d.at(7, None, "; pd-recbind obj 10 400 table late 1030")
        d.at(9, "spare", "rename late2")
        d.at(11, None, "; pd dsp 0; pd dsp 1")
        cls.result = p.run()

    def test_lines_at_every_dsp_call(self):
        r = self.result
        missing = lambda name: "error: kerfgrab~: %s: no such array" % name
        # (the order of the lines within one dsp call is Pd's DSP sort order)
        self.assertEqual(sorted(r.output("dsp")), sorted([missing("never"), missing("late"), missing("late2")]))
        by_block = {}
        for l in r.lines("run"):
            by_block.setdefault(l.block, []).append(l.raw)
        by_block = {b: sorted(lines) for b, lines in by_block.items()}
        self.assertEqual(by_block, {
            3: sorted([missing("never"), missing("late"), missing("late2")]),
            5: sorted([missing("never"), missing("late"), missing("late2")]),
            7: sorted([missing("never"), missing("late2")]),  # creating the [table] rebuilt the chain
            11: [missing("never")],
        })
        self.assertEqual(r.output("end"), [])

    def test_missing_array_does_nothing(self):
        self.assertReports(self.result, self.never, [])

    def test_created_array_binds_at_once(self):
        # the start waited; the chain rebuilt by the creation cleared the
        # look-back buffer, so the start in block 7 fades in silence
        s = self.sig
        self.assertReports(self.result, self.created, attack(7, 0) + end(7 + HOLD, (128 + 64 * HOLD) & 1023))
        m = RingModel([0.0] * 1030)
        wp = m.start(0, silence(64), s[7])
        for b in range(8, 7 + HOLD + 1):
            wp = m.record(wp, s[b])
        self.assertArray(self.result.array("late"), m.a, "late")

    def test_renamed_array_binds_at_the_next_dsp_call(self):
        s = self.sig
        self.assertReports(self.result, self.renamed, attack(11, 0) + end(11 + HOLD, (128 + 64 * HOLD) & 1023))
        m = RingModel(marks(1030))
        wp = m.start(0, silence(64), s[11])
        for b in range(12, 11 + HOLD + 1):
            wp = m.record(wp, s[b])
        self.assertArray(self.result.array("late2"), m.a, "late2")


class BadTemplate(RecorderTestCase, unittest.TestCase):
    """A bad float template at every dsp call (the harness's
    FLOAT_TEMPLATE_BAD): Pd's own line, then "NAME: bad template for
    kerfgrab~"; no ring work meanwhile: the hold does not count down, the
    start waits, the input is not recorded."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device()
        cls.rec = Recorder(p, d, "bt", size=1030, init=marks(1030))
        sig = d.obj("sig~ 0")
        cls.rec.feed_from(sig)
        cls.values = {}
        for b in range(0, 64):                 # a value per block: 40 dB, different in each
            v = f32(amplitude(40) * (1 + b / 128.0))
            cls.values[b] = v
            d.at(b, sig, [v])
        cls.rec.at_load("timeconstant 0")
        d.at_load(FLOAT_TEMPLATE_BAD)
        d.at(0, FLOAT_TEMPLATE_PLAIN)
        cls.rec.at(2, "start")
        d.at(4, None, "; pd dsp 0; pd dsp 1")
        for b in (6, 8):
            d.at(b, FLOAT_TEMPLATE_BAD)
            d.at(b, None, "; pd dsp 0; pd dsp 1")
            d.at(b, FLOAT_TEMPLATE_PLAIN)
        d.at(10, None, "; pd dsp 0; pd dsp 1")
        cls.result = p.run(blocks=70)

    def test_lines(self):
        r = self.result
        bad = ["error: bt: needs floating-point 'y' field", "error: bt: bad template for kerfgrab~"]
        self.assertEqual(r.output("dsp"), bad)
        self.assertEqual([(l.block, l.raw) for l in r.lines("run")], [(6, bad[0]), (6, bad[1]), (8, bad[0]), (8, bad[1])])
        self.assertEqual(r.lost_events, 0)

    def test_no_ring_work_while_unbound(self):
        # bound from block 4 to 5 and from 10 on: the start waits for block 4
        # (the look-back buffer just cleared: a silent fade-in), blocks 6 ... 9
        # are lost, the hold (49 from block 4) counts blocks 5 and 10 ... 56
        last = 10 + (HOLD - 2)
        self.assertReports(self.result, self.rec, attack(4, 0) + end(last, (128 + 64 + 64 * (last - 9)) & 1023))
        v = self.values
        m = RingModel(marks(1030))
        wp = m.start(0, silence(64), [v[4]] * 64)
        wp = m.record(wp, [v[5]] * 64)
        for b in range(10, last + 1):
            wp = m.record(wp, [v[b]] * 64)
        self.assertArray(self.result.array("bt"), m.a, "bt")


class Resizing(RecorderTestCase, unittest.TestCase):
    """An array of fewer than 2 elements grown step by step, and a
    ring shrunk during a recording."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device()
        cls.sig = Blocks(64, 80, lambda b: noise(64, 40, b + 700))
        cls.tiny = Recorder(p, d, "tiny", size=1, init=[7.0])
        cls.tiny.feed(cls.sig.samples())
        cls.tiny.at_load("timeconstant 0")
        cls.tiny.at(4, "start")
        d.at(3, None, "; pd dsp 0; pd dsp 1")
        d.at(6, "tiny", "resize 2")           # marked used in DSP: Pd rebuilds the chain at once
        d.at(10, "tiny", "resize 20")
        d.at(14, "tiny", "resize 1030")
        cls.shrink_sig = Blocks(64, 80, lambda b: noise(64, 60, b + 800))
        cls.shrink = Recorder(p, p.device(), "shrink", size=2052, init=marks(2052))
        cls.shrink.feed(cls.shrink_sig.samples())
        cls.shrink.at(2, "start")
        cls.shrink.device.at(26, "shrink", "resize 1030")   # write position 1600 -> 1600 & 1023 = 576
        cls.shrink.device.at(34, "shrink", "resize 20")     # N = 16
        cls.shrink.at(40, "draw")
        cls.result = p.run()

    def test_lines(self):
        r = self.result
        short = "error: kerfgrab~: tiny: array needs at least 2 elements"
        self.assertEqual(r.output("dsp"), [short])
        self.assertEqual([(l.block, l.raw) for l in r.lines("run")], [(3, short)])

    def test_tiny_array_grows(self):
        # the start waits for the binding in block 6 (N = 1: everything goes
        # to index 0, the guard point 1 mirrors it); from block 10 N = 16, from
        # block 14 N = 1024; x_decay 0 and quiet input end it after the hold
        s = self.sig
        m = RingModel([7.0, 0.0])
        wp = m.start(0, silence(64), s[6])
        for b in range(7, 10):
            wp = m.record(wp, s[b])
        m.resize(20)
        for b in range(10, 14):
            wp = m.record(wp, s[b])
        m.resize(1030)
        for b in range(14, 6 + HOLD + 1):
            wp = m.record(wp, s[b])
        self.assertReports(self.result, self.tiny, attack(6, 0) + end(6 + HOLD, wp))
        self.assertArray(self.result.array("tiny"), m.a, "tiny")

    def test_shrink_during_recording(self):
        s = self.shrink_sig
        m = RingModel(marks(2052))
        wp = m.start(0, s[1], s[2])
        for b in range(3, 26):
            wp = m.record(wp, s[b])
        self.assertEqual(wp, 1600)
        m.resize(1030)
        for b in range(26, 34):
            wp = m.record(wp, s[b])
        m.resize(20)
        for b in range(34, 40):
            wp = m.record(wp, s[b])
        ring = self.result.array("shrink")
        self.assertEqual(len(ring), 20)
        self.assertArray(ring, m.a, "shrink")
        self.assertReports(self.result, self.shrink, attack(2, 0) + end(39, wp))


class BlockSizeSwitch(RecorderTestCase, unittest.TestCase):
    """The block size switched during a recording: [block~ 128]
    set to 512 and the chain rebuilt when the write position is 896, so the
    next block of 512 must wrap (896 ... 1023, 0 ... 383).  The input is a
    stream of distinct values (sample s holds 0.001 + s x 1e-6, about 40 dB:
    no end, with level attacks switched off); whatever the block size, the
    ring must hold the latest N samples of the stream, sample s at index
    (s - 128) mod N, the guard point a copy of index 0, the elements beyond N
    their marks."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device(block=128)
        block = Obj(d, 0, "block~ 128 1")          # the device's own [block~], its first box
        cls.stream = [f32(0.001 + 1e-6 * s) for s in range(128 * 40)]
        cls.rec = Recorder(p, d, "switch", size=1030, init=marks(1030))
        cls.rec.feed(cls.stream)
        cls.rec.at_load("attackthresh 1e+309")
        cls.rec.at_load("timeconstant 0")
        cls.rec.at(2, "start")                     # fade-in 0 ... 127, attack block 128 ... 255
        d.at(8, block, "set 512")                  # after blocks 3 ... 7: write position 896
        d.at(8, None, "; pd dsp 0; pd dsp 1")
        cls.result = p.run(blocks=40)

    def test_ring_holds_the_latest_samples_in_order(self):
        ring = self.result.array("switch")
        index = {v: s for s, v in enumerate(self.stream)}
        held = []
        for i in range(1024):
            self.assertIn(ring[i], index, "ring[%d] = %r is no input sample" % (i, ring[i]))
            s = index[ring[i]]
            self.assertEqual((s - 128) % 1024, i, "ring[%d] holds sample %d" % (i, s))
            held.append(s)
        last = max(held)
        self.assertEqual(sorted(held), list(range(last - 1023, last + 1)))
        self.assertGreater(last - 1023, 1024 + 384)       # all written after the switch
        self.assertEqual(f32_bits(ring[1024]), f32_bits(ring[0]))
        self.assertArray(ring[1025:], marks(1030)[1025:], "beyond the guard point")
        self.assertEqual(self.result.output("run"), [])
        self.assertEqual(self.rec.starts(self.result), [(2, 0.0)])


class InputPrecision(RecorderTestCase, unittest.TestCase):
    """[sig~ 0.1] into a recorder and into Pd's own [tabwrite~]: a 32-bit Pd
    reads 0.1 as float32(0.1), a 64-bit Pd keeps the double 0.1 in the
    signal, and its [tabwrite~] keeps it in the array.  The recorder stores
    float32 values in either precision: the attack block and the recorded
    blocks hold float32(0.1); the faded block holds float32(g x float32(input)),
    the same in both precisions."""

    X = 0.1
    PROBES = (("fade", "prec", 10), ("attack", "prec", 70), ("recorded", "prec", 200),
              ("tabwrite", "precref", 10))

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device()
        cls.rec = Recorder(p, d, "prec", size=1030, init=marks(1030))
        sig = d.obj("sig~ 0.1")
        cls.rec.feed_from(sig)
        p.array("precref", size=64, dump=False)
        ref = d.obj("tabwrite~ precref")
        d.connect(sig, 0, ref, 0)
        d.at(0, ref, "bang")
        cls.rec.at_load("attackthresh 1e+309")
        cls.rec.at_load("timeconstant 0")
        cls.rec.at(2, "start")                  # fade-in 0 ... 63, attack block 64 ... 127
        # in Pd, each probed element minus float32(0.1) (a dump would round it to float32)
        for tag, array, index in cls.PROBES:
            rd, minus = d.obj("tabread " + array), d.obj(["-", f32(cls.X)])
            d.connect(rd, 0, minus, 0)
            d.watch(minus, 0, tag)
            d.at(6, rd, [index])
        cls.result = p.run(blocks=7)

    def test_ring_holds_float32_values(self):
        for tag in ("attack", "recorded"):
            self.assertEqual(self.result.values(tag), [0.0], tag)

    def test_pds_own_array_holds_the_hosts_sample(self):
        # 0.1 - float32(0.1) = -1.49e-9: only a 64-bit Pd keeps it
        want = f32(self.X - f32(self.X)) if HOST.double else 0.0
        self.assertNotEqual(f32(self.X - f32(self.X)), 0.0)
        self.assertEqual(self.result.values("tabwrite"), [want])

    def test_ring(self):
        x = f32(self.X)    # the recorder takes its input as 32-bit floats in either precision
        m = RingModel(marks(1030))
        for j, g in enumerate(fade_gains(64)):
            m.put(j, f32(g * x))
        wp = 64
        for b in range(2, 7):
            wp = m.record(wp, const(64, self.X))
        self.assertArray(self.result.array("prec"), m.a, "prec")
        self.assertEqual(self.rec.starts(self.result), [(2, 0.0)])
        self.assertEqual(self.result.values("fade"), [f32(m.a[10] - f32(self.X))])


if __name__ == "__main__":
    unittest.main()
