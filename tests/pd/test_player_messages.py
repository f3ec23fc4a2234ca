"""kerfvoice~'s messages in the real host: the speed (float method) and its
floor "minspeed", "compensation", "interrupt", "test", and a list at the right
inlet acting as "cuepoints".

A setter leaves no trace of its own, so each is observed through what it does
to the next segment: its length and read positions (speed), its gain, whether a
pair is accepted (interrupt mode), the console line (test).  All cases share
one Pd run; each player sits in a device canvas of its own.

The ring: N = 1024, ring[i] = i + 1, so that at an integral position in the
ring the output is the index + 1 times the gain, and the pair (100, 200)
spans d = 99: forward it reads 100, 101, ...; backward 199, 198, ...
"""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import Patch, f32  # noqa: E402
from player_fixtures import SPEED_IS_0, VoiceRig, console, nonzero_run  # noqa: E402

NAN, INF = math.nan, math.inf
N = 1024
RING = [float(i + 1) for i in range(N)] + [1.0]        # guard point: a copy of index 0
ERROR = "error"


# label, messages before, speed sent (None: none), stored speed, segment length
SPEEDS = [
    ("0 is raised to the floor", [], 0.0, 0.125, 792),
    ("0.1 is raised to the floor", [], 0.1, 0.125, 792),
    ("the floor itself", [], 0.125, 0.125, 792),
    ("-0.1 is lowered to -floor", [], -0.1, -0.125, 792),
    ("-floor itself", [], -0.125, -0.125, 792),
    ("1", [], 1.0, 1.0, 99),
    ("-2", [], -2.0, -2.0, 49),                       # 99 / -2 = -49.5
    ("2.5", [], 2.5, 2.5, 39),                        # 99 / 2.5 = 39.6
    ("-0 counts as positive", [], -0.0, 0.125, 792),
    ("minspeed -0.5 stores 0.5; 0.2 is raised", [("minspeed", -0.5)], 0.2, 0.5, 198),
    ("minspeed -0.5; -0.2 is lowered", [("minspeed", -0.5)], -0.2, -0.5, 198),
    ("minspeed 0 lets 0.001 through", [("minspeed", 0)], 0.001, f32(0.001), None),
    ("a new floor leaves the stored speed", [(0.5,), ("minspeed", 1)], None, 0.5, 198),
    ("a new floor applies from the next float", [(0.5,), ("minspeed", 1)], 0.7, 1.0, 99),
    ("NaN is ignored", [(1.0,)], NAN, 1.0, 99),
    ("minspeed NaN keeps the floor", [("minspeed", 0.5), ("minspeed", NAN)], 0.2, 0.5, 198),
    # pairs at a speed that gives no direction are refused with a line
    ("a new object's speed is 0", [], None, 0.0, ERROR),
    ("minspeed 0 lets 0 through", [("minspeed", 0)], 0.0, 0.0, ERROR),
    ("minspeed 0 lets -0 through", [("minspeed", 0)], -0.0, 0.0, ERROR),
    ("+inf", [], INF, INF, ERROR),
    ("-inf", [], -INF, -INF, ERROR),
]

# compensation messages, speed, gain of the segment
GAINS = [
    ([], 0.5, 1.0),
    ([1], 0.5, 2.0),
    ([1], 0.125, 2.0),
    ([1], -0.9, 2.0),
    ([1], 1.0, 1.0),
    ([1], 1.9, 1.0),
    ([1], 2.0, f32(0.7)),                             # g = 0
    ([1], 5.0, f32(0.7)),                             # g = -3
    ([0.2], 2.5, f32(0.8)),                           # 1 - 0.2, rounded to float
    ([0.2], -2.5, f32(0.8)),
    ([0.2], 3.0, f32(0.7)),                           # g = 0.6
    ([1.5], 0.5, 2.0),                                # clipped to 1
    ([-0.2], 0.5, 1.0),                               # clipped to 0
    # 1 + float(0.3) lies half-way between two floats: rounding to even gives float(1.3)
    ([0.3], 0.5, f32(1.3)),
    ([0.3, NAN], 0.5, f32(1.3)),                      # NaN keeps 0.3
    ([0.5, 1e39], 0.5, 2.0),                          # +inf clipped to 1
    # formed in double: rounding (1 - 12) * 0.0008 to float first would give 0.99119997
    ([0.0008], 12.0, f32(1 - 11 * f32(0.0008))),
    ([0.0008], -12.5, f32(1 - 11 * f32(0.0008))),
]

# interrupt value (None: never set), speed of the playing segment, pair accepted
INTERRUPTS = [
    (None, -1.0, False),
    (1, 1.0, True),
    (1, -1.0, True),
    (-1, -0.5, True),
    (-1, 0.5, False),
    (0, 1.0, False),
    (0, -1.0, False),
    (0.5, -1.0, False),
    (2, 1.0, False),
    (-1.5, -1.0, False),
    (NAN, -1.0, False),          # after mode 1 (see below): NaN selects 0
]


class PlayerMessages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        p.array("ring", values=RING)
        cls.rigs = []

        cls.speed_rigs = []
        for label, before, speed, stored, length in SPEEDS:
            rig = VoiceRig(p, "ring", RING, blocks=14)
            for atoms in before:
                rig.send(0, *atoms)
            if speed is not None:
                rig.send(0, speed)
            rig.send(0, "cuepoints", 100, 200)
            cls.speed_rigs.append(rig)

        cls.gain_rigs = []
        for comps, speed, gain in GAINS:
            rig = VoiceRig(p, "ring", RING, blocks=4)
            for c in comps:
                rig.send(0, "compensation", c)
            rig.send(0, speed)
            rig.send(0, "cuepoints", 100, 200)
            cls.gain_rigs.append(rig)
        # a setter does not touch the segment that plays
        cls.gain_kept = VoiceRig(p, "ring", RING, blocks=4)
        cls.gain_kept.send(0, "compensation", 1)
        cls.gain_kept.send(0, 0.5)
        cls.gain_kept.send(0, "cuepoints", 100, 200)
        cls.gain_kept.send(1, "compensation", 0)
        cls.gain_kept.send(1, 2)

        cls.interrupt_rigs = []
        for mode, speed, _ in INTERRUPTS:
            rig = VoiceRig(p, "ring", RING, blocks=4)
            if mode is not None and math.isnan(mode):
                rig.send(0, "interrupt", 1)
            if mode is not None:
                rig.send(0, "interrupt", mode)
            rig.send(0, speed)
            rig.send(0, "cuepoints", 100, 200)
            rig.send(1, 1)
            rig.send(1, "cuepoints", 500, 540)
            cls.interrupt_rigs.append(rig)

        # speed changed while a segment plays: the next pair takes it
        cls.later_speed = VoiceRig(p, "ring", RING, blocks=6)
        cls.later_speed.send(0, 1)
        cls.later_speed.send(0, "cuepoints", 100, 200)
        cls.later_speed.send(1, 0.5)
        cls.later_speed.send(3, "cuepoints", 300, 340)

        # a list at the right inlet and "cuepoints" at the left are one thing
        cls.by_list = VoiceRig(p, "ring", RING, blocks=4)
        cls.by_message = VoiceRig(p, "ring", RING, blocks=4)
        for rig in (cls.by_list, cls.by_message):
            rig.send(0, 0.75)
        cls.by_list.pair(0, 100.5, 200.25)
        cls.by_message.send(0, "cuepoints", 100.5, 200.25)

        # "test": 0 until a block has played something, then the half-way weight
        cls.tester = VoiceRig(p, "ring", RING, blocks=9)
        cls.tester.send(0, "test")
        cls.tester.send(2, "test")
        cls.tester.send(3, 1)
        cls.tester.send(3, "cuepoints", 10, 14)
        cls.tester.send(4, "test")
        cls.tester.send(7, "test")
        cls.unbound_tester = VoiceRig(p, None, None, blocks=9)
        cls.unbound_tester.send(5, 1)
        cls.unbound_tester.send(5, "cuepoints", 10, 14)
        cls.unbound_tester.send(6, "test")

        cls.rigs = (cls.speed_rigs + cls.gain_rigs + cls.interrupt_rigs
                    + [cls.gain_kept, cls.later_speed, cls.by_list, cls.by_message,
                       cls.tester, cls.unbound_tester])
        cls.result = p.run()

    def test_speed_floor(self):
        for (label, before, speed, stored, length), rig in zip(SPEEDS, self.speed_rigs):
            with self.subTest(label):
                out = rig.check(self, self.result)
                if length is ERROR:
                    self.assertEqual(out, [0.0] * len(out))
                    self.assertEqual(rig.reports(self.result), [])
                    continue
                first = 101.0 if stored > 0 else 200.0     # ring[100] forward, ring[199] backward
                self.assertEqual(out[0], first)
                self.assertAlmostEqual(out[1] - out[0], stored, delta=1e-4)
                if length is not None:
                    self.assertEqual(nonzero_run(out, 0), length)
                    self.assertEqual(rig.reports(self.result), [(-1, 1.0), ((length - 1) // 64, 0.0)])

    def test_compensation_sets_the_gain(self):
        for (comps, speed, gain), rig in zip(GAINS, self.gain_rigs):
            with self.subTest(compensation=comps, speed=speed):
                out = rig.check(self, self.result)
                first = 101.0 if speed > 0 else 200.0
                self.assertEqual(out[0], f32(first * gain))

    def test_setters_leave_the_playing_segment(self):
        out = self.gain_kept.check(self, self.result)
        self.assertEqual(out[64], f32(RING[100 + 32] * 2.0))   # speed 0.5, gain 2 go on
        self.assertEqual(out[65], f32((RING[132] + 0.5) * 2.0))
        out = self.later_speed.check(self, self.result)
        self.assertEqual(nonzero_run(out, 0), 99)                   # still at speed 1
        self.assertEqual(out[192:195], [301.0, 301.5, 302.0])       # the next pair at 0.5
        self.assertEqual(nonzero_run(out, 192), 78)

    def test_interrupt_mode(self):
        for (mode, speed, accepted), rig in zip(INTERRUPTS, self.interrupt_rigs):
            with self.subTest(interrupt=mode, speed=speed):
                rig.check(self, self.result)
                starts = [b for b, v in rig.reports(self.result) if v == 1.0]
                self.assertEqual(starts, [-1, 0] if accepted else [-1])

    def test_list_at_right_inlet_is_cuepoints(self):
        a = self.by_list.check(self, self.result)
        b = self.by_message.check(self, self.result)
        self.assertEqual(a, b)
        # start 100.5 at 0.75: positions N + 100.5 + 0.75 j, 132 samples (99 / 0.75)
        self.assertEqual(a[:3], [101.5, 102.25, 103.0])
        self.assertEqual(nonzero_run(a, 0), 132)

    def test_console(self):
        want = sorted(l for rig in self.rigs for l in rig.lines())
        self.assertEqual(sorted(console(self.result)), want)
        errors = [b for b, kind, text in want if kind == "error"]
        self.assertEqual(errors, [0] * sum(1 for row in SPEEDS if row[4] is ERROR))
        self.assertEqual([(b, t) for b, k, t in console(self.result) if k == "post"],
                         [(0, "x->testvalue 0.000000"), (2, "x->testvalue 0.000000"),
                          (4, "x->testvalue 0.500000"), (6, "x->testvalue 0.000000"),
                          (7, "x->testvalue 0.500000")])
        self.assertTrue(all(t == SPEED_IS_0 for b, k, t in want if k == "error"))


if __name__ == "__main__":
    unittest.main()
