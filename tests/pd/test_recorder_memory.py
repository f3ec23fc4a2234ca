"""kerfgrab~ in the real Pd: the memory of segments and the fourth outlet.

A segment is the stretch from a reported start to the next reported position
(the next start, or the end of the recording), the faded-in block before the
attack included.  The recorder remembers the segments whose every sample is
still as it was recorded, newest first, and forgets one the moment a write
touches it.

The long scenario records past the ring's size several times; the expected
ring comes from RingModel applying, block by block, the events that the
reports name, with a clock on every write, so that the expected memory at any
moment is the list of reported pairs whose indices no write has touched since
the pair was complete.  The ring itself is checked sample by sample, and so
every remembered pair's samples against the input they were recorded from.

At 8000 Hz with n = 64 the hold is 8 blocks, so a recording of one hit lasts
about 13 blocks and a ring of 4096 holds about five of them.
"""

import unittest

from recorder_fixtures import (Patch, Recorder, RecorderTestCase, RingModel, cos_table, f32,
                               hold_blocks, noise)

SR, n = 8000, 64
HOLD = hold_blocks(SR, n)
HIT, LOW = 90, 30          # dB: an attack; a noise floor well under the silence threshold
CYCLE = 40                 # blocks from one hit (or pair of hits) to the next


class ClockedRing(RingModel):
    """RingModel that remembers when each index was last written."""

    def __init__(self, values):
        super().__init__(values)
        self.now = 0
        self.written = [-1] * self.N

    def put(self, i, value):
        super().put(i, value)
        self.written[i & self.mask] = self.now


def hits_signal(cycles, double_every=2):
    """A hit at the start of every cycle, a second one HOLD + 1 blocks later
    in every `double_every`-th cycle (an attack while recording), noise at LOW
    dB everywhere else; every block distinct."""
    blocks = []
    for b in range(cycles * CYCLE + 20):
        c, k = divmod(b, CYCLE)
        loud = k == 0 or (c % double_every == 1 and k == HOLD + 1)
        blocks.append(noise(n, HIT if loud else LOW, 7 + b))
    return blocks


class PairTap:
    """The fourth outlet of a recorder, watched: [route count] sends the
    count to NAME.count; every pair goes through [unpack f f] to NAME.pend
    and NAME.pstart (end first: right to left)."""

    def __init__(self, rec):
        d = rec.device
        route, unpack = d.obj("route count"), d.obj("unpack f f")
        d.connect(rec.obj, 3, route, 0)
        d.connect(route, 1, unpack, 0)
        self.name = rec.name
        d.watch(route, 0, rec.name + ".count")
        d.watch(unpack, 1, rec.name + ".pend")
        d.watch(unpack, 0, rec.name + ".pstart")

    def pairs(self, result, block=None):
        """(block, start, end) in arrival order; only those of `block`, if given."""
        out, end = [], None
        for b, tag, v in result.timeline(self.name + ".pend", self.name + ".pstart"):
            if tag.endswith("pend"):
                end = v
            else:
                out.append((b, int(v), int(end)))
        return [p for p in out if block is None or p[0] == block]

    def counts(self, result):
        return [(b, int(v)) for b, _, v in result.timeline(self.name + ".count")]


class MemoryWhileTheRingWraps(RecorderTestCase, unittest.TestCase):
    RING = 4097                  # N = 4096
    CYCLES = 16                  # about four times round the ring
    DUMPS = list(range(37, 16 * CYCLE, 37))

    @classmethod
    def setUpClass(cls):
        cls.costable = cos_table()
        cls.sig = hits_signal(cls.CYCLES)
        p = Patch(sr=SR)
        d = p.device()
        cls.rec = Recorder(p, d, "memring", size=cls.RING, init=[0.0] * cls.RING, name="memring")
        cls.tap = PairTap(cls.rec)
        cls.rec.feed([v for blk in cls.sig for v in blk])
        for b in cls.DUMPS:
            cls.rec.at(b, "dump")
            cls.rec.at(b, "count")
        cls.last = len(cls.sig)
        cls.rec.at(cls.last, "dump")
        cls.rec.at(cls.last, "get 1")
        cls.rec.at(cls.last, "get 9999")
        cls.result = p.run(blocks=cls.last)

        reports = cls.rec.reports(cls.result)
        starts = {b: int(v) for b, k, v in reports if k == "start"}
        ends = {b: int(v) for b, k, v in reports if k == "end"}
        cls.model = ClockedRing([0.0] * cls.RING)
        history = []
        cls.pairs, cls.snapshots = [], {}
        model = cls.model
        N = model.N
        # the model block by block, keeping the clock of every index after every block
        cls.recording_starts = {}   # position -> block of the starts that began a recording
        recording, wp, seg = False, 0, None
        for b in range(cls.last):
            model.now = b
            if recording:
                wp = model.record(wp, cls.sig[b])
            if b in starts:
                pos = starts[b]
                if not recording:
                    wp = model.start(pos, cls.sig[b - 1], cls.sig[b])
                    recording = True
                    cls.recording_starts[pos] = b
                else:
                    model.window(wp, n, cls.costable)
                    cls.pairs.append((b, seg, pos))
                seg = pos
            if b in ends:
                cls.pairs.append((b, seg, ends[b]))
                recording = False
            for pr in cls.pairs:
                if pr[0] == b:
                    cls.snapshots[pr] = [model.a[(pr[1] + i) % N] for i in range((pr[2] - pr[1]) % N)]
            history.append(list(model.written))
        cls.history = history
        cls.starts, cls.ends = starts, ends

    def expected_memory(self, block):
        """Newest first: the pairs complete by `block` that no write has touched since."""
        N = self.model.N
        clocks = self.history[block]
        out = []
        for b, s, e in self.pairs:
            length = (e - s) % N
            if b <= block and all(clocks[(s + i) % N] <= b for i in range(length)):
                out.append((s, e))
        return out[::-1]

    def test_the_scenario_wraps_and_has_both_kinds_of_segment(self):
        self.assertGreater(len(self.starts), 20)
        self.assertGreater(len(self.pairs), len(self.ends))          # attacks while recording
        self.assertGreater(sum((e - s) % self.model.N for _, s, e in self.pairs), 3 * self.model.N)

    def test_the_ring_is_the_model_sample_by_sample(self):
        self.assertArray(self.result.array("memring"), self.model.a, "memring")

    def test_every_dump_is_the_intact_segments_newest_first(self):
        got = self.tap.pairs(self.result)
        for b in self.DUMPS + [self.last]:
            want = self.expected_memory(b - 1)
            dumped = [(s, e) for blk, s, e in got if blk == b - 1]
            # the dump is what arrived in that gap, after any pair the block itself completed
            completed = [(s, e) for bb, s, e in self.pairs if bb == b - 1]
            if completed and dumped[:len(completed)] == completed:
                dumped = dumped[len(completed):]
            if b == self.last:
                dumped = dumped[:len(want)]
            self.assertEqual(dumped, want, "dump before block %d" % b)
        self.assertGreater(min(len(self.expected_memory(b - 1)) for b in self.DUMPS[3:]), 2)
        counts = self.tap.counts(self.result)
        self.assertEqual(counts, [(b - 1, len(self.expected_memory(b - 1))) for b in self.DUMPS])

    def test_every_remembered_segment_holds_the_samples_recorded_for_it(self):
        final = self.result.array("memring")
        N = self.model.N
        # what the recorder itself says it remembers at the end
        completed = [(s, e) for b, s, e in self.pairs if b == self.last - 1]
        remembered = [(s, e) for b, s, e in self.tap.pairs(self.result) if b == self.last - 1]
        remembered = remembered[len(completed):-1]
        self.assertGreater(len(remembered), 2)
        for b, s, e in self.pairs:
            if (s, e) not in remembered:
                continue
            now = [final[(s + i) % N] for i in range((e - s) % N)]
            self.assertArray(now, self.snapshots[(b, s, e)], "segment %d ... %d" % (s, e))
        # and the snapshots are the input: a segment that began a recording holds the block
        # before the attack faded in, then the attack block as it arrived
        for b, s, e in self.pairs:
            if (s, e) in remembered and s in self.recording_starts:
                first = self.recording_starts[s]
                self.assertArray(self.snapshots[(b, s, e)][n:2 * n], self.sig[first],
                                 "attack block of the segment at %d" % s)
        self.assertGreater(len([p for p in remembered if p[0] in self.recording_starts]), 1)

    def test_each_pair_goes_out_between_its_report_and_the_state(self):
        tags = ["memring." + k for k in ("start", "end", "pend", "pstart", "state")]
        timeline = self.result.timeline(*tags)
        for b, s, e in self.pairs:
            if b >= self.DUMPS[0] - 1 and any(d - 1 == b for d in self.DUMPS + [self.last]):
                continue
            kinds = [t.split(".")[1] for bb, t, v in timeline if bb == b]
            self.assertEqual(kinds[1:4], ["pend", "pstart", "state"], "block %d: %s" % (b, kinds))
        auto = [(bb, s, e) for bb, s, e in self.tap.pairs(self.result)
                if not any(d - 1 == bb for d in self.DUMPS + [self.last])]
        self.assertEqual(auto, [p for p in self.pairs
                                if not any(d - 1 == p[0] for d in self.DUMPS + [self.last])])

    def test_get_sends_one_pair_and_a_missing_one_one_line(self):
        want = self.expected_memory(self.last - 1)
        got = [(s, e) for b, s, e in self.tap.pairs(self.result) if b == self.last - 1]
        self.assertEqual(got[-1], want[1])
        self.assertEqual(len(got), len(want) + 1)
        lines = [l for l in self.result.errors() if "get" in l]
        self.assertEqual(lines, ["kerfgrab~: get 9999: no such segment (%d remembered)" % len(want)])


if __name__ == "__main__":
    unittest.main()


def one_hit_blocks(hits, gap=CYCLE):
    """`hits` single hits, `gap` blocks apart, noise at LOW dB between."""
    return [noise(n, HIT if b % gap == 0 and b // gap < hits else LOW, 300 + b)
            for b in range(hits * gap + 20)]


def intact(pairs, N):
    """Of back-to-back recordings (each starting where the one before ended),
    the pairs that the later ones have not reached."""
    out = []
    for i, (s, e) in enumerate(pairs):
        later = sum((b - a) % N for a, b in pairs[i + 1:])
        if later + (e - s) % N <= N:
            out.append((s, e))
    return out


def pairs_of(reports):
    """The reported pairs: each start with the next reported position."""
    out, seg = [], None
    for b, kind, v in reports:
        if kind == "state":
            continue
        if seg is not None:
            out.append((seg, int(v)))
        seg = int(v) if kind == "start" else None
    return out


class MemoryAcrossChanges(RecorderTestCase, unittest.TestCase):
    """Each case records single hits into a ring, then changes something and
    dumps the memory: (name, array size, hits, [(block, message)], which of
    the reported pairs (oldest first) the final dump holds, newest first, as
    a function of the pairs, N before and after, and the write position)."""

    CASES = [
        # a larger ring keeps every segment that did not wrap in the old one
        ("grown", 4097, 6, ["; {a} resize 8193"],
         lambda pairs, old, new, wp: [p for p in intact(pairs, old) if p[0] < p[1] or p[1] == 0]),
        # a smaller ring that still holds the write position keeps the segments wholly inside it
        ("shrunk around the write position", 4097, 2, ["; {a} resize 2049"],
         lambda pairs, old, new, wp: [p for p in intact(pairs, old) if p[0] + (p[1] - p[0]) % old <= new]),
        # a ring that shrank under the write position: the recorder writes on amid them
        ("shrunk under the write position", 4097, 4, ["; {a} resize 2049"],
         lambda pairs, old, new, wp: []),
        ("forget", 4097, 3, ["forget"], lambda pairs, old, new, wp: []),
        ("reset", 4097, 3, ["reset"], lambda pairs, old, new, wp: []),
        ("memory 2 keeps the newest two", 4097, 4, ["memory 2"],
         lambda pairs, old, new, wp: pairs[-2:]),
        ("memory 0 remembers nothing", 4097, 3, ["memory 0"], lambda pairs, old, new, wp: []),
        # a recording longer than the ring overwrote its own beginning: never remembered
        ("a segment longer than the ring", 513, 2, [], lambda pairs, old, new, wp: []),
    ]

    @classmethod
    def setUpClass(cls):
        p = Patch(sr=SR)
        cls.runs = []
        for i, (name, size, hits, messages, keep) in enumerate(cls.CASES):
            d = p.device()
            arr = "memc%d" % i
            rec = Recorder(p, d, arr, size=size, init=[0.0] * size, name=arr)
            tap = PairTap(rec)
            sig = one_hit_blocks(hits)
            rec.feed([v for blk in sig for v in blk])
            last = len(sig)
            for m in messages:
                if m.startswith(";"):
                    d.at(last, None, m.format(a=arr))
                else:
                    rec.at(last, m)
            rec.at(last + 2, "dump")
            rec.at(last + 2, "count")
            cls.runs.append((name, size, messages, keep, rec, tap, last))
        cls.result = p.run(blocks=max(r[6] for r in cls.runs) + 3)

    def test_cases(self):
        for name, size, messages, keep, rec, tap, last in self.runs:
            with self.subTest(name):
                reports = rec.reports(self.result)
                pairs = pairs_of(reports)
                old = 1 << ((size - 1).bit_length() - 1)
                new = old
                for m in messages:
                    if "resize" in m:
                        L = int(m.split()[-1])
                        new = 1 << ((L - 1).bit_length() - 1)
                wp = pairs[-1][1] if pairs else 0
                if name == "a segment longer than the ring":
                    self.assertTrue(all(self.recorded(reports, old)), "a recording outgrew the ring")
                    pairs_out = [x for x in tap.pairs(self.result) if x[0] < last]
                    self.assertEqual(pairs_out, [], "no pair out for it")
                want = keep(pairs, old, new, wp)[::-1]
                self.assertTrue(pairs, "the case recorded something")
                dumped = [(s, e) for b, s, e in tap.pairs(self.result) if b == last + 1]
                self.assertEqual(dumped, want)
                self.assertEqual(tap.counts(self.result), [(last + 1, len(want))])
                if name.startswith("shrunk around"):
                    self.assertTrue(want and len(want) == len(pairs), "both segments lie in the new ring")
                if name.startswith("grown"):
                    self.assertLess(len(want), len(intact(pairs, old)), "one segment wrapped the old ring")
                    self.assertGreater(len(want), 1)

    def recorded(self, reports, N):
        """Per recording: whether it wrote more than N samples (start to end)."""
        out, start = [], None
        for b, kind, v in reports:
            if kind == "start" and start is None:
                start = b
            elif kind == "end":
                out.append((b - start + 2) * n > N)
                start = None
        return out


class WritesThatReachBack(RecorderTestCase, unittest.TestCase):
    """Writes that reach behind the write position.  One hit recorded (its
    segment ends at E), then "start" twice, one block apart: the second is
    an attack while recording in the block written to E + 2n ... E + 3n - 1,
    whose window covers the 64 indices from 256 behind the write position
    after it, E - 64 ... E - 1: the last samples of the first segment, which
    is forgotten.  Beside it, "draw" during a recording ends the segment
    there: it is remembered and its pair goes out with the end."""

    @classmethod
    def setUpClass(cls):
        p = Patch(sr=SR)
        sig = one_hit_blocks(1)
        cls.recs = {}
        for name, messages in (("back", [(25, "start"), (26, "start"), (30, "draw")]),
                               ("drawn", [(3, "draw")])):
            d = p.device()
            rec = Recorder(p, d, "mem" + name, size=4097, init=[0.0] * 4097, name="mem" + name)
            tap = PairTap(rec)
            rec.feed([v for blk in sig for v in blk])
            for b, m in messages:
                rec.at(b, m)
            rec.at(58, "dump")
            cls.recs[name] = (rec, tap)
        cls.result = p.run()

    def test_a_window_over_an_older_segment_forgets_it(self):
        rec, tap = self.recs["back"]
        reports = rec.reports(self.result)
        pairs = pairs_of(reports)
        first_end = [int(v) for b, k, v in reports if k == "end"][0]
        self.assertEqual(pairs[0], (0, first_end))
        self.assertGreater(first_end, 256, "the first segment is longer than the window's reach")
        # the second start is an attack while recording, reported at the attack block's first index
        # or at a crossing before it: the segment from E to there completes
        self.assertEqual(pairs[1][0], first_end)
        dumped = [(s, e) for b, s, e in tap.pairs(self.result) if b == 57]
        self.assertEqual(dumped, pairs[1:][::-1])

    def test_draw_remembers_the_segment_it_ends(self):
        rec, tap = self.recs["drawn"]
        reports = rec.reports(self.result)
        self.assertEqual([k for b, k, v in reports], ["start", "state", "end", "state"])
        end = int(reports[2][2])
        auto = [(s, e) for b, s, e in tap.pairs(self.result) if b < 57]
        self.assertEqual(auto, [(0, end)])
        self.assertEqual([(s, e) for b, s, e in tap.pairs(self.result) if b == 57], [(0, end)])
