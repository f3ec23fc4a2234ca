"""kerfslice tune's automatic reference and its check, on onset times given by hand.

The agreement of the ears: times within 30 ms of a group's first time form the group, an ear
counts once in it, three ears make an onset, placed at the middle time (the later of the two
middle ones). The check: where the tuned settings match aubio's spectral-flux onsets worse than the
spectral detector's defaults do, the defaults are recommended. The expected onsets and F figures
are worked out in the comments. tests/tools/test_tune.py runs the whole tune in Pd.

Run from the repository root:  python3 -m unittest discover -s tests/tools
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from kerftools import reference, tune  # noqa: E402
from kerftools.pd import TICK  # noqa: E402

RATE = 44100


class Agreement(unittest.TestCase):
    CASES = [
        # (what, ears, expected onsets)
        ("three ears within 30 ms: the middle time",
         [[1.000], [1.010], [1.025]], [1.010]),
        ("two ears are not enough",
         [[1.000], [1.010], []], []),
        ("an ear counts once in a group, however many times it has there",
         [[2.000, 2.010], [2.020], []], []),
        ("the window runs from the group's first time: 3.040 starts a group of its own",
         [[3.000], [3.020], [3.040], [3.050], [3.060]], [3.050]),
        ("of four times the later of the two middle ones",
         [[4.000], [4.020], [4.005], [4.010]], [4.010]),
        ("groups apart are judged apart, in time order",
         [[5.0, 1.0], [1.01, 5.01], [5.02], [1.02]], [1.01, 5.01]),
    ]

    def test_cases(self):
        for what, ears, expected in self.CASES:
            with self.subTest(what):
                got = reference.agreement(ears)
                self.assertEqual(len(got), len(expected))
                for g, e in zip(got, expected):
                    self.assertAlmostEqual(g, e, places=9)

    def test_needed_and_window(self):
        ears = [[1.000], [1.040], [1.045]]
        self.assertEqual(reference.agreement(ears, window=0.050), [1.040])
        self.assertEqual(reference.agreement(ears, window=0.050, needed=4), [])
        self.assertEqual(reference.agreement(ears, window=0.030, needed=2), [1.045])


class Find(unittest.TestCase):
    """reference.find with the ears given: what it uses, what it falls back to."""

    SPECTRAL = [0.5, 1.5, 2.5]          # the defaults: a false onset at 2.5, a miss at 3.5
    SENSITIVE = [0.5, 1.5, 3.51]
    LEVEL = [0.51, 3.0]

    def aubio(self, method):
        return {"specflux": [0.52, 1.49, 3.52], "specdiff": [0.5, 3.495], "energy": [1.5, 3.0],
                "hfc": [0.495], "phase": [2.51]}[method]

    def test_agreement_of_the_ears(self):
        onsets, label, check = reference.find(lambda: [self.SPECTRAL, self.SENSITIVE, self.LEVEL], self.aubio)
        # 0.5: all but energy and phase (0.495 0.5 0.5 0.5 0.51 0.52: the later middle one, 0.5);
        # 1.5: spectral, sensitive, specflux, energy (1.49 1.5 1.5 1.5: 1.5); 2.5: spectral and
        # phase only; 3.0: level and energy only; 3.5: sensitive, specflux, specdiff (3.495 3.51
        # 3.52: 3.51)
        self.assertEqual(onsets, [0.5, 1.5, 3.51])
        self.assertEqual(label, reference.AGREEMENT_LABEL)
        self.assertEqual(check, self.aubio("specflux"))

    def test_fallbacks(self):
        def no_aubio(method):
            raise reference.NoAubio()
        # no aubio: the spectral detector's defaults, nothing to check against
        self.assertEqual(reference.find(lambda: [self.SPECTRAL, self.SENSITIVE, self.LEVEL], no_aubio),
                         (self.SPECTRAL, reference.KERF_LABEL, None))
        # no spectral detector (or nothing above its gate): aubio's spectral flux
        self.assertEqual(reference.find(lambda: [[], [], self.LEVEL], self.aubio),
                         (self.aubio("specflux"), "aubio specflux", None))
        # no three ears agree anywhere: the spectral detector's defaults
        self.assertEqual(reference.find(lambda: [self.SPECTRAL, [], []], lambda m: []),
                         (self.SPECTRAL, reference.KERF_LABEL, None))


def segments(times):
    """Segments whose starts stand for these times (tune counts a start as its first sample plus
    one block)."""
    return [(round(t * RATE) - TICK, round(t * RATE) + RATE // 10, 0, "attack") for t in times]


class FakeSearch:
    def __init__(self, results):
        self.sound = type("Sound", (), {"rate": RATE})()
        self.results = results


class Recommend(unittest.TestCase):
    CHECK = [1.0, 2.0, 3.0, 4.0]
    DEFAULTS = [1.0, 2.0, 3.0]          # against CHECK: P 1, R 3/4, F 2 * 0.75 / 1.75 = 0.857

    def search(self, tuned_det, tuned_times):
        results = {}
        for det in ("level", "spectral"):
            d = tune.defaults(det)
            results[(det, tune.key(det, d))] = (tune.Score(0, 0, 0), d, segments(self.DEFAULTS))
        tuned = dict(tune.defaults(tuned_det), attackthresh=64.0)
        sc = tune.Score(3, 3, 3)
        results[(tuned_det, tune.key(tuned_det, tuned))] = (sc, tuned, segments(tuned_times))
        return FakeSearch(results), {tuned_det: (tuned_det, sc, tuned, segments(tuned_times))}

    def test_cases(self):
        cases = [
            # (what, tuned detector, its times, kept defaults, F of the tuned against the check)
            # five starts, three at the check's onsets: P 3/5, R 3/4, F 0.9 / 1.35 = 0.667 < 0.857
            ("worse against the check: the spectral defaults", "spectral", [1.0, 2.0, 2.5, 3.0, 3.5], True,
             2 * 0.6 * 0.75 / 1.35),
            # all four: F 1
            ("better against the check: the tuned settings", "spectral", [1.0, 2.0, 3.0, 4.0], False, 1.0),
            # the same three starts as the defaults: F as theirs, and the tuned settings stand
            ("as good: the tuned settings", "spectral", [1.0, 2.01, 3.0], False, 1.5 / 1.75),
            # only the level detector tuned: its own defaults are the fallback
            ("the level detector alone: its defaults", "level", [1.0, 2.5], True, 2 * 0.5 * 0.25 / 0.75),
        ]
        for what, det, times, kept, f in cases:
            with self.subTest(what):
                search, tried = self.search(det, times)
                (got_det, _, settings, segs), figures = tune.recommend(search, tried, self.CHECK)
                self.assertEqual(figures["kept_defaults"], kept)
                self.assertAlmostEqual(figures["tuned"], f, places=9)
                self.assertAlmostEqual(figures["defaults"], 1.5 / 1.75, places=9)
                self.assertEqual(got_det, det)
                self.assertEqual(settings == tune.defaults(det), kept)
                self.assertEqual(segs, segments(self.DEFAULTS if kept else times))

    def test_no_check(self):
        search, tried = self.search("spectral", [1.0, 2.5])
        best, figures = tune.recommend(search, tried, None)
        self.assertIsNone(figures)
        self.assertEqual(best, tried["spectral"])


if __name__ == "__main__":
    unittest.main()
