"""kerfvoice~'s block routine in the real host: interpolated reads, the guard
point, the fading tail and its window, runs inside a block, negative positions
of a backward tail, and positions at the ends of the number range.

Expected outputs follow the documented arithmetic: a segment sample is
s = (r[k] + f * (r[k + 1] - r[k])) * gain in double, with k the truncated
position masked to the ring and f the rest; a tail sample adds
(t * fadegain) * w(fadeleft), w(k) = 0.5 - 0.5 * cos_table[k] with the table
read from the running Pd; the sum is rounded to float32 once.  Positions are
start + count * speed in double.  The worked examples are written out by hand;
the player_fixtures.Voice model (the same formulas, sample by sample) fills in
whole captures.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import Patch, f32  # noqa: E402
from player_fixtures import VoiceRig, console, noise, nonzero_run, weight  # noqa: E402

W16 = [float(i) for i in range(16)] + [0.0]           # ring[i] = i, guard = ring[0]
W16G = [float(i) for i in range(16)] + [100.0]        # a guard point that shows
# N = 128 with ring[i] = i (index 16 is 0), cut down to the 17 elements of W16
W128 = [float(i) for i in range(128)] + [0.0]
W128[16] = 0.0
HALF = noise(512, seed=3) + [0.0] * 512 + [0.0]       # zeros at 512 ... 1023
HALF[1024] = HALF[0]
ONES = [1.0] * 512 + [0.0] * 512 + [1.0]
SHRINK = noise(1025, seed=11)                         # N = 1024, then resized to 65: N = 64
BIG = noise(257, seed=5)                              # N = 256
WIDE = noise(65537, seed=9)                           # N = 65536
SILENT = (600, 700)
START_HIGH = 2147483520.0                             # the largest float below 2^31
END_HIGH = 2147483392.0                               # the float below that

# fadeleft: the weight sin^2(pi fadeleft / 512), rounded by hand to a few digits
WEIGHTS = [(256, 1.0), (255, 0.99996), (192, 0.85355), (128, 0.5), (100, 0.33156),
           (64, 0.14645), (10, 0.00376), (3, 0.000339), (1, 0.0000376)]


class BlockRoutine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        for name, values in (("w16", W16), ("w16g", W16G), ("w128", W128), ("half", HALF), ("ones", ONES),
                             ("shrink", SHRINK), ("big", BIG), ("wide", WIDE)):
            p.array(name, values=values, dump=(name in ("shrink", "w128")))
        cls.rigs = []

        def rig(array, values, blocks, block=64):
            r = VoiceRig(p, array, values, blocks=blocks, block=block)
            cls.rigs.append(r)
            return r

        # N = 16, blocks of 8: segment at 18.0 (index 2), speed 0.5. At 0.5 a
        # segment has an even length (2 d): (2, 5) gives 4 samples, (2, 6) 6
        cls.plain = []
        for end in (5, 6):
            r = rig("w16", W16, 2, block=8)
            r.send(0, 0.5)
            r.send(0, "cuepoints", 2, end)
            cls.plain.append(r)
        # ... and with a tail of 3 left at 25.0 (index 9), speed -1, gain 1. A
        # segment of N = 16 lasts at most 14 samples, so the one that leaves this
        # tail starts in a ring of 128: 5 -> 73 backward (67 samples from 200.0)
        # reads 72 down to 9 in block 0; the ring is cut to N = 16 and the next
        # pair hands the 3 samples left over
        r = cls.tailed = rig("w128", W128, 3)
        r.send(0, "interrupt", 1)
        r.send(0, -1)
        r.send(0, "cuepoints", 5, 73)
        r.host(1, "; w128 resize 17", model=lambda m: m.bind(W128[:17]))
        r.send(1, 0.5)
        r.send(1, "cuepoints", 2, 6)
        # N + 15.5 reads index 15 and the guard point
        r = cls.guard = rig("w16g", W16G, 2, block=8)
        r.send(0, 1)
        r.send(0, "cuepoints", 15.5, 1)

        # a 3-sample segment over a 256-sample tail: runs inside the block
        r = cls.runs = rig("half", HALF, 7)
        r.send(0, "interrupt", 1)
        r.send(0, 1)
        r.send(0, "cuepoints", 10, 500)
        r.send(1, "cuepoints", 100, 104)

        # a segment between ring samples, with a gain, over a tail: one rounding
        r = cls.summed = rig("half", HALF, 6)
        r.send(0, "interrupt", 1)
        r.send(0, 1)
        r.send(0, "cuepoints", 10, 500)
        r.send(1, "compensation", 0.3)
        r.send(1, 0.75)
        r.send(1, "cuepoints", 100, 400)

        # the window: a tail over ones, handed over to a segment of length 0
        r = cls.window = rig("ones", ONES, 6)
        r.send(0, "interrupt", 1)
        r.send(0, 1)
        r.send(0, "cuepoints", 10, 500)
        r.send(1, 2)
        r.send(1, "cuepoints", 5, 5)                 # d = -1, -1 / 2 truncates to 0

        # a backward tail reaches negative positions: N = 1024 shrinks to 64
        # while a segment at -0.5 plays on (its length counted in the big ring)
        r = cls.negative = rig("shrink", SHRINK, 7)
        r.send(0, "interrupt", 1)
        r.send(0, -0.5)
        r.send(0, "cuepoints", 100, 897)             # from 1920.0; 1592 samples
        r.host(1, "; shrink resize 65", model=lambda m: m.bind(SHRINK[:65]))
        r.send(2, -2)
        r.send(2, "cuepoints", 5, 5)                 # length 0: the tail alone

        # minspeed 0 and tiny speeds: the length stops at 2^31 - 1
        cls.tiny = {}
        for speed in (1e-30, -1e-30, 1e-9):
            r = cls.tiny[speed] = rig("half", HALF, 17)
            r.send(0, "minspeed", 0)
            r.send(0, speed)
            r.send(0, "cuepoints", 10, 20)
            r.send(3, "cuepoints", 30, 40)           # mode 0: ignored, it still plays
            r.send(12, "interrupt", 1)
            r.send(12, 1)
            r.send(12, "cuepoints", *SILENT)

        # positions beyond the 32-bit range
        cls.high = {}
        for label, array, values, speed, pair in (
                ("from 2^31", "big", BIG, 1.0, (START_HIGH, 5)),
                ("from 2^31 at 0.5", "big", BIG, 0.5, (START_HIGH, 5)),
                ("backward across 2^31", "big", BIG, -1.0, (5, START_HIGH)),
                ("speed 1000", "wide", WIDE, 1000.0, (START_HIGH, END_HIGH)),     # 65407 / 1000
                ("speed -1000", "wide", WIDE, -1000.0, (START_HIGH, END_HIGH)),
                ("speed 1e9", "wide", WIDE, 1e9, (0, 65535))):
            r = cls.high[label] = rig(array, values, 6)
            r.send(0, speed)
            r.send(0, "cuepoints", *pair)

        cls.result = p.run()

    def test_worked_example_segment(self):
        out = self.plain[0].check(self, self.result)
        self.assertEqual(out[:8], [2.0, 2.5, 3.0, 3.5, 0.0, 0.0, 0.0, 0.0])
        self.assertEqual(self.plain[0].reports(self.result), [(-1, 1.0), (7, 0.0)])   # 8 per tick
        out = self.plain[1].check(self, self.result)
        self.assertEqual(out[:8], [2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 0.0, 0.0])

    def test_worked_example_with_tail(self):
        out = self.tailed.check(self, self.result)
        self.assertEqual(self.result.array("w128"), W16)
        self.assertEqual(out[:64], [0.0 if i == 16 else float(i) for i in range(72, 8, -1)])
        seg = [2.0, 2.5, 3.0, 3.5, 4.0, 4.5] + [0.0] * 58
        tail = [9.0 * weight(3), 8.0 * weight(2), 7.0 * weight(1)] + [0.0] * 61
        self.assertEqual(out[64:128], [f32(s + t) for s, t in zip(seg, tail)])
        for got, about in zip(out[64:67], (2.00305, 2.50120, 3.00026)):
            self.assertAlmostEqual(got, about, delta=6e-6)
        self.assertEqual(self.tailed.reports(self.result), [(-1, 1.0), (0, 1.0), (1, 0.0)])

    def test_guard_point(self):
        out = self.guard.check(self, self.result)
        self.assertEqual(out[:2], [57.5, 0.0])       # (ring[15] + ring[16]) / 2

    def test_segment_and_tail_in_runs(self):
        out = self.runs.check(self, self.result)
        both = [f32(HALF[100 + c] + HALF[73 + c] * weight(256 - c)) for c in range(3)]
        alone = [f32(HALF[73 + c] * weight(256 - c)) for c in range(3, 64)]
        self.assertEqual(out[64:128], both + alone)
        self.assertEqual(nonzero_run(out, 128), 192)             # the tail's other three blocks
        self.assertEqual(self.runs.reports(self.result), [(-1, 1.0), (0, 1.0), (4, 0.0)])

    def test_segment_and_tail_summed_in_double(self):
        out = self.summed.check(self, self.result)
        gain = f32(1.3)
        once, twice = [], []
        for c in range(64):
            p = 100 + 0.75 * c
            k, f = int(p), p - int(p)
            s = (HALF[k] + f * (HALF[k + 1] - HALF[k])) * gain
            t = HALF[73 + c] * weight(256 - c)
            once.append(f32(s + t))
            twice.append(f32(f32(s) + t))
        self.assertEqual(out[64:128], once)
        self.assertNotEqual(once, twice)             # the case tells the two apart

    def test_window_of_a_full_tail(self):
        out = self.window.check(self, self.result)
        self.assertEqual(out[64:320], [f32(weight(k)) for k in range(256, 0, -1)])
        self.assertEqual(out[320:384], [0.0] * 64)
        for fadeleft, about in WEIGHTS:
            with self.subTest(fadeleft=fadeleft):
                got = out[64 + 256 - fadeleft]
                self.assertAlmostEqual(got / about, 1.0, delta=1e-4 if about > 0.01 else 2e-3)
        self.assertEqual(out[64], 1.0)
        self.assertEqual(self.window.reports(self.result), [(-1, 1.0), (0, 1.0), (4, 0.0)])

    def test_backward_tail_through_negative_positions(self):
        out = self.negative.check(self, self.result)
        r = SHRINK[:65]
        self.assertEqual(self.result.array("shrink"), r)
        # the tail starts at 64.0 (index 0, the last one read) and moves by -0.5
        at = 128
        self.assertEqual(out[at], f32(r[0]))                                # 64.0, weight 1
        self.assertEqual(out[at + 129], f32((r[0] - 0.5 * (r[1] - r[0])) * weight(127)))   # -0.5
        self.assertEqual(out[at + 130], f32(r[63] * weight(126)))                          # -1.0
        self.assertEqual(out[at + 131], f32((r[63] - 0.5 * (r[64] - r[63])) * weight(125)))  # -1.5
        self.assertEqual(self.negative.reports(self.result), [(-1, 1.0), (1, 1.0), (5, 0.0)])

    def test_tiny_speed_plays_on(self):
        for speed, r in self.tiny.items():
            with self.subTest(speed=speed):
                out = r.check(self, self.result)
                first = HALF[10] if speed > 0 else HALF[19]
                self.assertEqual(out[0], first)
                # 12 blocks without an end, then a full tail from the last index read
                self.assertEqual(out[768], first)
                self.assertEqual(nonzero_run(out, 0), 768 + 256)
                self.assertEqual(r.reports(self.result), [(-1, 1.0), (11, 1.0), (15, 0.0)])

    def test_positions_beyond_32_bits(self):
        # float(N + 2147483520) is 2^31 for N = 256 and 2^31 + 65536 for N = 65536,
        # float(65536 + 2147483392 - 1) is 2^31 + 65280: read modulo N
        want = {
            "from 2^31": BIG[0:132],
            "from 2^31 at 0.5": [f32(BIG[j // 2] + (j % 2) * 0.5 * (BIG[j // 2 + 1] - BIG[j // 2]))
                                 for j in range(264)],
            "backward across 2^31": [BIG[0]] + BIG[255:134:-1],
            "speed 1000": [WIDE[(1000 * j) % 65536] for j in range(65)],
            "speed -1000": [WIDE[65280 - 1000 * j] for j in range(65)],
            "speed 1e9": [],
        }
        for label, r in self.high.items():
            with self.subTest(label):
                out = r.check(self, self.result)
                n = len(want[label])
                self.assertEqual(out[:n + 1], want[label] + [0.0])
                self.assertEqual(r.reports(self.result),
                                 [(-1, 1.0), ((n - 1) // 64 if n else 0, 0.0)])

    def test_no_console_lines(self):
        self.assertEqual(console(self.result), [])


if __name__ == "__main__":
    unittest.main()
