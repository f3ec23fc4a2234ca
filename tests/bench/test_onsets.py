"""The onset benchmark's scoring rule, and the times it reads from kerfgrab~'s reports in a real Pd.

Run from the repository root:  python3 -m unittest discover -s tests/bench
"""

import os
import struct
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "onsets"))
import detectors  # noqa: E402
import score  # noqa: E402

RATE = 44100
BLOCK = 64


class Matching(unittest.TestCase):
    """A detection counts within +-50 ms of a true onset that no earlier detection has taken."""

    CASES = [
        # truth, detections, matched, errors (detection - truth)
        ([1.0, 2.0], [1.049, 1.951], 2, [0.049, -0.049]),
        ([1.0, 2.0], [1.051, 1.949], 0, []),
        ([1.0], [0.99, 1.01], 1, [-0.01]),                   # a second detection of one onset is false
        ([1.0, 1.04], [1.035, 1.075], 2, [0.035, 0.035]),     # the earliest free onset, so both count
        ([1.0, 1.04], [1.075, 1.035], 2, [0.035, 0.035]),     # detections are taken in time order
        ([1.0], [], 0, []),
        ([], [0.5], 0, []),
    ]

    def test_cases(self):
        for truth, dets, matched, errors in self.CASES:
            with self.subTest(truth=truth, dets=dets):
                s = score.match(truth, dets)
                self.assertEqual(s.matched, matched)
                self.assertEqual((s.detections, s.onsets), (len(dets), len(truth)))
                self.assertEqual(len(s.errors), len(errors))
                for got, want in zip(s.errors, errors):
                    self.assertAlmostEqual(got, want, places=9)

    def test_figures(self):
        s = score.match([1.0, 2.0, 3.0, 4.0], [1.0, 2.02, 3.2])     # 2 of 3 detections, 2 of 4 onsets
        self.assertAlmostEqual(s.precision, 2 / 3)
        self.assertAlmostEqual(s.recall, 0.5)
        self.assertAlmostEqual(s.f, 2 * (2 / 3) * 0.5 / (2 / 3 + 0.5))
        self.assertAlmostEqual(s.median_error_ms, 10.0)
        nothing = score.match([1.0], [])
        self.assertEqual((nothing.precision, nothing.recall, nothing.f), (0.0, 0.0, 0.0))

    def test_pooling(self):
        files = [{"name": "a", "category": "x", "truth": [1.0, 2.0]},
                 {"name": "b", "category": "x", "truth": [1.0]},
                 {"name": "c", "category": "y", "truth": [1.0, 2.0, 3.0]}]
        dets = {"a": [1.0], "b": [1.0, 1.5], "c": [1.01, 2.01, 3.01]}
        s = score.summary(files, dets)
        self.assertEqual((s["categories"]["x"]["matched"], s["categories"]["x"]["detections"],
                          s["categories"]["x"]["onsets"]), (2, 3, 3))
        self.assertEqual((s["all"]["matched"], s["all"]["detections"], s["all"]["onsets"]), (5, 6, 6))
        self.assertAlmostEqual(s["all"]["f"], 5 / 6)


def write_wav(path, samples):
    data = struct.pack("<%df" % len(samples), *samples)
    head = struct.pack("<HHIIHHH", 3, 1, RATE, RATE * 4, 4, 32, 0)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(head)) + head + b"fact" + struct.pack("<II", 4, len(samples))
            + b"data" + struct.pack("<I", len(data)) + data)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


class KerfgrabTimes(unittest.TestCase):
    """A square wave that changes sign every 20 samples, loud in three stretches of blocks.

    At the defaults (attack above 70 dB and 6 dB above the envelope, silence below 50 dB, 150 ms,
    a hold of 49 blocks) with a level of 100 + 20 log10(amplitude) dB: the quiet wave (0.001, 40 dB)
    never triggers; block 100 (0.05, 74 dB) starts a recording; block 180 (0.5, 94 dB) is an attack
    while recording (the envelope, held at 74 dB up to block 149, has decayed to about 55 dB: above
    the silence threshold, 39 dB below 94); the recording ends about 63 blocks after block 229, and
    block 330 (0.5) starts the next one.

    Times: a start from idle stands for its attack block's first sample, 100 * 64 and 330 * 64; the
    attack while recording for the crossing the recorder reports plus one block: the first sign
    change in block 179 (samples 11456 ...) is at 11460, the first multiple of 20."""

    def test_times(self):
        loud = {}
        for b in range(100, 150):
            loud[b] = 0.05
        for b in list(range(180, 230)) + list(range(330, 360)):
            loud[b] = 0.5
        samples = []
        for t in range(400 * BLOCK):
            a = loud.get(t // BLOCK, 0.001)
            samples.append(a if (t // 20) % 2 == 0 else -a)
        plugins = os.environ.get("KERF_PD_PATH") or os.path.join(ROOT, "build", "kerf")
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "take.wav")
            write_wav(wav, samples)
            got = detectors.kerfgrab_file(wav, [[], ["attackthresh 80"]], os.path.abspath(plugins),
                                          pd=os.environ.get("KERF_PD", "pd"))
        want = [100 * BLOCK, 11460 + BLOCK, 330 * BLOCK]
        self.assertEqual([round(t * RATE, 6) for t in got[0]], want)
        # the second candidate, in the same run, does not hear the 74 dB stretch: two starts from idle
        self.assertEqual([round(t * RATE, 6) for t in got[1]], [180 * BLOCK, 330 * BLOCK])


class SilentPd(unittest.TestCase):
    def test_a_pd_that_prints_nothing_is_stopped_at_the_timeout(self):
        with tempfile.TemporaryDirectory() as work:
            pd = os.path.join(work, "pd")
            with open(pd, "w") as f:
                f.write("#!/bin/sh\nexec sleep 60\n")
            os.chmod(pd, 0o755)
            wav = os.path.join(work, "take.wav")
            write_wav(wav, [0.0] * 64)
            start = time.monotonic()
            with self.assertRaises(RuntimeError):
                detectors.run_pd("#N canvas 0 0 100 100 12;\n", wav, work, pd=pd, timeout=0.5)
            self.assertLess(time.monotonic() - start, 30)


if __name__ == "__main__":
    unittest.main()
