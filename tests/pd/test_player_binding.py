"""kerfvoice~ and its array in the real host: the ring length a binding gives,
a missing, unsuitable or too short array (silence, a console line at every dsp
call, the playback state kept), and an array that becomes usable later.

Each scenario has a Pd run of its own, since every dsp call (a DSP restart, or
the rebuild that resizing a used array causes) reaches every object.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import FLOAT_TEMPLATE_BAD, FLOAT_TEMPLATE_PLAIN, Patch  # noqa: E402
from player_fixtures import VoiceRig, noise  # noqa: E402

RESTART = "; pd dsp 0; pd dsp 1"
RAMP100 = [float(i + 1) for i in range(100)]
NOISE = noise(65537, seed=2)


def player_lines(result):
    """(phase, block, kind, text) of the console lines that name kerfvoice~,
    after the version line of loading."""
    return [(l.phase, l.block, l.kind, l.text) for l in result.lines()
            if "kerfvoice~" in l.text and l.phase != "load"]


def no_such(name):
    return "kerfvoice~: %s: no such array" % name


class RingLength(unittest.TestCase):
    # array, speed, pair, first outputs: N is the largest power of two below
    # the array's length, index N its guard point
    CASES = [
        ("L = 2: N = 1", [0.25, 0.75], 0.5, (0, 0), [0.25, 0.5, 0.0]),        # from 1.0, d = -1
        ("L = 3: N = 2", [1.0, 2.0, 3.0], 1.0, (1.5, 1), [2.5, 0.0]),         # 3.5: index 1 and 2
        ("L = 100: N = 64", RAMP100, 1.0, (60, 3), [61.0, 62.0, 63.0, 64.0, 1.0, 2.0, 0.0]),
        ("L = 100, guard at 64", RAMP100, 0.5, (63, 2), [64.0, 64.5, 1.0, 1.5, 0.0]),
        ("L = 65536: N = 32768", NOISE[:65536], 1.0, (32760, 5),
         NOISE[32760:32768] + NOISE[0:4] + [0.0]),
        ("L = 65537: N = 65536", NOISE, 1.0, (32760, 5), NOISE[32760:32773]),
    ]

    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.rigs = []
        for i, (label, values, speed, pair, _) in enumerate(cls.CASES):
            name = "len%d" % i
            p.array(name, values=values, dump=False)
            r = VoiceRig(p, name, values, blocks=2)
            r.send(0, speed)
            r.send(0, "cuepoints", *pair)
            cls.rigs.append(r)
        cls.result = p.run()

    def test_ring_length_and_guard(self):
        for (label, values, speed, pair, want), r in zip(self.CASES, self.rigs):
            with self.subTest(label):
                out = r.check(self, self.result)
                self.assertEqual(out[:len(want)], want)
        self.assertEqual(player_lines(self.result), [])


class MissingArray(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.named = VoiceRig(p, "nosuch", None, blocks=5)
        cls.unnamed = VoiceRig(p, None, None, blocks=5)
        for r in (cls.named, cls.unnamed):
            r.send(1, 1)
            r.send(1, "cuepoints", 10, 50)
        cls.named.host(3, RESTART, model=lambda m: m.bind(None))
        cls.result = p.run()

    def test_silence_and_a_line_at_every_dsp_call(self):
        for r in (self.named, self.unnamed):
            out = r.check(self, self.result)
            self.assertEqual(out, [0.0] * len(out))
            self.assertEqual(r.reports(self.result), [(0, 1.0)])   # the pair is taken
        self.assertEqual(player_lines(self.result),
                         [("dsp", None, "error", no_such("nosuch")),
                          ("run", 3, "error", no_such("nosuch"))])
        # creating the objects posts nothing; loading the class its version
        self.assertEqual(self.result.output("load"), ["kerfvoice~ version 0.9.12"])


class BadTemplate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        values = [float(i + 1) for i in range(65)]
        p.array("tmpl", values=values)
        r = cls.rig = VoiceRig(p, "tmpl", None, blocks=8)
        d = r.dev
        d.at_load(FLOAT_TEMPLATE_BAD)           # the first dsp call meets it
        d.at(0, FLOAT_TEMPLATE_PLAIN)           # fixed, but bound only at the next dsp call
        r.send(1, 1)
        r.send(1, "cuepoints", 10, 50)          # taken while nothing is bound: N is still 0
        d.at(3, FLOAT_TEMPLATE_BAD)
        r.host(3, RESTART, model=lambda m: m.bind(None))
        d.at(3, FLOAT_TEMPLATE_PLAIN)
        r.host(5, RESTART, model=lambda m: m.bind(values))
        cls.result = p.run()

    def test_bad_template(self):
        out = self.rig.check(self, self.result)
        self.assertEqual(out[:320], [0.0] * 320)
        # the pair taken at N = 0 plays from 10.0 for one sample (d = -1) once bound
        self.assertEqual(out[320:322], [11.0, 0.0])
        self.assertEqual(self.rig.reports(self.result), [(0, 1.0), (5, 0.0)])
        line = "tmpl: bad template for kerfvoice~"
        self.assertEqual(player_lines(self.result),
                         [("dsp", None, "error", line), ("run", 3, "error", line)])


class ShortArray(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        p.array("tiny", values=[0.5])
        grown = [float(10 * i) for i in range(17)]
        r = cls.rig = VoiceRig(p, "tiny", [0.5], blocks=6)
        r.host(1, RESTART)
        r.send(2, 1)
        r.send(2, "cuepoints", 3, 9)            # taken at N = 0: one sample from 3.0
        # marked as used all the same: growing it rebuilds the chain at once
        r.host(3, "; tiny resize 17", model=lambda m: m.bind(grown))
        r.host(3, "; tiny " + " ".join(str(v) for v in [0] + grown))
        r.send(4, "cuepoints", 3, 9)
        cls.result = p.run()

    def test_fewer_than_two_elements(self):
        out = self.rig.check(self, self.result)
        self.assertEqual(out[:192], [0.0] * 192)
        self.assertEqual(out[192:194], [30.0, 0.0])
        self.assertEqual(out[256:262], [30.0, 40.0, 50.0, 60.0, 70.0, 0.0])
        line = "kerfvoice~: tiny: array needs at least 2 elements"
        self.assertEqual(player_lines(self.result),
                         [("dsp", None, "error", line), ("run", 1, "error", line)])


class LostBinding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        values = NOISE[:1025]
        p.array("moving", values=values)
        r = cls.rig = VoiceRig(p, "moving", values, blocks=8)
        r.send(0, 1)
        r.send(0, "cuepoints", 10, 500)
        r.host(1, "; moving rename gone")
        r.host(1, RESTART, model=lambda m: m.bind(None))
        r.send(2, "cuepoints", 600, 700)        # mode 0, the segment still counts as playing
        r.host(3, "; gone rename moving")
        r.host(3, RESTART, model=lambda m: m.bind(values))
        cls.result = p.run()

    def test_playback_waits_for_the_ring(self):
        out = self.rig.check(self, self.result)
        values = NOISE[:1025]
        self.assertEqual(out[:64], values[10:74])
        self.assertEqual(out[64:192], [0.0] * 128)
        self.assertEqual(out[192:256], values[74:138])           # on from where it stopped
        self.assertEqual(self.rig.reports(self.result), [(-1, 1.0)])
        # the rename rebuilds DSP by itself where the host does so, before the restart does
        lines = [("run", 1, "error", no_such("moving"))]
        if self.result.patch.host.rename_rebuilds_dsp:
            lines *= 2
        self.assertEqual(player_lines(self.result), lines)


if __name__ == "__main__":
    unittest.main()
