"""The help patch's [pd memory], run in a headless Pd from a copy of the help patch: its recorder
hears the built-in hits, and a number typed into its "play the K-th last" box makes its 8-voice
player play that segment three times at once, at the speeds 2, 1 and 0.5.

The copy sends what the recorder's fourth outlet gives out, the player's voice reports and its
output level to names of the test, and lets the test type into the K box. The segment expected is
worked out from the pairs the recorder sent before the request (the K-th last of them: the ring
keeps the newest segments longest, and the last few hits are far shorter than the ring), and each
voice's end from that segment's length and its speed.
"""

import unittest

from pdrun import BLOCK_MS, SR
from test_help import HELP_PATH, RUN_MS, HelpRun, canvases, find_box

# (time of the request in ms since load, K): after a cycle of the hits' pattern (2460 ms) and
# more, the second while the first request's voices have long ended
REQUESTS = ((4000, 2), (5500, 0))
SPEEDS = (2, 1, 0.5)
TAIL_MS = 256 * 1000.0 / SR   # the longest fade of a segment's end


def memory_taps():
    """Records for [pd memory] in the copy: its recorder's fourth outlet on [s kerf-test-grab-out],
    its player's voice outlet on [s kerf-test-voice-out], the player's level ([env~ 1024]) on
    [s kerf-test-level-out], and [r kerf-test-k] into the K box."""
    boxes, conns = canvases(HELP_PATH)["memory"]
    grab = find_box(boxes, "kerfgrab~ kerf-help-memory")
    player = find_box(boxes, "kerfvoice~ -voices 8 kerf-help-memory, f 40")
    ask = find_box(boxes, "t f b")
    k_box = [s for s, o, d, i in conns if d == ask]
    assert len(k_box) == 1 and boxes[k_box[0]].split()[1] == "floatatom"

    def records(first):
        return ["#X obj 10 10 s kerf-test-grab-out", "#X obj 10 40 s kerf-test-voice-out",
                "#X obj 10 70 env~ 1024", "#X obj 10 100 s kerf-test-level-out",
                "#X obj 10 130 r kerf-test-k",
                "#X connect %d 3 %d 0" % (grab, first), "#X connect %d 2 %d 0" % (player, first + 1),
                "#X connect %d 0 %d 0" % (player, first + 2), "#X connect %d 0 %d 0" % (first + 2, first + 3),
                "#X connect %d 0 %d 0" % (first + 4, k_box[0])]
    return records


def requests(first):
    """Records of the wrapper that type each K of REQUESTS into the box at its time; `first` is
    the index of the first of them, after the watches."""
    out = []
    for n, (at, k) in enumerate(REQUESTS):
        out += ["#X obj %d 300 delay %d" % (10 + 150 * n, at),
                "#X msg %d 330 \\; kerf-test-k %d" % (10 + 150 * n, k),
                "#X connect 0 0 %d 0" % (first + 2 * n),
                "#X connect %d 0 %d 0" % (first + 2 * n, first + 2 * n + 1)]
    return out


class HelpMemory(HelpRun, unittest.TestCase):
    WATCHES = (("kerf-test-grab-out", "kerf-test-grab"), ("kerf-test-voice-out", "kerf-test-voice"),
               ("kerf-test-level-out", "kerf-test-level"), ("kerf-help-memory-pair", "kerf-test-sent"))
    ADDITIONS = {"memory": memory_taps()}
    EXTRA = tuple(requests(5 + 5 * len(WATCHES)))

    def expected(self, at, k):
        """The K-th last pair the recorder sent as a segment completed before `at` (every one sent
        is remembered); the answers to the requests go out of the same outlet at their times."""
        asked = [a for a, _ in REQUESTS]
        before = [(int(s), int(e)) for t, s, e in self.values["kerf-test-grab"]
                  if t < at and all(abs(t - a) > 0.01 for a in asked)]
        self.assertGreater(len(before), k)
        return before[-1 - k]

    def test_the_kth_last_box_plays_the_kth_last_segment_at_three_speeds(self):
        sent = self.values["kerf-test-sent"]
        self.assertEqual(len(sent), len(REQUESTS), "only the requests reach the player: %s" % sent)
        voices = self.values["kerf-test-voice"]
        for (at, k), (t, start, end) in zip(REQUESTS, sent):
            with self.subTest(at=at, k=k):
                self.assertAlmostEqual(t, at, delta=0.01)
                self.assertEqual((int(start), int(end)), self.expected(at, k))
                length_ms = ((end - start) % 65536) * 1000.0 / SR
                self.assertGreater(length_ms, 50)
                starts = [v for u, v, state in voices if state == 1 and abs(u - at) < 0.01]
                self.assertEqual(len(set(starts)), 3, voices)
                # each voice ends after its segment at its speed, and the fade of its end
                ends = sorted(u - at for u, v, state in voices
                              if state == 0 and v in starts and at < u < at + 3 * length_ms + 100)
                self.assertEqual(len(ends), 3, voices)
                for got, speed in zip(ends, sorted(SPEEDS, reverse=True)):
                    self.assertGreaterEqual(got, length_ms / speed - BLOCK_MS)
                    self.assertLessEqual(got, length_ms / speed + TAIL_MS + 2 * BLOCK_MS)

    def test_the_player_sounds_only_when_asked(self):
        levels = self.values["kerf-test-level"]
        self.assertGreater(len(levels), RUN_MS / (512 * 1000.0 / SR) - 5)
        first = REQUESTS[0][0]
        quiet = [l for t, l in levels if t <= first]
        self.assertTrue(quiet and max(quiet) == 0, "nothing plays before the first request")
        for at, k in REQUESTS:
            with self.subTest(at=at):
                loud = [l for t, l in levels if at < t <= at + 40]
                self.assertGreaterEqual(max(loud), 70, "the segment starts with its hit")
        # silent again once the three voices of the first request have ended ([env~ 1024] looks
        # 1024 samples back)
        last_end = max(u for u, v, state in self.values["kerf-test-voice"] if state == 0 and u < REQUESTS[1][0])
        between = [l for t, l in levels if last_end + 30 < t <= REQUESTS[1][0]]
        self.assertTrue(between and max(between) == 0)


if __name__ == "__main__":
    unittest.main()
