"""[kerfvoice~ -voices N ARRAY] in the real host: N voices in one player, each
exactly a [kerfvoice~ ARRAY] of one voice, summed into the outlet in voice
order.

Each scenario runs one N-voice player beside N players of one voice (VoiceRigs,
each also checked against the Voice model), player k getting the pairs that
voice k takes, as a speed and a pair; the N-voice player gets the same pairs as
lists START END SPEED. Its output must be, bit for bit, the float32 sum of the
N players' outputs taken in voice order, ((p1 + p2) + p3) + ..., each sum
rounded to float32. Which voice takes a pair is written by hand in each
script from the rule: a free voice (segment and tail ended), the lowest first;
else one whose tail alone still fades; else, by the interrupt mode, the voice
whose segment started earliest (1), the earliest-started of those playing
backwards (-1), none (0). The voice outlet's reports ("VOICE 1" at a start,
"VOICE 0" when the voice has ended) are watched as 10 x VOICE + STATE.

The ring is noise, N = 4096. Lengths are |trunc(d / speed)|, d = end - start - 1.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import Patch, diff_f32, f32, host  # noqa: E402
from player_fixtures import VoiceRig, console, noise  # noqa: E402

SIZE = 4097
RING = noise(SIZE, seed=21)
OTHER = noise(SIZE, seed=22)


class Poly:
    """A [kerfvoice~ -voices N ARRAY] in a device canvas of its own: its signal
    captured, its state outlet watched, its voice outlet watched as
    10 x VOICE + STATE (an [unpack f f] sends STATE first, into the right inlet
    of a [+], then VOICE x 10 into its left)."""

    def __init__(self, patch, voices, blocks, array="ring", creation=None):
        d = self.dev = patch.device(length=blocks)
        self.obj = d.obj(creation or "kerfvoice~ -voices %d %s" % (voices, array))
        self.capture = d.capture(self.obj, 0, n=blocks * 64)
        self.state = d.watch(self.obj, 1)
        unpack, times, plus = d.obj("unpack f f"), d.obj("* 10"), d.obj("+")
        d.connect(self.obj, 2, unpack, 0)
        d.connect(unpack, 1, plus, 1)
        d.connect(unpack, 0, times, 0)
        d.connect(times, 0, plus, 0)
        self.voice = d.watch(plus, 0)

    def send(self, block, *atoms):
        self.dev.at(block, self.obj, list(atoms))

    def pair(self, block, *numbers):
        self.dev.at(block, (self.obj, 1), list(numbers))

    def output(self, result):
        return result.capture(self.capture)

    def states(self, result):
        return [(e.block, e.value) for e in result.watch(self.state)]

    def voices(self, result):
        return [(e.block, int(e.value)) for e in result.watch(self.voice)]


class Scenario:
    """One N-voice player and its N players of one voice, fed from a script of
    (block, voice or None, message...): a pair (START, END, SPEED) goes to the
    N-voice player as a list and to player `voice` (1-based) as SPEED then the
    pair, None meaning that the N-voice player must ignore it; a message
    (a selector and its numbers) with voice "all" goes to all of them, with
    voice k only to player k (what the N-voice player does to that voice by
    itself), with voice 0 only to the N-voice player."""

    def __init__(self, patch, voices, blocks, script, settings=()):
        self.voices, self.blocks, self.script = voices, blocks, script
        self.poly = Poly(patch, voices, blocks)
        self.players = [VoiceRig(patch, "ring", RING, blocks=blocks) for _ in range(voices)]
        for atoms in settings:
            self.poly.send(0, *atoms)
            for r in self.players:
                r.send(0, *atoms)
        for block, voice, *atoms in script:
            if isinstance(atoms[0], str):
                if voice in ("all", 0):
                    self.poly.send(block, *atoms)
                for k, r in enumerate(self.players, 1):
                    if voice == "all" or voice == k:
                        r.send(block, *atoms)
                continue
            start, end, speed = atoms
            self.poly.pair(block, start, end, speed)
            if voice is not None:
                self.players[voice - 1].send(block, speed)
                self.players[voice - 1].pair(block, start, end)

    def summed(self, result):
        """The players' outputs summed in voice order, in the host's sample precision: float32
        each sum, or double in a Pd of 64-bit floats (whose signal inlets add doubles)."""
        exact = f32 if host().float_size == 32 else float
        total = self.players[0].samples(result)
        for r in self.players[1:]:
            total = [exact(a + b) for a, b in zip(total, r.samples(result))]
        return total

    def expected_voice_reports(self, result):
        """(block, 10 x VOICE + STATE): a start with the pair (block - 1, as the
        harness dates a report sent by a message), an end with the player's 0;
        in a block the ends (from the clock right after it) before the starts
        (from the messages later in the gap), the ends in voice order."""
        events = []
        for block, voice, *atoms in self.script:
            if not isinstance(atoms[0], str) and voice is not None:
                events.append((block - 1, 1, len(events), 10 * voice + 1))
        for k, r in enumerate(self.players, 1):
            events += [(b, 0, k, 10 * k) for b, v in r.reports(result) if v == 0.0]
        return [(b, code) for b, _, _, code in sorted(events)]


def nothing_plays(reports):
    """(block, 0.0) for each block after which no player plays any more, from
    the players' reports: a player plays from its 1 to its 0; a 0 dated b goes
    out right after block b, a 1 dated b in the gap after it."""
    zeros = []
    for b in sorted({b for r in reports for b, v in r if v == 0.0}):
        states = [[v for bb, v in r if bb < b or (bb == b and v == 0.0)] for r in reports]
        if all(not st or st[-1] == 0.0 for st in states):
            zeros.append((b, 0.0))
    return zeros


def steal_script():
    # interrupt 1, three voices
    return [
        (0, 1, 100, 900, 1),        # 799 samples
        (0, 2, 1000, 1400, 0.5),    # 798
        (1, 3, 2000, 2600, -1),     # 599, backwards
        (3, 1, 3000, 3301, 1.5),    # all busy: voice 1 started earliest; 200 samples, its old rest a tail
        (4, 2, 500, 801, 2),        # voice 2 is now the earliest: 149 samples
        (6, 3, 10, 20, 1),          # voice 3: 9 samples, then its tail alone
        (7, 1, 3500, 3600, 1),      # voice 1 is free (segment ended in block 6, tail after block 6)
        (8, 2, 1200, 1300, 1),      # voice 2 is free (tail over after block 7)
        (8, 3, 1500, 1600, -0.5),   # voice 3's tail still fades (until block 9): it takes it
        (9, 1, 1700, 1800, 1),      # voice 1 is free again (99 samples from block 7)
        (9, 2, 2500, 2600, 1),      # every segment plays: voice 2 started earliest (block 8)
    ]


class VoicesAreSeparatePlayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        p.array("ring", values=RING, dump=False)
        p.array("other", values=OTHER, dump=False)
        cls.steal = Scenario(p, 3, 16, steal_script(), settings=[("interrupt", 1), ("compensation", 0.5)])
        # interrupt 0: a pair while every voice plays a segment is ignored
        cls.ignore = Scenario(p, 2, 16, [
            (0, 1, 100, 900, 1), (0, 2, 1000, 1800, 1),
            (2, None, 2000, 2100, 1),
            (13, 1, 2000, 2100, 1),             # voice 1 ended in block 12
        ])
        # interrupt -1: only a voice playing backwards is taken, the earliest of them
        cls.backwards = Scenario(p, 2, 14, [
            (0, 1, 100, 900, 1), (0, 2, 1000, 1800, -1),
            (2, 2, 2000, 2100, 1),              # voice 2, the one playing backwards
            (3, None, 2200, 2300, -0.5),        # both play forwards now: ignored
        ], settings=[("interrupt", -1)])
        cls.earliest_back = Scenario(p, 2, 12, [
            (0, 1, 100, 900, -1), (1, 2, 1000, 1800, -1),
            (2, 1, 2000, 2100, 1),              # both backwards: voice 1 started earlier
            (3, 2, 2200, 2300, 2),
        ], settings=[("interrupt", -1)])
        # "voices 2" while four play: voices 3 and 4 fade out as "stop" fades a player; then
        # "voices 3": voice 3, its tail still fading, takes the next pair
        cls.fewer = Scenario(p, 4, 21, [
            (0, 1, 100, 1100, 1), (0, 2, 1200, 2200, 1), (0, 3, 2300, 3300, -1), (0, 4, 3400, 4000, 0.5),
            (3, 0, "voices", 2), (3, 3, "stop"), (3, 4, "stop"),
            (4, 1, 500, 600, 1),                # only voices 1 and 2 now: voice 1 started earliest
            (5, 0, "voices", 3),
            (5, 3, 700, 900, 1),                # voice 3's tail fades until block 7
        ], settings=[("interrupt", 1)])
        # "stop" fades out every voice; the end reports follow as for any end
        cls.stopped = Scenario(p, 2, 10, [
            (0, 1, 100, 1100, 1), (1, 2, 1200, 2200, -1),
            (3, "all", "stop"),
            (8, 1, 300, 400, 1),
        ])
        cls.result = p.run()

    def scenarios(self):
        return [("steal", self.steal), ("ignore", self.ignore), ("backwards", self.backwards),
                ("earliest backwards", self.earliest_back), ("fewer voices", self.fewer),
                ("stop", self.stopped)]

    def test_the_players_play_their_script(self):
        for label, s in self.scenarios():
            for k, r in enumerate(s.players, 1):
                with self.subTest(label, player=k):
                    out = r.check(self, self.result)
                    self.assertTrue(any(out))

    def test_the_output_is_the_sum_of_the_players_in_voice_order(self):
        for label, s in self.scenarios():
            with self.subTest(label):
                self.assertIsNone(diff_f32(s.poly.output(self.result), s.summed(self.result)))

    def test_each_pair_goes_to_the_voice_the_rule_names(self):
        for label, s in self.scenarios():
            with self.subTest(label):
                self.assertEqual(s.poly.voices(self.result), s.expected_voice_reports(self.result))

    def test_the_state_outlet_says_1_at_each_start_and_0_when_nothing_plays(self):
        for label, s in self.scenarios():
            with self.subTest(label):
                starts = [(b - 1, 1.0) for b, v, *atoms in s.script if not isinstance(atoms[0], str) and v]
                got = s.poly.states(self.result)
                self.assertEqual([e for e in got if e[1] == 1.0], starts)
                zeros = [e for e in got if e[1] == 0.0]
                self.assertTrue(zeros)
                self.assertEqual(zeros, nothing_plays([r.reports(self.result) for r in s.players]))

    def test_the_voice_report_comes_before_the_state_report(self):
        s = self.steal
        order = [(tag, value) for _, tag, value in self.result.timeline(s.poly.voice, s.poly.state)]
        starts = [i for i, (tag, value) in enumerate(order) if tag == s.poly.state and value == 1.0]
        for i in starts:
            self.assertEqual(order[i - 1][0], s.poly.voice)
            self.assertEqual(order[i - 1][1] % 10, 1)

    def test_the_scripts_reach_what_they_are_meant_to(self):
        # the steal scenario hands tails over: voice 1's old segment fades under the new one
        r = self.steal.players[0]
        self.assertEqual(r.reports(self.result)[:2], [(-1, 1.0), (2, 1.0)])
        # voice 4 was faded out by "voices 2" before block 3: its tail, then silence
        out4 = self.fewer.players[3].samples(self.result)
        self.assertTrue(all(out4[192:192 + 200]))
        self.assertEqual(out4[192 + 256:], [0.0] * (len(out4) - 448))
        # both stop scenarios end in two zeros: after the stop's tails, and after the restart
        self.assertEqual([v for _, v in self.stopped.poly.states(self.result)], [1.0, 1.0, 0.0, 1.0, 0.0])

    def test_no_console_lines(self):
        self.assertEqual(console(self.result), [])


if __name__ == "__main__":
    unittest.main()
