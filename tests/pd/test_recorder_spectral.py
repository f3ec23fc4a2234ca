"""kerfgrab~'s spectral detector ("detector spectral") in the real Pd.

The fixture is a ringing sound: a loud 110 Hz tone (about 91 dB, decaying with a time constant of
one second) that starts at a known sample, over a quiet 5 kHz hum (about 37 dB, below every
attack threshold) that runs from the first sample, so that the block before an attack is not
silent.  Some time later a second, softer tone at 4 kHz (about 83 dB) joins the first.  Mixed
into the ringing tone it raises the block level by about 1 dB, so the level detector (a rise of
`attackstep`, 6 dB, above its envelope) hears nothing.  The spectral detector's bands (half an
octave apart, quality 3) around 4 kHz hold little more than the hum before it, so there the tone
is a rise of tens of dB in each of a few bands, together well over 100 dB within its first block,
even one of 16 samples: far above the detector's threshold (8 dB by default, plus 4.5 times its
recent average onset strength, which a steady tone keeps at a few dB by the time the second tone
comes; the falls of the bands, which count 0.3 of a rise, are small in a tone that decays by
9 dB a second).  The first tone's rise is larger still (several hundred dB over all bands).  Both onsets
begin on the first sample of a block, and the band filters answer within that block (the high
bands' powers follow within 1 ms, the 110 Hz bands' within a few ms), so the attack block is the block in which each tone starts.

Expected reports: a start in the first tone's block (the faded-in block before it and the block
itself written to the ring from position 0, position 0 reported), and with the spectral detector
an attack while recording in the second tone's block.  The recorder's own rules (hold of
int((sr / n) / 14) blocks, fade-in gains) come from recorder_fixtures.
"""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recorder_fixtures import (Patch, Recorder, RingModel, f32, f32_bits, first_crossing,  # noqa: E402
                               hold_blocks, level, seen_block)

SR = 44100
FIRST = 3840           # sample at which the ringing tone starts (a block start for n <= 256)
SECOND = FIRST + 8192  # the 3 kHz tone joins here: later than the hold for every n below
LENGTH = SECOND + 4096
RING = 65536


def ringing(first=FIRST, second=SECOND, length=LENGTH, with_second=True):
    """The fixture's samples as float32 values."""
    out = []
    for t in range(length):
        v = 0.001 * math.sin(2 * math.pi * 5000 * t / SR)
        if t >= first:
            u = t - first
            v += 0.5 * math.exp(-u / SR) * math.sin(2 * math.pi * 110 * u / SR)
        if with_second and t >= second:
            u = t - second
            v += 0.2 * math.sin(2 * math.pi * 4000 * u / SR)
        out.append(f32(v))
    return out


def scenario(patch, n, messages=(), samples=None, timed=()):
    """A recorder on its own ring in a canvas of block n, fed `samples` (default: the fixture),
    given `messages` at load and `timed` (block, message) pairs."""
    d = patch.device(block=n)
    rec = Recorder(patch, d, array="ring%d_%d" % (n, len(patch.devices)), size=RING + 1)
    for m in messages:
        rec.at_load(m)
    for block, m in timed:
        rec.at(block, m)
    rec.feed(samples if samples is not None else ringing())
    return rec


class SpectralFindsWhatLevelMisses(unittest.TestCase):
    """The fixture at several block sizes, with both detectors."""

    SIZES = (16, 64, 256)

    @classmethod
    def setUpClass(cls):
        cls.samples = ringing()
        p = Patch()
        cls.recs = {}
        for n in cls.SIZES:
            cls.recs[n, "spectral"] = scenario(p, n, ["detector spectral"], cls.samples)
            cls.recs[n, "level"] = scenario(p, n, [], cls.samples)
            cls.recs[n, "level named"] = scenario(p, n, ["detector level"], cls.samples)
        cls.result = p.run()

    def test_the_fixture_is_what_it_claims(self):
        # The second tone is far inside the level detector's attack step: over ten periods of
        # the ringing tone the level rises by little more than 1 dB.
        span = 4010
        before = level(self.samples[SECOND - span:SECOND])
        after = level(self.samples[SECOND:SECOND + span])
        self.assertLess(abs(after - before), 2.0)
        self.assertGreater(level(self.samples[FIRST:FIRST + span]), 85.0)
        self.assertLess(level(self.samples[:FIRST]), 40.0)

    def test_spectral_reports_both_onsets_in_their_blocks(self):
        for n in self.SIZES:
            with self.subTest(n=n):
                rec = self.recs[n, "spectral"]
                starts = rec.starts(self.result)
                self.assertEqual([b for b, _ in starts],
                                 [seen_block(n, FIRST // n), seen_block(n, SECOND // n)], starts)
                self.assertEqual(starts[0][1], 0.0)
                # the second report is the first zero crossing of the latest recording block
                # before the attack block that had one; block j is at ring index (j - f + 1) n
                f, s = FIRST // n, SECOND // n
                expected = None
                for j in range(f + 1, s):
                    c = first_crossing(self.samples[j * n - 1], self.samples[j * n:(j + 1) * n],
                                       (j - f + 1) * n, RING - 1)
                    expected = c if c is not None else expected
                self.assertEqual(starts[1][1], expected)

    def test_level_reports_only_the_first(self):
        for n in self.SIZES:
            for kind in ("level", "level named"):
                with self.subTest(n=n, detector=kind):
                    starts = self.recs[n, kind].starts(self.result)
                    self.assertEqual(starts, [(seen_block(n, FIRST // n), 0.0)])

    def test_the_start_writes_the_faded_block_before_the_attack_block(self):
        for n in self.SIZES:
            with self.subTest(n=n):
                rec = self.recs[n, "spectral"]
                model = RingModel([0.0] * (RING + 1))
                b = FIRST // n
                wp = model.start(0, self.samples[(b - 1) * n:b * n], self.samples[b * n:(b + 1) * n])
                got = self.result.array(rec.array)[:wp]
                self.assertEqual(got, model.a[:wp])
                # the block before the attack is the hum, faded in: not silent
                self.assertNotEqual(max(abs(v) for v in got[:n]), 0.0)


class Switching(unittest.TestCase):
    """Changing the detector at any block, also while recording."""

    @classmethod
    def setUpClass(cls):
        n = 64
        cls.n = n
        cls.samples = ringing()
        p = Patch()
        f, s = FIRST // n, SECOND // n
        cls.cases = {
            # level starts the recording; spectral, chosen while recording and well before the
            # second tone (more than its warm-up of 12 + 50 ms), hears the second tone
            "to spectral while recording": (scenario(p, n, [], cls.samples, [(f + 10, "detector spectral")]),
                                            [f, s]),
            # spectral starts it; level, chosen while recording, hears nothing more
            "to level while recording": (scenario(p, n, ["detector spectral"], cls.samples,
                                                  [(f + 10, "detector level")]), [f]),
            # switched on just before the second tone: it starts afresh and waits for its
            # warm-up, so the tone that was already under way is no attack
            "to spectral just before": (scenario(p, n, [], cls.samples, [(s - 2, "detector spectral")]),
                                        [f]),
            # naming the detector that is already in use changes nothing
            "spectral again": (scenario(p, n, ["detector spectral"], cls.samples,
                                        [(s - 2, "detector spectral")]), [f, s]),
            # back and forth between blocks
            "back and forth": (scenario(p, n, ["detector spectral"], cls.samples,
                                        [(f + 5, "detector level"), (f + 6, "detector spectral")]),
                               [f, s]),
            # unknown names keep the detector in use
            "unknown name": (scenario(p, n, ["detector spectral", "detector bark"], cls.samples), [f, s]),
        }
        # to spectral and back to level just before the first tone's block, which starts the
        # recording by level as if nothing had been said
        cls.toggled = scenario(p, n, [], cls.samples, [(f, "detector spectral, detector level")])
        # on until the envelope has fallen below silencethresh after the input's end
        cls.result = p.run(blocks=LENGTH // n + 200)

    def test_attack_blocks(self):
        for name, (rec, blocks) in self.cases.items():
            with self.subTest(case=name):
                self.assertEqual([b for b, _ in rec.starts(self.result)], blocks)

    def test_recordings_run_on_and_end_as_with_the_level_detector(self):
        # the envelope and the end rule are the same for both detectors: every case ends in the
        # same block, the hold after the last attack permitting
        n = self.n
        hold = hold_blocks(SR, n)
        ends = {}
        for name, (rec, blocks) in self.cases.items():
            with self.subTest(case=name):
                reports = rec.reports(self.result)
                end_reports = [(b, v) for b, kind, v in reports if kind == "end"]
                self.assertEqual(len(end_reports), 1)
                self.assertGreaterEqual(end_reports[0][0], blocks[-1] + hold)
                self.assertGreater(end_reports[0][0], LENGTH // n)
                ends[name] = end_reports[0]
        self.assertEqual(len(set(ends.values())), 1, ends)

    def test_a_switch_keeps_the_block_before_the_start(self):
        # the faded-in block is the block the recorder took before the messages, as it is
        # without them
        n, f = self.n, FIRST // self.n
        self.assertEqual([b for b, _ in self.toggled.starts(self.result)], [f])
        model = RingModel([0.0] * (RING + 1))
        wp = model.start(0, self.samples[(f - 1) * n:f * n], self.samples[f * n:(f + 1) * n])
        self.assertEqual(self.result.array(self.toggled.array)[:wp], model.a[:wp])

    def test_unknown_name_is_one_console_line(self):
        errors = self.result.errors()
        self.assertEqual(errors, ["kerfgrab~: no detector called 'bark': the detector stays spectral"])


class Settings(unittest.TestCase):
    """fluxthresh and fluxadapt: values, floors, NaN."""

    @classmethod
    def setUpClass(cls):
        n = 64
        cls.samples = ringing()
        p = Patch()
        f, s = FIRST // n, SECOND // n
        cls.cases = {}

        def case(name, messages, blocks, nan=None):
            rec = scenario(p, n, ["detector spectral"] + messages, cls.samples)
            if nan:
                rec.nan_at("load", nan)
            cls.cases[name] = (rec, blocks)

        # a threshold between the second tone's rise (well over 100 dB, under 200) and the
        # first's (over 300 dB) hides the second; an infinite one hides both
        case("fluxthresh 250", ["fluxthresh 250"], [f])
        case("fluxthresh inf", ["fluxthresh 1e+309"], [])
        # NaN leaves the value as it was
        case("fluxthresh 250, NaN", ["fluxthresh 250"], [f], nan="fluxthresh")
        # a strong adaptive share hides the second tone as well: the first onset's strength is
        # still in the average
        case("fluxadapt 100", ["fluxadapt 100"], [f])
        case("fluxadapt 100, NaN", ["fluxadapt 100"], [f], nan="fluxadapt")
        # attackthresh keeps its meaning: the first tone's block level (about 91 dB) is below it
        case("attackthresh 95", ["attackthresh 95"], [])
        # the spectral detector's own gate is 60 dB until attackthresh is sent: the fixture 25 dB
        # softer (the first tone's block level about 66 dB) starts a recording with the spectral
        # detector at its defaults, not with attackthresh 70 sent, nor with the level detector.
        # The narrow bands nearest 110 Hz (101 and 127 Hz, quality 15) take tens of ms to ring up
        # to the tone, and 25 dB softer the high bands' share of its first samples stays under
        # their floor: its band rise grows by several dB a block and crosses the bar (8 dB) in one
        # of the first few blocks rather than the first (see `soon`)
        quiet = [f32(v * 10 ** (-25 / 20)) for v in ringing(with_second=False)]
        soon = tuple(range(f, f + 4))
        for name, messages, blocks in (("quiet, spectral", ["detector spectral"], [soon]),
                                       ("quiet, attackthresh 70", ["detector spectral", "attackthresh 70"], []),
                                       ("quiet, attackthresh 60", ["attackthresh 60", "detector spectral"], [soon]),
                                       ("quiet, level", [], [])):
            cls.cases[name] = (scenario(p, n, messages, quiet), blocks)
        # below the floors: taken as the floor (1 dB, 0), compared with a twin given the floor
        # itself; without the floor every block after the hold would be an attack
        case("fluxthresh -100", ["fluxthresh -100", "fluxadapt 3"], None)
        case("fluxthresh 1", ["fluxthresh 1", "fluxadapt 3"], None)
        case("fluxadapt -1000", ["fluxadapt -1000", "fluxthresh 30"], None)
        case("fluxadapt 0", ["fluxadapt 0", "fluxthresh 30"], None)
        cls.result = p.run()

    def starts(self, name):
        rec, _ = self.cases[name]
        return [b for b, _ in rec.starts(self.result)]

    def test_attack_blocks(self):
        # each expected block is a block number, or a tuple of the blocks it may be
        for name, (rec, blocks) in self.cases.items():
            if blocks is not None:
                with self.subTest(case=name):
                    got = self.starts(name)
                    self.assertEqual(len(got), len(blocks), got)
                    for b, want in zip(got, blocks):
                        self.assertIn(b, want if isinstance(want, tuple) else (want,))

    def test_floors(self):
        for below, floor in (("fluxthresh -100", "fluxthresh 1"), ("fluxadapt -1000", "fluxadapt 0")):
            with self.subTest(case=below):
                self.assertEqual(self.starts(below), self.starts(floor))
                self.assertIn(FIRST // 64, self.starts(floor))
                # fewer reports than one at the end of every hold from the first tone on (blocks
                # f, f + hold, f + 2 hold, ... before the end): the floor is not a threshold of -100
                every_hold = range(FIRST // 64, LENGTH // 64, hold_blocks(SR, 64))
                self.assertLess(len(self.starts(floor)), len(every_hold))


def legato(change=SECOND, glide=1764, length=LENGTH):
    """A 440 Hz tone (about 87 dB) from FIRST on, over the fixture's hum, that turns into a 660 Hz
    tone of the same amplitude by a linear crossfade of `glide` samples (40 ms) from `change`: the
    block level stays within a dB or so, and the new note's band rises slowly."""
    out = []
    for t in range(length):
        v = 0.001 * math.sin(2 * math.pi * 5000 * t / SR)
        if t >= FIRST:
            mix = min(1.0, max(0.0, (t - change) / glide))
            v += 0.3 * ((1 - mix) * math.sin(2 * math.pi * 440 * t / SR) + mix * math.sin(2 * math.pi * 660 * t / SR))
        out.append(f32(v))
    return out


def handover(change=SECOND, fade=1764, entry=SECOND + 1000, ramp=220, length=LENGTH):
    """The fixture's 440 Hz tone (about 87 dB) from FIRST on, over its hum, fading out linearly over
    `fade` samples (40 ms) from `change`, while a 660 Hz tone of the same amplitude enters only at
    `entry` (23 ms later) within `ramp` samples (5 ms): a note that gives way before the next one
    shows."""
    out = []
    for t in range(length):
        v = 0.001 * math.sin(2 * math.pi * 5000 * t / SR)
        if t >= FIRST:
            old = min(1.0, max(0.0, 1.0 - (t - change) / fade))
            new = min(1.0, max(0.0, (t - entry) / ramp))
            v += 0.3 * (old * math.sin(2 * math.pi * 440 * t / SR) + new * math.sin(2 * math.pi * 660 * t / SR))
        out.append(f32(v))
    return out


class PlacedBack(unittest.TestCase):
    """A note that takes over from a sounding one by a slow crossfade: the spectral detector is
    sure of it only some blocks after the crossfade began, and its report goes back to the first
    zero crossing of the block where the change began to show (at most 50 ms back)."""

    @classmethod
    def setUpClass(cls):
        cls.n = n = 64
        cls.samples = legato()
        p = Patch()
        cls.spectral = scenario(p, n, ["detector spectral"], cls.samples)
        cls.level = scenario(p, n, [], cls.samples)
        cls.handover = handover()
        cls.given_way = scenario(p, n, ["detector spectral"], cls.handover)
        cls.result = p.run()

    def test_the_fixture_is_what_it_claims(self):
        span = 2048
        self.assertLess(abs(level(self.samples[SECOND + 1764:SECOND + 1764 + span]) -
                            level(self.samples[SECOND - span:SECOND])), 1.5)

    def test_the_level_detector_hears_only_the_first_note(self):
        self.assertEqual([b for b, _ in self.level.starts(self.result)], [seen_block(self.n, FIRST // self.n)])

    def test_the_report_goes_back_to_where_the_change_began(self):
        n, f = self.n, FIRST // self.n
        starts = self.spectral.starts(self.result)
        self.assertEqual(len(starts), 2, starts)
        self.assertEqual(starts[0], (seen_block(n, f), 0.0))
        found, pos = starts[1]
        # block j of the input is at ring index (j - f + 1) n: the report as a sample of the input
        t = int(pos) + (f - 1) * n
        # found in the crossfade, late enough that going back matters: today's rule (the latest
        # crossing before the block that found it) would lie in the block before that one
        self.assertGreater(found, SECOND // n + 1)
        self.assertLess(found * n, SECOND + 1764)
        # placed back: at least a block before the block that found it (the crossing search
        # covers the blocks before it), not before the change began (a block of slack: the search
        # starts at a block's first sample) and at most 50 ms back
        self.assertLess(t, (found - 1) * n)
        self.assertGreaterEqual(t, SECOND - n)
        self.assertLessEqual((found + 1) * n - t, int(0.050 * SR) + n)
        # at a zero crossing of the input: two non-zero samples of opposite sign
        self.assertLess(self.samples[t - 1] * self.samples[t], 0.0)

    def test_a_note_that_gives_way_places_the_next_one_back_to_where_it_gave_way(self):
        # the bands of the 440 Hz tone fall from SECOND on, the 660 Hz tone's rise from 1000
        # samples later: the report goes back before the new tone's own first block
        n, f = self.n, FIRST // self.n
        starts = self.given_way.starts(self.result)
        self.assertEqual(len(starts), 2, starts)
        found, pos = starts[1]
        t = int(pos) + (f - 1) * n
        self.assertGreaterEqual(found * n, SECOND + 1000)
        self.assertLess(t, SECOND + 1000 - n)
        self.assertGreaterEqual(t, SECOND - n)
        self.assertLess(self.handover[t - 1] * self.handover[t], 0.0)


def swelling(start=FIRST, rise=4410, length=FIRST + 4096, gain=1.0):
    """A 1 kHz tone from silence (over the fixture's hum) whose amplitude swells as the cube of
    the time from `start` to 0.5 `rise` samples (100 ms) later: its band rises for some blocks
    while the block level is still under the spectral detector's gate of 60 dB (an amplitude of
    about 0.014, reached about 30 ms in), so that the detector is sure of it only blocks after it
    began. The input ends while the tone still swells."""
    out = []
    for t in range(length):
        v = 0.001 * math.sin(2 * math.pi * 5000 * t / SR)
        if t >= start:
            u = t - start
            v += 0.5 * min(1.0, u / rise) ** 3 * math.sin(2 * math.pi * 1000 * u / SR)
        out.append(f32(gain * v))
    return out


def held_block(ring, n, samples, upto):
    """The input block (at most `upto`) that the ring holds right after its first n samples."""
    for q in range(upto, 0, -1):
        if ring[n:2 * n] == samples[q * n:(q + 1) * n]:
            return q
    return None


class PlacedBackFromIdle(unittest.TestCase):
    """A note that swells from silence: the spectral detector is sure of it only some blocks after
    it began, and the recording starts with the block before the one where it began, faded in,
    followed by the blocks from there to the attack block; the report is where the fade-in begins,
    as for every start. The look-back reaches 50 ms at most: 2205 blocks of 1, two of 1024."""

    SIZES = (1, 4, 16, 64, 256, 1024)

    @classmethod
    def setUpClass(cls):
        cls.samples = swelling()
        cls.half = swelling(gain=0.5)
        p = Patch()
        cls.recs = {}
        for n in cls.SIZES:
            cls.recs[n] = scenario(p, n, ["detector spectral"], cls.samples)
        # two channels, the second at half the first's amplitude: one detector, the same blocks
        # placed back in both rings
        d = p.device(block=64)
        arrays = ["idle2_a", "idle2_b"]
        for a in arrays:
            p.array(a, size=RING + 1)
        cls.pair = Recorder(p, d, text="kerfgrab~ " + " ".join(arrays), name="idle2")
        cls.pair.at_load("detector spectral")
        for c, values in enumerate((cls.samples, cls.half)):
            d.connect(d.input(values), 0, cls.pair.obj, c)
        cls.pair_arrays = arrays
        # a ring of eight blocks holds the faded-in block, the attack block and six more: on until
        # the recording has ended by silence
        d = p.device(block=64, length=1500)
        cls.small = Recorder(p, d, array="idle_small", size=8 * 64 + 1)
        cls.small.at_load("detector spectral")
        cls.small.feed(cls.samples)
        cls.result = p.run()

    def test_the_fixture_is_what_it_claims(self):
        # under the gate for the first 25 ms of the swell, well over it 10 ms later
        self.assertLess(level(self.samples[FIRST + 1000:FIRST + 1100]), 58.0)
        self.assertGreater(level(self.samples[FIRST + 1500:FIRST + 1600]), 62.0)

    def expect_placed_back(self, n, ring, samples, block):
        """The ring as a start placed back from attack block `block` writes it; returns the block
        where the recording's unfaded part begins."""
        q = held_block(ring, n, samples, block)
        self.assertIsNotNone(q, "the ring holds no input block after its fade-in")
        # placed back: before the attack block, not before the note began, at most 50 ms
        self.assertLess(q, block)
        self.assertGreaterEqual(q, FIRST // n)
        self.assertLessEqual(block - q, int(0.050 * SR / n))
        # the block before it faded in, then every block up to the attack block as it came
        model = RingModel([0.0] * (RING + 1))
        wp = model.start(0, samples[(q - 1) * n:q * n], samples[q * n:(q + 1) * n])
        for b in range(q + 1, block + 1):
            wp = model.record(wp, samples[b * n:(b + 1) * n])
        self.assertEqual(ring[:wp], model.a[:wp])
        return q

    def test_the_start_goes_back_to_where_the_note_began(self):
        for n in self.SIZES:
            with self.subTest(n=n):
                starts = self.recs[n].starts(self.result)
                self.assertEqual(len(starts), 1, starts)
                block, pos = starts[0]
                self.assertEqual(pos, 0.0)
                ring = self.result.array(self.recs[n].array)
                # the report came in the tick of the attack block, well after the note began
                attack = max(b for b in range(block + 1) if seen_block(n, b) == block)
                self.assertGreater(attack * n, FIRST + 500)
                self.expect_placed_back(n, ring, self.samples, attack)

    def test_a_ring_shorter_than_the_look_back_takes_what_it_holds(self):
        # as far back as the ring holds (six blocks beside the faded-in block and the attack
        # block), where a long ring goes further: the end's position, the write position after
        # the start moved on one block a block, shows how many blocks the start wrote
        n, N = 64, 8 * 64
        (block, pos), = self.small.starts(self.result)
        self.assertEqual(pos, 0.0)
        long_ring = self.result.array(self.recs[n].array)
        back = block - held_block(long_ring, n, self.samples, block)
        # further than the short ring holds, and not by a whole ring more (the end would not show it)
        self.assertGreater(back, 6)
        self.assertNotEqual((back - 6) % 8, 0)
        ends = [(b, v) for b, kind, v in self.small.reports(self.result) if kind == "end"]
        self.assertEqual(len(ends), 1, ends)
        end_block, end_pos = ends[0]
        self.assertEqual(end_pos, ((6 + 2 + end_block - block) * n) % N)

    def test_every_channel_is_placed_back_alike(self):
        n = 64
        starts = self.pair.starts(self.result)
        self.assertEqual(len(starts), 1, starts)
        first = self.result.array(self.pair_arrays[0])
        q = self.expect_placed_back(n, first, self.samples, starts[0][0])
        second = self.result.array(self.pair_arrays[1])
        self.assertEqual(held_block(second, n, self.half, starts[0][0]), q)
        self.expect_placed_back(n, second, self.half, starts[0][0])


class Channels(unittest.TestCase):
    """With several channels the spectral detector hears their per-sample mean."""

    @classmethod
    def setUpClass(cls):
        n = 64
        samples = ringing()
        f, s = FIRST // n, SECOND // n
        p = Patch()
        d = p.device(block=n)
        x = d.input(samples)
        neg = d.input([-v for v in samples])
        quiet = d.input([0.0] * len(samples))
        cls.cases = {}
        for i, (label, inputs, detector, blocks) in enumerate((
                # the same signal twice: the mean is the signal, as with one channel
                ("x, x", [x, x], "spectral", [f, s]),
                # the signal and silence: the mean is the signal 6 dB softer, still far above the
                # gate (about 85 dB) and with the same rises in dB
                ("x, silence", [x, quiet], "spectral", [f, s]),
                # the signal and its negation: the mean is silence, nothing to hear; the level
                # detector (mean power over both channels) still hears the first tone
                ("x, -x", [x, neg], "spectral", []),
                ("x, -x by level", [x, neg], "level", [f]))):
            arrays = ["ch%d_%d" % (i, c) for c in range(len(inputs))]
            for a in arrays:
                p.array(a, size=RING + 1)
            rec = Recorder(p, d, text="kerfgrab~ " + " ".join(arrays), name="ch%d" % i)
            rec.at_load("detector " + detector)
            for c, src in enumerate(inputs):
                d.connect(src, 0, rec.obj, c)
            cls.cases[label] = (rec, blocks)
        cls.result = p.run()

    def test_attack_blocks(self):
        for label, (rec, blocks) in self.cases.items():
            with self.subTest(case=label):
                self.assertEqual([b for b, _ in rec.starts(self.result)], blocks)


class BadInput(unittest.TestCase):
    """NaN, infinity and 1e30 at the input: recorded as 0 (as with the level detector); the
    spectral detector's filters start again from silence after them, which is no onset (the band
    maxima remember the levels before), and the next onset is heard."""

    @classmethod
    def setUpClass(cls):
        n = 64
        f, s = FIRST // n, SECOND // n
        p = Patch()
        cls.cases = {}
        for label, value in (("NaN", 0x7FC00000), ("inf", 0x7F800000), ("1e30", f32_bits(1e30))):
            bits = [f32_bits(v) for v in ringing()]
            # one bad sample 100 blocks before the second tone, inside the ringing tone
            bits[SECOND - 100 * n + 5] = value
            d = p.device(block=n)
            rec = Recorder(p, d, array="bad_" + label, size=RING + 1)
            rec.at_load("detector spectral")
            rec.feed(bits=bits)
            cls.cases[label] = rec
        cls.blocks = [f, s]
        cls.result = p.run()

    def test_the_next_onset_is_heard_and_no_other(self):
        for label, rec in self.cases.items():
            with self.subTest(value=label):
                self.assertEqual([b for b, _ in rec.starts(self.result)], self.blocks)

    def test_the_bad_sample_is_recorded_as_zero(self):
        n = 64
        at = SECOND - 100 * n + 5 - (FIRST - n)    # its ring index: the recording began at FIRST - n
        for label, rec in self.cases.items():
            with self.subTest(value=label):
                ring = self.result.array(rec.array)
                self.assertEqual(ring[at], 0.0)


if __name__ == "__main__":
    unittest.main()
