"""[kerfvoice~ A1 ... AK] in the real host: K signal outlets, then the state
outlet. Every channel plays its own ring from the same positions, so channel k
equals a mono player on array k bit for bit (segments, tails, interrupts,
backwards, across the ring's wrap and its guard point); a ring that is the
negative of another plays the negative output; the rings run with the
smallest N of the K arrays; while one array cannot be bound every channel is
silent and the playback waits; more than 64 arrays are refused. With `-m` the
K channels go out on one multichannel outlet (Pd 0.54 and later; refused on
an older Pd).

Each mono player is a VoiceRig (checked against the Voice model as well), in a
device canvas of its own beside the K-channel player's, with the same messages
at the same blocks.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import Patch, diff_f32, f32  # noqa: E402
from player_fixtures import Voice, VoiceRig, console, noise  # noqa: E402

RESTART = "; pd dsp 0; pd dsp 1"
SIZE = 4097                                   # N = 4096 and a guard point (not a copy of index 0)
RINGS = [noise(SIZE, seed=11 + c) for c in range(4)]

# (block, message): a segment across the top of the ring, handed over to one that plays backwards
# through index 0, interrupted by a short fast one (with compensation) whose tail plays on, a pair
# with nothing to play under that tail, half speed over the guard point, a pair with nothing to
# play whose end report the next pair supersedes, a fast backward one cut in mode -1
SCRIPT = [
    (0, ("interrupt", 1)), (0, (1,)), (0, ("cuepoints", 4000, 300)),        # 395 samples
    (3, (-0.75,)), (3, ("cuepoints", 100, 50)),                             # from 49 down
    (6, ("compensation", 1)), (6, (1.5,)), (6, ("cuepoints", 10, 20)),       # 6 samples
    (9, ("interrupt", 0)), (9, ("cuepoints", 1000, 1001)),                   # under the tail
    (10, ("compensation", 0.5)), (10, (0.5,)), (10, ("cuepoints", 4090, 5)),  # 20, gain 1.5
    (11, ("cuepoints", 1000, 1001)), (11, (-2,)), (11, ("cuepoints", 0, 3000)),
    (13, ("interrupt", -1)), (13, (1,)), (13, ("cuepoints", 200, 100)),
]
BLOCKS = 17


class Player:
    """A [kerfvoice~ ARRAYS...] in a device canvas of its own: each signal outlet
    captured, the state outlet (the last) watched."""

    def __init__(self, patch, arrays, blocks, script=(), outlets=None):
        self.dev = patch.device(length=blocks)
        self.obj = self.dev.obj("kerfvoice~ " + " ".join(arrays))
        k = len(arrays)
        self.captures = [self.dev.capture(self.obj, c, n=blocks * 64) for c in (outlets or range(k))]
        self.state = self.dev.watch(self.obj, k)
        for block, atoms in script:
            self.send(block, atoms)

    def send(self, block, atoms):
        self.dev.at(block, self.obj, list(atoms))

    def outputs(self, result):
        return [result.capture(t) for t in self.captures]

    def reports(self, result):
        return [(e.block, e.value) for e in result.watch(self.state)]


def mono_rig(patch, array, values, blocks, script):
    r = VoiceRig(patch, array, values, blocks=blocks)
    for block, atoms in script:
        r.send(block, *atoms)
    return r


class SameAsMonoPlayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        names = ["ring%d" % c for c in range(4)]
        for name, values in zip(names, RINGS):
            p.array(name, values=values, dump=False)
        p.array("neg", values=[-v for v in RINGS[0]], dump=False)
        cls.mono = [mono_rig(p, name, values, BLOCKS, SCRIPT) for name, values in zip(names, RINGS)]
        cls.stereo = Player(p, names[:2], BLOCKS, SCRIPT)
        cls.quad = Player(p, names, BLOCKS, SCRIPT)
        cls.negated = Player(p, ["ring0", "neg"], BLOCKS, SCRIPT)
        cls.result = p.run()

    def test_the_mono_players_play_the_script(self):
        # the script reaches what it is meant to: tails, the wrap, the guard point, silence
        out = self.mono[0].check(self, self.result)
        ring = RINGS[0]
        self.assertEqual(out[:96], ring[4000:4096])                  # up to the top of the ring
        self.assertEqual(out[96:192], ring[0:96])                    # on from index 0
        self.assertEqual(out[640 + 11], f32(1.5 * (ring[4095] + 0.5 * (ring[4096] - ring[4095]))))
        self.assertEqual(self.mono[0].reports(self.result),
                         [(-1, 1.0), (2, 1.0), (5, 1.0), (8, 1.0), (9, 0.0), (9, 1.0), (10, 0.0),
                          (10, 1.0), (10, 1.0), (12, 1.0)])
        for r in self.mono[1:]:
            r.check(self, self.result)

    def test_every_channel_equals_the_mono_player_of_its_array(self):
        for player, k in ((self.stereo, 2), (self.quad, 4)):
            outs = player.outputs(self.result)
            for c in range(k):
                with self.subTest(channels=k, channel=c):
                    mono = self.mono[c].samples(self.result)
                    self.assertTrue(any(mono))
                    self.assertIsNone(diff_f32(outs[c], mono, signed_zero=True))
            self.assertEqual(player.reports(self.result), self.mono[0].reports(self.result))

    def test_a_negated_ring_plays_the_negated_output(self):
        first, second = self.negated.outputs(self.result)
        self.assertTrue(any(first))
        self.assertIsNone(diff_f32(second, [-v for v in first]))
        self.assertIsNone(diff_f32(first, self.mono[0].samples(self.result), signed_zero=True))

    def test_no_console_lines(self):
        self.assertEqual(console(self.result), [])
        self.assertEqual([l.text for l in self.result.lines() if l.kind != "post"], [])


class Binding(unittest.TestCase):
    """Rings of different sizes run with the smallest N; while one array cannot be bound, the
    player is silent and its playback waits, and every array it found stays used in DSP."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        big, small = noise(4097, seed=21), noise(2049, seed=22)
        p.array("big", values=big, dump=False)
        p.array("small", values=small, dump=False)
        # N = 2048 for both: through the top of the small ring, reading index 2048 of each
        cls.sizes = Player(p, ["big", "small"], 4, [(0, (0.5,)), (0, ("cuepoints", 2040, 4))])
        cls.sizes_model = []
        for values in (big[:2049], small):
            v = Voice()
            v.bind(values)
            v.float(0.5)
            v.cuepoints(2040, 4)
            cls.sizes_model.append([x for _ in range(4) for x in v.perform(64)[0]])
        cls.big, cls.small = big, small

        a, b = noise(1025, seed=23), noise(1025, seed=24)
        p.array("a", values=a, dump=False)
        p.array("b", values=b, dump=False)
        cls.ab = a, b
        cls.lost = Player(p, ["a", "b"], 15, [(0, (1,)), (0, ("cuepoints", 10, 600))])   # 589 samples
        d = cls.lost.dev
        d.at(2, None, "; b rename gone")
        d.at(2, None, RESTART)
        d.at(4, None, "; a resize 1026")          # a was found: still used in DSP, so this rebuilds
        d.at(6, None, "; gone rename b")
        d.at(6, None, RESTART)
        cls.result = p.run()

    def test_the_smallest_ring_sets_n(self):
        outs = self.sizes.outputs(self.result)
        for c, (got, want) in enumerate(zip(outs, self.sizes_model)):
            with self.subTest(channel=c):
                self.assertIsNone(diff_f32(got, want))
        big = self.big
        self.assertEqual(outs[0][:3], [big[2040], f32(big[2040] + 0.5 * (big[2041] - big[2040])), big[2041]])
        self.assertEqual(outs[0][16], big[0])             # 2048 + 8: index 0 of the small ring's N
        self.assertEqual(outs[0][15], f32(big[2047] + 0.5 * (big[2048] - big[2047])))
        self.assertEqual(len([x for x in outs[0] if x]), 22)   # (2048 + 4 - 2040 - 1) / 0.5
        self.assertEqual(self.sizes.reports(self.result), [(-1, 1.0), (0, 0.0)])

    def test_one_array_missing_silences_every_channel(self):
        a, b = self.ab
        outs = self.lost.outputs(self.result)
        for c, ring in enumerate((a, b)):
            with self.subTest(channel=c):
                out = outs[c]
                self.assertEqual(out[:128], ring[10:138])
                self.assertEqual(out[128:384], [0.0] * 256)          # blocks 2 ... 5: nothing bound
                self.assertEqual(out[384:845], ring[138:599])        # on from where it stopped
                self.assertEqual(out[845:], [0.0] * (len(out) - 845))
        self.assertEqual(self.lost.reports(self.result), [(-1, 1.0), (13, 0.0)])

    def test_console_names_the_missing_array_at_every_dsp_call(self):
        lines = [(l.phase, l.block, l.text) for l in self.result.lines(kind="error")]
        gone = "kerfvoice~: b: no such array"   # the name it looks for
        # where renaming an array in use rebuilds DSP by itself, the rename at block 2 says it too
        renamed = [("run", 2, gone)] if self.result.patch.host.rename_rebuilds_dsp else []
        self.assertEqual(lines, renamed + [("run", 2, gone), ("run", 4, gone)])


class Creation(unittest.TestCase):
    def test_up_to_64_arrays(self):
        p = Patch()
        values = noise(257, seed=31)
        p.array("r", values=values, dump=False)
        mono = mono_rig(p, "r", values, 3, [(0, (1,)), (0, ("cuepoints", 5, 100))])
        many = Player(p, ["r"] * 64, 3, [(0, (1,)), (0, ("cuepoints", 5, 100))], outlets=[0, 31, 63])
        result = p.run()
        for out in many.outputs(result):
            self.assertIsNone(diff_f32(out, mono.check(self, result)))
        self.assertEqual(many.reports(result), [(-1, 1.0), (1, 0.0)])

    def test_refused_at_creation(self):
        cases = [
            (["r%d" % i for i in range(65)], "kerfvoice~: at most 64 arrays, 65 given"),
            (["5", "r"], "kerfvoice~: bad arguments: an array name must be a symbol"),
        ]
        for args, line in cases:
            with self.subTest(line):
                p = Patch()
                d = p.device()
                d.obj("kerfvoice~ " + " ".join(args))
                result = p.run(allow_create_errors=True)
                self.assertEqual([e for e in result.errors("load") if e.startswith("kerfvoice~")], [line])
                self.assertEqual(result.creation_errors, ["kerfvoice~ %s ... couldn't create" % " ".join(args)])

    def test_a_0_argument_is_an_empty_name(self):
        # as Pd hands an abstraction's unfilled $1: a player without an array, silent and quiet
        p = Patch()
        d = p.device(length=2)
        obj = d.obj("kerfvoice~ 0")
        tag = d.capture(obj, 0, n=128)
        d.at(0, obj, [1])
        d.at(0, obj, ["cuepoints", 10, 20])
        result = p.run()
        self.assertEqual(result.capture(tag), [0.0] * 128)
        self.assertEqual(result.errors(), [])


class MultichannelOutlet(unittest.TestCase):
    """`-m`: on a Pd with multichannel signals, one outlet of K channels (taken apart with
    [snake~ out K]) then the state outlet, each channel as from K outlets; on an older Pd `-m` is
    refused at creation."""

    REFUSED = "kerfvoice~: -m needs a Pd with multichannel signals (0.54 or later)"

    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.host = p.host
        names = ["ring%d" % c for c in range(3)]
        for name, values in zip(names, RINGS):
            p.array(name, values=values, dump=False)
        cls.mono = [mono_rig(p, name, values, BLOCKS, SCRIPT) for name, values in zip(names, RINGS)]
        d = p.device(length=BLOCKS)
        cls.players = {}
        for k in (3, 1):
            text = "kerfvoice~ -m " + " ".join(names[:k])
            obj = d.obj(text)
            if not cls.host.multichannel:
                continue                          # refused: no object to connect
            split = d.obj("snake~ out %d" % k) if k > 1 else obj
            if k > 1:
                d.connect(obj, 0, split, 0)
            captures = [d.capture(split, c, n=BLOCKS * 64) for c in range(k)]
            cls.players[k] = (captures, d.watch(obj, 1))
            for block, atoms in SCRIPT:
                d.at(block, obj, list(atoms))
        cls.result = p.run(allow_create_errors=not cls.host.multichannel)

    def test_refused_without_multichannel_signals(self):
        r = self.result
        refused = [e for e in r.errors("load") if e.startswith("kerfvoice~")]
        if self.host.multichannel:
            self.assertEqual((r.creation_errors, refused), ([], []))
        else:
            self.assertEqual(r.creation_errors, ["kerfvoice~ -m ring0 ring1 ring2 ... couldn't create",
                                                 "kerfvoice~ -m ring0 ... couldn't create"])
            self.assertEqual(refused, [self.REFUSED] * 2)

    def test_one_outlet_of_k_channels(self):
        r = self.result
        monos = [m.check(self, r) for m in self.mono]
        self.assertTrue(all(any(m) for m in monos))
        if not self.host.multichannel:
            self.assertEqual(self.players, {})
            return
        for k, (captures, state) in self.players.items():
            for c, tag in enumerate(captures):
                with self.subTest(channels=k, channel=c):
                    self.assertIsNone(diff_f32(r.capture(tag), monos[c], signed_zero=True))
            self.assertEqual([(e.block, e.value) for e in r.watch(state)], self.mono[0].reports(r))


if __name__ == "__main__":
    unittest.main()
