"""kerfgrab~ in an overlapped canvas in the real Pd.

In `[block~ 256 4]` Pd hands the recorder a block of 256 samples every 64
new samples, and the recorder writes every block whole, as [tabwrite~] does:
each sample goes into the ring 4 times.  It says so at every DSP build with
one line naming its (first) array and the overlap, on a Pd that tells its
objects the overlap (Pd 0.54 and later keep it with every signal); Pd 0.53
does not, and prints nothing.  What it records is the same on every host.
"""

import unittest

from kerfpd import host
from recorder_fixtures import (Patch, Recorder, RecorderTestCase, RingModel, attack, end, f32,
                               hold_blocks, marks)

HOST = host()
LEVEL = 0.001                    # 40 dB: below every threshold, so only "start" records
SIZE = 16390                     # N = 16384: one recording fits without wrapping


def overlap_line(array, overlap):
    return "error: kerfgrab~: %s: blocks overlap %d times: every sample is recorded %d times" % (
        array, overlap, overlap)


class Overlap(RecorderTestCase, unittest.TestCase):

    CASES = [
        # block, overlap, the recorder's arrays
        (256, 4, ("ov4",)),
        (256, 4, ("ov4a", "ov4b")),
        (256, 2, ("ov2",)),
        (256, 1, ("ov1",)),
        (64, 1, ("plain",)),
    ]

    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.recs = []
        for i, (block, overlap, arrays) in enumerate(cls.CASES):
            d = p.device(block=block, overlap=overlap)
            if (block, overlap) == (64, 1):     # a second DSP build, in tick 2: the lines again
                d.at(2, None, "; pd dsp 0; pd dsp 1")
            for a in arrays:
                p.array(a, values=marks(SIZE))
            rec = Recorder(p, d, text="kerfgrab~ " + " ".join(arrays), name="ov%d" % i)
            sig = d.obj("sig~ %r" % LEVEL)
            for c in range(len(arrays)):
                d.connect(sig, 0, rec.obj, c)
            rec.at(4, "start")
            cls.recs.append(rec)
        cls.result = p.run(blocks=80)

    def test_one_line_per_overlapped_recorder_at_every_dsp_build(self):
        expected = []
        if HOST.multichannel:
            for block, overlap, arrays in self.CASES:
                if overlap > 1:
                    expected.append(overlap_line(arrays[0], overlap))
        self.assertEqual(sorted(self.result.output("dsp")), sorted(expected))
        self.assertEqual(sorted(self.result.output("run")), sorted(expected))

    def test_every_block_recorded_whole(self):
        # a block of `block` samples of LEVEL in every tick of the hop: the start writes two
        # blocks (the one before faded in), every later block advances the write position by
        # `block`, the hold counts blocks at the canvas's rate sr x overlap
        for (block, overlap, arrays), rec in zip(self.CASES, self.recs):
            with self.subTest(block=block, overlap=overlap):
                hold = hold_blocks(44100 * overlap, block)
                wp_end = 2 * block + hold * block
                self.assertReports(self.result, rec, attack(4, 0) + end(4 + hold, wp_end))
                m = RingModel(marks(SIZE))
                wp = m.start(0, [LEVEL] * block, [LEVEL] * block)
                for _ in range(hold):
                    wp = m.record(wp, [f32(LEVEL)] * block)
                self.assertEqual(wp, wp_end)
                for a in arrays:
                    self.assertArray(self.result.array(a), m.a, a)


if __name__ == "__main__":
    unittest.main()
