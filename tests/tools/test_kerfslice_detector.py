"""kerfslice --detector and the spectral detector's settings, against the real kerfgrab~.

The take: a 110 Hz tone (0.5, ringing out over one second) from block 60, and from block 188 a
4 kHz tone (0.2) inside it, over a quiet 5 kHz hum.  The second tone raises the level by about
1 dB, far less than the level detector's attackstep; in the spectral detector's bands around
4 kHz it is a rise of well over 100 dB summed (its threshold: 40).  So the level detector cuts one
segment, from the faded block before block 60 on; the spectral detector a second one at the first
zero crossing of the latest block before block 188 that has one.
"""

import json
import math
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_kerfslice import DEFAULTS, needs_pd, objects, run  # noqa: E402
from wavdata import write_wav  # noqa: E402

PIECE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "kerfpiece")
SR, N = 44100, 64
FIRST, SECOND, LENGTH = 60 * N, 188 * N, 188 * N + 8192


def take(gain=1.0, second=True):
    out = []
    for t in range(LENGTH):
        v = 0.001 * math.sin(2 * math.pi * 5000 * t / SR)
        if t >= FIRST:
            v += 0.5 * math.exp(-(t - FIRST) / SR) * math.sin(2 * math.pi * 110 * (t - FIRST) / SR)
        if second and t >= SECOND:
            v += 0.2 * math.sin(2 * math.pi * 4000 * (t - SECOND) / SR)
        out.append(gain * v)
    return out


def first_crossing_before(samples, block):
    """The first zero crossing (a pair of non-zero samples of opposite sign, the pair across a
    block's start included) of the latest block before `block` that has one, after FIRST's."""
    for b in range(block - 1, FIRST // N, -1):
        for i in range(b * N, (b + 1) * N):
            if samples[i - 1] * samples[i] < 0:
                return i
    return None


@needs_pd
class Detector(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kerfslice-detector-")
        cls.loud = os.path.join(cls.dir, "loud.wav")
        cls.quiet = os.path.join(cls.dir, "quiet.wav")
        cls.samples = take()
        write_wav(cls.loud, cls.samples, SR, "float32", 1, False)
        write_wav(cls.quiet, take(10 ** (-25 / 20), second=False), SR, "float32", 1, False)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def slice(self, path, *options):
        r = run([path, "--format", "json"] + list(options))
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        return [s["start"] for s in doc["segments"]], doc["parameters"]

    def test_segments_by_detector(self):
        second = first_crossing_before(self.samples, SECOND // N)
        cases = [
            ((), [FIRST - N]),
            (("--detector", "level"), [FIRST - N]),
            (("--detector", "spectral"), [FIRST - N, second]),
            # a threshold above the second tone's rise, below the first's
            (("--detector", "spectral", "--fluxthresh", "250"), [FIRST - N]),
            # the spectral settings mean nothing to the level detector
            (("--fluxthresh", "1", "--fluxadapt", "0"), [FIRST - N]),
        ]
        for options, starts in cases:
            with self.subTest(options=options):
                self.assertEqual(self.slice(self.loud, *options)[0], starts)

    def test_parameters_reported(self):
        _, level = self.slice(self.loud)
        self.assertEqual(level, DEFAULTS)
        # the spectral detector's gate (60 dB) for attackthresh, its default fluxthresh (8), and
        # fluxadapt -3 raised to its floor (0)
        _, spectral = self.slice(self.loud, "--detector", "spectral", "--fluxadapt", "-3")
        self.assertEqual(spectral, dict(DEFAULTS, detector="spectral", attackthresh=objects.SPECTRAL_GATE,
                                        fluxthresh=objects.default("fluxthresh"),
                                        fluxadapt=objects.floor("fluxadapt")))
        _, given = self.slice(self.loud, "--detector", "spectral", "--attackthresh", "65")
        self.assertEqual(given["attackthresh"], 65.0)

    def test_the_spectral_gate(self):
        # the take 25 dB softer: its first block is about 66 dB, above the spectral detector's own
        # gate (60) and below the level detector's default attackthresh (70); the narrow bands
        # around its 110 Hz take a few blocks to ring up to it (see test_recorder_spectral)
        starts = self.slice(self.quiet, "--detector", "spectral")[0]
        self.assertEqual(len(starts), 1, starts)
        self.assertIn(starts[0], [FIRST - N + k * N for k in range(4)])
        self.assertEqual(self.slice(self.quiet, "--detector", "spectral", "--attackthresh", "70")[0], [])
        self.assertEqual(self.slice(self.quiet)[0], [])

    def test_kerfpiece_records_with_the_detector_given(self):
        # kerfpiece's recorder cuts the take as kerfslice's does: one segment by level, two by the
        # spectral detector (both run on forward by far more than a tick, so both make pairs)
        for options, segments in (((), "1 segment;"), (("--detector", "spectral"), "2 segments;")):
            with self.subTest(options=options):
                out = os.path.join(self.dir, "piece.wav")
                r = run([self.loud, "--out", out, "--steps", "3"] + list(options), tool=PIECE)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("3 steps from " + segments, r.stdout.splitlines()[-1])

    def test_unknown_detector_is_a_usage_error(self):
        r = run([self.loud, "--detector", "bonk"])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.stderr.splitlines()), 1)
        self.assertIn("--detector", r.stderr)


if __name__ == "__main__":
    unittest.main()
