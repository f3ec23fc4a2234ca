"""kerfslice tune's automatic reference and its check, on onset times given by hand.

The agreement of the ears: times within the window (30 ms here) of a group's first time form the
group, an ear counts once in it, three ears make an onset, placed at the middle time (the later of
the two middle ones). The check: the tuned settings are recommended only where they match aubio's
spectral-flux onsets better than the spectral detector's defaults by 0.01 in F, or tie with the
defaults on the reference and match the check no worse, or cut the reference better than the
defaults by 0.03 in F and match the check no worse than 0.01 below them; else the defaults are. The expected
onsets and F figures are worked out in the comments. tests/tools/test_tune.py runs the whole tune
in Pd.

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
                got = reference.agreement(ears, window=0.030)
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
    CHECK = [float(t) for t in range(1, 101)]     # 100 onsets, a second apart
    DEFAULTS = CHECK[:80]       # against CHECK: 80 of 80 starts match, F 2 * 80 / (80 + 100) = 0.8889
    DEFAULTS_F = 160 / 180
    TUNED = dict(attackthresh=64.0)

    def search(self, entries):
        """A search in which both detectors' defaults cut at DEFAULTS with F 2/3 against the
        reference, and `entries` [(detector, F against the reference as a Score, start times)]
        are the tuned results."""
        results = {}
        for det in ("level", "spectral"):
            d = tune.defaults(det)
            results[(det, tune.key(det, d))] = (tune.Score(2, 3, 3), d, segments(self.DEFAULTS))
        tried = {}
        for det, sc, times in entries:
            s = dict(tune.defaults(det), **self.TUNED) if times != self.DEFAULTS else tune.defaults(det)
            results[(det, tune.key(det, s))] = (sc, s, segments(times))
            tried[det] = (det, sc, s, segments(times))
        return FakeSearch(results), tried

    def test_cases(self):
        better, tie = tune.Score(3, 3, 3), tune.Score(2, 3, 3)     # F 1 and 2/3 against the reference
        # 20 of 29 starts match 20 of 29 onsets: F 20 / 29 = 0.690, 0.023 above the defaults' 2/3
        slightly = tune.Score(20, 29, 29)
        false = [10.5, 20.5, 30.5, 40.5, 50.5]
        cases = [
            # (what, tuned results, kept defaults, the one recommended, F of the best against the check)
            # 80 matches of 85 starts: F 160 / 185 = 0.865 < 0.889
            ("worse against the check", [("spectral", better, self.DEFAULTS + false)], True, "spectral", 160 / 185),
            # 82 of 82: F 164 / 182 = 0.901, 0.012 above the defaults
            ("better by more than the margin", [("spectral", better, self.CHECK[:82])], False, "spectral", 164 / 182),
            # 81 of 82: F 162 / 182 = 0.890, only 0.001 above, and the reference only 0.023 better
            ("better by less than the margin", [("spectral", slightly, self.CHECK[:81] + [10.5])], True, "spectral",
             162 / 182),
            # the reference 1/3 better (at least 0.03), the check 80 of 81: F 160 / 181 = 0.884, 0.005
            # below the defaults (no more than 0.01): the tuned settings stand
            ("the reference far better, the check a little worse",
             [("spectral", better, self.DEFAULTS + [10.5])], False, "spectral", 160 / 181),
            # the same check with the reference only 0.023 better: the defaults
            ("the reference a little better, the check a little worse",
             [("spectral", slightly, self.DEFAULTS + [10.5])], True, "spectral", 160 / 181),
            # the reference far better, the check 80 of 83: F 160 / 183 = 0.874, 0.015 below: the defaults
            ("the reference far better, the check worse by more than its margin",
             [("spectral", better, self.DEFAULTS + [10.5, 20.5, 30.5])], True, "spectral", 160 / 183),
            # the level detector's defaults tie with the spectral detector's on the reference (and so
            # win) and cut at the same starts: they stand
            ("a tie on the reference, the check no worse",
             [("level", tie, self.DEFAULTS), ("spectral", tie, self.DEFAULTS)], False, "level", 160 / 180),
            # a tie on the reference, but the level detector's starts match the check worse
            ("a tie on the reference, the check worse",
             [("level", tie, self.DEFAULTS[:70]), ("spectral", tie, self.DEFAULTS)], True, "spectral", 140 / 170),
            # only the level detector tuned: its own defaults are the fallback (1 of 2: F 2 / 102)
            ("the level detector alone", [("level", better, [1.0, 2.5])], True, "level", 2 / 102),
        ]
        for what, entries, kept, det, f in cases:
            with self.subTest(what):
                search, tried = self.search(entries)
                (got_det, _, settings, segs), figures = tune.recommend(search, tried, self.CHECK)
                self.assertEqual(figures["kept_defaults"], kept)
                self.assertAlmostEqual(figures["tuned"], f, places=9)
                self.assertAlmostEqual(figures["defaults"], self.DEFAULTS_F, places=9)
                self.assertEqual(got_det, det)
                if kept:
                    self.assertEqual((settings, segs), (tune.defaults(det), segments(self.DEFAULTS)))
                else:
                    self.assertEqual(segs, tried[det][3])

    def test_no_check(self):
        search, tried = self.search([("spectral", tune.Score(3, 3, 3), [1.0, 2.5])])
        best, figures = tune.recommend(search, tried, None)
        self.assertIsNone(figures)
        self.assertEqual(best, tried["spectral"])


if __name__ == "__main__":
    unittest.main()
