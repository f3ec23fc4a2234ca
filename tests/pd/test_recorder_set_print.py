"""kerfgrab~ in the real Pd: "set" rebinds to other arrays with the console
lines of a dsp call, "print" shows the settings and the state in one block."""

import unittest

from recorder_fixtures import Patch, Recorder, RecorderTestCase, noise
from test_recorder_memory import CYCLE, HIT, LOW, SR, PairTap, n

RING = 2049   # N = 2048


def hits(count):
    return [v for b in range(count * CYCLE + 20)
            for v in noise(n, HIT if b % CYCLE == 0 and b < count * CYCLE else LOW, 50 + b)]


class Set(RecorderTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch(sr=SR)
        d = p.device()
        cls.rec = Recorder(p, d, "seta", size=RING, init=[0.0] * RING, name="setrec")
        p.array("setb", size=RING, values=[0.0] * RING)
        cls.tap = PairTap(cls.rec)
        cls.rec.feed(hits(2))
        cls.rec.at(CYCLE - 2, "count")
        cls.rec.at(CYCLE - 2, "set setb")          # before the second hit
        cls.rec.at(CYCLE - 1, "count")
        cls.rec.at(CYCLE - 1, "set seta setb")     # refused: one array for one channel
        cls.rec.at(2 * CYCLE + 10, "count")
        # a second recorder set to an array that does not exist records nothing
        d2 = p.device()
        cls.lost = Recorder(p, d2, "setc", size=RING, init=[0.0] * RING, name="setlost")
        cls.lost.feed(hits(2))
        cls.lost.at(CYCLE - 2, "set nosuch")
        cls.result = p.run()

    def test_the_second_hit_goes_to_the_new_array(self):
        a, b = self.result.array("seta"), self.result.array("setb")
        starts = self.rec.starts(self.result)
        self.assertEqual(len(starts), 2)
        pos = int(starts[1][1])
        self.assertTrue(any(v != 0 for v in a[:pos]), "the first hit stays in seta")
        self.assertTrue(all(v == 0 for v in a[pos:]), "nothing more written to seta")
        self.assertTrue(all(v == 0 for v in b[:pos]))
        self.assertTrue(any(v != 0 for v in b[pos:pos + 4 * n]), "the second hit in setb")

    def test_other_arrays_forget_the_memory(self):
        self.assertEqual([c for _, c in PairTap.counts(self.tap, self.result)], [1, 0, 1])

    def test_console_lines(self):
        errors = self.result.errors()
        self.assertIn("kerfgrab~: set needs 1 array name, 2 given", errors)
        self.assertIn("kerfgrab~: nosuch: no such array", errors)
        self.assertEqual(len([e for e in errors if "kerfgrab~" in e]), 2)

    def test_a_missing_array_records_nothing(self):
        c = self.result.array("setc")
        starts = self.lost.starts(self.result)
        self.assertEqual(len(starts), 1, "the first hit only, before the set")
        end = [v for b, k, v in self.lost.reports(self.result) if k == "end"]
        self.assertTrue(all(v == 0 for v in c[int(end[0]):]) if end else True)


class Print(unittest.TestCase):
    def test_print_shows_settings_state_and_memory(self):
        p = Patch(sr=SR)
        d = p.device()
        rec = Recorder(p, d, text="kerfgrab~ pa pb", name="prt")
        p.array("pa", size=RING, values=[0.0] * RING)
        p.array("pb", size=1025, values=[0.0] * 1025)
        src = d.input(hits(1))
        d.connect(src, 0, rec.obj, 0)
        rec.at(CYCLE, "attackthresh 75")
        rec.at(CYCLE, "print")
        rec.at(CYCLE + 1, "detector spectral")
        rec.at(CYCLE + 1, "fluxthresh 12")
        rec.at(CYCLE + 1, "fluxadapt 2.5")
        rec.at(CYCLE + 1, "start")
        rec.at(CYCLE + 3, "print")
        result = p.run()
        posts = [l for l in result.posts() if l.startswith("kerfgrab~: ")]
        end = int([v for b, k, v in rec.reports(result) if k == "end"][0])
        self.assertEqual(posts[:5], [
            "kerfgrab~: arrays pa pb, ring size 1024",
            "kerfgrab~: detector level, attackthresh 75, attackstep 6",
            "kerfgrab~: silencethresh 50, timeconstant 150",
            "kerfgrab~: idle, the next recording at %d" % end,
            "kerfgrab~: memory 1 of 1024 segments"])
        self.assertEqual(posts[5:], [
            "kerfgrab~: arrays pa pb, ring size 1024",
            "kerfgrab~: detector spectral, fluxthresh 12, fluxadapt 2.5, attackthresh 75",
            "kerfgrab~: silencethresh 50, timeconstant 150",
            "kerfgrab~: recording, at %d" % ((end + 3 * n) % 1024),
            "kerfgrab~: memory 1 of 1024 segments"])


if __name__ == "__main__":
    unittest.main()
