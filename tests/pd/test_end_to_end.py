"""Recorder to player in one patch, in the real host.

[kerfgrab~ ring] records a made-up signal: five block-aligned bursts of a
decaying tone with noise, in silence, three close enough to fall into one
recording (the second and third are attacks during it) and two more after the
first recording has ended.  Its reported positions travel through the patch
as start/end pairs:

    left and middle outlet -> [t f b f] -> this position to [pack f f]'s right,
    the previous one ([f]) through [spigot] to its left, then stored in [f];
    the right outlet (recording state) opens and closes the [spigot],

so a position reported while a recording was already running closes a
segment (previous, this), and the start of a new recording only opens one.
Two players take every pair: [kerfvoice~ ring] at speed 1 and at speed -1.

Expected: the recorder reports the start of a recording at the ring index
where its faded pre-roll begins, an attack during a recording at the first
zero crossing of the last earlier block that had one (here: the last block of
the previous burst), and an end at the write position.  Each pair (a, b)
arrives after block k and sounds from block k + 1: forward ring[a ... b - 2],
backward ring[b - 1 ... a + 1], b - a - 1 samples, compared with the ring
dumped at the end (which holds the input, as recorded, at those positions).
"""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import Patch, diff_f32, f32  # noqa: E402
from player_fixtures import noise  # noqa: E402

N = 32768
# first block, blocks of burst, pitch in Hz
HITS = [(10, 4, 330.0), (62, 3, 520.0), (114, 5, 410.0), (300, 4, 610.0), (352, 3, 270.0)]
BLOCKS = 540


def make_signal():
    """Each hit: a decaying tone with some noise on it, from the first sample
    of its block; silence (exact zeros) around."""
    sig = [0.0] * (BLOCKS * 64)
    for h, length, pitch in HITS:
        nz = noise(64 * length, seed=h, low=0.0, high=1.0)
        for j in range(64 * length):
            tone = math.sin(2 * math.pi * pitch * j / 44100.0 + 0.5)
            sig[64 * h + j] = f32(0.6 * math.exp(-j / 150.0) * (tone + 0.3 * nz[j]))
    return sig


def first_crossing(sig, block):
    """Offset in `block` of the first sample whose sign is opposite to the one
    before it (both nonzero), the pair across the block edge included."""
    for j in range(64):
        a, b = sig[64 * block + j - 1], sig[64 * block + j]
        if a * b < 0:
            return j
    return None


class RecordAndPlay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.signal = make_signal()
        p = Patch()
        p.array("ring", size=N + 1)
        p.dump("ring")
        d = p.device(block=64, length=BLOCKS)
        src = d.input(cls.signal)
        grab = d.obj("kerfgrab~ ring")
        d.connect(src, 0, grab, 0)
        order, prev, gate, pair = d.obj("t f b f"), d.obj("f"), d.obj("spigot"), d.obj("pack f f")
        for outlet in (0, 1):
            d.connect(grab, outlet, order, 0)
        d.connect(order, 2, pair, 1)
        d.connect(order, 1, prev, 0)
        d.connect(prev, 0, gate, 0)
        d.connect(gate, 0, pair, 0)
        d.connect(order, 0, prev, 1)
        d.connect(grab, 2, gate, 1)
        cls.players = {}
        for speed in (1, -1):
            v = d.obj("kerfvoice~ ring")
            d.connect(pair, 0, v, 1)
            d.at_load(v, [speed])
            cls.players[speed] = (d.capture(v, 0, n=BLOCKS * 64), d.watch(v, 1, "state%d" % speed))
        for outlet, tag in ((0, "start"), (1, "end"), (2, "recording")):
            d.watch(grab, outlet, tag)
        cls.result = p.run(timeout=30)
        cls.ring = cls.result.array("ring")

    def positions(self):
        """(block, outlet tag, position) of the recorder's reports, in order."""
        return [(b, t, v) for b, t, v in self.result.timeline("start", "end")]

    def pairs(self):
        """(block, start, end) of the segments the patch forms: a position
        reported while a recording was running closes one."""
        out, prev, recording = [], None, False
        for b, tag, value in self.result.timeline("start", "end", "recording"):
            if tag == "recording":
                recording = value == 1.0
                continue
            if recording:
                out.append((b, prev, value))
            prev = value
        return out

    def test_recorder_reports(self):
        sig = self.signal
        got = self.positions()
        self.assertEqual([t for b, t, v in got], ["start", "start", "start", "end", "start", "start", "end"])
        (h1, n1, _), (h2, n2, _), (h3, n3, _), (h4, n4, _), (h5, n5, _) = HITS
        # first recording: block b lands at 64 (b - h1 + 1), after the pre-roll at 0
        c1 = 64 * (h1 + n1 - 1 - h1 + 1) + first_crossing(sig, h1 + n1 - 1)
        c2 = 64 * (h2 + n2 - 1 - h1 + 1) + first_crossing(sig, h2 + n2 - 1)
        end1 = got[3][2]
        c4 = end1 + 64 * (h4 + n4 - 1 - h4 + 1) + first_crossing(sig, h4 + n4 - 1)
        want = [(h1, "start", 0.0), (h2, "start", c1), (h3, "start", c2), (h4, "start", end1),
                (h5, "start", c4)]
        self.assertEqual([got[i] for i in (0, 1, 2, 4, 5)], want)
        # an end is the write position after the block b that ended the recording
        self.assertEqual(end1, 64 * (got[3][0] - h1 + 2))
        self.assertEqual(got[6][2], end1 + 64 * (got[6][0] - h4 + 2))
        self.assertLess(got[3][0], h4)
        self.assertGreater(got[3][0], h3 + n3 + 10)

    def test_ring_holds_the_recordings(self):
        sig = self.signal
        got = self.positions()
        h1, h4 = HITS[0][0], HITS[3][0]
        end1, end2 = int(got[3][2]), int(got[6][2])
        want = [0.0] * (N + 1)
        for start, first, stop in ((0, h1, end1), (end1, h4, end2)):
            # the pre-roll (silence, faded) then every block from the attack on
            for i in range(start + 64, stop):
                want[i] = sig[64 * first + (i - start - 64)]
        self.assertIsNone(diff_f32(self.ring, want))

    def test_pairs_reach_the_players(self):
        pairs = self.pairs()
        self.assertEqual(len(pairs), 5)
        blocks = [b for b, _, _ in pairs]
        self.assertEqual(blocks[:2], [HITS[1][0], HITS[2][0]])
        for speed, (_, state) in self.players.items():
            with self.subTest(speed=speed):
                want = []
                for b, a, e in pairs:
                    want += [(b, 1.0), (b + 1 + (int(e - a - 1) - 1) // 64, 0.0)]
                got = [(ev.block, ev.value) for ev in self.result.watch(state)]
                self.assertEqual(got, want)

    def test_segments_play_the_ring_stretches(self):
        ring = self.ring
        for speed, (capture, _) in self.players.items():
            with self.subTest(speed=speed):
                out = self.result.capture(capture)
                want = [0.0] * len(out)
                for b, a, e in self.pairs():
                    a, e = int(a), int(e)
                    stretch = ring[a:e - 1] if speed > 0 else ring[e - 1:a:-1]
                    self.assertEqual(len(stretch), e - a - 1)
                    at = 64 * (b + 1)
                    want[at:at + len(stretch)] = stretch
                self.assertIsNone(diff_f32(out, want))
                self.assertTrue(any(v != 0.0 for v in out))


if __name__ == "__main__":
    unittest.main()
