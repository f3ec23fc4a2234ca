"""kerfgrab~ with several arrays in the real Pd: K channels in lock-step.

`[kerfgrab~ A1 ... AK]` has one signal inlet per array and one detector for
all of them: a block's level is powtodb of the mean square over all K x n
samples, and the zero crossing that closes a segment is searched in channel 1.
Every ring gets the same writes at the same positions, so a channel whose
samples are f(x), for an f that keeps every square and commutes with the
flush test and with multiplying by a gain (f = x, -x, |x|, -|x|), gets the
ring f(mono ring) of a mono recorder fed x, and every report of the mono
recorder.  Channel 1 decides the crossings: a channel 2 of |x| has none.

Binding: the rings run with N = the smallest ring length of the K arrays; an
array that cannot be bound gives its console line and the recorder records
nothing until a DSP build binds all K, while every array found is still
marked as used in DSP.  More than 64 arrays are refused at creation.

`-m`: the K channels from one multichannel inlet, on a Pd with multichannel
signals (Pd 0.54 and later: expected to work there, fed by [snake~ in K]);
on an older Pd the object is refused at creation with its line.
"""

import unittest

from kerfpd import host
from recorder_fixtures import (FLOAT_TEMPLATE_BAD, FLOAT_TEMPLATE_PLAIN, Blocks, Patch, Recorder,
                               RecorderTestCase, RingModel, attack, diff_f32, f32, hold_blocks,
                               marks, noise, silence)

HOLD = hold_blocks(44100, 64)
HOST = host()
SIZE = 1030                      # N = 1024: the ring wraps, guard point 1024, 1025 ... 1029 untouched
# N = 8192 for the lock-step signal: its second recording wraps through index 0 but leaves the
# window of the attack while recording (about index 3456) in place
LOCK_SIZE = 8200

TRANSFORMS = {
    "x": lambda v: v,
    "-x": lambda v: -v,
    "|x|": abs,
    "-|x|": lambda v: -abs(v),
}


def lockstep_signal():
    """An attack from idle (block 5), a held stretch, an attack while recording
    (block 60), an end by silence, then a "start" (block 150) over a quiet
    stretch below the attack threshold, and its end after the hold."""
    def block(b):
        if b == 5:
            return noise(64, 90, b)
        if 6 <= b < 60:
            return noise(64, 78, b)
        if b == 60:
            return noise(64, 96, b)
        if 61 <= b < 71:
            return noise(64, 80, b)
        if 148 <= b < 161:
            return noise(64, 65, b)
        return silence(64)
    return Blocks(64, 230, block)


def names(prefix, k):
    return ["%s%d" % (prefix, c + 1) for c in range(k)]


class LockStep(RecorderTestCase, unittest.TestCase):
    """Mono and K-channel recorders side by side on the same signal."""

    CASES = [
        ("two identical", ["x", "x"]),
        ("four identical", ["x", "x", "x", "x"]),
        ("negated", ["x", "-x"]),
        ("four kinds", ["x", "-x", "|x|", "-|x|"]),
        ("crossings in channel 1 only", ["x", "|x|"]),
    ]

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device()
        cls.sig = lockstep_signal()
        base = cls.sig.samples()
        cls.mono = Recorder(p, d, "mono", size=LOCK_SIZE, init=marks(LOCK_SIZE))
        src = cls.mono.feed(base)
        cls.mono.at(150, "start")
        cls.cases = []
        inputs = {"x": src}
        for i, (label, kinds) in enumerate(cls.CASES):
            arrays = names("lk%d_" % i, len(kinds))
            for a, kind in zip(arrays, kinds):
                p.array(a, values=[TRANSFORMS[kind](v) for v in marks(LOCK_SIZE)])
            rec = Recorder(p, d, text="kerfgrab~ " + " ".join(arrays), name="lk%d" % i)
            for c, kind in enumerate(kinds):
                if kind not in inputs:
                    inputs[kind] = d.input([TRANSFORMS[kind](v) for v in base])
                d.connect(inputs[kind], 0, rec.obj, c)
            rec.at(150, "start")
            cls.cases.append((label, kinds, arrays, rec))
        cls.result = p.run()

    def test_the_scenario_has_every_event(self):
        kinds = [k for _, k, _ in self.mono.reports(self.result) if k != "state"]
        self.assertEqual(kinds, ["start", "start", "end", "start", "end"])
        starts = self.mono.starts(self.result)
        self.assertEqual([b for b, _ in starts], [5, 60, 150])
        self.assertEqual(self.result.output("dsp") + self.result.output("run"), [])

    def test_every_report_is_the_mono_one(self):
        expected = self.mono.reports(self.result)
        for label, _, _, rec in self.cases:
            with self.subTest(label):
                self.assertEqual(rec.reports(self.result), expected)

    def test_every_ring_is_the_mono_ring_transformed(self):
        mono = self.result.array("mono")
        # the last recording wrapped through index 0 (the guard point mirrors it) and ended
        # below the window of the attack while recording in block 60, which starts 256 behind
        # the write position after that block (the start in block 5 wrote 2 blocks from 0)
        window = 2 * 64 + 64 * (60 - 5) - 256
        ends = [v for _, kind, v in self.mono.reports(self.result) if kind == "end"]
        last_start = self.mono.starts(self.result)[-1][1]
        self.assertLess(ends[-1], last_start)
        self.assertLess(ends[-1], window)
        self.assertEqual(mono[8192], mono[0])
        self.assertNotEqual(mono[0], marks(LOCK_SIZE)[0])
        self.assertEqual(mono[8193:], marks(LOCK_SIZE)[8193:])
        for label, kinds, arrays, _ in self.cases:
            for a, kind in zip(arrays, kinds):
                with self.subTest(label, array=a):
                    # zeros compare without their sign: the ring holds +0.0 for every flushed value
                    expected = [f32(TRANSFORMS[kind](v)) for v in mono]
                    diff = diff_f32(self.result.array(a), expected)
                    if diff:
                        self.fail("%s: %s" % (a, diff))


class Level(RecorderTestCase, unittest.TestCase):
    """The level is the mean square over all K x n samples: a block of +-1.0
    in one channel of K (the others silent) has mean power 1/K, a level of
    100 + 10 log10(1/K) dB: 96.99 dB for K = 2, 93.98 dB for K = 4. A block
    attacks when that level is above attackthresh."""

    ONES = [(-1.0 if k % 2 else 1.0) for k in range(64)]
    CASES = [
        # attackthresh, the channels that carry +-1.0 (the others silent), K, attack?
        (98, (0, 1), 2, True),       # 100 dB
        (98, (0,), 2, False),        # 96.99 dB
        (95, (0,), 2, True),
        (95, (1,), 2, True),         # the loud channel need not be channel 1
        (98, (1,), 2, False),
        (95, (3,), 4, False),        # 93.98 dB
        (93, (3,), 4, True),
        (95, (1, 2), 4, True),       # 96.99 dB
    ]

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device()
        signal = [0.0] * (5 * 64) + cls.ONES * 5
        loud, quiet = d.input(signal), d.input([0.0] * len(signal))
        cls.recs = []
        for i, (thresh, loud_channels, k, _) in enumerate(cls.CASES):
            arrays = names("lv%d_" % i, k)
            for a in arrays:
                p.array(a, values=marks(SIZE), dump=False)
            rec = Recorder(p, d, text="kerfgrab~ " + " ".join(arrays), name="lv%d" % i)
            for c in range(k):
                d.connect(loud if c in loud_channels else quiet, 0, rec.obj, c)
            rec.at_load("attackthresh %d" % thresh)
            cls.recs.append(rec)
        cls.result = p.run(blocks=10)

    def test_attack_by_the_mean_over_all_channels(self):
        for (thresh, loud_channels, k, attacks), rec in zip(self.CASES, self.recs):
            with self.subTest(thresh=thresh, loud=loud_channels, k=k):
                self.assertEqual(rec.starts(self.result), [(5, 0.0)] if attacks else [])


class GuardPoints(RecorderTestCase, unittest.TestCase):
    """Each ring's own guard point, renewed by a start that wraps through
    index 0 (ring 1024: a first recording stopped by "draw" at 960, then a
    start there), with no recording block after it that begins at 0."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device()
        cls.sig = Blocks(64, 24, lambda b: noise(64, 40, b + 990))
        p.array("gp1", values=marks(SIZE))
        p.array("gp2", values=[-v for v in marks(SIZE)])
        cls.rec = Recorder(p, d, text="kerfgrab~ gp1 gp2", name="gp")
        d.connect(d.input(cls.sig.samples()), 0, cls.rec.obj, 0)
        d.connect(d.input([-v for v in cls.sig.samples()]), 0, cls.rec.obj, 1)
        for b, message in ((2, "start"), (16, "draw"), (17, "start"), (18, "draw")):
            cls.rec.at(b, message)
        cls.result = p.run(blocks=24)

    def test_each_ring_gets_its_own_guard_point(self):
        s = self.sig
        self.assertEqual(self.rec.starts(self.result), [(2, 0.0), (17, 960.0)])
        for name, sign in (("gp1", 1), ("gp2", -1)):
            m = RingModel([sign * v for v in marks(SIZE)])
            blk = lambda b: [sign * v for v in s[b]]
            wp = m.start(0, blk(1), blk(2))
            for b in range(3, 16):
                wp = m.record(wp, blk(b))
            self.assertEqual(wp, 960)
            m.start(wp, blk(16), blk(17))
            self.assertArray(self.result.array(name), m.a, name)
            self.assertEqual(self.result.array(name)[1024], self.result.array(name)[0])


class Binding(RecorderTestCase, unittest.TestCase):
    """One array missing, then renamed into place; arrays of different sizes;
    an array of one element grown; a bad template; 64 arrays, and 65."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device(name="mcbind")
        cls.sig = Blocks(64, 140, lambda b: noise(64, 40, b + 900))
        src = d.input(cls.sig.samples())
        cls.src = src

        # "bm1" exists, "bm2" does not until "spare" is renamed at block 9; resizing bm1 at block 5
        # rebuilds the chain: it is marked as used in DSP although the recorder is not bound
        p.array("bm1", values=marks(SIZE))
        p.array("spare", values=marks(SIZE, 3000), dump=False)
        p.dump("bm2")
        cls.missing = Recorder(p, d, text="kerfgrab~ bm1 bm2", name="missing")
        for c in range(2):
            d.connect(src, 0, cls.missing.obj, c)
        cls.missing.at(2, "start")
        d.at(5, "bm1", "resize %d" % (SIZE + 1))
        d.at(9, "spare", "rename bm2")
        d.at(11, None, "; pd dsp 0; pd dsp 1")

        # sizes differ: N is the smallest ring length, in either order; "ref" records alone
        cls.ref = Recorder(p, d, "ref", size=SIZE, init=marks(SIZE))
        cls.ref.feed_from(src)
        cls.ref.at(20, "start")
        cls.sized = []
        for label, sizes in (("big first", (4100, SIZE)), ("small first", (SIZE, 2052))):
            arrays = names("bs%d_" % len(cls.sized), 2)
            for a, size in zip(arrays, sizes):
                p.array(a, values=marks(size))
            rec = Recorder(p, d, text="kerfgrab~ " + " ".join(arrays), name="bs%d" % len(cls.sized))
            for c in range(2):
                d.connect(src, 0, rec.obj, c)
            rec.at(20, "start")
            cls.sized.append((label, arrays, sizes, rec))

        # fewer than 2 elements: refused with its line, bound once resized (marked used in DSP)
        p.array("tn1", values=marks(SIZE))
        p.array("tn2", values=[7.0])
        cls.tiny = Recorder(p, d, text="kerfgrab~ tn1 tn2", name="tiny")
        for c in range(2):
            d.connect(src, 0, cls.tiny.obj, c)
        cls.tiny.at(2, "start")
        d.at(7, "tn2", "resize %d" % SIZE)
        cls.result = p.run(blocks=140)

    def test_missing_array_lines(self):
        r = self.result
        line = "error: kerfgrab~: bm2: no such array"
        self.assertEqual([l.raw for l in r.lines("dsp")].count(line), 1)
        self.assertEqual([l.block for l in r.lines("run") if l.raw == line], [5, 7])

    def test_missing_array_records_nothing_until_all_are_bound(self):
        # the start waits for block 11, the chain rebuilt there cleared the look-back buffer
        s = self.sig
        self.assertEqual(self.missing.starts(self.result), [(11, 0.0)])
        for name, init in (("bm1", marks(SIZE) + [0.0]), ("bm2", marks(SIZE, 3000))):
            m = RingModel(init)
            wp = m.start(0, silence(64), s[11])
            for b in range(12, 11 + HOLD + 1):
                wp = m.record(wp, s[b])
            self.assertArray(self.result.array(name), m.a, name)

    def test_sizes_differ_rings_run_with_the_smallest(self):
        ref = self.result.array("ref")
        expected = self.ref.reports(self.result)
        self.assertEqual([b for b, _ in self.ref.starts(self.result)], [20])
        for label, arrays, sizes, rec in self.sized:
            with self.subTest(label):
                self.assertEqual(rec.reports(self.result), expected)
                for a, size in zip(arrays, sizes):
                    got = self.result.array(a)
                    self.assertArray(got[:1025], ref[:1025], a)
                    self.assertArray(got[1025:], marks(size)[1025:], a + " above the guard point")

    def test_tiny_array_line_then_bound_when_resized(self):
        r = self.result
        line = "error: kerfgrab~: tn2: array needs at least 2 elements"
        self.assertEqual([l.raw for l in r.lines("dsp")].count(line), 1)
        self.assertEqual([l.block for l in r.lines("run") if l.raw == line], [5])
        self.assertEqual(self.tiny.starts(r), [(7, 0.0)])
        m = RingModel(marks(SIZE))
        wp = m.start(0, silence(64), self.sig[7])
        for b in range(8, 7 + HOLD + 1):
            wp = m.record(wp, self.sig[b])
        self.assertArray(r.array("tn1"), m.a, "tn1")


class BadTemplate(RecorderTestCase, unittest.TestCase):
    """A bad float template at the dsp call: a line per array, no ring work;
    bound at the next DSP build with the template restored."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device()
        cls.sig = Blocks(64, 70, lambda b: noise(64, 40, b + 950))
        p.array("bt1", values=marks(SIZE))
        p.array("bt2", values=marks(SIZE, 2000))
        cls.rec = Recorder(p, d, text="kerfgrab~ bt1 bt2", name="bt")
        src = d.input(cls.sig.samples())
        for c in range(2):
            d.connect(src, 0, cls.rec.obj, c)
        cls.rec.at(2, "start")
        d.at_load(FLOAT_TEMPLATE_BAD)
        d.at(0, FLOAT_TEMPLATE_PLAIN)
        d.at(4, None, "; pd dsp 0; pd dsp 1")
        cls.result = p.run(blocks=70)

    def test_a_line_per_array(self):
        self.assertEqual(self.result.output("dsp"), [
            "error: bt1: needs floating-point 'y' field", "error: bt1: bad template for kerfgrab~",
            "error: bt2: needs floating-point 'y' field", "error: bt2: bad template for kerfgrab~"])
        self.assertEqual(self.result.output("run"), [])

    def test_records_once_bound(self):
        self.assertEqual(self.rec.starts(self.result), [(4, 0.0)])
        for name, init in (("bt1", marks(SIZE)), ("bt2", marks(SIZE, 2000))):
            m = RingModel(init)
            wp = m.start(0, silence(64), self.sig[4])
            for b in range(5, 4 + HOLD + 1):
                wp = m.record(wp, self.sig[b])
            self.assertArray(self.result.array(name), m.a, name)


class ManyArrays(RecorderTestCase, unittest.TestCase):
    """64 arrays record as one; 65 are refused at creation."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device()
        cls.sig = Blocks(64, 70, lambda b: noise(64, 40, b + 970))
        cls.ref = Recorder(p, d, "many_ref", size=SIZE, init=marks(SIZE))
        src = cls.ref.feed(cls.sig.samples())
        cls.ref.at(2, "start")
        cls.arrays = names("ma", 64)
        for a in cls.arrays:
            p.array(a, values=marks(SIZE))
        cls.rec = Recorder(p, d, text="kerfgrab~ " + " ".join(cls.arrays), name="many")
        for c in range(64):
            d.connect(src, 0, cls.rec.obj, c)
        cls.rec.at(2, "start")
        d.obj("kerfgrab~ " + " ".join(names("mb", 65)))
        cls.result = p.run(blocks=70, allow_create_errors=True)

    def test_64_arrays_record_as_one(self):
        self.assertEqual([b for b, _ in self.ref.starts(self.result)], [2])
        self.assertEqual(self.rec.reports(self.result), self.ref.reports(self.result))
        ref = self.result.array("many_ref")
        for a in self.arrays:
            self.assertArray(self.result.array(a), ref, a)

    def test_65_arrays_refused(self):
        r = self.result
        self.assertEqual(r.creation_errors, ["kerfgrab~ " + " ".join(names("mb", 65)) + " ... couldn't create"])
        self.assertIn("error: kerfgrab~: at most 64 arrays, 65 given", r.output("load"))


class Multichannel(RecorderTestCase, unittest.TestCase):
    """`-m`: on a Pd with multichannel signals the K channels come from one
    inlet ([snake~ in K]) and record as K inlets do; a wrong channel count is
    a line at DSP time and nothing is recorded; a multichannel signal at an
    inlet of a recorder without -m, likewise. On an older Pd `-m` is refused
    at creation."""

    REFUSED = "error: kerfgrab~: -m needs a Pd with multichannel signals (0.54 or later)"

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device()
        cls.sig = lockstep_signal()
        base = cls.sig.samples()
        cls.ref = Recorder(p, d, text="kerfgrab~ mr1 mr2", name="mref")
        for a in ("mr1", "mr2"):
            p.array(a, values=marks(SIZE))
        src = d.input(base)
        neg = d.input([-v for v in base])
        d.connect(src, 0, cls.ref.obj, 0)
        d.connect(neg, 0, cls.ref.obj, 1)
        cls.ref.at(150, "start")
        for a in ("mm1", "mm2", "mw1", "mw2", "mn1"):
            p.array(a, values=marks(SIZE))
        if not HOST.multichannel:
            # refused: no object, so nothing to watch or connect
            d.obj("kerfgrab~ -m mm1 mm2")
            d.obj("kerfgrab~ -m mw1 mw2")
        else:
            cls.multi = Recorder(p, d, text="kerfgrab~ -m mm1 mm2", name="multi")
            cls.wrong = Recorder(p, d, text="kerfgrab~ -m mw1 mw2", name="wrong")
            cls.multi.at(150, "start")
            cls.wrong.at(2, "start")
            two, three = d.obj("snake~ in 2"), d.obj("snake~ in 3")
            for c, s in enumerate((src, neg)):
                d.connect(s, 0, two, c)
                d.connect(s, 0, three, c)
            d.connect(src, 0, three, 2)
            d.connect(two, 0, cls.multi.obj, 0)
            d.connect(three, 0, cls.wrong.obj, 0)
            cls.nom = Recorder(p, d, text="kerfgrab~ mn1", name="nom")
            d.connect(two, 0, cls.nom.obj, 0)
            cls.nom.at(2, "start")
        cls.result = p.run(allow_create_errors=not HOST.multichannel)

    def test_refused_without_multichannel_signals(self):
        r = self.result
        if HOST.multichannel:
            self.assertEqual(r.creation_errors, [])
            self.assertNotIn(self.REFUSED, r.output("load"))
        else:
            self.assertEqual(r.creation_errors, ["kerfgrab~ -m mm1 mm2 ... couldn't create",
                                                 "kerfgrab~ -m mw1 mw2 ... couldn't create"])
            self.assertEqual(r.output("load").count(self.REFUSED), 2)

    def test_one_multichannel_inlet_records_as_k_inlets(self):
        r = self.result
        self.assertEqual([b for b, _ in self.ref.starts(r)], [5, 60, 150])
        if not HOST.multichannel:
            for a in ("mm1", "mm2"):
                self.assertArray(r.array(a), marks(SIZE), a)
            return
        self.assertEqual(self.multi.reports(r), self.ref.reports(r))
        for m, ref in (("mm1", "mr1"), ("mm2", "mr2")):
            self.assertArray(r.array(m), r.array(ref), m)

    def test_wrong_channel_count(self):
        r = self.result
        if not HOST.multichannel:
            self.assertEqual(r.output("dsp"), [])
            return
        self.assertEqual(sorted(r.output("dsp")), sorted([
            "error: kerfgrab~: mw1: 3 channels at the inlet for 2 arrays: nothing is recorded",
            "error: kerfgrab~: mn1: 2 channels at inlet 1: a multichannel signal needs -m: nothing is recorded"]))
        for rec, arrays in ((self.wrong, ("mw1", "mw2")), (self.nom, ("mn1",))):
            self.assertEqual(rec.reports(r), [])
            for a in arrays:
                self.assertArray(r.array(a), marks(SIZE), a)


if __name__ == "__main__":
    unittest.main()
