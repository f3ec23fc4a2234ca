"""The creation arguments of both objects in the real Pd, read by one rule.

An optional "-m", then the array names. A 0 where the first name belongs is no
name at all (Pd hands an abstraction's unfilled $1 over as 0), so
`[kerfgrab~ $1]` in an abstraction opened without arguments still creates.
Arguments from the first other number on are ignored, as Pd ignores surplus
creation arguments: `[kerfgrab~ ring 5]` is a recorder on `ring`. Any other
number where the first name belongs refuses the object with a line.
"""

import unittest

from kerfpd import Patch

SIZE = 1030                      # N = 1024
LEVEL = 0.25                     # what the recorder records after "start"


class CreationArguments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device(length=8)
        cls.arrays = {}
        # kerfgrab~ ARGS records a constant after "start" into the arrays it names
        cls.recorders = [("rec_named", "kerfgrab~ rec_named 5", ["rec_named"]),
                         ("rec_pair", "kerfgrab~ rec_a rec_b 7 rec_c", ["rec_a", "rec_b"]),
                         ("rec_none", "kerfgrab~ 0", [])]
        sig = d.obj("sig~ %r" % LEVEL)
        for _, text, names in cls.recorders:
            for a in names:
                p.array(a, size=SIZE)
            obj = d.obj(text)
            for c in range(len(names) or 1):
                d.connect(sig, 0, obj, c)
            d.at(1, obj, "start")
        p.array("rec_c", size=SIZE)
        # kerfvoice~ ARGS plays its first array, which holds LEVEL at 10 ... 19: cue points (10, 20)
        # at speed 1 play the 20 - 10 - 1 = 9 samples from 10 on
        p.array("ring", values=[LEVEL if 10 <= i < 20 else 0.0 for i in range(SIZE)])
        cls.voice = d.obj("kerfvoice~ ring 5")
        cls.tag = d.capture(cls.voice, 0, n=64 * 4)
        d.at(0, cls.voice, [1])
        d.at(0, cls.voice, ["cuepoints", 10, 20])
        cls.quiet = d.obj("kerfvoice~ 0")
        cls.quiet_tag = d.capture(cls.quiet, 0, n=64 * 4)
        d.at(0, cls.quiet, [1])
        d.at(0, cls.quiet, ["cuepoints", 10, 20])
        for cls_name in ("kerfgrab~", "kerfvoice~"):
            d.obj(cls_name + " 5 ring")
        cls.result = p.run(allow_create_errors=True)

    def test_a_number_first_is_refused(self):
        r = self.result
        self.assertEqual(sorted(r.creation_errors),
                         ["kerfgrab~ 5 ring ... couldn't create", "kerfvoice~ 5 ring ... couldn't create"])
        errors = sorted(e for e in r.errors("load") if e.startswith("kerf"))
        self.assertEqual(errors, ["kerfgrab~: bad arguments: an array name must be a symbol",
                                  "kerfvoice~: bad arguments: an array name must be a symbol"])

    def test_names_up_to_the_first_number(self):
        r = self.result
        # two blocks from the start (the faded-in one, zeros, and the attack block), then more
        for name in ("rec_named", "rec_a", "rec_b"):
            with self.subTest(name):
                ring = r.array(name)
                self.assertEqual(ring[64:128], [LEVEL] * 64)
        self.assertEqual(r.array("rec_c"), [0.0] * SIZE)

    def test_a_0_is_no_name(self):
        self.assertEqual(self.result.capture(self.quiet_tag), [0.0] * 256)
        self.assertEqual([e for e in self.result.errors() if "no such array" in e], [])

    def test_a_player_on_its_first_name(self):
        out = self.result.capture(self.tag)
        self.assertEqual(out[:9], [LEVEL] * 9)
        self.assertEqual(out[9:], [0.0] * (256 - 9))


if __name__ == "__main__":
    unittest.main()
