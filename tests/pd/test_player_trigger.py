"""kerfvoice~'s cue-point trigger in the real host: which pairs it accepts, the
segment each one starts (start position, direction, length), the hand-over of
an interrupted segment to the fading tail, two pairs before one block, and a
pair sent at once from the end report.

Two rings:
- RAMP, N = 256: ring[i] = i + 1 and a guard point of -50 (not a copy of
  index 0, so that reading it shows), for the segments' read positions;
- HALF, N = 1024: distinct nonzero values at 0 ... 511 and zeros above, so that
  a segment at 600 ... 700 is silent and leaves a tail to be heard alone.
Every player sits in a device canvas of its own; the module shares one Pd run.
"""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import Patch, f32  # noqa: E402
from player_fixtures import SPEED_IS_0, VoiceRig, answer_once, console, noise, nonzero_run, weight  # noqa: E402

NAN, INF = math.nan, math.inf
RAMP = [float(i + 1) for i in range(256)] + [-50.0]
HALF = noise(512, seed=7) + [0.0] * 512 + [0.0]
HALF[1024] = HALF[0]
SILENT = (600, 700)                 # a segment over the zeros of HALF

# start, end, speed, length, first output, last output (ring values + fractions)
CUES = [
    ("forward", 10, 50, 1.0, 39, 11.0, 49.0),                 # reads 10 ... 48
    ("half speed", 10, 50, 0.5, 78, 11.0, 49.5),
    ("speed 2.5: 39 / 2.5 = 15.6", 10, 50, 2.5, 15, 11.0, 46.0),
    ("backward -2: 39 / -2 = -19.5", 10, 50, -2.0, 19, 50.0, 14.0),   # from end - 1 = 49
    ("backward", 10, 50, -1.0, 39, 50.0, 12.0),               # reads 49 ... 11
    ("wrap through the top", 250, 5, 1.0, 10, 251.0, 4.0),    # 250 ... 255, 0 ... 3
    ("wrap at half speed reads the guard", 250, 5, 0.5, 20, 251.0, 4.5),
    ("backward through the bottom", 250, 5, -1.0, 10, 5.0, 252.0),    # 4 ... 0, 255 ... 251
    ("the long way round", 50, 10, 1.0, 215, 51.0, 9.0),      # 50 ... 255, 0 ... 8
    ("start = end at 1", 20, 20, 1.0, 1, 21.0, 21.0),
    ("start = end at 0.5", 20, 20, 0.5, 2, 21.0, 21.5),
    ("start = end at -0.25", 20, 20, -0.25, 4, 20.0, 19.25),  # from 19 down
    ("start = end at 1.5", 20, 20, 1.5, 0, None, None),
    ("start = end at 2", 20, 20, 2.0, 0, None, None),
    ("fractional cue points", 10.7, 50.2, 1.0, 39, 11.70001220703125, 49.70001220703125),
    ("fractional, backward", 10.7, 50.2, -1.0, 39, 50.20001220703125, 12.20001220703125),
    ("start above the ring", 266, 50, 1.0, 39, 11.0, 49.0),
    ("end above the ring", 10, 306, 1.0, 39, 11.0, 49.0),
    ("0 is a cue point; d = 0", 0, 1, 1.0, 0, None, None),
    ("from 0", 0, 2, 1.0, 1, 1.0, 1.0),
    ("fraction at the top: guard", 255.5, 3, 1.0, 3, 103.0, 2.5),   # (256 + -50) / 2
]

# pairs that change nothing and send nothing, at speed 1 (and one at speed 0)
IGNORED = [(-1, 50), (10, -0.5), (INF, 50), (10, INF), (-INF, 50), (2.0 ** 31, 5), (10, 3e9),
           (NAN, 50), (10, NAN)]

# A's pair, speed, compensation; blocks A plays; tail length, A's last index, tail gain
HANDOVERS = [
    ("100 left", (10, 175), 1.0, 0, 1, 100, 73, 1.0),
    ("255 left", (10, 330), 1.0, 0, 1, 255, 73, 1.0),
    ("256 left", (10, 331), 1.0, 0, 1, 256, 73, 1.0),
    ("425 left: 256", (10, 500), 1.0, 0, 1, 256, 73, 1.0),
    ("after two blocks", (10, 500), 1.0, 0, 2, 256, 137, 1.0),
    ("speed 2.5, gain 0.8", (10, 400), 2.5, 0.2, 1, 91, 167, f32(0.8)),     # 155 samples
    ("backward -1.5, mode -1", (10, 400), -1.5, 0, 1, 195, 304, 1.0),       # 259 samples
    ("speed 0.75: no fraction", (10, 300), 0.75, 0, 1, 256, 57, 1.0),       # 10 + 47.25
]


class CuePoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        p.array("ramp", values=RAMP)
        p.array("half", values=HALF)
        cls.rigs = []

        def rig(array, blocks):
            r = VoiceRig(p, array, RAMP if array == "ramp" else HALF, blocks=blocks)
            cls.rigs.append(r)
            return r

        cls.cue_rigs = []
        for label, start, end, speed, *_ in CUES:
            r = rig("ramp", 5)
            r.send(0, speed)
            r.send(0, "cuepoints", start, end)
            cls.cue_rigs.append(r)

        cls.ignored_rigs = []
        for start, end in IGNORED:
            r = rig("ramp", 3)
            r.send(0, 1)
            r.send(0, "cuepoints", start, end)
            cls.ignored_rigs.append(r)

        # speed 0 or not finite: the cue-point and interrupt checks come first
        cls.speed0 = {}
        r = cls.speed0["new object"] = rig("ramp", 3)
        r.send(1, "cuepoints", 10, 50)
        for label, pair in (("negative cue point", (-1, 50)), ("infinite cue point", (INF, 50)),
                            ("cue point 2^31", (10, 2.0 ** 31))):
            r = cls.speed0[label] = rig("ramp", 3)
            r.send(1, "cuepoints", *pair)
        for label, mode, speed in (("ignored by mode 0", 0, 0.0), ("mode 1, speed 0", 1, 0.0),
                                   ("mode 1, speed inf", 1, INF)):
            r = cls.speed0[label] = rig("half", 7)
            r.send(0, "interrupt", mode)
            r.send(0, 1)
            r.send(0, "cuepoints", 10, 500)
            r.send(1, "minspeed", 0)
            r.send(1, speed)
            r.send(1, "cuepoints", 100, 200)
            r.send(2, 1)                             # the segment is intact: it hands over
            r.send(2, "interrupt", 1)
            r.send(2, "cuepoints", *SILENT)

        cls.handover_rigs = []
        for label, pair, speed, comp, played, *_ in HANDOVERS:
            r = rig("half", 8)
            r.send(0, "interrupt", -1 if speed < 0 else 1)
            r.send(0, "compensation", comp)
            r.send(0, speed)
            r.send(0, "cuepoints", *pair)
            r.send(played, 1)
            r.send(played, "cuepoints", *SILENT)
            cls.handover_rigs.append(r)

        # a second hand-over replaces the tail at once
        r = cls.replaced = rig("half", 6)
        r.send(0, "interrupt", 1)
        r.send(0, 1)
        r.send(0, "cuepoints", 10, 500)
        r.send(1, "cuepoints", 200, 400)
        r.send(2, "cuepoints", *SILENT)

        # a tail fading while no segment plays: mode 0 accepts, the tail plays on
        r = cls.plays_on = rig("half", 6)
        r.send(0, "interrupt", 1)
        r.send(0, 1)
        r.send(0, "cuepoints", 10, 500)
        r.send(1, "cuepoints", 20, 23)               # 2 samples, then only the tail
        r.send(2, "interrupt", 0)
        r.send(2, "cuepoints", 300, 340)

        # two accepted pairs before one block: the first never sounds
        cls.twice = {}
        r = cls.twice["idle"] = rig("half", 4)
        r.send(0, "interrupt", 1)
        r.send(0, 1)
        r.send(0, "cuepoints", 100, 200)
        r.send(0, "cuepoints", 300, 340)
        r = cls.twice["after a segment"] = rig("half", 6)
        r.send(0, "interrupt", 1)
        r.send(0, 1)
        r.send(0, "cuepoints", 10, 500)
        r.send(1, 0.5)
        r.send(1, "cuepoints", 300, 311)             # 20 samples at 0.5, never heard
        r.send(1, 1)
        r.send(1, "cuepoints", *SILENT)
        r = cls.twice["mode 0"] = rig("half", 4)
        r.send(0, 1)
        r.send(0, "cuepoints", 100, 200)
        r.send(0, "cuepoints", 300, 340)
        r = cls.twice["mode -1, backward"] = rig("half", 4)
        r.send(0, "interrupt", -1)
        r.send(0, -1)
        r.send(0, "cuepoints", 100, 200)
        r.send(0, "cuepoints", 300, 340)

        # the end report answered at once with a new pair
        cls.replies = []
        for pair in ((100, 140), (100, 165)):        # ends inside block 0, at its last sample
            r = rig("half", 4)
            r.send(0, 1)
            r.send(0, "cuepoints", *pair)
            answer_once(r, 0, (300, 340))
            r.on_end = once(lambda m: m.cuepoints(300, 340))
            cls.replies.append((pair, r))

        cls.result = p.run()

    def test_segment_from_cue_points(self):
        for (label, start, end, speed, length, first, last), r in zip(CUES, self.cue_rigs):
            with self.subTest(label, start=start, end=end, speed=speed):
                out = r.check(self, self.result)
                self.assertEqual(nonzero_run(out, 0), length)
                if length:
                    self.assertEqual((out[0], out[length - 1]), (first, last))
                    self.assertEqual(r.reports(self.result), [(-1, 1.0), ((length - 1) // 64, 0.0)])
                else:                                # nothing plays: start, and the end after block 0
                    self.assertEqual(r.reports(self.result), [(-1, 1.0), (0, 0.0)])

    def test_ignored_pairs(self):
        for (start, end), r in zip(IGNORED, self.ignored_rigs):
            with self.subTest(start=start, end=end):
                out = r.check(self, self.result)
                self.assertEqual(out, [0.0] * len(out))
                self.assertEqual(r.reports(self.result), [])
                self.assertEqual(r.lines(), [])

    def test_speed_0_refuses_after_the_other_checks(self):
        for label, r in self.speed0.items():
            with self.subTest(label):
                out = r.check(self, self.result)
                refused = label in ("new object", "mode 1, speed 0", "mode 1, speed inf")
                self.assertEqual(r.lines(), [(1, "error", SPEED_IS_0)] if refused else [])
                if r.blocks == 7:                    # the segment 10 ... 498 went on untouched
                    self.assertEqual(out[64:128], HALF[74:138])
                    self.assertEqual(out[128], HALF[137])      # its tail from the last index
                    self.assertEqual(nonzero_run(out, 128), 256)
                    self.assertEqual([b for b, v in r.reports(self.result) if v == 1.0], [-1, 1])
                else:
                    self.assertEqual(out, [0.0] * len(out))
                    self.assertEqual(r.reports(self.result), [])

    def test_hand_over_to_the_tail(self):
        for (label, pair, speed, comp, played, fadeleft, last, gain), r in zip(HANDOVERS, self.handover_rigs):
            with self.subTest(label):
                out = r.check(self, self.result)
                at = 64 * played
                self.assertEqual(nonzero_run(out, at), fadeleft)
                self.assertEqual(out[at], f32(HALF[last] * gain * weight(fadeleft)))
                starts = [b for b, v in r.reports(self.result) if v == 1.0]
                self.assertEqual(starts, [-1, played - 1])

    def test_second_hand_over_replaces_the_tail(self):
        out = self.replaced.check(self, self.result)
        # 200 ... 398 played 64 samples (to index 263), 135 left: its tail alone
        self.assertEqual(nonzero_run(out, 128), 135)
        self.assertEqual(out[128], f32(HALF[263] * weight(135)))

    def test_tail_plays_on_under_a_new_segment(self):
        out = self.plays_on.check(self, self.result)
        self.assertEqual([b for b, v in self.plays_on.reports(self.result) if v == 1.0], [-1, 0, 1])
        # block 2: 300 ... 338 plus the tail of 10 ... 498 (from index 73) at its 65th sample
        self.assertEqual(out[128], f32(HALF[300] + HALF[73 + 64] * weight(256 - 64)))

    def test_two_pairs_before_a_block(self):
        r = self.twice["idle"]
        out = r.check(self, self.result)
        self.assertEqual(out[:40], HALF[300:339] + [0.0])      # the second alone, no tail
        self.assertEqual(r.reports(self.result), [(-1, 1.0), (-1, 1.0), (0, 0.0)])
        r = self.twice["after a segment"]
        out = r.check(self, self.result)
        # the tail is the segment that sounded: from index 73 at speed 1, 256 long
        self.assertEqual(out[64], HALF[73])
        self.assertEqual(out[65], f32(HALF[74] * weight(255)))
        self.assertEqual(nonzero_run(out, 64), 256)
        r = self.twice["mode 0"]
        out = r.check(self, self.result)
        self.assertEqual(out[:100], HALF[100:199] + [0.0])
        self.assertEqual(r.reports(self.result), [(-1, 1.0), (1, 0.0)])
        r = self.twice["mode -1, backward"]
        out = r.check(self, self.result)
        self.assertEqual(out[:40], HALF[301:340][::-1] + [0.0])   # 339 down to 301, no tail

    def test_pair_sent_from_the_end_report(self):
        for (start, end), r in self.replies:
            with self.subTest(start=start, end=end):
                out = r.check(self, self.result)
                n = end - start - 1
                self.assertEqual(out[:64], HALF[start:start + n] + [0.0] * (64 - n))
                self.assertEqual(out[64:104], HALF[300:339] + [0.0])   # from the next block on
                self.assertEqual(r.reports(self.result), [(-1, 1.0), (0, 0.0), (0, 1.0), (1, 0.0)])

    def test_console(self):
        want = sorted(l for r in self.rigs for l in r.lines())
        self.assertEqual(sorted(console(self.result)), want)
        self.assertEqual(len(want), 3)


def once(action):
    """`action` the first time, then nothing."""
    done = []

    def run(m):
        if not done:
            done.append(1)
            return action(m)
        return None
    return run


if __name__ == "__main__":
    unittest.main()
