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
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_kerfslice import DEFAULTS, analyse, needs_pd, objects, run  # noqa: E402
from wavdata import write_wav  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pd"))
from test_recorder_spectral import swelling  # noqa: E402  (a note the spectral detector hears late)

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


def block_db(samples, b, n):
    block = samples[b * n:(b + 1) * n]
    return 100 + 10 * math.log10(max(1e-30, sum(v * v for v in block) / n))


@needs_pd
class PlacedBack(unittest.TestCase):
    """A start from idle placed back by the spectral detector (a tone swelling from silence, under the
    detector's gate for its first 25 ms; test_recorder_spectral): the segment begins with the faded-in
    block before the block where the note began, blocks before the first block loud enough for the
    detector's gate (the earliest it can be sure), whatever the block size. (The swell is heard
    again further on, while recording.)"""

    def test_the_segment_begins_before_the_gate_block(self):
        folder = tempfile.mkdtemp(prefix="kerfslice-placed-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "swell.wav")
        samples = swelling(FIRST, length=FIRST + 20000)
        write_wav(path, samples, SR, "float32", 1, False)
        for n in (16, 64, 256):
            with self.subTest(block=n):
                r = run([path, "--format", "json", "--detector", "spectral", "--block", str(n)])
                self.assertEqual(r.returncode, 0, r.stderr)
                starts = [seg["start"] for seg in json.loads(r.stdout)["segments"]]
                self.assertTrue(starts)
                gate = next(b for b in range(len(samples) // n) if block_db(samples, b, n) > 60.0)
                start = starts[0]
                self.assertEqual(start % n, 0)
                self.assertGreaterEqual(start, FIRST - n)        # not before the note
                self.assertLess(start, (gate - 1) * n)            # before the gate block's fade-in
                self.assertGreaterEqual(start, (gate - 1) * n - int(0.050 * SR) - n)

    def test_a_start_after_silence_maps_to_the_samples_it_recorded(self):
        # A low tone cut off, 120 ms of digital silence, another: the first recording ends in the
        # silence, and the second start may go back over silent blocks, all alike. The blocks that
        # start wrote after its fade-in are the file's from the segment's second block on.
        folder = tempfile.mkdtemp(prefix="kerfslice-silence-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "gap.wav")

        def tone(f, length):
            return [sum(0.5 / k * math.sin(2 * math.pi * f * k * t / SR) for k in range(1, 6)) for t in range(length)]

        second = 2000 + 17640 + 5292
        samples = [0.0] * 2000 + tone(82.4, 17640) + [0.0] * 5292 + tone(110.0, 17640) + [0.0] * 13230
        write_wav(path, samples, SR, "float32", 1, False)
        segments, ring, ringsize, events = analyse(path, "--detector", "spectral")
        ends = [i for i, (kind, _, _) in enumerate(events) if kind == "end"]
        self.assertTrue(ends)
        start_event = events[ends[0] + 1]
        self.assertEqual(start_event[0], "attack")
        start = next(s for s, _, recording, kind in segments if recording == 2 and kind == "start")
        self.assertLessEqual(start, second)
        self.assertGreater(start, second - int(0.2 * SR))
        pos = start_event[1]
        as_float = lambda v: struct.unpack("f", struct.pack("f", v))[0]  # noqa: E731
        for k in range(N, second - start + 4 * N):     # up to four blocks into the second tone
            self.assertEqual(ring[(pos + k) % ringsize], as_float(samples[start + k]), k)


class Mapping(unittest.TestCase):
    """The reports of recordings mapped to file samples (kerftools.segments.map_segments), the
    recorder's writes worked out by hand: ring of N = 1024, blocks of n = 64 (one a tick; a report
    after block m reads the tick counter m + 1). A start at ring position P after block m, placed
    back b blocks, wrote the faded-in block q - 1 = m - b - 1 and the blocks q ... m from P, so the
    write position after block e is P + (b + 2 + e - m) n."""

    N, n, P = 1024, 64, 192

    def setUp(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
        from kerftools import segments
        self.segments = segments

    def events(self, m, b, e, crossing=None):
        n, N, P = self.n, self.N, self.P
        origin = (m - b - 1) * n
        out = [("attack", P, m + 1)]
        if crossing is not None:
            out.append(("attack", (P + crossing - origin) % N, crossing // n + 2))
        out.append(("end", (P + (b + 2 + e - m) * n) % N, e + 1))
        return out

    def test_starts_placed_back_and_not(self):
        n, N = self.n, self.N
        cases = [
            # (m, b, e, crossing): placed back 5 blocks; with an attack while recording; a
            # recording longer than the ring; not placed back (the level detector)
            (100, 5, 140, None),
            (100, 5, 140, 120 * n + 10),
            (100, 5, 100 + 3 * N // n + 40, 120 * n + 10),
            (100, 0, 140, 120 * n + 10),
            (100, 14, 140, None),     # as far back as this ring holds
        ]
        for m, b, e, crossing in cases:
            with self.subTest(m=m, b=b, e=e, crossing=crossing):
                start = (m - b - 1) * n
                expected = [(start, crossing, 1, "start"), (crossing, (e + 1) * n, 1, "attack")] \
                    if crossing is not None else [(start, (e + 1) * n, 1, "start")]
                got = self.segments.map_segments(self.events(m, b, e, crossing), 10 ** 6, n, N, None, None,
                                                 back=34)
                self.assertEqual(got, expected)

    def test_blocks_shorter_than_a_tick_are_found_by_their_samples(self):
        # blocks of 16: the report after tick 50 comes from one of blocks 200 ... 203; the start,
        # from block 202 placed back 7, left block 195 after its fade-in
        n = 16
        block_samples = lambda c: [float(c * 1000 + i) for i in range(n)]  # noqa: E731
        events = [("attack", 0, 51)]
        got = self.segments.map_segments(events, 10 ** 6, n, self.N, None, block_samples,
                                         lambda i: block_samples(195), back=137)
        self.assertEqual(got, [(194 * n, 10 ** 6, 1, "start")])

    def test_a_start_placed_back_over_silence_is_found_by_its_end(self):
        # silence from block 80 to 99: the start after block 100, placed back 5 blocks over it,
        # left the silent block 95 after its fade-in, as blocks 80 ... 94 would have; the end, after
        # block 140 (or a ring and a half later), says which of them it was
        n = self.n
        block_samples = lambda c: [0.0] * n if 80 <= c < 100 else [float(c * 1000 + i + 1) for i in range(n)]  # noqa: E731
        for e in (140, 140 + 3 * self.N // (2 * n)):
            with self.subTest(e=e):
                got = self.segments.map_segments(self.events(100, 5, e), 10 ** 6, n, self.N, None, block_samples,
                                                 lambda i: [0.0] * n, back=34)
                self.assertEqual(got, [(94 * n, (e + 1) * n, 1, "start")])


if __name__ == "__main__":
    unittest.main()
