"""kerfvoice~ reports 0 when nothing plays any more, also after a pair that
leaves nothing to play: its 0 follows after the next block (from the clock
that sends every end report), unless a tail is still fading, whose end
reports as always. A pair accepted before then supersedes the owed 0 (as it
supersedes a segment it interrupts): the cue-point method never sends a 0, so
its 1 is its last act. A pair that is ignored leaves the 0 owed.

The ring is RAMP, N = 4096, ring[i] = i + 1. Reports are (block, value): a
pair delivered before block b reports 1 with block b - 1, a 0 sent right
after block b carries b (see kerfpd). One Pd run for the module.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import Patch  # noqa: E402
from player_fixtures import VoiceRig, answer_once, console  # noqa: E402

RAMP = [float(i + 1) for i in range(4097)]

# label, blocks, [(block, message...)], reports expected, worked out by hand:
# a length is |trunc(d / speed)|, d = (end - start) mod N - 1
CASES = [
    ("(1000, 1001) at speed 1: d = 0", 3,
     [(0, 1), (0, "cuepoints", 1000, 1001)],
     [(-1, 1.0), (0, 0.0)]),
    ("(1000, 1010) at speed 100: 9 / 100 truncates to 0", 3,
     [(0, 100), (0, "cuepoints", 1000, 1010)],
     [(-1, 1.0), (0, 0.0)]),
    ("backward, 9 / -100", 3,
     [(0, -100), (0, "cuepoints", 1000, 1010)],
     [(-1, 1.0), (0, 0.0)]),
    ("later, with DSP running: after the block that follows", 6,
     [(0, 1), (3, "cuepoints", 1000, 1001)],
     [(2, 1.0), (3, 0.0)]),
    ("two such pairs before one block: one 0, after the block", 3,
     [(0, 1), (0, "cuepoints", 1000, 1001), (0, "cuepoints", 2000, 2001)],
     [(-1, 1.0), (-1, 1.0), (0, 0.0)]),
    ("then a pair that plays: no 0 until it has played", 4,
     [(0, 1), (0, "cuepoints", 1000, 1001), (0, "cuepoints", 2000, 2011)],   # 10 samples
     [(-1, 1.0), (-1, 1.0), (0, 0.0)]),
    ("then a pair that plays 100 samples: its end in block 1", 4,
     [(0, 1), (0, "cuepoints", 1000, 1001), (0, "cuepoints", 2000, 2101)],
     [(-1, 1.0), (-1, 1.0), (1, 0.0)]),
    ("an ignored pair (a negative cue point) leaves the 0 owed", 3,
     [(0, 1), (0, "cuepoints", 1000, 1001), (0, "cuepoints", -1, 2000)],
     [(-1, 1.0), (0, 0.0)]),
    ("a tail still fading: its end is the report", 7,
     [(0, "interrupt", 1), (0, 1), (0, "cuepoints", 100, 500),
      (1, "cuepoints", 1000, 1001)],                                         # a 256-sample tail
     [(-1, 1.0), (0, 1.0), (4, 0.0)]),
    ("a pair before the first block of a segment: nothing sounded, no tail", 3,
     [(0, "interrupt", 1), (0, 1), (0, "cuepoints", 100, 500),
      (0, "cuepoints", 1000, 1001)],
     [(-1, 1.0), (-1, 1.0), (0, 0.0)]),
]


class EveryStartGetsItsEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        p.array("ramp", values=RAMP, dump=False)
        cls.rigs = []
        for label, blocks, messages, _ in CASES:
            r = VoiceRig(p, "ramp", RAMP, blocks=blocks)
            for block, *atoms in messages:
                if atoms[0] == "cuepoints":
                    r.pair(block, *atoms[1:])
                else:
                    r.send(block, *atoms)
            cls.rigs.append(r)

        # a patch that sends the next pair when playing has ended: (1000, 1001) no longer stalls it
        r = cls.chain = VoiceRig(p, "ramp", RAMP, blocks=4)
        r.send(0, 1)
        r.pair(0, 1000, 1001)
        answer_once(r, 0, (2000, 2064))
        done = []
        r.on_end = lambda m: None if done else (done.append(1), m.cuepoints(2000, 2064))[1]

        # a pair sent in answer to the start report of one that plays nothing
        r = cls.nested = VoiceRig(p, "ramp", RAMP, blocks=3)
        r.send(0, 1)
        r.pair(0, 1000, 1001)
        answer_once(r, 1, (3000, 3001))

        # no ring bound (no array of that name): at speed 2 the pair has d = -1 and length 0
        r = cls.unbound = VoiceRig(p, "nosuch", None, blocks=3)
        r.send(0, 2)
        r.pair(0, 10, 20)
        cls.result = p.run()

    def test_a_pair_with_nothing_to_play_reports_its_end(self):
        for (label, _, _, want), r in zip(CASES, self.rigs):
            with self.subTest(label):
                r.check(self, self.result)
                self.assertEqual(r.reports(self.result), want)

    def test_the_nothing_played_is_silent(self):
        for (label, _, messages, _), r in zip(CASES[:5], self.rigs):
            with self.subTest(label):
                out = r.samples(self.result)
                self.assertEqual(out, [0.0] * len(out))

    def test_a_patch_waiting_for_the_end_goes_on(self):
        out = self.chain.check(self, self.result)
        self.assertEqual(self.chain.reports(self.result), [(-1, 1.0), (0, 0.0), (0, 1.0), (1, 0.0)])
        self.assertEqual(out[:64], [0.0] * 64)
        self.assertEqual(out[64:127], RAMP[2000:2063])       # 63 samples from ring index 2000
        self.assertEqual(out[127:], [0.0] * (len(out) - 127))

    def test_an_answer_to_the_start_supersedes_the_owed_end(self):
        got = self.nested.reports(self.result)
        self.assertEqual(got, [(-1, 1.0), (-1, 1.0), (0, 0.0)])
        out = self.nested.samples(self.result)
        self.assertEqual(out, [0.0] * len(out))

    def test_without_a_ring_too(self):
        self.unbound.check(self, self.result)
        self.assertEqual(self.unbound.reports(self.result), [(-1, 1.0), (0, 0.0)])

    def test_no_console_lines_but_the_missing_array(self):
        self.assertEqual(console(self.result), [])
        errors = [l.text for l in self.result.lines(kind="error")]
        self.assertEqual(errors, ["kerfvoice~: nosuch: no such array"])


class AnsweredThroughADelay(unittest.TestCase):
    """A patch that answers every 0 through [delay 0] with a pair that plays
    nothing (1000 1010 at speed 100, as the README's table has it), started by
    two such pairs in one logical instant: each block's 0 brings one pair, in
    the same logical instant, and the patch goes on with DSP running. (Were the
    second pair to send the owed 0 itself, the delay would be re-armed at the
    same logical time for ever, and DSP would never run again.)"""

    BLOCKS = 6

    @classmethod
    def setUpClass(cls):
        p = Patch()
        p.array("ramp", values=RAMP, dump=False)
        r = cls.rig = VoiceRig(p, "ramp", RAMP, blocks=cls.BLOCKS)
        d = r.dev
        r.send(0, 100)
        r.pair(0, 1000, 1010)
        r.pair(0, 2000, 2010)
        sel, later, answer = d.obj("sel 0"), d.obj("delay 0"), d.msg("1000 1010")
        d.connect(r.obj, 1, sel, 0)
        d.connect(sel, 0, later, 0)
        d.connect(later, 0, answer, 0)
        d.connect(answer, 0, r.obj, 1)
        cls.result = p.run(timeout=20)

    def test_one_zero_per_block_each_answered_once(self):
        want = [(-1, 1.0), (-1, 1.0)]
        for b in range(self.BLOCKS):
            want += [(b, 0.0), (b, 1.0)]
        self.assertEqual(self.rig.reports(self.result), want)

    def test_nothing_sounds(self):
        out = self.rig.samples(self.result)
        self.assertEqual(out, [0.0] * (64 * self.BLOCKS))


if __name__ == "__main__":
    unittest.main()
