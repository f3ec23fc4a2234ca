"""kerfpiece against the real kerfgrab~ and kerfvoice~ in a headless Pd.

The input is made here: five bursts of seeded noise, block-aligned, each far enough from the next
to be a recording of its own, the first with a quiet block before it. What the piece must hold
follows from the documented rules alone, worked out here:

  segments       the recorder's rules (test_kerfslice.expected): recording r covers the file from
                 the block before its attack to its end, one segment each
  ring           recordings lie one after the other from ring index 0; recording r at p_r holds
                 the file from its first sample on, its first block faded in by
                 g = f32(0.5 + 0.5 cos(k s)), k = n - j, s = f32(3.14159265 / n), f32(g x)
  pair           (p_r, p_r + length of recording r)
  player         d = end - start - 1 samples at speed 1; |trunc(d / speed)| at another speed;
                 forward from start, backward from end - 1; linear interpolation in double
                 precision, rounded to float; gain 1 + compensation below speed 1, 1 from 1 to 2
  interruption   the interrupted segment fades out under the next over min(left, 256) samples
                 from the index it read last, weight 0.5 - 0.5 cos(pi k / 256), k samples left
  timing         the piece starts with step 1; a step begins a whole number of 64-sample ticks
                 after the one before: its cut, or the ticks in which the player sounded and the
                 gap (both rounded to whole ticks)
  output         f32(f32(voice) x f32(0.7)), 0 below 2^-63 ([tabwrite~] flushes); written as
                 32-bit float exactly, or as 16-bit floor(x 32768), clipped. In a Pd with 64-bit
                 floats [*~ 0.7] multiplies by the double 0.7 and [tabwrite~] keeps the double
                 product (flushing nothing in float32's range): f32(f32(voice) x 0.7)

Run from the repository root:  python3 -m unittest discover -s tests/tools
"""

import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TOOL = os.path.join(ROOT, "tools", "kerfpiece")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "pd"))
from wavdata import write_wav  # noqa: E402
from kerfpd import host  # noqa: E402
from test_kerfslice import expected, run as run_tool, samples_of, wav_parts  # noqa: E402

PKG = os.environ.get("KERF_PD_PATH") or os.path.join(ROOT, "build", "kerf")
PD = os.environ.get("KERF_PD") or shutil.which("pd")


def _built(name):
    return os.path.isdir(PKG) and any(f.startswith(name + ".") for f in os.listdir(PKG))


BUILT = _built("kerfgrab~") and _built("kerfvoice~")
needs_pd = unittest.skipUnless(BUILT and PD, "kerfgrab~ and kerfvoice~ are not built (or Pd is missing)")

B = 64
SR = 44100
TICK = 64


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


DOUBLE = bool(PD) and host(PD).double     # a Pd with 64-bit floats
GAIN = 0.7 if DOUBLE else f32(0.7)        # [*~ 0.7]: the double 0.7 with 64-bit floats


def held(v):
    """A player sample as the piece holds it: times 0.7 in float, then flushed by [tabwrite~]
    (magnitudes below 2^-63 or from 2^65 become 0); with 64-bit floats, times the double 0.7,
    kept as a double (nothing in float32's range is flushed) and rounded once by the dump."""
    x = f32(f32(v) * GAIN)
    return x if DOUBLE or 2.0 ** -63 <= abs(x) < 2.0 ** 65 else 0.0

# first block, blocks, amplitude, seed of the noise, amplitude of the quiet block before it (0: none)
BURSTS = [(20, 8, 0.5, 1, 0.002), (140, 6, 0.4, 2, 0.0), (260, 10, 0.6, 3, 0.0),
          (380, 7, 0.45, 4, 0.0), (500, 9, 0.55, 5, 0.0)]
FRAMES = 640 * B


def make_input():
    s = [0.0] * FRAMES
    for first, blocks, amp, seed, lead in BURSTS:
        rng = random.Random(seed)
        for i in range(blocks * B):
            s[first * B + i] = f32(amp * math.exp(-i / 400.0) * rng.uniform(-1.0, 1.0))
        for i in range(B if lead else 0):
            s[(first - 1) * B + i] = f32(lead)
    return s


class Recording:
    """What the recorder must leave: the segments in the file and their pairs in the ring."""

    def __init__(self, samples, n=B):
        self.samples, self.n = samples, n
        self.segments, self.margin = expected(samples, SR, n)
        self.pairs, p = [], 0
        for start, end in self.segments:
            self.pairs.append((p, p + end - start))
            p += end - start
        s = f32(3.14159265 / n)
        self.fade = [f32(0.5 + 0.5 * math.cos((n - j) * s)) for j in range(n)]

    def ring(self, i):
        """The ring sample at index i (within the recordings)."""
        for (a, b), (start, _) in zip(self.pairs, self.segments):
            if a <= i < b:
                j = i - a
                x = self.samples[start + j]
                return f32(self.fade[j] * x) if j < self.n else x
        raise IndexError(i)


def ticks(ms):
    return int(math.floor(ms * SR / (1000.0 * TICK) + 0.5))


def gain_of(speed, comp):
    g = f32((1 - int(abs(speed))) * comp + 1)
    return max(g, f32(0.7))


def interp(rec, p):
    i = int(p)              # the positions here are never negative
    f = p - i
    a, b = rec.ring(i), rec.ring(i + 1)
    return a + f * (b - a), i


def play(rec, score):
    """The piece that the score must give: (samples, tolerances, where each step begins, lengths).

    score: (segment, speed, compensation, cut ms, gap ms) per step, segments counted from 1 or
    from -1 for the last."""
    count = len(rec.pairs)
    piece, tol, begins, lengths = [], [], [], []
    prev = None   # (first position, speed, gain, samples played, samples left) of the step before
    for i, (seg, speed, comp, cut, gap) in enumerate(score):
        a, b = rec.pairs[(seg - 1 if seg > 0 else seg) % count]
        speed = f32(speed)
        d = b - a - 1
        rem = abs(int(d / speed))
        gain = gain_of(speed, comp)
        first = a if speed > 0 else b - 1
        span = ticks(cut) * TICK if cut else None
        tail = []
        if prev is not None and prev[3] is not None and prev[4] > 0:
            # interrupted: the fading tail starts at the index of the last sample read
            p0, sp, g, played, left = prev
            _, last = interp(rec, p0 + (played - 1) * sp)
            fadeleft = min(left, 256)
            for j in range(fadeleft):
                t, _ = interp(rec, last + j * sp)
                w = 0.5 - 0.5 * math.cos(math.pi * (fadeleft - j) / 256.0)
                tail.append((t * g) * w)
        sounding = max(rem, len(tail))
        length = span if span else ((sounding + TICK - 1) // TICK + ticks(gap)) * TICK
        begins.append(len(piece))
        lengths.append(rem)
        for j in range(length):
            s = 0.0
            if j < rem:
                s, _ = interp(rec, first + j * speed)
                s *= gain
            exact = True
            if j < len(tail):
                s += tail[j]
                exact = False
            piece.append(held(s))
            tol.append(0.0 if exact else 1e-6)
        prev = (first, speed, gain, span, rem - span) if span else None
    return piece, tol, begins, lengths


def run(args, env=None, timeout=120):
    return run_tool(args, env, timeout, tool=TOOL)


def score_text(score):
    items = []
    for seg, speed, comp, cut, gap in score:
        item = "%d:%r" % (seg, speed)
        if comp:
            item += ":comp=%r" % comp
        if cut:
            item += ":cut=%r" % cut
        if gap:
            item += ":gap=%r" % gap
        items.append(item)
    return "--score=" + " ".join(items)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kerfpiece-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def wav(self, name, samples):
        p = self.path(name)
        write_wav(p, samples, SR, "float32")
        return p


# segment, speed, compensation, cut (ms), gap (ms)
SCORE = [
    (2, 1.0, 0, 0, 0),          # forward at speed 1, the next step at once
    (3, -1.0, 0, 0, 10),        # backwards, then 7 ticks of silence
    (1, 0.5, 0, 0, 0),          # half speed: twice as long; the faded block before the attack
    (4, 0.5, 1, 0, 25),         # half speed with compensation 1: gain 2
    (5, 1.5, 0, 0, 0),          # faster: d / 1.5 samples
    (-1, 1.0, 0, 7.5, 0),       # segment 5 again, cut inside its burst after 5 ticks ...
    (-4, -1.0, 0, 0, 40),       # ... segment 2 backwards, interrupting it (interrupt 1)
    (2, 0.5, 0, 0, 5),          # segment 2 at half speed, to set against step 1
]


@needs_pd
class Piece(Case):
    @classmethod
    def setUpClass(cls):
        cls.rec = rec = Recording(make_input())
        # the case proves something only if the input is what it is meant to be: one recording per
        # burst, far from every threshold; a score whose steps all sound, with a full tail at the cut
        assert rec.margin > 0.01, "the input is too close to a threshold"
        assert [s for s, _ in rec.segments] == [(b - 1) * B for b, _, _, _, _ in BURSTS], rec.segments
        want, _, begins, lengths = play(rec, SCORE)
        for i, at in enumerate(begins):
            assert max(abs(v) for v in want[at:at + lengths[i]]) > 0.05, "step %d is silent" % (i + 1)
        assert lengths[5] - ticks(7.5) * TICK > 256

    def render(self, *options):
        p = self.wav("in.wav", self.rec.samples)
        out = self.path("piece.wav")
        r = run([p, "--out", out, score_text(SCORE)] + list(options))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        return out, r.stdout

    def assertPiece(self, got, want, tol, begins):
        self.assertEqual(len(got), len(want))
        for k, (g, w, t) in enumerate(zip(got, want, tol)):
            if abs(g - w) > t:
                step = max(i for i, at in enumerate(begins) if at <= k)
                self.fail("piece sample %d (step %d, sample %d): %r, not %r"
                          % (k, step + 1, k - begins[step], g, w))

    def test_float_piece_sample_for_sample(self):
        out, text = self.render("--float")
        tag, channels, rate, bits, _ = wav_parts(out)
        self.assertEqual((tag, channels, rate, bits), (3, 1, SR, 32))
        got = samples_of(out)
        want, tol, begins, lengths = play(self.rec, SCORE)
        self.assertPiece(got, want, tol, begins)
        # the summary names each step's segment and when it begins
        rows = [line.split() for line in text.splitlines()[1:1 + len(SCORE)]]
        self.assertEqual([int(r[1]) for r in rows], [2, 3, 1, 4, 5, 5, 2, 2])
        for r, at in zip(rows, begins):
            self.assertAlmostEqual(float(r[3]), at / SR, delta=0.0006)

    def test_recorder_block_sizes(self):
        # the recorder at another block size: other segment bounds and fade lengths, same rules
        for n in (128, 1024):
            with self.subTest(block=n):
                rec = Recording(self.rec.samples, n)
                self.assertGreater(rec.margin, 0.01)
                self.assertEqual(len(rec.segments), len(BURSTS))
                self.assertNotEqual(rec.pairs, self.rec.pairs)
                out, _ = self.render("--float", "--block", n)
                want, tol, begins, _ = play(rec, SCORE)
                self.assertPiece(samples_of(out), want, tol, begins)

    def test_steps_against_the_ring(self):
        """The same piece read step by step, against the ring stretches themselves."""
        out, _ = self.render("--float")
        got = samples_of(out)
        _, _, begins, lengths = play(self.rec, SCORE)
        ring = self.rec.ring
        (a1, b1), (a2, b2) = self.rec.pairs[0], self.rec.pairs[1]
        (a3, b3), (a5, b5) = self.rec.pairs[2], self.rec.pairs[4]
        # step 1: segment 2 forward = ring[a ... b - 2] x 0.7
        stretch = [held(ring(i)) for i in range(a2, b2 - 1)]
        self.assertEqual(got[begins[0]:begins[0] + len(stretch)], stretch)
        # step 2: segment 3 backwards = ring[b - 1 ... a + 1] x 0.7, then silence
        stretch = [held(ring(i)) for i in range(b3 - 1, a3, -1)]
        self.assertEqual(got[begins[1]:begins[1] + len(stretch)], stretch)
        self.assertEqual(set(got[begins[1] + len(stretch):begins[2]]), {0.0})
        # step 3: segment 1 at half speed: every other sample is the ring's, in between the mean
        self.assertEqual(lengths[2], 2 * (b1 - a1 - 1))
        half = got[begins[2]:begins[2] + lengths[2]]
        self.assertEqual(half[0::2], [held(ring(i)) for i in range(a1, b1 - 1)])
        self.assertEqual(half[1::2], [held((ring(i) + ring(i + 1)) / 2) for i in range(a1, b1 - 1)])
        # the faded block before the attack rises from (almost) 0 towards the quiet sample 0.002
        fade = half[0:2 * B:2]
        self.assertEqual(fade, sorted(set(fade)))
        self.assertLess(fade[0], 1e-9)
        self.assertTrue(0.9 * 0.002 * 0.7 < fade[-1] < 0.002 * 0.7)
        # step 6: segment 5 for its cut, 5 ticks, then step 7 begins
        cut = ticks(7.5) * TICK
        self.assertEqual(begins[6] - begins[5], cut)
        self.assertEqual(got[begins[5]:begins[6]], [held(ring(i)) for i in range(a5, a5 + cut)])
        # step 7: segment 2 backwards; after the 256 samples of the tail only the segment sounds
        back = [held(ring(i)) for i in range(b2 - 1, a2, -1)]
        self.assertEqual(got[begins[6] + 256:begins[6] + len(back)], back[256:])
        under = [g - w for g, w in zip(got[begins[6]:begins[6] + 256], back)]
        self.assertTrue(any(abs(v) > 1e-3 for v in under[:64]), "no tail under the interrupting step")

    def test_half_speed_lasts_twice_as_long(self):
        # segment 2 at speed 1 (step 1) and at 0.5 (step 8): the burst's span in the piece doubles
        out, _ = self.render("--float")
        got = samples_of(out)
        _, _, begins, lengths = play(self.rec, SCORE)

        def span(at, length):
            nz = [j for j, v in enumerate(got[at:at + length]) if v != 0.0]
            return nz[-1] - nz[0] + 1

        burst = BURSTS[1][1] * B
        self.assertEqual(span(begins[0], lengths[0]), burst)
        # the samples between a burst's first and last one and beside them (interpolated) sound
        self.assertEqual(span(begins[7], lengths[7]), 2 * burst + 1)
        self.assertEqual(len(got) - begins[7], (lengths[7] + TICK - 1) // TICK * TICK + ticks(5) * TICK)

    def test_sixteen_bit_piece(self):
        out, text = self.render("--out-format", "wav:int16")
        tag, channels, rate, bits, _ = wav_parts(out)
        self.assertEqual((tag, channels, rate, bits), (1, 1, SR, 16))
        got = samples_of(out)
        want, tol, _, _ = play(self.rec, SCORE)
        self.assertEqual(len(got), len(want))
        worst = max(abs(g / 32768.0 - w) - t for g, w, t in zip(got, want, tol))
        self.assertLessEqual(worst, 1 / 32768.0)
        self.assertGreater(max(abs(g) for g in got), 0.2 * 32768)
        self.assertIn("16-bit", text.splitlines()[-1])

    def test_the_inputs_type_and_every_channel(self):
        # a stereo 24-bit input whose right channel is half its left: the piece keeps the type
        # and, with --channels all, both channels, the right one half the left (to the last bit
        # of 24, as each is rounded by itself); without it, one channel of their mix
        left = [f32(v) for v in self.rec.samples]
        stereo = self.path("st.wav")
        write_wav(stereo, [x for v in left for x in (v, v / 2)], SR, "int24", channels=2)
        for option, channels in (([], 1), (["--channels", "all"], 2)):
            with self.subTest(option=option):
                out = self.path("st-piece-%d.wav" % channels)
                r = run([stereo, "--out", out, score_text(SCORE)] + option)
                self.assertEqual(r.returncode, 0, r.stderr)
                tag, got_channels, rate, bits, _ = wav_parts(out)
                self.assertEqual((tag, got_channels, rate, bits), (1, channels, SR, 24))
                self.assertIn("24-bit", r.stdout.splitlines()[-1])
                got = samples_of(out)
                if channels == 2:
                    self.assertGreater(max(abs(v) for v in got[0::2]), 0.2 * (1 << 23))
                    self.assertLessEqual(max(abs(l / 2 - r_) for l, r_ in zip(got[0::2], got[1::2])), 1)

    def test_made_score(self):
        """Without --score: the segments from the last backwards, every other step at speed -1, the
        others at 1, 0.5 and 1.5, the first slow one with compensation; the same seed, the same piece."""
        p = self.wav("in.wav", self.rec.samples)
        pieces = []
        for name, seed in (("a.wav", 3), ("b.wav", 3), ("c.wav", 4)):
            r = run([p, "--out", self.path(name), "--seed", seed, "--steps", 7])
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.splitlines()
            rows = [line.split() for line in lines[1:8]]
            self.assertEqual([int(w[1]) for w in rows], [5, 4, 3, 2, 1, 5, 4])
            speeds = [float(w[2]) for w in rows]
            self.assertEqual(speeds[1::2], [-1.0, -1.0, -1.0])
            self.assertEqual(sorted(speeds[0:6:2]), [0.5, 1.0, 1.5])
            slow = [line for line in lines[1:8] if line.split()[2] == "0.5"]
            self.assertIn("compensation 1", slow[0])
            self.assertIn("7 steps from 5 segments", lines[-1])
            with open(self.path(name), "rb") as f:
                pieces.append(f.read())
            self.assertGreater(max(abs(v) for v in samples_of(self.path(name))), 0.2)   # float, as the input
        self.assertEqual(pieces[0], pieces[1])
        self.assertNotEqual(pieces[0], pieces[2])

    def test_default_output_name_and_awkward_paths(self):
        sub = self.path("a folder; with $1, odd names")
        os.mkdir(sub)
        p = os.path.join(sub, "hits; $0 ,x.wav")
        write_wav(p, self.rec.samples, SR)
        r = run([p, "--steps", 3], env={"TMPDIR": sub})
        self.assertEqual(r.returncode, 0, r.stderr)
        made = os.path.join(sub, "hits; $0 ,x-piece.wav")
        self.assertTrue(os.path.isfile(made))
        self.assertEqual(sorted(os.listdir(sub)), sorted(["hits; $0 ,x.wav", "hits; $0 ,x-piece.wav"]))
        self.assertEqual(wav_parts(made)[2], SR)

    def test_silent_input_fails_and_writes_nothing(self):
        p = self.wav("quiet.wav", [0.0] * FRAMES)
        out = self.path("piece.wav")
        r = run([p, "--out", out])
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("no sound events", r.stderr)
        self.assertFalse(os.path.exists(out))


class Errors(Case):
    def test_bad_input_and_outputs(self):
        good = self.wav("good.wav", [0.0] * 64)
        with open(self.path("notes.txt"), "w") as f:
            f.write("not a sound\n")
        blocker = self.path("afile")
        with open(blocker, "w") as f:
            f.write("x")
        never = self.path("never.wav")
        cases = [
            # what, arguments, words in the message
            ("missing file", [self.path("nothere.wav"), "--out", never], "no such file"),
            ("not a sound file", [self.path("notes.txt"), "--out", never], "not a sound file"),
            ("output in a missing folder", [good, "--out", self.path("no/such/piece.wav")], "not an existing folder"),
            ("output is a folder", [good, "--out", self.dir], "folder"),
            ("output inside a file", [good, "--out", os.path.join(blocker, "piece.wav")], "cannot write"),
            ("speed 0 in the score", [good, "--out", never, "--score", "1:0"], "speed"),
            ("segment 0 in the score", [good, "--out", never, "--score", "0:1"], "count from 1"),
            ("unknown option in the score", [good, "--out", never, "--score", "1:1:loud"], "unknown option"),
            ("negative gap", [good, "--out", never, "--score=1:1:gap=-5"], "gap"),
            ("no steps", [good, "--out", never, "--steps", "0"], "--steps"),
            ("bad block size", [good, "--out", never, "--block", "48"], "power of two"),
        ]
        for name, args, words in cases:
            with self.subTest(name):
                before = sorted(os.listdir(self.dir))
                r = run(args)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("kerfpiece: "), lines[0])
                self.assertIn(words, lines[0])
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    @unittest.skipIf(os.geteuid() == 0, "root may write anywhere")
    def test_read_only_folder(self):
        good = self.wav("good.wav", [0.0] * 64)
        ro = self.path("ro")
        os.mkdir(ro, 0o555)
        r = run([good, "--out", os.path.join(ro, "piece.wav")])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("permission", r.stderr)

    def test_pd_missing(self):
        good = self.wav("good.wav", [0.0] * 64)
        out = self.path("piece.wav")
        r = run([good, "--out", out], env={"KERF_PD": self.path("no-pd")})
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(len(r.stderr.splitlines()), 1)
        self.assertIn("Pd not found", r.stderr)
        self.assertFalse(os.path.exists(out))

    @unittest.skipUnless(PD, "Pd is missing")
    def test_player_missing(self):
        good = self.wav("good.wav", [0.0] * 64)
        only = self.path("plugins")
        os.mkdir(only)
        for f in os.listdir(PKG) if os.path.isdir(PKG) else []:
            if f.startswith("kerfgrab~."):
                shutil.copy(os.path.join(PKG, f), only)
        if not os.listdir(only):
            self.skipTest("kerfgrab~ is not built")
        r = run([good, "--pd-path", only])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("kerfvoice~ not found", r.stderr)


if __name__ == "__main__":
    unittest.main()
