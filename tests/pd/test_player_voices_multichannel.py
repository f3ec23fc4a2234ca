"""[kerfvoice~ -voices N -m A1 ... AK] (and -m -voices N) in the real host: the
one multichannel outlet carries, channel for channel, bit for bit, what the
same player without -m sends on its K signal outlets, and its state and voice
outlets report the same: same pairs, same speeds, stealing and tails included.
`print` and `set` answer as without -m.

The players without -m stand beside the -m ones in the same run and get the
same messages at the same blocks; the scripts are those of the voice tests
(their single-player messages left out), with a second ring per channel. The
voice outlet is watched as 10 x VOICE + STATE. Multichannel signals need Pd
0.54 or later: on an older Pd, which refuses -m, the tests are skipped.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import Patch, diff_f32, host  # noqa: E402
from player_fixtures import console, noise  # noqa: E402
from test_player_voices import steal_script  # noqa: E402

SIZE = 4097
RINGS = {name: noise(SIZE, seed=seed) for name, seed in
         (("ring0", 41), ("ring1", 42), ("other0", 43), ("other1", 44))}
NO_MULTICHANNEL = "this Pd has no multichannel signals (0.54 or later), so it refuses -m"

# "voices" changed while four play: voices 3 and 4 fade out, then voice 3 (its tail still
# fading) takes a pair; in mode -1 only the voice playing backwards is stolen, twice; a stop
FEWER = [
    (0, 100, 1100, 1), (0, 1200, 2200, 1), (0, 2300, 3300, -1), (0, 3400, 4000, 0.5),
    (3, "voices", 2),
    (4, 500, 600, 1),              # voices 1 and 2 play, interrupt 0: ignored
    (5, "voices", 3),
    (5, 700, 900, -1),             # voice 3, backwards
    (6, "interrupt", -1),
    (7, 50, 1000, -2),             # voice 3 again, backwards
    (8, 1500, 1600, 1),            # voice 3 again, forwards now
    (9, 1700, 1800, 1),            # none plays backwards: ignored
    (13, "stop"),
    (15, 10, 300, 1.5),
]


class Player:
    """A [kerfvoice~ ...] of K channels and voices in a device canvas of its own: its K channels
    captured (from [snake~ out K] after a multichannel outlet), its state outlet watched, its
    voice outlet watched as 10 x VOICE + STATE."""

    def __init__(self, patch, creation, channels, blocks, multichannel):
        d = self.dev = patch.device(length=blocks)
        self.obj = d.obj(creation)
        if multichannel:
            split = d.obj("snake~ out %d" % channels) if channels > 1 else self.obj
            if channels > 1:
                d.connect(self.obj, 0, split, 0)
            self.captures = [d.capture(split, c, n=blocks * 64) for c in range(channels)]
            state = 1
        else:
            self.captures = [d.capture(self.obj, c, n=blocks * 64) for c in range(channels)]
            state = channels
        self.state = d.watch(self.obj, state)
        unpack, times, plus = d.obj("unpack f f"), d.obj("* 10"), d.obj("+")
        d.connect(self.obj, state + 1, unpack, 0)
        d.connect(unpack, 1, plus, 1)
        d.connect(unpack, 0, times, 0)
        d.connect(times, 0, plus, 0)
        self.voice = d.watch(plus, 0)

    def play(self, script):
        """(block, START, END, SPEED) as a list at the right inlet, (block, selector, ...) at the
        left."""
        for block, *atoms in script:
            target = self.obj if isinstance(atoms[0], str) else (self.obj, 1)
            self.dev.at(block, target, list(atoms))
        return self

    def outputs(self, result):
        return [result.capture(t) for t in self.captures]

    def reports(self, result):
        return ([(e.block, e.value) for e in result.watch(self.state)],
                [(e.block, int(e.value)) for e in result.watch(self.voice)])


def pairs_of(script):
    """The voice tests' script as the N-voice player gets it: its pairs, and its own messages."""
    return [(block, *atoms) for block, voice, *atoms in script if voice in (0, "all") or
            not isinstance(atoms[0], str)]


class MultichannelVoices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not host().multichannel:
            raise unittest.SkipTest(NO_MULTICHANNEL)
        p = Patch()
        for name, values in RINGS.items():
            p.array(name, values=values, dump=False)
        steal = [(0, "interrupt", 1), (0, "compensation", 0.5)] + pairs_of(steal_script())
        cls.cases = {}
        for label, flags, script, blocks in (
                ("steal, -voices 3 -m", "-voices 3 -m", steal, 16),
                ("fewer voices, -m -voices 4", "-m -voices 4", FEWER, 20)):
            voices = flags.replace("-m", "").strip()
            for k, arrays in ((2, "ring0 ring1"), (1, "ring1")):
                plain = Player(p, "kerfvoice~ %s %s" % (voices, arrays), k, blocks, False).play(script)
                multi = Player(p, "kerfvoice~ %s %s" % (flags, arrays), k, blocks, True).play(script)
                cls.cases["%s, %d channel%s" % (label, k, "s" * (k > 1))] = (plain, multi)
        cls.result = p.run()

    def test_the_scripts_play_in_every_channel(self):
        for label, (plain, _) in self.cases.items():
            for c, out in enumerate(plain.outputs(self.result)):
                with self.subTest(label, channel=c):
                    self.assertGreater(sum(1 for x in out if x), 500)

    def test_each_channel_is_the_outlet_of_the_player_without_m(self):
        for label, (plain, multi) in self.cases.items():
            for c, (want, got) in enumerate(zip(plain.outputs(self.result), multi.outputs(self.result))):
                with self.subTest(label, channel=c):
                    self.assertIsNone(diff_f32(got, want, signed_zero=True))

    def test_the_state_and_voice_reports_are_the_same(self):
        for label, (plain, multi) in self.cases.items():
            with self.subTest(label):
                states, voices = plain.reports(self.result)
                self.assertIn(0.0, [v for _, v in states])
                self.assertGreater(len({code // 10 for _, code in voices}), 2)   # several voices used
                self.assertEqual(multi.reports(self.result), (states, voices))

    def test_no_console_lines(self):
        self.assertEqual(console(self.result), [])


class PrintAndSet(unittest.TestCase):
    """`print` and `set` with -m and voices, each player in a run of its own: the same console
    lines as the player without -m, and after `set` the other arrays play in both; a `set` of
    the wrong count of names is refused alike."""

    SCRIPT = [(0, "interrupt", 1), (0, 200, 2000, 1), (0, 300, 2500, -0.5), (1, "print"),
              (2, "set", "other0"), (2, "set", "other0", "other1"), (3, 400, 1400, 2), (4, "print")]

    @classmethod
    def setUpClass(cls):
        if not host().multichannel:
            raise unittest.SkipTest(NO_MULTICHANNEL)
        cls.runs = {}
        for multichannel in (False, True):
            p = Patch()
            for name, values in RINGS.items():
                p.array(name, values=values, dump=False)
            flags = "-m -voices 2" if multichannel else "-voices 2"
            player = Player(p, "kerfvoice~ %s ring0 ring1" % flags, 2, 8, multichannel).play(cls.SCRIPT)
            result = p.run()
            cls.runs[multichannel] = (player.outputs(result), player.reports(result), console(result))

    def test_print_and_set_answer_as_without_m(self):
        plain, multi = self.runs[False], self.runs[True]
        lines = plain[2]
        texts = [text for _, _, text in lines]
        self.assertIn("kerfvoice~: set needs 2 array names, 1 given", texts)
        self.assertIn("kerfvoice~: arrays ring0 ring1, ring size 4096", texts)
        self.assertIn("kerfvoice~: arrays other0 other1, ring size 4096", texts)
        self.assertIn("kerfvoice~: voices 2, 2 playing a segment, 0 only a tail", texts)
        self.assertEqual(multi[2], lines)
        self.assertEqual(multi[1], plain[1])
        for c, (want, got) in enumerate(zip(plain[0], multi[0])):
            with self.subTest(channel=c):
                self.assertTrue(any(want[4 * 64:]))
                self.assertIsNone(diff_f32(got, want, signed_zero=True))


if __name__ == "__main__":
    unittest.main()
