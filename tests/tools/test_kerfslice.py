"""kerfslice against the real kerfgrab~ in a headless Pd.

Every case writes its own WAV file with loud bursts at known, block-aligned places in silence. What
the recorder must find follows from its documented rules, worked out here by `expected()`:

  level of a block    L = 100 + 10 log10(mean power), 0 for a silent block
  attack              L > attackthresh and L - envelope > attackstep, outside the hold
  envelope            E = envelope * exp(-(1000 n / sr) / timeconstant); E = L if L > E
  hold                int((sr / n) / 14) blocks (at least 1) from every attack
  end                 while recording, outside the hold, E < silencethresh

and the file positions from where the recorder writes: a start in block b begins with the faded
block b-1, so at (b-1)*n; an attack while recording begins at the first zero crossing of the most
recent earlier recording block that had one (kerfslice takes the attack block itself when the
recording has shown no crossing yet); an end in block b lies at (b+1)*n. A segment ends where the
next one starts, or where its recording ends, or at the end of the file if it is still recording.

Run from the repository root:  python3 -m unittest discover -s tests/tools
"""

import array
import csv
import io
import json
import math
import os
import pty
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
TOOL = os.path.join(ROOT, "tools", "kerfslice")
sys.path.insert(0, os.path.join(ROOT, "tools"))
from kerftools import audio, slicer, sound as example  # noqa: E402
from kerftools import defaults as objects  # noqa: E402  (the recorder's own defaults and floors)
import wavdata as wav  # noqa: E402
from wavdata import write_wav  # noqa: E402

PKG = os.environ.get("KERF_PD_PATH") or os.path.join(ROOT, "build", "kerf")
PD = os.environ.get("KERF_PD") or shutil.which("pd")
BUILT = os.path.isdir(PKG) and any(f.startswith("kerfgrab~.") for f in os.listdir(PKG))
needs_pd = unittest.skipUnless(BUILT and PD, "kerfgrab~ is not built (or Pd is missing)")

SETTINGS = ("attackstep", "attackthresh", "silencethresh", "timeconstant")
DEFAULTS = {k: objects.default(k) for k in SETTINGS}        # 6, 70, 50 dB, 150 ms
FLOORS = {k: -math.inf if objects.floor(k) is None else objects.floor(k) for k in SETTINGS}


# ---- signals ------------------------------------------------------------------------------------

def bursts(frames, parts):
    """Silence with bursts. parts: (first sample, length, amplitude, shape); shape 'alt' alternates
    the sign every sample (a zero crossing at every sample), 'dc' holds +amplitude, ('flip', k)
    holds +amplitude and then -amplitude from its k-th sample on (one crossing there)."""
    s = [0.0] * frames
    for start, length, amp, shape in parts:
        for i in range(start, min(frames, start + length)):
            if shape == "alt":
                v = amp if i % 2 == 0 else -amp
            elif shape == "dc":
                v = amp
            else:
                v = amp if i - start < shape[1] else -amp
            s[i] = v
    return s


def expected(samples, sr, n, **settings):
    """The segments (start, end) that the recorder's rules give for `samples`, and the margin by
    which the closest level comparison was decided (a test is only as good as that margin)."""
    p = dict(DEFAULTS)
    p.update(settings)
    for k in p:
        p[k] = max(p[k], FLOORS[k])
    decay = math.exp(-(1000.0 * n / sr) / p["timeconstant"])
    hold = max(1, int((sr / n) / float(objects.HOLD_PER_SECOND)))
    frames = len(samples)
    blocks = (frames + n - 1) // n
    env, holdcount, recording, started_block = 0.0, 0, False, None
    crossing, prev = None, 0.0
    segments, margin = [], math.inf
    for b in range(blocks):
        block = samples[b * n:(b + 1) * n] + [0.0] * max(0, (b + 1) * n - frames)
        if holdcount:
            holdcount -= 1
        power = sum(v * v for v in block) / n
        level = 100 + 10 * math.log10(power) if power > 0 else 0.0
        level = max(level, 0.0)
        found = None
        if recording and b > started_block:
            for i, v in enumerate(block):
                if prev * v < 0:
                    found = b * n + i
                    break
                prev = v
        prev = block[-1]
        if holdcount == 0 and level > 0:
            margin = min(margin, abs(level - p["attackthresh"]), abs(level - env - p["attackstep"]))
        if level > p["attackthresh"] and level - env > p["attackstep"] and holdcount == 0:
            if not recording:
                recording, started_block = True, b
                segments.append([max(0, (b - 1) * n), None])
            else:
                usable = crossing is not None and crossing > segments[-1][0]
                start = crossing if usable else b * n
                segments[-1][1] = start
                segments.append([start, None])
            holdcount = hold
        e = env * decay
        if level > e:
            e = level
        if recording and holdcount == 0:
            margin = min(margin, abs(e - p["silencethresh"]))
            if p["silencethresh"] > e:
                recording = False
                segments[-1][1] = min(frames, (b + 1) * n)
        if found is not None:
            crossing = found
        env = e
    if segments and segments[-1][1] is None:
        segments[-1][1] = frames
    return [tuple(s) for s in segments], margin


# ---- a WAV reader of the tests' own (kept apart from the tool's) --------------------------------

def wav_parts(path):
    """(format tag, channels, rate, bits, data bytes) of a WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    pos, fmt, body = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", data, pos + 8)
            tag = fmt[0]
            if tag == 0xFFFE:
                tag = struct.unpack_from("<H", data, pos + 8 + 24)[0]
            fmt = (tag,) + fmt[1:]
        elif cid == b"data":
            body = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    return fmt[0], fmt[1], fmt[2], fmt[5], body


def samples_of(path):
    tag, channels, rate, bits, body = wav_parts(path)
    if tag == 3:
        return list(struct.unpack("<%df" % (len(body) // 4), body))
    if bits == 16:
        return list(struct.unpack("<%dh" % (len(body) // 2), body))
    if bits == 32:
        return list(struct.unpack("<%di" % (len(body) // 4), body))
    return [int.from_bytes(body[i:i + 3], "little", signed=True) for i in range(0, len(body), 3)]


# ---- running the tool ---------------------------------------------------------------------------

def run(args, env=None, timeout=120, tool=TOOL):
    """Runs a tool (kerfslice by default) on the built package; returns the finished process."""
    e = dict(os.environ)
    e["KERF_PD_PATH"] = PKG
    if env:
        e.update(env)
    return subprocess.run([sys.executable, tool] + [str(a) for a in args], env=e, capture_output=True,
                          text=True, timeout=timeout)


def analyse(path, *options):
    """The tool's analysis of a file, with the ring the recorder left: (segments, ring, N, reports)."""
    found = slicer.analyse(slicer.parse_args([path] + list(options)), audio.open_sound(path), PD, PKG,
                           keep_ring=True)
    return found.segments, found.ring, found.N, found.events


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kerfslice-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def wav(self, name, samples, rate=44100, format="float32", channels=1, extensible=False):
        p = self.path(name)
        write_wav(p, samples, rate, format, channels, extensible)
        return p

    def segments(self, path, *options):
        r = run([path, "--format", "json"] + list(options))
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        # a take without segments gets its one-line hint, any other nothing
        if doc["segments"]:
            self.assertEqual(r.stderr, "")
        else:
            self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
            self.assertTrue(r.stderr.startswith("kerfslice: hint: "), r.stderr)
        return [(s["start"], s["end"]) for s in doc["segments"]], doc

    def check(self, samples, rate, n, settings=None, fmt="float32", expect=None):
        settings = settings or {}
        want, margin = expected(samples, rate, n, **settings)
        self.assertGreater(margin, 0.01, "the case is too close to a threshold to prove anything")
        if expect is not None:
            self.assertEqual(want, expect, "the worked-out segments differ from the case's table")
        p = self.wav("in.wav", samples, rate, fmt)
        options = ["--block", n]
        for k, v in settings.items():
            options += ["--" + k, v]
        got, doc = self.segments(p, *options)
        self.assertEqual(got, want)
        self.assertEqual(doc["rate"], rate)
        self.assertEqual(doc["samples"], len(samples))
        return got


# ---- segments found -----------------------------------------------------------------------------

B = 64
SR = 44100
F = 600 * B  # frames of most cases: 600 blocks


@needs_pd
class SegmentsFound(Case):
    # name, bursts (first block, blocks, amplitude, shape), settings, the segments (in samples)
    CASES = [
        ("one burst", [(100, 10, 0.5, "alt")], {}, [(99 * B, 176 * B)]),
        ("burst in the first block", [(0, 10, 0.5, "alt")], {}, [(0, 76 * B)]),
        ("two recordings", [(100, 10, 0.5, "alt"), (400, 10, 0.5, "alt")], {},
         [(99 * B, 176 * B), (399 * B, 476 * B)]),
        ("louder burst while recording starts a segment at the last crossing",
         [(100, 60, 0.0625, "alt"), (160, 10, 0.5, "alt")], {}, [(99 * B, 159 * B), (159 * B, 236 * B)]),
        ("crossing inside a block", [(100, 60, 0.0625, ("flip", 30 * B + 17)), (160, 10, 0.5, "alt")], {},
         [(99 * B, 130 * B + 17), (130 * B + 17, 236 * B)]),
        ("no crossing since the start: the attack block", [(100, 60, 0.0625, "dc"), (160, 10, 0.5, "alt")],
         {}, [(99 * B, 160 * B), (160 * B, 236 * B)]),
        ("second burst less than attackstep louder", [(100, 60, 0.0625, "alt"), (160, 10, 0.078125, "alt")],
         {}, [(99 * B, 216 * B)]),
        ("second burst inside the hold", [(100, 20, 0.0625, "alt"), (125, 10, 0.5, "alt")], {},
         [(99 * B, 201 * B)]),
        ("attackthresh above the burst", [(100, 10, 0.0625, "alt")], {"attackthresh": 80}, []),
        ("quiet burst below the default attackthresh", [(100, 10, 0.015625, "alt")], {}, []),
        ("attackthresh 40 acts as its floor 60", [(100, 10, 0.015625, "alt")], {"attackthresh": 40},
         [(99 * B, 149 * B + B)]),
        ("silencethresh 70: the hold decides", [(100, 10, 0.5, "alt")], {"silencethresh": 70},
         [(99 * B, 150 * B)]),
        ("silencethresh 5 acts as its floor 20", [(100, 10, 0.25, "alt")], {"silencethresh": 5},
         [(99 * B, 264 * B)]),
        ("timeconstant 999.2", [(100, 10, 0.5, "alt")], {"timeconstant": 999.2}, [(99 * B, 545 * B)]),
        ("attackstep 30 ignores a 18 dB rise", [(100, 60, 0.0625, "alt"), (160, 10, 0.5, "alt")],
         {"attackstep": 30}, [(99 * B, 236 * B)]),
        ("still recording when the file ends", [(580, 10, 0.5, "alt")], {}, [(579 * B, F)]),
    ]

    def test_cases(self):
        for name, parts, settings, segs in self.CASES:
            with self.subTest(name):
                s = bursts(F, [(b * B, k * B, a, shape) for b, k, a, shape in parts])
                self.check(s, SR, B, settings, expect=segs)

    def test_file_not_a_whole_number_of_blocks(self):
        s = bursts(F + 13, [(590 * B, 10 * B, 0.5, "alt")])
        got = self.check(s, SR, B)
        self.assertEqual(got[-1][1], F + 13)


@needs_pd
class BlockSizesAndRates(Case):
    # block size, sample rate, amplitude of the loud burst: one quiet burst (longer than the hold),
    # then a loud one while the first still records; the amplitude keeps the end off a threshold
    CASES = [(16, 44100, 0.5), (32, 44100, 0.5), (128, 44100, 0.5), (256, 44100, 0.5),
             (1024, 44100, 0.5), (64, 48000, 0.25), (256, 48000, 0.5), (32, 48000, 0.25),
             (64, 22050, 0.5), (64, 96000, 0.25), (8192, 48000, 0.5), (65536, 44100, 0.5)]

    def test_cases(self):
        for n, sr, loud in self.CASES:
            with self.subTest(block=n, rate=sr):
                hold = max(1, int((sr / n) / 14))
                first = 3 * max(1, 4096 // n) + 1        # silence, not a whole number of ticks
                quiet = hold + 6
                flip = quiet * n // 2 + 5
                s = bursts(first * n + quiet * n + 40 * n + sr, [
                    (first * n, quiet * n, 0.0625, ("flip", flip)),
                    ((first + quiet) * n, 8 * n, loud, "alt")])
                got = self.check(s, sr, n)
                self.assertEqual(len(got), 2)
                self.assertEqual(got[0][0], (first - 1) * n)
                self.assertEqual(got[1][0], first * n + flip)


# ---- sample formats, channels, the files written -------------------------------------------------

@needs_pd
class Formats(Case):
    PARTS = [(100 * B, 10 * B, 0.5, "alt"), (400 * B, 60 * B, 0.0625, "alt"), (460 * B, 10 * B, 0.5, "alt")]

    def test_sample_formats(self):
        s = bursts(F, self.PARTS)
        want, _ = expected(s, SR, B)
        self.assertEqual(len(want), 3)
        for fmt, ext in (("int16", False), ("int24", False), ("int32", False), ("float32", False),
                         ("int24", True), ("float32", True)):
            with self.subTest(format=fmt, extensible=ext):
                p = self.wav("in-%s-%d.wav" % (fmt, ext), s, SR, fmt, extensible=ext)
                out = self.path("out-%s-%d" % (fmt, ext))
                got, doc = self.segments(p, "--out", out)
                self.assertEqual(got, want)
                self.assertEqual(doc["format"], fmt)
                tag, _, _, bits, body = wav_parts(p)
                width = bits // 8
                files = sorted(os.listdir(out))
                self.assertEqual(len(files), len(want))
                for name, (start, end) in zip(files, want):
                    stag, ch, rate, sbits, sbody = wav_parts(os.path.join(out, name))
                    self.assertEqual((stag, ch, rate, sbits), (tag, 1, SR, bits))
                    self.assertEqual(sbody, body[start * width:end * width], name)

    # format, gains of the channels: their mean is 1, so the mixdown is the signal itself, and
    # every channel's samples are exact in the format
    MIXES = [("int16", [1.5, 0.5]), ("float32", [1.5, 0.5]), ("int32", [0.5, 1.5]),
             ("int24", [0.75, 0.75, 1.5]), ("float32", [1.0, 0.0, 2.0, 1.0])]

    def test_channels_are_mixed_to_mono(self):
        s = bursts(F, self.PARTS)
        want, _ = expected(s, SR, B)
        for fmt, gains in self.MIXES:
            with self.subTest(format=fmt, channels=len(gains)):
                frames = [g * v for v in s for g in gains]
                p = self.wav("mix-%s-%d.wav" % (fmt, len(gains)), frames, SR, fmt, channels=len(gains))
                out = self.path("mix-out-%s-%d" % (fmt, len(gains)))
                got, doc = self.segments(p, "--out", out)
                self.assertEqual(got, want)
                self.assertEqual(doc["channels"], len(gains))
                scale = 1 if fmt == "float32" else 1 << (int(fmt[3:]) - 1)
                files = sorted(os.listdir(out))
                self.assertEqual(len(files), len(want))
                for name, (start, end) in zip(files, want):
                    seg = os.path.join(out, name)
                    self.assertEqual(wav_parts(seg)[1], 1)
                    self.assertEqual(samples_of(seg), [v * scale if scale == 1 else int(v * scale)
                                                       for v in s[start:end]], name)

    def test_output_formats_agree(self):
        s = bursts(F, self.PARTS)
        p = self.wav("fmt.wav", s, SR)
        got, doc = self.segments(p)
        r = run([p, "--format", "csv"])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = list(csv.DictReader(io.StringIO(r.stdout)))
        self.assertEqual([(int(x["start"]), int(x["end"])) for x in rows], got)
        for x, j in zip(rows, doc["segments"]):
            self.assertEqual(int(x["index"]), j["index"])
            self.assertAlmostEqual(float(x["start_s"]), j["start"] / SR, places=6)
            self.assertAlmostEqual(float(x["length_ms"]), 1000 * (j["end"] - j["start"]) / SR, places=3)
        self.assertEqual([j["onset"] for j in doc["segments"]], ["start", "start", "attack"])
        t = run([p])
        self.assertEqual(t.returncode, 0, t.stderr)
        lines = t.stdout.splitlines()
        table = [line.split() for line in lines[1:1 + len(got)]]
        self.assertEqual([(int(w[1]), int(w[2])) for w in table], got)
        self.assertEqual([int(w[0]) for w in table], [1, 2, 3])
        self.assertIn("3 segments in 2 recordings", lines[-1])

    def test_svg(self):
        s = bursts(F, self.PARTS)
        p = self.wav("pic.wav", s, SR)
        svg = self.path("pic.svg")
        got, _ = self.segments(p, "--svg", svg)
        import xml.etree.ElementTree as ET
        root = ET.parse(svg).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        texts = [t.text for t in root.iter(ns + "text")]
        for i in range(1, len(got) + 1):
            self.assertIn(str(i), texts)
        self.assertTrue(any(p.get("d", "").startswith("M") for p in root.iter(ns + "path")))

    def test_awkward_names(self):
        s = bursts(F, self.PARTS)
        sub = self.path("a folder; with $1, odd names")
        os.mkdir(sub)
        p = os.path.join(sub, "hits; $0 ,x.wav")
        write_wav(p, s, SR)
        out = os.path.join(sub, "slices; $2")
        r = run([p, "--out", out, "--svg", os.path.join(sub, "pic $1;.svg")],
                env={"TMPDIR": sub})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(os.listdir(out)), 3)
        self.assertTrue(all(n.startswith("hits; $0 ,x-") for n in os.listdir(out)))
        # Pd splits -path at colons; a plug-in folder with one in its name must still be found
        odd = os.path.join(sub, "plug:ins")
        os.symlink(os.path.abspath(PKG), odd)
        r = run([p, "--pd-path", odd, "--format", "csv"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 4)


@needs_pd
class AllChannels(Case):
    """--channels all: one recorder with a ring per channel. Its level is the mean power over all
    channels, so a case's levels are those of a mono signal whose power is that mean; the zero
    crossings are those of channel 1; the segment files hold every channel's own samples."""

    PARTS = [(100 * B, 10 * B, 0.5, "alt"), (400 * B, 60 * B, 0.0625, ("flip", 25 * B + 9)),
             (460 * B, 10 * B, 0.5, "alt")]

    def run_all(self, name, channels, fmt, n=B, options=()):
        frames = [v for frame in zip(*channels) for v in frame]
        p = self.wav(name + ".wav", frames, SR, fmt, channels=len(channels))
        out = self.path(name + "-segs")
        got, doc = self.segments(p, "--channels", "all", "--block", n, "--out", out, *options)
        self.assertEqual(doc["rings"], len(channels))
        return p, got, out

    def check_files(self, source, out, want, channels):
        _, _, _, bits, body = wav_parts(source)
        width = channels * bits // 8
        files = sorted(os.listdir(out))
        self.assertEqual(len(files), len(want))
        for name, (start, end) in zip(files, want):
            tag, ch, rate, sbits, sbody = wav_parts(os.path.join(out, name))
            self.assertEqual((ch, rate, sbits), (channels, SR, bits))
            self.assertEqual(sbody, body[start * width:end * width], name)

    def test_opposite_channels(self):
        # channel 2 = -channel 1: the mix is silent, every channel alone is the mono case
        s = bursts(F, self.PARTS)
        want, margin = expected(s, SR, B)
        self.assertGreater(margin, 0.01)
        self.assertEqual(len(want), 3)
        for fmt in ("float32", "int16", "int24"):
            with self.subTest(format=fmt):
                p, got, out = self.run_all("opp-" + fmt, [s, [-v for v in s]], fmt)
                self.assertEqual(got, want)
                self.check_files(p, out, want, 2)
                mixed, _ = self.segments(p)
                self.assertEqual(mixed, [])

    def test_level_is_the_mean_over_channels(self):
        # four channels, one of them with the bursts: a quarter of the power, as for bursts of half
        # the amplitude in one channel
        s = bursts(F, [(a, k, 2 * amp, shape) for a, k, amp, shape in self.PARTS])
        want, margin = expected([v / 2 for v in s], SR, B)
        self.assertGreater(margin, 0.01)
        self.assertEqual(len(want), 3)
        silent = [0.0] * F
        p, got, out = self.run_all("quarter", [s, silent, silent, silent], "float32")
        self.assertEqual(got, want)
        self.check_files(p, out, want, 4)

    def test_short_blocks(self):
        # blocks of 16: a start reported after a tick is placed by the first ring's samples
        s = bursts(F, self.PARTS)
        for n in (16, 256):
            with self.subTest(block=n):
                # channel 2 at half the amplitude: the mean power is (1 + 1/4) / 2 of channel 1's
                want, margin = expected([v * math.sqrt(0.625) for v in s], SR, n)
                self.assertGreater(margin, 0.01)
                _, got, _ = self.run_all("short-%d" % n, [s, [0.5 * v for v in s]], "float32", n)
                self.assertEqual(got, want)

    def test_rings_that_wrap(self):
        # four rings share the memory of one: a quarter of the longest ring each (2^21 samples), so
        # a tone recorded for longer wraps them; what comes after it is placed as before. The
        # recorder's state is the same at the end of any tone long enough, so the signal with a
        # short tone gives the positions, those after the tone moved by the tone's extra length.
        def signal(tone_blocks):
            head = bursts(2000 * B, [(500 * B, 10 * B, 0.5, "alt")])
            tone = bursts(tone_blocks * B, [(0, tone_blocks * B, 0.0625, "alt")])
            tail = bursts(1500 * B, [(1000 * B, 10 * B, 0.5, "alt")])
            return head + tone + tail
        short, longer = 300, (1 << 21) // B + 5000
        want, margin = expected(signal(short), SR, B)
        self.assertGreater(margin, 0.01)
        self.assertEqual(len(want), 3)
        shift = (longer - short) * B
        after = (2000 + short) * B       # the positions from the tone's end on move

        def moved(v):
            return v + shift if v >= after else v
        want = [(moved(a), moved(b)) for a, b in want]
        s = array.array("f", signal(longer))
        frames = array.array("f", [0.0]) * (4 * len(s))
        for c in range(4):
            frames[c::4] = s
        p = self.path("wide.wav")
        with open(p, "wb") as f:
            f.write(wav.wav_bytes(wav.to_bytes(frames), SR, 3, 32, channels=4))
        got, doc = self.segments(p, "--channels", "all")
        self.assertEqual(doc["rings"], 4)
        self.assertEqual(got, want)

    def test_a_mono_file_is_the_same_either_way(self):
        s = bursts(F, self.PARTS)
        p = self.wav("mono.wav", s, SR)
        self.assertEqual(self.segments(p, "--channels", "all")[0], self.segments(p)[0])

    def test_blocks_too_big_to_stream(self):
        # Pd streams at most 4 MB a block: 32 channels of 32-bit floats in blocks of 65536 are more
        p = self.wav("wide32.wav", [0.0] * (32 * 64), SR, channels=32)
        r = run([p, "--channels", "all", "--block", 65536])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("smaller --block", r.stderr)
        self.assertEqual(self.segments(p, "--channels", "all", "--block", 16384)[0], [])

    def test_too_many_channels(self):
        p = self.wav("wide.wav", [0.0] * (65 * 64), SR, channels=65)
        r = run([p, "--channels", "all"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("at most 64", r.stderr)


# ---- the mapping against what the recorder wrote into its ring ------------------------------------

@needs_pd
class RingSelfCheck(Case):
    """The ring that Pd dumps at the end must hold the input at the places the mapping says."""

    def test_example_sound(self):
        for n in (64, 256, 16):
            with self.subTest(block=n):
                p = self.wav("ex.wav", example.render(44100), 44100)
                segments, ring, N, events = analyse(p, "--block", str(n))
                self.assertGreaterEqual(len(segments), 5)
                self.check_ring(segments, events, samples_of(p), ring, N, n)

    def check_ring(self, segments, events, mono, ring, N, n):
        """Each recording's ring stretch equals the input from the block after the fade-in to its
        end, but for the windows of attacks while recording; the fade-in is the block before the
        attack block along 0.5 + 0.5 cos(pi (n - j) / n)."""
        # ring origin of each recording, and the blocks that a report after tick k can come from
        origins, windows, recording = [], [], False
        for kind, pos, counter in events:
            k = counter - 1
            lo, hi = (k * 64) // n, ((k + 1) * 64 - 1) // n
            if kind == "attack" and not recording:
                origins.append(pos)
                recording = True
            elif kind == "attack":
                # the window starts 256 places behind the write position after the attack block
                windows.append(((lo + 1) * n - 256, (hi + 1) * n - 256 + min(n, 512)))
            else:
                recording = False
        recs = {}
        for start, end, rec, kind in segments:
            recs.setdefault(rec, []).append((start, end))
        self.assertEqual(len(origins), len(recs))
        prev_end, checked = 0, 0
        for (rec, segs), p0 in zip(sorted(recs.items()), origins):
            f0, end = segs[0][0], segs[-1][1]
            for f in range(f0 + n, end):
                if any(a <= f < b for a, b in windows):
                    continue
                x = mono[f]
                self.assertEqual(ring[(p0 + f - f0) % N], 0.0 if abs(x) < 2.0 ** -63 else x,
                                 "recording %d, file sample %d" % (rec, f))
                checked += 1
            if f0 >= prev_end and f0 > 0:   # a fade-in of the block that was really heard before
                for j in range(n):
                    g = 0.5 + 0.5 * math.cos(math.pi * (n - j) / n)
                    self.assertAlmostEqual(ring[(p0 + j) % N], g * mono[f0 + j], delta=1e-6)
            prev_end = end
        self.assertGreater(checked, len(mono) // 4)

    def test_bursts_window_places(self):
        # with a crossing at every sample the attack's window is exactly where the rules put it
        s = bursts(F, [(100 * B, 60 * B, 0.0625, "alt"), (160 * B, 10 * B, 0.5, "alt")])
        p = self.wav("w.wav", s, SR)
        segments, ring, N, events = analyse(p)
        self.assertEqual([(a, b) for a, b, _, _ in segments], [(99 * B, 159 * B), (159 * B, 236 * B)])
        p0 = events[0][1]
        f0 = 99 * B
        # window after attack block 160: ring positions writepos-256 ... writepos-193, writepos = after block 160
        wp = 161 * B
        for f in range(wp - 256, wp - 256 + B):
            k = B - (f - (wp - 256))
            w = math.sin(math.pi * k / 512) ** 2
            self.assertAlmostEqual(ring[(p0 + f - f0) % N], w * s[f], delta=1e-6)
        for f in list(range(f0 + B, wp - 256)) + list(range(wp - 256 + B, 236 * B)):
            self.assertEqual(ring[(p0 + f - f0) % N], s[f])


# ---- bad input ----------------------------------------------------------------------------------

class Errors(Case):
    def assertFails(self, args, env=None, message=None, leaves=()):
        r = run(args, env)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "")
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith("kerfslice: "), lines[0])
        if message:
            self.assertIn(message, lines[0])
        for p in leaves:
            self.assertFalse(os.path.exists(p), "%s was written" % p)
        return lines[0]

    def good(self):
        return self.wav("good.wav", bursts(F, [(100 * B, 10 * B, 0.5, "alt")]), SR)

    def raw(self, name, data):
        p = self.path(name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def fmt_wav(self, tag, channels, bits, frames=64):
        align = channels * bits // 8
        fmt = struct.pack("<HHIIHH", tag, channels, SR, SR * align, align, bits)
        data = b"\x01" * (frames * align)
        body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
        return b"RIFF" + struct.pack("<I", len(body)) + body

    def empty_folder(self):
        p = self.path("nothing-here")
        os.mkdir(p)
        return p

    def test_bad_inputs(self):
        out, svg = self.path("never"), self.path("never.svg")
        with open(self.path("notes.txt"), "w") as f:
            f.write("a text file, not a sound\n")
        cases = [
            ("missing file", self.path("nothere.wav"), "no such file"),
            ("not a sound file", self.path("notes.txt"), "not a sound file"),
            ("a folder of none", self.empty_folder(), "no sound files"),
            ("empty file", self.raw("empty.wav", b""), "empty"),
            ("no samples", self.raw("nosamples.wav", self.fmt_wav(1, 1, 16, frames=0)), "no samples"),
            ("ADPCM of a bad width", self.raw("adpcm.wav", self.fmt_wav(2, 1, 16)), "not a sound file"),
            ("no data chunk", self.raw("nodata.wav", self.fmt_wav(1, 1, 16)[:36]), "not a sound file"),
            ("truncated header", self.raw("short.wav", b"RIFF\x10\x00\x00\x00WAVEfmt "), "not a sound file"),
        ]
        for name, path, message in cases:
            with self.subTest(name):
                self.assertFails([path, "--out", out, "--svg", svg], message=message, leaves=[out, svg])

    def test_unwritable_outputs(self):
        good = self.good()
        blocker = self.path("afile")
        with open(blocker, "w") as f:
            f.write("x")
        cases = [
            ("--out is a file", ["--out", blocker]),
            ("--out inside a file", ["--out", os.path.join(blocker, "sub")]),
            ("--out in a missing folder", ["--out", self.path("no/such/dir")]),
            ("--svg in a missing folder", ["--svg", self.path("no/such.svg")]),
            ("--svg is a folder", ["--svg", self.dir]),
        ]
        for name, args in cases:
            with self.subTest(name):
                before = sorted(os.listdir(self.dir))
                self.assertFails([good] + args)
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    @unittest.skipIf(os.geteuid() == 0, "root may write anywhere")
    def test_read_only_folder(self):
        good = self.good()
        ro = self.path("ro")
        os.mkdir(ro, 0o555)
        self.assertFails([good, "--out", os.path.join(ro, "segs")], message="permission")

    @needs_pd
    def test_nothing_partial_when_a_segment_file_cannot_be_placed(self):
        good = self.wav("in.wav", bursts(F, [(100 * B, 10 * B, 0.5, "alt"), (400 * B, 10 * B, 0.5, "alt")]), SR)
        out = self.path("segs")
        os.makedirs(os.path.join(out, "in-002.wav"))   # a folder where the second file would go
        svg = self.path("pic.svg")
        self.assertFails([good, "--out", out, "--svg", svg], leaves=[svg])
        self.assertEqual(sorted(os.listdir(out)), ["in-002.wav"])

    def test_pd_missing(self):
        good = self.good()
        empty = self.path("bin")
        os.mkdir(empty)
        out = self.path("segs")
        self.assertFails([good, "--out", out], env={"KERF_PD": self.path("no-pd")}, message="Pd not found",
                         leaves=[out])
        env = {"PATH": empty}
        r = run([good], env=dict(env, KERF_PD=""))
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(len(r.stderr.splitlines()), 1)
        self.assertIn("Pd not found", r.stderr)

    @unittest.skipUnless(PD, "Pd is missing")
    def test_plugin_missing(self):
        good = self.good()
        empty = self.path("plugins")
        os.mkdir(empty)
        self.assertFails([good, "--pd-path", empty], message="kerfgrab~ not found")
        self.assertFails([good], env={"KERF_PD_PATH": empty}, message="kerfgrab~ not found")

    @unittest.skipUnless(PD, "Pd is missing")
    def test_plugin_that_pd_cannot_load(self):
        good = self.good()
        broken = self.path("broken")
        os.mkdir(broken)
        with open(os.path.join(broken, "kerfgrab~.pd_linux"), "wb") as f:
            f.write(b"not a shared library")
        out = self.path("segs")
        self.assertFails([good, "--pd-path", broken, "--out", out], message="Pd", leaves=[out])

    @needs_pd
    def test_timeout(self):
        # a "Pd" that never finishes, so that the timeout fires however fast the machine is
        good = self.good()
        out = self.path("segs")
        stuck = self.path("stuck-pd")
        with open(stuck, "w") as f:
            f.write("#!/bin/sh\nexec sleep 30\n")
        os.chmod(stuck, 0o755)
        self.assertFails([good, "--timeout", "0.5", "--out", out], env={"KERF_PD": stuck},
                         message="did not finish", leaves=[out])

    def test_bad_options(self):
        good = self.good()
        for args in (["--block", "48"], ["--block", "0"], ["--attackthresh", "loud"],
                     ["--timeconstant", "inf"], ["--format", "xml"]):
            with self.subTest(args=args):
                self.assertFails([good] + args)

    def test_help_names_defaults_and_floors(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        text = " ".join(r.stdout.split())
        for phrase in ("default 6, floor 1", "default 70, floor 60", "default 50, floor 20",
                       "default 150, no floor", "clips"):
            self.assertIn(phrase, text)


# ---- progress -------------------------------------------------------------------------------------

@needs_pd
class Progress(Case):
    def test_progress_only_on_a_terminal(self):
        s = bursts(30 * SR, [(SR, 10 * B, 0.5, "alt")])
        p = self.wav("long.wav", s, SR)
        plain = run([p])
        self.assertEqual(plain.returncode, 0)
        self.assertEqual(plain.stderr, "")
        master, slave = pty.openpty()
        env = dict(os.environ, KERF_PD_PATH=PKG)
        proc = subprocess.Popen([sys.executable, TOOL, p], stdout=subprocess.PIPE, stderr=slave, env=env)
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        out, _ = proc.communicate(timeout=120)
        os.close(master)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"analysing", seen)
        self.assertIn(b"%", seen)
        self.assertEqual(out.decode(), plain.stdout)


if __name__ == "__main__":
    unittest.main()
