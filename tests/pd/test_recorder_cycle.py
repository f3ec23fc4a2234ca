"""kerfgrab~ in the real Pd: whole idle-start-record-end cycles, with the ring
checked sample by sample.

The classic whole-cycle example (N = 1024, n = 64, an attack in an idle
block, the end reported at 704) needs the recording to end 9 blocks after the
attack, so a hold of at most 9 blocks: x_holdblocks = int((sr / 64) / 14) is
8 at 8000 Hz (49 at 44100 Hz), so that case runs at 8000 Hz.
"""

import unittest

from recorder_fixtures import (DEFAULT_SILENCETHRESH, Blocks, Patch, Recorder, RecorderTestCase,
                               RingModel, attack, clear_of, decay_factor, end, f32, fade_gains,
                               hold_blocks, marks, noise, ones, silence, silence_end)

RING = 1030            # N = 1024; elements 1025 ... 1029 beyond the guard point
N, MASK = 1024, 1023


class FadeArithmetic(unittest.TestCase):
    def test_fade_gains_as_the_spec_lists_them(self):
        want = [0, 0.0380602, 0.1464466, 0.3086583, 0.5, 0.6913417, 0.8535534, 0.9619398]
        for g, w in zip(fade_gains(8), want):
            self.assertAlmostEqual(g, w, places=7)
        self.assertAlmostEqual(fade_gains(64)[-1], 0.9993978, places=7)
        self.assertEqual(len(fade_gains(64)), 64)


class DesignExample(RecorderTestCase, unittest.TestCase):
    """At 8000 Hz, n = 64: hold 8 blocks, x_decay = exp(-8 / 150).

    Blocks 0, 1 silent; 2 noise at 40 dB (the block before the attack); 3
    noise at 78.5 dB (the attack: above 70 dB and 6 dB above the envelope);
    from 4 on noise at 35 dB, below the envelope, which decays from 78.5 dB:
    still above 50 dB in block 11 (the first block after the hold), below it in
    block 12, the block written to 640 ... 703."""

    SR = 8000

    @classmethod
    def make_signal(cls):
        sig = Blocks(64, 40, lambda b: noise(64, 35, 100 + b))
        sig[0], sig[1] = silence(64), silence(64)
        sig[2] = noise(64, 40, 2)
        sig[3] = noise(64, 78.5, 3)
        return sig

    @classmethod
    def setUpClass(cls):
        p = Patch(sr=cls.SR)
        cls.sig = cls.make_signal()
        # A: the example alone
        cls.a = Recorder(p, p.device(), "cycle_a", size=RING, init=marks(RING))
        cls.a.feed(cls.sig.samples())
        # B: the example, then a "start" before block 20
        cls.b = Recorder(p, p.device(), "cycle_b", size=RING, init=marks(RING))
        cls.b.feed(cls.sig.samples())
        cls.b.at(20, "start")
        # C: the example, then an attack by level in block 20
        cls.sig_c = cls.make_signal()
        cls.sig_c[20] = noise(64, 78.5, 20)
        cls.c = Recorder(p, p.device(), "cycle_c", size=RING, init=marks(RING))
        cls.c.feed(cls.sig_c.samples())
        cls.result = p.run()

    def test_the_scenario_is_clear(self):
        s = self.sig
        self.assertEqual(hold_blocks(self.SR, 64), 8)
        self.assertGreater(s.level(3), 70 + 0.1)
        self.assertGreater(s.level(3) - s.level(2), 6 + 0.1)
        k, envs = silence_end(s.level(3), decay_factor(self.SR, 64, 150), lambda k: s.level(3 + k),
                              DEFAULT_SILENCETHRESH, 8)
        self.assertEqual(k, 9)
        clear_of(self, envs[8], 50, 0.5, "envelope of block 11")
        clear_of(self, envs[9], 50, 0.5, "envelope of block 12")
        for b in range(4, 40):
            self.assertLess(s.level(b), 70 - 1)

    def example_ring(self, m, sig):
        wp = m.start(0, sig[2], sig[3])        # fade-in 0 ... 63, attack block 64 ... 127
        self.assertEqual(wp, 128)
        for b in range(4, 13):                 # 128 ... 191, ..., 640 ... 703
            wp = m.record(wp, sig[b])
        self.assertEqual(wp, 704)
        return wp

    def test_example_reports(self):
        self.assertReports(self.result, self.a, attack(3, 0) + end(12, 704))

    def test_example_ring(self):
        # 0 ... 63: block 2 times the fade-in gains; 64 ... 127: block 3 as it
        # came; 128 ... 703: blocks 4 ... 12; 704 ... 1023 untouched; the guard
        # point 1024 a copy of index 0; 1025 ... 1029 untouched
        ring = self.result.array("cycle_a")
        s = self.sig
        gains = fade_gains(64)
        self.assertArray(ring[0:64], [f32(g * v) for g, v in zip(gains, s[2])], "fade-in")
        self.assertArray(ring[64:128], s[3], "attack block")
        self.assertArray(ring[128:704], [v for b in range(4, 13) for v in s[b]], "recorded blocks")
        self.assertArray(ring[704:1024], marks(RING)[704:1024], "unwritten")
        self.assertArray(ring[1024:1025], ring[0:1], "guard point")
        self.assertArray(ring[1025:], marks(RING)[1025:], "beyond the guard point")
        m = RingModel(marks(RING))
        self.example_ring(m, s)
        self.assertArray(ring, m.a, "whole ring")

    def test_next_start_by_message_writes_from_the_end(self):
        # the start in block 20 fades block 19 in at 704 and reports 704; hold
        # 8 and an envelope at 35 dB end it in block 28, 8 blocks of 64 after
        # 832: 1344, wrapped to 320 (the recording passes index 0 and renews
        # the guard point)
        self.assertReports(self.result, self.b, attack(3, 0) + end(12, 704) + attack(20, 704) + end(28, 320))
        m = RingModel(marks(RING))
        s = self.sig
        wp = self.example_ring(m, s)
        wp = m.start(wp, s[19], s[20])
        self.assertEqual(wp, 832)
        for b in range(21, 29):
            wp = m.record(wp, s[b])
        self.assertEqual(wp, 320)
        self.assertArray(self.result.array("cycle_b"), m.a, "cycle_b")

    def test_next_start_by_level_writes_from_the_end(self):
        s = self.sig_c
        k, envs = silence_end(s.level(20), decay_factor(self.SR, 64, 150), lambda k: s.level(20 + k),
                              DEFAULT_SILENCETHRESH, 8)
        clear_of(self, envs[k], 50, 0.5, "envelope")
        clear_of(self, envs[k - 1], 50, 0.5, "envelope")
        last = 20 + k
        self.assertReports(self.result, self.c, attack(3, 0) + end(12, 704) + attack(20, 704) +
                           end(last, (832 + 64 * k) & MASK))
        m = RingModel(marks(RING))
        wp = self.example_ring(m, s)
        wp = m.start(wp, s[19], s[20])
        for b in range(21, last + 1):
            wp = m.record(wp, s[b])
        self.assertArray(self.result.array("cycle_c"), m.a, "cycle_c")


class DefaultRateCycle(RecorderTestCase, unittest.TestCase):
    """At 44100 Hz (hold 49): an attack by level in block 4 (90 dB over 40 dB
    noise), the end when the envelope has decayed below 50 dB, a second attack
    by level in block 80 that writes from the end position."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        sig = Blocks(64, 160, lambda b: noise(64, 40, 300 + b))
        sig[4] = noise(64, 90, 4)
        sig[80] = noise(64, 90, 80)
        cls.sig = sig
        cls.rec = Recorder(p, p.device(), "cycle44", size=RING, init=marks(RING))
        cls.rec.feed(sig.samples())
        cls.result = p.run()

    def test_cycle(self):
        s, hold = self.sig, hold_blocks(44100, 64)
        d = decay_factor(44100, 64, 150)
        k1, e1 = silence_end(s.level(4), d, lambda k: s.level(4 + k), 50, hold)
        k2, e2 = silence_end(s.level(80), d, lambda k: s.level(80 + k), 50, hold)
        for envs, k in ((e1, k1), (e2, k2)):
            clear_of(self, envs[k], 50, 0.1, "envelope")
            clear_of(self, envs[k - 1], 50, 0.1, "envelope")
        self.assertGreater(k1, hold)                  # the envelope, not the hold, ends it
        self.assertLess(4 + k1, 79)
        self.assertLess(80 + k2, self.rec.computed_blocks())
        end1 = (128 + 64 * k1) & MASK
        self.assertReports(self.result, self.rec, attack(4, 0) + end(4 + k1, end1) + attack(80, end1) +
                           end(80 + k2, (end1 + 128 + 64 * k2) & MASK))
        m = RingModel(marks(RING))
        wp = m.start(0, s[3], s[4])
        for b in range(5, 4 + k1 + 1):
            wp = m.record(wp, s[b])
        self.assertEqual(wp, end1)
        wp = m.start(wp, s[79], s[80])
        for b in range(81, 80 + k2 + 1):
            wp = m.record(wp, s[b])
        self.assertArray(self.result.array("cycle44"), m.a, "cycle44")


class FadeInGains(RecorderTestCase, unittest.TestCase):
    """A block of 1.0 before a "start" (level attacks switched off with an
    infinite threshold): the ring shows the fade-in gains themselves, then the
    attack block unchanged."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.recs = {}
        for n in (8, 64, 256):
            per = max(1, 64 // n)
            d = p.device(block=n)
            rec = Recorder(p, d, "gains%d" % n, size=RING, init=marks(RING))
            rec.at_load("attackthresh 1e+309")
            sig = Blocks(n, 2 * per + 1)
            sig[2 * per - 1] = ones(n)
            sig[2 * per] = [0.5] * n
            rec.feed(sig.samples())
            rec.at(2 * per, "start")
            cls.recs[n] = rec
        cls.result = p.run()

    def test_gains(self):
        for n, rec in self.recs.items():
            with self.subTest(n=n):
                ring = self.result.array(rec.array)
                self.assertArray(ring[0:n], fade_gains(n), "fade-in")
                self.assertArray(ring[n:2 * n], [0.5] * n, "attack block")
                self.assertEqual(ring[N], ring[0])          # the guard point
                # then silence is recorded, block after block, until the run ends
                count = rec.computed_blocks()
                per = max(1, 64 // n)
                stop = 2 * n + (count - 2 * per - 1) * n
                self.assertLess(stop, N)
                self.assertArray(ring[2 * n:stop], [0.0] * (stop - 2 * n), "recorded silence")
                self.assertArray(ring[stop:N], marks(RING)[stop:N], "unwritten")
        ring8 = self.result.array("gains8")
        for g, w in zip(ring8[:8], [0, 0.0380602, 0.1464466, 0.3086583, 0.5, 0.6913417, 0.8535534, 0.9619398]):
            self.assertAlmostEqual(g, w, places=7)


if __name__ == "__main__":
    unittest.main()
