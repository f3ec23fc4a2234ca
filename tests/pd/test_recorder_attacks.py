"""kerfgrab~ in the real Pd: attacks while recording (the window and the
reported crossing), the zero-crossing rules, the hold, the guard point
across a window, and the 512-weight window of long blocks.

Window weights are 0.5 - 0.5 cos_table[k] with the host's own table entries,
read from the running Pd through [cos~] (kerfpd.cos_table; Debian's table
differs from a double-precision cosine by one ulp at a few entries).  A "start" during a
recording forces an attack while recording in the next block, whatever the
levels and the hold; a "draw" right after it stops all further writes, so the
window's part ahead of the write position (n >= 512) stays visible.
"""

import math
import unittest

from kerfpd import host
from recorder_fixtures import (Blocks, DazProbe, Patch, Recorder, RecorderTestCase,
                               RingModel, amplitude, attack, clear_of, const, cos_table,
                               decay_factor, end, f32, first_crossing, from_bits, hold_blocks,
                               marks, noise, seen_block, silence, silence_end, window_weights)

HOST = host()                          # the pd under test: whether it keeps denormals
HOLD = hold_blocks(44100, 64)          # 49
A = 0.01                               # 60 dB: below the attack threshold, above the silence threshold


def neg(samples):
    return [-v for v in samples]


def flip_at(n, j, a=A):
    """+a for the first j samples, then -a: one crossing, at offset j."""
    return [a] * j + [-a] * (n - j)


# Window scenarios: (n, ring length N, start block, attack block).
# The write position after the attack block is wp = 2n + (attack - start) n.
WINDOWS = [
    (8, 2048, 16, 48),          # wp 272: window 16 ... 23
    (64, 2048, 2, 16),          # wp 1024: window 768 ... 831
    (256, 2048, 2, 5),          # wp 1280: the window is the block just written, from 1.0
    (512, 4096, 2, 4),          # wp 2048: 1792 ... 2303, half of it ahead of the write position
    (1024, 8192, 2, 4),         # long block: 512 weights, 3840 ... 4351
    (4096, 32768, 1, 3),        # long block: 512 weights, 16128 ... 16639
]

# Crossing cases, n = 64: "start" before block 2 (the attack block 2, +A, goes
# to 64 ... 127; block b >= 3 is written from 128 + 64 (b - 3)), further
# messages, the expected reported positions of the attacks after the first.
# Blocks 0, 1 are idle noise (idle blocks never search); a block not named
# holds A with the sign of the previous block's last sample, so that it adds
# no crossing of its own.
# (name, {block: samples}, [(block, message)], [(attack block, reported position)])
CROSSINGS = [
    ("across the edge from the attack block", {3: neg(const(64, A))},
     [(6, "start")], [(6, 128)]),
    ("across the edge between recording blocks", {4: neg(const(64, A))},
     [(6, "start")], [(6, 192)]),
    ("inside a block", {4: flip_at(64, 17)},
     [(6, "start")], [(6, 209)]),
    ("a zero is never part of one", {3: const(64, 0.5 * A), 4: [0.0, -0.5 * A, -0.25 * A] + [0.125 * A] * 61},
     [(6, "start")], [(6, 195)]),
    # the draw and the new start before block 3 make block 3 (-A) the attack
    # block of a second start, reported at 128 ("draw" moved it) and written to 192 ...
    # 255; block 4, written from 256, alternates from +A: its first index counts
    ("only the first of a block", {3: neg(const(64, A)), 4: [A if k % 2 == 0 else -A for k in range(64)]},
     [(3, "draw"), (3, "start"), (6, "start")], [(3, 128), (6, 256)]),
    ("the attack block's own crossing serves the next attack",
     {4: flip_at(64, 17), 8: neg(flip_at(64, 5))},
     [(8, "start"), (12, "start")], [(8, 209), (12, 453)]),
    # with no crossing found since the latest reported start, the attack block's first index
    ("none since the start: the attack block's first index", {}, [(6, "start")], [(6, 320)]),
    ("a crossing of an earlier recording does not serve", {4: flip_at(64, 17)},
     [(10, "draw"), (14, "start"), (18, "start")], [(14, 576), (18, 896)]),
    ("reset clears it", {4: flip_at(64, 17)},
     [(10, "reset"), (14, "start"), (18, "start")], [(14, 0), (18, 320)]),
    ("tiny values of opposite sign (a product in double precision)", {3: const(64, 1e-30), 4: const(64, -1e-30)},
     [(6, "start")], [(6, 192)]),
    ("NaN is never part of one", {3: const(64, A), 4: [math.nan, -A] + [-A] * 62},
     [(6, "start")], [(6, 320)]),
    ("NaN, then a sign change", {3: const(64, A), 4: [math.nan, A, -A] + [-A] * 61},
     [(6, "start")], [(6, 194)]),
    ("infinity is", {3: const(64, A), 4: [A, -math.inf] + [-A] * 62},
     [(6, "start")], [(6, 193)]),
    # denormals act as 0 where the host takes them so (Debian's Pd: denormals-are-zero, checked
    # by a probe); elsewhere a negative denormal is as negative as any other value
    ("a denormal is part of one only where the host keeps denormals",
     {3: const(64, A), 4: [from_bits(0x80000001)] + [-A] * 63},
     [(6, "start")], [(6, 320)] if HOST.denormals_are_zero else [(6, 192)]),
]


def continued(sig, first, named):
    """Fills every block from `first` on that is not named with A carrying
    the sign of the previous block's last sample."""
    for b in range(first, len(sig)):
        if b not in named:
            last = sig[b - 1][-1]
            sig[b] = const(sig.n, -A if last < 0 else A)


class Attacks(RecorderTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        daz = DazProbe(p)
        cls.windows = {}
        for n, ring, b0, ba in WINDOWS:
            per = max(1, 64 // n)
            d = p.device(block=n)
            size = ring + 3
            rec = Recorder(p, d, "win%d" % n, size=size, init=marks(size))
            sig = Blocks(n, ba + 4, lambda b: noise(n, 60, 11 * b + n))     # above the silence threshold
            rec.feed(sig.samples())
            rec.at(b0, "start")
            rec.at(ba, "start")
            rec.at(ba + per, "draw")
            cls.windows[n] = (rec, sig)
        # an attack by level while recording, after the hold
        sig = Blocks(64, 200, lambda b: const(64, A) if b < 20 else neg(const(64, A)))
        sig[0], sig[1] = silence(64), silence(64)
        sig[2] = const(64, amplitude(80))
        sig[20] = flip_at(64, 17)                   # crossing at 128 + 17 * 64 + 17 = 1233
        sig[60] = neg(const(64, amplitude(75)))     # attack by level
        sig[80] = neg(flip_at(64, 5))               # crossing at 128 + 77 * 64 + 5 = 5061
        for b in range(81, 100):
            sig[b] = const(64, A)
        sig[100] = flip_at(64, 9)                   # crossing at 128 + 97 * 64 + 9 = 6345 (attack block)
        for b in range(101, 200):
            sig[b] = neg(const(64, A))
        cls.levelsig = sig
        cls.level = Recorder(p, p.device(), "levelatt", size=8196, init=marks(8196))
        cls.level.feed(sig.samples())
        for b in (70, 90, 100, 110):
            cls.level.at(b, "start")
        # the zero-crossing table
        cls.crossings = []
        for i, (name, blocks, msgs, want) in enumerate(CROSSINGS):
            sig = Blocks(64, 40, lambda b: const(64, A))
            sig[0], sig[1] = noise(64, 40, 1), noise(64, 40, 2)      # idle blocks never search
            for b, samples in blocks.items():
                sig[b] = samples
            continued(sig, 3, blocks)
            rec = Recorder(p, p.device(), "cross%d" % i, size=4100)
            rec.feed(sig.samples())
            rec.at(2, "start")
            for b, m in msgs:
                rec.at(b, m)
            cls.crossings.append((name, rec, want, sig))
        # two worked examples at n = 4: start before block 16 (written to
        # 0 ... 7), block 17 recorded from 8; a forced attack in block 32
        cls.small = []
        for blocks, want in (({16: [0.5, 0.5, 0.5, 0.5], 17: [0.0, -0.5, -0.25, 0.125]}, 11),
                             ({16: [-0.5, -0.5, -0.5, -0.5], 17: [0.5, -0.5, 0.5, -0.5]}, 8)):
            sig = Blocks(4, 40)
            for b, samples in blocks.items():
                sig[b] = samples
            for b in range(18, 40):
                sig[b] = [0.125 * (-1 if sig[b - 1][-1] < 0 else 1)] * 4
            rec = Recorder(p, p.device(block=4), "cross4_%d" % want, size=1030)
            rec.feed(sig.samples())
            rec.at(16, "start")
            rec.at(32, "start")
            cls.small.append((rec, want))
        # the hold, x_decay 0 (the envelope is the block's level): 80 dB blocks
        # after silence at every second block during the hold
        loud = const(64, amplitude(80))
        cls.holds = {}
        for name, loud_offsets, starts in (
                ("attack at b+49 counts", list(range(2, 47, 2)) + [49], []),
                ("attack at b+48 ignored", list(range(2, 47, 2)) + [48], []),
                ("start overrides the hold", [], [10])):
            sig = Blocks(64, 160)
            for off in loud_offsets:
                sig[2 + off] = loud
            rec = Recorder(p, p.device(), "hold%d" % len(cls.holds), size=8196)
            rec.feed(sig.samples())
            rec.at_load("timeconstant 0")
            rec.at(2, "start")
            for b in starts:
                rec.at(b, "start")
            cls.holds[name] = (rec, sig)
        # hold 1 (n = 2048 at 44100 Hz): an attack in the very next block
        sig = Blocks(2048, 8)
        sig[3] = const(2048, amplitude(80))
        rec = Recorder(p, p.device(block=2048), "hold2048", size=16390)
        rec.feed(sig.samples())
        rec.at_load("timeconstant 0")
        rec.at(2, "start")
        cls.hold1 = rec
        cls.result = p.run()
        cls.table = cos_table()
        cls.daz_on = daz.on(cls.result)

    # -- the host's table ----------------------------------------------------------------
    def test_costable_is_the_hosts(self):
        t = self.table
        self.assertEqual(len(t), 513)
        self.assertEqual((t[0], t[256], t[512]), (1.0, -1.0, 1.0))
        # it is a single-precision table: a few entries differ from a double cosine
        self.assertTrue(any(t[k] != f32(math.cos(2 * math.pi * k / 512)) for k in range(513)))
        for k in range(513):
            self.assertAlmostEqual(t[k], math.cos(2 * math.pi * k / 512), delta=2e-5)

    # -- windows ---------------------------------------------------------------------------
    def window_expectation(self, n, ring, b0, ba, sig):
        """The ring after: start in b0, blocks recorded up to ba, the window
        of ba, and (n < 64) the rest of ba's tick, recorded before the draw
        lands.  Also the write position after ba, the window's first index and
        the crossing reported at ba."""
        m = RingModel(marks(ring + 3))
        mask = ring - 1
        wp = m.start(0, sig[b0 - 1], sig[b0])
        crossing = 0
        for b in range(b0 + 1, ba + 1):
            c = first_crossing(sig[b - 1][-1], sig[b], wp, mask)
            if b < ba and c is not None:
                crossing = c
            wp = m.record(wp, sig[b])
        first = m.window(wp, n, self.table)
        after = wp
        for b in range(ba + 1, ba + max(1, 64 // n)):
            after = m.record(after, sig[b])
        return m, wp, first, crossing

    def test_window_rings(self):
        for n, ring, b0, ba in WINDOWS:
            rec, sig = self.windows[n]
            with self.subTest(n=n):
                m, wp, first, crossing = self.window_expectation(n, ring, b0, ba, sig)
                self.assertEqual(wp, 2 * n + (ba - b0) * n)
                self.assertEqual(first, wp - 256)
                self.assertArray(self.result.array(rec.array), m.a, rec.array)

    def test_window_reports(self):
        for n, ring, b0, ba in WINDOWS:
            rec, sig = self.windows[n]
            with self.subTest(n=n):
                m, wp, first, crossing = self.window_expectation(n, ring, b0, ba, sig)
                self.assertNotEqual(crossing, 0)
                # the draw ends the recording at the write position of the tick's last block
                stop = (wp + (max(1, 64 // n) - 1) * n) & (ring - 1)
                self.assertReports(self.result, rec, attack(seen_block(n, b0), 0) + attack(seen_block(n, ba), crossing) +
                                   end(seen_block(n, ba), stop))

    def test_window_of_the_spec_example(self):
        # n = 64, write position 1024 after the block: 768 ... 831 multiplied by
        # factors from 0.1464466 (k = 64) down to 0.0000376 (k = 1)
        rec, sig = self.windows[64]
        ring = self.result.array(rec.array)
        w = window_weights(self.table, 64)
        self.assertAlmostEqual(w[0], 0.1464466, delta=1e-6)     # the host's table: 0.1464461
        self.assertAlmostEqual(w[-1], 0.0000376, places=7)
        recorded = sig[13] + sig[14]                # blocks 13, 14 went to 768 ... 895
        self.assertArray(ring[768:832], [f32(wk * v) for wk, v in zip(w, recorded[:64])], "window")
        self.assertArray(ring[832:896], recorded[64:], "after the window")

    def test_window_of_256_is_the_block_just_written(self):
        rec, sig = self.windows[256]
        ring = self.result.array(rec.array)
        w = window_weights(self.table, 256)
        self.assertEqual(w[0], 1.0)
        self.assertArray(ring[1024:1280], [f32(wk * v) for wk, v in zip(w, sig[5])], "window")

    def test_long_blocks_use_512_weights(self):
        # long blocks: from 256 behind the write position, k = 512 ... 1, so that the
        # positions from 256 ahead of it on keep their marks
        for n, ring, b0, ba in WINDOWS:
            if n < 1024:
                continue
            rec, sig = self.windows[n]
            wp = 2 * n + (ba - b0) * n
            arr = self.result.array(rec.array)
            w = window_weights(self.table, n)
            self.assertEqual(len(w), 512)
            with self.subTest(n=n):
                self.assertArray(arr[wp - 256:wp], [f32(wk * v) for wk, v in zip(w, sig[ba][-256:])], "behind")
                self.assertArray(arr[wp:wp + 256], [f32(wk * v) for wk, v in zip(w[256:], marks(ring + 3)[wp:wp + 256])],
                                 "ahead")
                self.assertArray(arr[wp + 256:ring], marks(ring + 3)[wp + 256:ring], "untouched")

    # -- an attack by level while recording ---------------------------------------------------
    def test_attack_by_level_while_recording(self):
        s = self.levelsig
        self.assertGreater(s.level(60), 70 + 0.1)
        self.assertGreater(s.level(60) - s.level(59), 6 + 0.1)
        # the input ends after block 199: the envelope (60 dB) then decays and
        # ends the recording once it is below 50 dB
        count = self.level.computed_blocks()
        k, envs = silence_end(s.level(110), decay_factor(44100, 64, 150), lambda k: s.level(110 + k), 50, HOLD)
        clear_of(self, envs[k], 50, 0.01, "envelope")
        clear_of(self, envs[k - 1], 50, 0.01, "envelope")
        last = 110 + k
        self.assertGreater(last, 200)
        # 70 and 100 find no crossing since the start reported before them: each reports its
        # own first index (block b is written from 128 + 64 (b - 3)), not that start again
        want = (attack(2, 0) + attack(60, 1233) + attack(70, 4416) + attack(90, 5061) +
                attack(100, 6336) + attack(110, 6345))
        if last < count:
            want += end(last, (128 + 64 * (last - 2)) & 8191)
        self.assertReports(self.result, self.level, want)
        m = RingModel(marks(8196))
        wp = m.start(0, s[1], s[2])
        for b in range(3, min(count, last + 1)):
            wp = m.record(wp, s[b])
            if b in (60, 70, 90, 100, 110):
                m.window(wp, 64, self.table)
        self.assertArray(self.result.array("levelatt"), m.a, "levelatt")

    # -- the crossing rules ------------------------------------------------------------------
    def test_crossing_table(self):
        self.assertEqual(self.daz_on, HOST.denormals_are_zero, "the probe agrees with the host's facts")
        for name, rec, want, sig in self.crossings:
            with self.subTest(name):
                self.assertEqual(rec.starts(self.result), [(2, 0.0)] + [(b, float(v)) for b, v in want])

    def test_crossing_table_agrees_with_the_rule(self):
        # the hand-worked positions above, recomputed with the rule itself
        for name, rec, want, sig in self.crossings:
            if "earlier" in name or "reset" in name or "only the first" in name:
                continue
            with self.subTest(name):
                crossing, wp = None, 128
                for b in range(3, want[0][0]):
                    c = first_crossing(sig[b - 1][-1], sig[b], wp, 4095, daz=self.daz_on)
                    if c is not None:
                        crossing = c
                    wp += 64
                # none found: the attack block's first index, where wp has come to
                self.assertEqual(wp if crossing is None else crossing, want[0][1])

    def test_spec_examples_at_n4(self):
        for rec, want in self.small:
            with self.subTest(want=want):
                self.assertEqual(rec.starts(self.result), [(31, 0.0), (47, float(want))])

    # -- the hold ----------------------------------------------------------------------------
    def test_hold(self):
        mask = 8191
        rec, _ = self.holds["attack at b+49 counts"]
        # no crossing in these blocks: an attack reports its block's first index, 128 + 64 (b - 3)
        self.assertReports(self.result, rec, attack(2, 0) + attack(51, 3200) + end(100, (128 + 98 * 64) & mask))
        rec, _ = self.holds["attack at b+48 ignored"]
        self.assertReports(self.result, rec, attack(2, 0) + end(51, (128 + 49 * 64) & mask))
        rec, _ = self.holds["start overrides the hold"]
        self.assertReports(self.result, rec, attack(2, 0) + attack(10, 576) + end(59, (128 + 57 * 64) & mask))

    def test_hold_scenario_levels(self):
        rec, sig = self.holds["attack at b+49 counts"]
        self.assertGreater(sig.level(51), 70 + 6 + 0.1)
        self.assertEqual(sig.level(50), 0.0)

    def test_hold_of_one_block(self):
        self.assertEqual(hold_blocks(44100, 2048), 1)
        self.assertReports(self.result, self.hold1, attack(2, 0) + attack(3, 4096) + end(4, 8192))


class NoStartFromBefore(RecorderTestCase, unittest.TestCase):
    """An attack while recording starts its segment at the latest crossing only
    when that was found after the latest reported start and lies in the ring;
    otherwise at the attack block's first ring index. A start reported before
    (or one inside an earlier recording) would make a pair that wraps the
    ring, or a segment of nothing."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        # A noise burst (crossings everywhere) recorded from block 2, silence from 10: with
        # x_decay 0 the envelope is each block's level, and the end comes when the hold has run
        # out, in block 2 + 49 = 51 at 128 + 64 * 49 = 3264. A DC offset of 0.1 (80 dB) starts a
        # second recording in block 60 (fade-in from 3264, block 60 at 3328, block b > 60 at
        # 3392 + 64 (b - 61)); its step to 0.9 (99 dB) in block 110 is an attack with no crossing
        # since that start: block 110's first index, 6528.
        sig = Blocks(64, 120)
        for b in range(2, 10):
            sig[b] = noise(64, 90, b)
        for b in range(60, 120):
            sig[b] = const(64, 0.1 if b < 110 else 0.9)
        cls.dcsig = sig
        cls.dc = Recorder(p, p.device(), "dcstep", size=8200)
        cls.dc.feed(sig.samples())
        cls.dc.at_load("timeconstant 0")
        # [block~ 2048] (hold 1 block), x_decay 0: each block 7 dB above the one before is an
        # attack. Block 2 (+-a, starting +) starts at 0 (fade-in 0 ... 2047, block 2 from 2048);
        # block 3 from 4096 (-a for 17 samples, then +a: its one crossing at 4113), block 4 from
        # 6144 and block 5 from 8192 are constant and positive (no crossing); silence after.
        n = 2048
        big = Blocks(n, 8)
        a = amplitude(75)
        big[2] = [a if k % 2 == 0 else -a for k in range(n)]
        a = amplitude(82)
        big[3] = [-a] * 17 + [a] * (n - 17)
        big[4] = const(n, amplitude(89))
        big[5] = const(n, amplitude(96))
        cls.bigsig = big
        cls.big = Recorder(p, p.device(block=n), "twice2048", size=16390)
        cls.big.feed(big.samples())
        cls.big.at_load("timeconstant 0")
        # A crossing at 128 + 37 * 64 + 17 = 2513 in a ring of 4096, then the array shrunk to
        # 1025 elements (N = 1024) before block 45, whose write position 2816 becomes 768; block
        # 49 wraps to 0, block 50 is written from 64. The forced attack in block 50 finds the
        # crossing beyond the ring.
        shr = Blocks(64, 56, lambda b: const(64, A))
        shr[0], shr[1] = noise(64, 40, 1), noise(64, 40, 2)
        shr[40] = flip_at(64, 17)
        continued(shr, 41, {})
        cls.shrink = Recorder(p, p.device(), "shrunk", size=4097)
        cls.shrink.feed(shr.samples())
        cls.shrink.at(2, "start")
        cls.shrink.device.at(45, "shrunk", "resize 1025")
        cls.shrink.at(50, "start")
        # The burst of the first fixture ends its recording in block 51 at 3264 in a ring of 4096;
        # the array shrunk to 1025 elements (N = 1024) while idle makes the write position
        # 3264 & 1023 = 192, so the start asked for in block 60 fades in from 192: the position
        # it reports, not 3264, which lies beyond the ring.
        idle = Blocks(64, 64)
        for b in range(2, 10):
            idle[b] = noise(64, 90, b)
        cls.idle = Recorder(p, p.device(), "shrunkidle", size=4097)
        cls.idle.feed(idle.samples())
        cls.idle.at_load("timeconstant 0")
        cls.idle.device.at(55, "shrunkidle", "resize 1025")
        cls.idle.at(60, "start")
        cls.result = p.run()

    def test_a_dc_step_starts_at_its_block(self):
        s = self.dcsig
        self.assertGreater(s.level(110) - s.level(109), 6 + 0.1)
        self.assertGreater(s.level(60), 70 + 0.1)
        self.assertEqual(self.dc.starts(self.result), [(2, 0.0), (60, 3264.0), (110, 6528.0)])
        self.assertIn((51, "end", 3264.0), self.dc.reports(self.result))

    def test_no_start_twice_with_long_blocks(self):
        s = self.bigsig
        for b in (3, 4, 5):
            self.assertGreater(s.level(b) - s.level(b - 1), 6 + 0.1)
        self.assertEqual(first_crossing(s[2][-1], s[3], 4096, 16383), 4113)
        self.assertIsNone(first_crossing(s[3][-1], s[4], 6144, 16383))
        # block 3 finds no crossing since the start at 0 (the start block is not searched);
        # block 4 reports block 3's; block 5 finds none since that one
        self.assertReports(self.result, self.big, attack(2, 0) + attack(3, 4096) + attack(4, 4113) +
                           attack(5, 8192) + end(6, 12288))

    def test_a_crossing_beyond_a_shrunk_ring(self):
        self.assertEqual(first_crossing(A, flip_at(64, 17), 2496, 4095), 2513)
        self.assertEqual(self.shrink.starts(self.result), [(2, 0.0), (50, 64.0)])

    def test_a_start_after_the_ring_shrank_reports_where_it_fades_in(self):
        self.assertIn((51, "end", 3264.0), self.idle.reports(self.result))
        self.assertEqual(self.idle.starts(self.result), [(2, 0.0), (60, 3264.0 % 1024)])


if __name__ == "__main__":
    unittest.main()
