"""kerfgrab~ in the real Pd: block sizes 8 ... 4096 (via [block~]) at the
sample rates 44100, 48000 and 96000 Hz.

One Pd run per sample rate, one device canvas per block size n.  Each
scenario: "timeconstant 0" (x_decay 0, so the envelope is the block's own
level), noise at about 40 dB (no attack by level, below the silence
threshold), a "start", the end exactly x_holdblocks = int((sr / n) / 14)
(at least 1) blocks later, a second "start" from the end position, its end.
The ring (N = max(4096, 4n), sentinel marks beyond N) is checked sample by
sample: fade-in of the block before each start, the attack block unchanged,
every recorded block, wrap-around and the guard point.

A further canvas per rate (n = 64, default time constant, silence threshold
40 dB) ends a recording by the decay x_decay = exp(-(1000 n / sr) / 150).
"""

import unittest

from recorder_fixtures import (Blocks, Patch, Recorder, RecorderTestCase, RingModel, attack, clear_of,
                               decay_factor, end, hold_blocks, marks, noise, ones, seen_block,
                               silence, silence_end)

BLOCK_SIZES = (8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096)


def ring_n(n):
    return max(4096, 4 * n)


def plan(sr, n):
    """Blocks of the two starts and ends (a message lands only on a block
    that begins a Pd tick: a multiple of 64 / n for n < 64)."""
    per = max(1, 64 // n)
    h = hold_blocks(sr, n)
    b0 = 2 * per
    b1 = -(-(b0 + h + 3) // per) * per
    return b0, b0 + h, b1, b1 + h


class RateMixin(RecorderTestCase):
    SR = None

    @classmethod
    def setUpClass(cls):
        p = Patch(sr=cls.SR)
        cls.cases = {}
        for n in BLOCK_SIZES:
            b0, e0, b1, e1 = plan(cls.SR, n)
            size = ring_n(n) + 4
            d = p.device(block=n)
            rec = Recorder(p, d, "ring%d_%d" % (cls.SR, n), size=size, init=marks(size))
            sig = Blocks(n, e1 + 3, lambda b: noise(n, 40, b * 7 + n))
            rec.feed(sig.samples())
            rec.at_load("timeconstant 0")
            rec.at(b0, "start")
            rec.at(b1, "start")
            cls.cases[n] = (rec, sig)
        d = p.device()
        cls.decay = Recorder(p, d, "decay%d" % cls.SR, size=1030)
        cls.decay.feed(silence(64) + ones(64))
        cls.decay.at_load("silencethresh 40")
        cls.decay.at(1, "start")
        cls.result = p.run()

    def test_holds_differ(self):
        holds = [hold_blocks(self.SR, n) for n in BLOCK_SIZES]
        self.assertEqual(holds, sorted(holds, reverse=True))
        self.assertEqual(holds[-1], 1)

    def test_reports(self):
        for n in BLOCK_SIZES:
            rec, sig = self.cases[n]
            b0, e0, b1, e1 = plan(self.SR, n)
            h, mask = hold_blocks(self.SR, n), ring_n(n) - 1
            end0 = (2 * n + h * n) & mask
            end1 = (end0 + 2 * n + h * n) & mask
            with self.subTest(n=n, hold=h):
                self.assertLess(e1, rec.computed_blocks())
                want = (attack(seen_block(n, b0), 0) + end(seen_block(n, e0), end0) +
                        attack(seen_block(n, b1), end0) + end(seen_block(n, e1), end1))
                self.assertReports(self.result, rec, want)

    def test_ring(self):
        for n in BLOCK_SIZES:
            rec, sig = self.cases[n]
            b0, e0, b1, e1 = plan(self.SR, n)
            with self.subTest(n=n):
                for b in range(len(sig)):
                    self.assertLess(sig.level(b), 50 - 1)
                m = RingModel(marks(ring_n(n) + 4))
                wp = m.start(0, sig[b0 - 1], sig[b0])
                for b in range(b0 + 1, e0 + 1):
                    wp = m.record(wp, sig[b])
                wp = m.start(wp, sig[b1 - 1], sig[b1])
                for b in range(b1 + 1, e1 + 1):
                    wp = m.record(wp, sig[b])
                self.assertArray(self.result.array(rec.array), m.a, rec.array)

    def test_decay(self):
        h = hold_blocks(self.SR, 64)
        d = decay_factor(self.SR, 64, 150)
        k, envs = silence_end(100.0, d, lambda k: 0.0, 40, h)
        clear_of(self, envs[k], 40, 1e-3, "envelope")
        self.assertGreater(k, h)
        self.assertReports(self.result, self.decay, attack(1, 0) + end(1 + k, (128 + 64 * k) & 1023))


class Rate44100(RateMixin, unittest.TestCase):
    SR = 44100


class Rate48000(RateMixin, unittest.TestCase):
    SR = 48000


class Rate96000(RateMixin, unittest.TestCase):
    SR = 96000


if __name__ == "__main__":
    unittest.main()
