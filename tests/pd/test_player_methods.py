"""The player's methods that Pd users reach for, in the real host: a list at the
left inlet plays a pair as the right inlet does (Pd would spread it over the
inlets), a third number is the pair's own speed, "stop" fades out what plays,
"set" rebinds to other arrays, "print" shows the settings and the state; and
the creation argument "-voices N": one voice plays as a player without it, K
channels of N voices as K players of N voices, "voices N" sent to a player
made without the option gives it N voices, and a bad count is refused.

Each player of one voice is a VoiceRig (checked against the Voice model); the
rings are noise, N = 4096.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import Patch, diff_f32  # noqa: E402
from player_fixtures import VoiceRig, console, noise  # noqa: E402

SIZE = 4097
RING = noise(SIZE, seed=31)
OTHER = noise(SIZE, seed=32)
SMALL = noise(1025, seed=33)                   # N = 1024
LIST_HELP = "kerfvoice~: a list plays START END or START END SPEED"

# A script that steals and hands tails over: (block, message...) for a player of one voice
STEALS = [
    (0, "interrupt", 1), (0, 1), (0, "cuepoints", 4000, 300),
    (3, -0.75), (3, "cuepoints", 100, 50),
    (6, "compensation", 1), (6, 1.5), (6, "cuepoints", 10, 20),
    (9, "interrupt", -1), (9, "cuepoints", 1000, 1001),
    (10, 0.5), (10, "cuepoints", 4090, 5),
]


def rig(p, blocks, array="ring", values=RING):
    return VoiceRig(p, array, values, blocks=blocks)


class Player:
    """Any [kerfvoice~ ...] in a device canvas of its own: `outlets` signal
    outlets captured, the next outlet (the state) watched."""

    def __init__(self, p, text, blocks, outlets=1):
        self.dev = p.device(length=blocks)
        self.obj = self.dev.obj(text)
        self.captures = [self.dev.capture(self.obj, c, n=blocks * 64) for c in range(outlets)]
        self.state = self.dev.watch(self.obj, outlets)

    def send(self, block, *atoms):
        self.dev.at(block, self.obj, list(atoms))

    def script(self, script):
        for block, *atoms in script:
            self.send(block, *atoms)

    def outputs(self, result):
        return [result.capture(t) for t in self.captures]

    def reports(self, result):
        return [(e.block, e.value) for e in result.watch(self.state)]


class Methods(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        p.array("ring", values=RING, dump=False)
        p.array("other", values=OTHER, dump=False)
        p.array("small", values=SMALL, dump=False)

        # lists at the left inlet: a pair, a pair with its speed, a speed; then a bad list
        r = cls.left = rig(p, 12)
        r.send(0, "interrupt", 1)
        r.send(0, 1)
        r.pair(0, 100, 900, inlet=0)
        r.pair(2, 1000, 1400, 0.5, inlet=0)            # at speed 0.5: 798 samples
        r.send(4, -2)                                   # a list of one is a float
        r.pair(4, 2000, 2300, inlet=0)
        r.pair(6, 10, 400, -0.1, inlet=0)               # raised to the floor: -0.125
        cls.bad_list = cls.left.dev.msg("1 2 3 4")
        cls.left.dev.connect(cls.bad_list, 0, cls.left.obj, 0)
        cls.left.dev.at(8, cls.bad_list, "bang")

        # a pair's own speed at the right inlet leaves the stored speed alone
        r = cls.own = rig(p, 10)
        r.send(0, "interrupt", 1)
        r.send(0, 2)
        r.pair(0, 100, 600, 0.5)
        r.pair(3, 700, 900)                             # at the stored 2 again
        r.pair(4, 1000, 1100, 0)                        # 0: the stored speed

        # stop: a segment that has sounded fades out; one not yet sounded is dropped (its end
        # after the next block); stop while idle does nothing
        r = cls.stop = rig(p, 14)
        r.send(0, 1)
        r.pair(0, 100, 2000)
        r.send(3, "stop")
        r.pair(8, 500, 1500)
        r.send(8, "stop")
        r.send(11, "stop")

        # set: the other array from the next block on, at the same positions; a missing one
        # silences it (the playback waits), the first one again resumes; a ring of another length
        r = cls.set = rig(p, 12)
        r.send(0, 1)
        r.pair(0, 100, 700)
        cls._set(r, 2, "other", OTHER)
        cls._set(r, 4, "nosuch", None)
        cls._set(r, 6, "ring", RING)
        cls._set(r, 8, "small", SMALL)
        cls.set_count = cls.set.dev.msg("set ring other")
        cls.set.dev.connect(cls.set_count, 0, cls.set.obj, 0)
        cls.set.dev.at(9, cls.set_count, "bang")

        # set on two channels: two names; another count is refused
        cls.stereo = Player(p, "kerfvoice~ -voices 2 ring other", 6, outlets=2)
        cls.stereo.script([(0, 1), (0, "cuepoints", 100, 400), (2, "set", "other", "ring"),
                           (3, "set", "other")])
        cls.stereo_ref = [Player(p, "kerfvoice~ -voices 2 %s" % a, 6) for a in ("ring", "other")]
        cls.stereo_ref[0].script([(0, 1), (0, "cuepoints", 100, 400), (2, "set", "other")])
        cls.stereo_ref[1].script([(0, 1), (0, "cuepoints", 100, 400), (2, "set", "ring")])

        # print, playing and idle
        cls.printed = Player(p, "kerfvoice~ -voices 4 ring", 4)
        cls.printed.script([(0, 0.5), (0, "interrupt", 1), (0, "cuepoints", 100, 900),
                            (0, "cuepoints", 1000, 1010), (1, "print")])
        cls.printed_idle = Player(p, "kerfvoice~ nosuch other", 2, outlets=2)
        cls.printed_idle.script([(1, "print")])

        # -voices 1 is the player without the option, bit for bit, reports too
        cls.one_ref = Player(p, "kerfvoice~ ring", 14)
        cls.one = Player(p, "kerfvoice~ -voices 1 ring", 14)
        for pl in (cls.one_ref, cls.one):
            pl.script([(b, *atoms) for b, *atoms in STEALS])

        # "voices 3" makes a player without the option one of three voices (no voice outlet)
        script = [(0, "interrupt", 1), (0, 1), (0, "cuepoints", 100, 900), (1, "cuepoints", 1000, 1500),
                  (2, -1), (2, "cuepoints", 2000, 2500), (3, "cuepoints", 3000, 3100)]
        cls.grown = Player(p, "kerfvoice~ ring", 12)
        cls.grown.script([(0, "voices", 3)] + script)
        cls.grown_ref = Player(p, "kerfvoice~ -voices 3 ring", 12)
        cls.grown_ref.script(script)

        # K channels of N voices: each channel a player of N voices on its array
        cls.multi = Player(p, "kerfvoice~ -voices 3 ring other", 12, outlets=2)
        cls.multi.script(script)
        cls.multi_ref = [Player(p, "kerfvoice~ -voices 3 %s" % a, 12) for a in ("ring", "other")]
        for pl in cls.multi_ref:
            pl.script(script)

        # bad counts of voices make no object
        for text in ("kerfvoice~ -voices 0 ring", "kerfvoice~ -voices 65 ring", "kerfvoice~ -voices 2.5 ring",
                     "kerfvoice~ -voices ring", "kerfvoice~ -voices"):
            p.device(length=1).obj(text)
        cls.result = p.run(allow_create_errors=True)

    @staticmethod
    def _set(r, block, name, values):
        r.dev.at(block, r.obj, ["set", name])
        r._add(block, lambda m: (m.bind(values), None)[1])

    def test_a_list_at_the_left_inlet_plays_as_at_the_right(self):
        out = self.left.check(self, self.result)
        self.assertEqual(out[:64], RING[100:164])                   # the first pair at speed 1
        # four starts; the last, 389 / 0.125 = 3112 samples long, plays on past the run
        self.assertEqual([v for _, v in self.left.reports(self.result)], [1.0] * 4)

    def test_a_bad_list_at_the_left_inlet_says_so_once(self):
        lines = [(b, k, t) for b, k, t in console(self.result) if t == LIST_HELP]
        self.assertEqual(lines, [(8, "error", LIST_HELP)])
        self.assertEqual([e for e in self.result.errors() if "cuepoints" in e], [])

    def test_a_pairs_own_speed(self):
        out = self.own.check(self, self.result)
        self.assertEqual(self.own.model.speed, 2.0)                  # never changed by the pairs
        self.assertTrue(any(out[3 * 64:]))

    def test_stop_fades_out_and_reports_the_end(self):
        out = self.stop.check(self, self.result)
        # the tail of 256 from block 3 on, then silence; the pair stopped before it sounded is silent
        self.assertTrue(all(out[192:192 + 250]))
        self.assertEqual(out[448:], [0.0] * (len(out) - 448))
        self.assertEqual(self.stop.reports(self.result), [(-1, 1.0), (6, 0.0), (7, 1.0), (8, 0.0)])

    def test_set_rebinds_from_the_next_block(self):
        out = self.set.check(self, self.result)
        self.assertEqual(out[:128], RING[100:228])
        self.assertEqual(out[128:256], OTHER[228:356])
        self.assertEqual(out[256:384], [0.0] * 128)                  # no ring: the playback waits
        self.assertEqual(out[384:512], RING[356:484])

    def test_set_says_what_is_wrong_as_the_dsp_method_does(self):
        errors = [(b, t) for b, k, t in console(self.result) if k == "error"]
        self.assertIn((4, "kerfvoice~: nosuch: no such array"), errors)
        self.assertIn((9, "kerfvoice~: set needs 1 array name, 2 given"), errors)
        self.assertIn((3, "kerfvoice~: set needs 2 array names, 1 given"), errors)

    def test_set_on_two_channels(self):
        outs = self.stereo.outputs(self.result)
        for c in range(2):
            with self.subTest(channel=c):
                want = self.stereo_ref[c].outputs(self.result)[0]
                self.assertTrue(any(want))
                self.assertIsNone(diff_f32(outs[c], want))

    def test_print(self):
        posts = [t for b, k, t in console(self.result) if k == "post"]
        self.assertEqual(posts, [
            "kerfvoice~: array ring, ring size 4096",
            "kerfvoice~: speed 0.5, minspeed 0.125, compensation 0, interrupt 1",
            "kerfvoice~: voices 4, 1 playing a segment, 0 only a tail",
            "kerfvoice~: arrays nosuch other, no ring bound",
            "kerfvoice~: speed 0, minspeed 0.125, compensation 0, interrupt 0",
            "kerfvoice~: voices 1, idle",
        ])

    def test_one_voice_is_the_player_without_the_option(self):
        want = self.one_ref.outputs(self.result)[0]
        self.assertTrue(any(want))
        self.assertIsNone(diff_f32(self.one.outputs(self.result)[0], want, signed_zero=True))
        self.assertEqual(self.one.reports(self.result), self.one_ref.reports(self.result))

    def test_voices_on_a_player_without_the_option(self):
        want = self.grown_ref.outputs(self.result)[0]
        self.assertIsNone(diff_f32(self.grown.outputs(self.result)[0], want))
        self.assertEqual(self.grown.reports(self.result), self.grown_ref.reports(self.result))
        # three voices at once: the first segment still sounds under the others
        self.assertNotEqual(want[3 * 64:4 * 64], [0.0] * 64)

    def test_channels_of_voices(self):
        outs = self.multi.outputs(self.result)
        for c in range(2):
            with self.subTest(channel=c):
                self.assertIsNone(diff_f32(outs[c], self.multi_ref[c].outputs(self.result)[0]))

    def test_bad_counts_of_voices_are_refused(self):
        refused = sorted(e for e in self.result.creation_errors if "-voices" in e)
        self.assertEqual(len(refused), 5)
        lines = [e for e in self.result.errors("load") if "-voices" in e]
        self.assertEqual(lines, ["kerfvoice~: -voices takes a whole number from 1 to 64"] * 5)


if __name__ == "__main__":
    unittest.main()
