"""kerfslice tune against the real kerfgrab~ in a headless Pd.

The takes are written here: decaying tones that overlap (the kind of take the defaults cut badly),
and square-wave bursts in silence whose levels are known, 100 + 20 log10(amplitude) dB. What tune
must find follows from the recorder's documented rules: an attack needs a block level above
attackthresh and attackstep above the envelope; so bursts at 66 dB in silence give no segment at
the defaults (attackthresh 70) and one segment each once attackthresh is below 66.

The main case shows that tuned settings transfer: the message tune prints, pasted into a message
box in front of a kerfgrab~ in a patch of the test's own, gives the segments tune reported.

Run from the repository root:  python3 -m unittest discover -s tests/tools
"""

import json
import math
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "pd"))
from kerfpd import Patch  # noqa: E402
from kerftools import Failure, audio, tune  # noqa: E402
from kerftools.defaults import default  # noqa: E402  (the recorder's own defaults)
import wavdata as wav  # noqa: E402
from wavdata import write_wav  # noqa: E402
from test_kerfslice import PD, PKG, needs_pd, run  # noqa: E402

RATE = 44100
BLOCK = 64
DEFAULTS = {k: default(k) for k in ("attackstep", "attackthresh", "silencethresh", "timeconstant")}


def plucked_take(seconds=4.0):
    """Decaying tones, each still ringing when the next begins, at varied loudness, over a little
    noise; returns the samples and the note starts in seconds."""
    n = int(seconds * RATE)
    out = [0.0] * n
    starts, t, i = [], 0.25, 0
    seed = 12345
    while t < seconds - 0.4:
        freq = 220.0 * 2 ** (((i * 5) % 12) / 12.0)
        amp = (0.5, 0.15, 0.3, 0.08)[i % 4]
        s0 = int(t * RATE)
        starts.append(s0 / RATE)
        for k in range(min(n - s0, int(1.2 * RATE))):
            out[s0 + k] += amp * math.exp(-k / (0.25 * RATE)) * math.sin(2 * math.pi * freq * k / RATE)
        t += (0.23, 0.31, 0.18, 0.4)[i % 4]
        i += 1
    for k in range(n):   # noise near -66 dBFS from a fixed linear congruential sequence
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        out[k] += 0.0005 * (seed / 0x3FFFFFFF - 1.0)
    return out, starts


def square_bursts(times, amplitude, seconds=3.6, length=0.12):
    n = int(seconds * RATE)
    out = [0.0] * n
    for t in times:
        s0 = int(t * RATE)
        for k in range(int(length * RATE)):
            out[s0 + k] = amplitude if (k // 50) % 2 == 0 else -amplitude
    return out


def run_tune(*args):
    return run(["tune"] + list(args), timeout=300)


def f_score(reference, detections, tol=0.050):
    """F by the rule tune documents, worked out here on its own: each detection in time order takes
    the earliest free reference onset within tol."""
    free = sorted(reference)
    hit = 0
    for d in sorted(detections):
        for j, r in enumerate(free):
            if abs(r - d) <= tol:
                del free[j]
                hit += 1
                break
    p = hit / len(detections) if detections else 0.0
    r = hit / len(reference)
    return 2 * p * r / (p + r) if p + r else 0.0


def live_segments(samples, message):
    """The segments (start, end) in file samples that a kerfgrab~ in a patch cuts from the take,
    with `message` in a message box in front of it, clicked before DSP starts.

    The ring (2^18 samples) holds the whole take, so positions never wrap. A start from idle
    reported after block b is the faded-in block b - 1, at file sample (b - 1) * 64, which ties the
    recording's ring positions to file samples; an attack while recording and an end report ring
    positions."""
    p = Patch()
    p.array("ring", size=(1 << 18) + 1, dump=False)
    d = p.device(block=BLOCK)
    g = d.obj("kerfgrab~ ring")
    d.connect(d.input(samples), 0, g, 0)
    d.watch(g, 0, "start")
    d.watch(g, 1, "end")
    d.at_load(g, message)
    segments, offset = [], None
    for e in sorted(p.run(timeout=60).events, key=lambda e: e.seq):
        pos = int(e.value)
        if e.tag == "end":
            segments[-1][1] = pos + offset
            offset = None
        elif offset is None:
            offset = (e.block - 1) * BLOCK - pos
            segments.append([(e.block - 1) * BLOCK, None])
        else:
            segments[-1][1] = pos + offset
            segments.append([pos + offset, None])
    if segments and segments[-1][1] is None:
        segments[-1][1] = len(samples)
    return [tuple(s) for s in segments]


@needs_pd
class TuneTransfers(unittest.TestCase):
    SETTINGS = {"level": ["attackstep", "attackthresh", "silencethresh", "timeconstant"],
                "spectral": ["fluxthresh", "fluxadapt", "attackthresh", "silencethresh", "timeconstant"]}

    def test_tuned_message_gives_the_same_segments_live(self):
        samples, starts = plucked_take()
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "take.wav")
            write_wav(wav, samples)
            ref = os.path.join(work, "notes.txt")
            with open(ref, "w") as f:
                f.write("".join("%.6f\n" % t for t in starts))
            docs = {}
            for detector in self.SETTINGS:
                res = run_tune(wav, "--onsets", ref, "--format", "json", "--detector", detector)
                self.assertEqual(res.returncode, 0, res.stderr)
                docs[detector] = json.loads(res.stdout)
        defaults = live_segments(samples, "attackstep 6")
        for detector, names in self.SETTINGS.items():
            with self.subTest(detector=detector):
                doc = docs[detector]
                self.assertEqual(doc["detector"], detector)
                tuned = [(s["start"], s["end"]) for s in doc["segments"]]
                self.assertEqual(live_segments(samples, doc["message"]), tuned)
                # the figures tune reports are those of its segments: a start stands for its first
                # sample plus one block
                self.assertAlmostEqual(doc["f"], f_score(starts, [(s + BLOCK) / RATE for s, _ in tuned]),
                                       places=3)
                self.assertAlmostEqual(doc["default"]["f"],
                                       f_score(starts, [(s + BLOCK) / RATE for s, _ in defaults]), places=3)
                # overlapping notes: the defaults miss many, the tuned settings hear more
                self.assertGreater(doc["f"], doc["default"]["f"] + 0.2)
                self.assertEqual(list(doc["settings"]), names)
                # the paste line names its detector, the level one too (a recorder switched to
                # the spectral detector goes back to the level one)
                pairs = [m.split() for m in doc["message"].split(", ")]
                self.assertEqual(pairs.pop(0), ["detector", detector])
                self.assertEqual([p[0] for p in pairs], names)
                self.assertEqual({p[0]: float(p[1]) for p in pairs}, doc["settings"])


@needs_pd
class LongTakes(unittest.TestCase):
    def test_reports_after_a_million_ticks(self):
        # a take of 11 minutes at 96 kHz (the longest take tune takes is 20 minutes): 64 million
        # samples, a million DSP ticks, of silence with a loud square-wave burst (amplitude 0.5,
        # 94 dB) of ten blocks at block 100 and one at block 1,000,050. Each starts a recording from
        # idle at the defaults: the segment begins with the faded block before the attack block.
        late = 1000000 + 50
        frames = (late + 20) * BLOCK
        burst = wav.encode_ints([16384 if (i // 20) % 2 == 0 else -16384 for i in range(10 * BLOCK)], 16)
        work = tempfile.mkdtemp(prefix="kerftune-long-")
        self.addCleanup(shutil.rmtree, work, True)
        path = os.path.join(work, "long.wav")
        with open(path, "wb") as f:       # silence as a sparse file: nothing written but the bursts
            f.write(wav.header(2 * frames, 96000, wav.PCM, 16))
            data = f.tell()
            for block in (100, late):
                f.seek(data + 2 * block * BLOCK)
                f.write(burst)
            f.truncate(data + 2 * frames)
        sound = audio.open_sound(path)
        segments = tune.run_candidates(sound, path, [tune.candidate_messages("level", tune.defaults("level"))],
                                       PD, os.path.abspath(PKG))
        self.assertEqual([s[0] for s in segments[0]], [(100 - 1) * BLOCK, (late - 1) * BLOCK])


@needs_pd
class TuneSearch(unittest.TestCase):
    TIMES = [0.4, 1.2, 2.0, 2.8]

    def tune_bursts(self, amplitude, *extra):
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "take.wav")
            write_wav(wav, square_bursts(self.TIMES, amplitude))
            ref = os.path.join(work, "labels.txt")
            with open(ref, "w") as f:   # an Audacity label track: start, end, label
                f.write("".join("%.6f\t%.6f\thit %d\n" % (t, t + 0.1, i) for i, t in enumerate(self.TIMES)))
            res = run_tune(wav, "--onsets", ref, "--format", "json", *extra)
            self.assertEqual(res.returncode, 0, res.stderr)
            return json.loads(res.stdout)

    def test_ties_go_to_the_defaults(self):
        # 94 dB bursts in silence: the defaults already find every one, so nothing else can win
        doc = self.tune_bursts(0.5)
        self.assertEqual(doc["f"], 1.0)
        self.assertEqual(doc["default"], {"f": 1.0, "precision": 1.0, "recall": 1.0})
        self.assertEqual(doc["settings"], DEFAULTS)
        # each burst starts a recording in the block that holds its first sample: the segment
        # begins with the block before, faded in
        self.assertEqual([s["start"] for s in doc["segments"]],
                         [(int(t * RATE) // BLOCK - 1) * BLOCK for t in self.TIMES])

    def test_quiet_hits_are_found(self):
        # 66 dB: below the default attackthresh, 70, so the defaults find nothing
        doc = self.tune_bursts(10 ** ((66 - 100) / 20.0))
        self.assertEqual(doc["default"]["f"], 0.0)
        self.assertEqual(doc["f"], 1.0)
        self.assertLess(doc["settings"]["attackthresh"], 66)
        self.assertEqual(len(doc["segments"]), len(self.TIMES))

    def test_table_and_svg(self):
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "take.wav")
            write_wav(wav, square_bursts(self.TIMES, 10 ** ((66 - 100) / 20.0)))
            ref = os.path.join(work, "times.txt")
            with open(ref, "w") as f:
                f.write("# hits\n" + "".join("%.3f\n" % t for t in self.TIMES))
            svg = os.path.join(work, "tuned.svg")
            res = run_tune(wav, "--onsets", ref, "--svg", svg)
            self.assertEqual(res.returncode, 0, res.stderr)
            text = res.stdout
            with open(svg) as f:
                drawing = f.read()
        self.assertIn("reference: times.txt, 4 onsets", text)
        self.assertRegex(text, r"defaults \(level\)\s+0\.000\s+0\.000\s+0\.000")
        self.assertRegex(text, r"tuned \(level\)\s+1\.000\s+1\.000\s+1\.000")
        message = text.strip().splitlines()[-1].strip()
        self.assertRegex(message, r"^detector level, attackstep [\d.]+, attackthresh [\d.]+, silencethresh [\d.]+, "
                                  r"timeconstant [\d.]+$")
        self.assertTrue(drawing.startswith("<svg"))
        self.assertEqual(drawing.count("stroke=\"#d1495b\""), 4)     # the reference onsets
        self.assertIn("tuned: 4 segments", drawing)
        self.assertIn("defaults: 0 segments", drawing)

    @unittest.skipUnless(shutil.which("aubioonset"), "aubio-tools is not installed")
    def test_automatic_reference(self):
        # four decaying tones, far apart, over noise that fades in: kerfgrab~'s ears and aubio's
        # agree on the four onsets (the automatic reference), the level detector at its defaults
        # hears them and wins at the same F, and it matches aubio's spectral-flux onsets as well as
        # the spectral detector's defaults do (both cut at the same four notes): no defaults kept
        seed, samples = 7, [0.0] * int(3.6 * RATE)
        for i, t in enumerate(self.TIMES):
            s0 = int(t * RATE)
            for k in range(int(0.6 * RATE)):
                samples[s0 + k] += 0.4 * math.exp(-k / (0.08 * RATE)) * math.sin(2 * math.pi * (330 + 110 * i) * k / RATE)
        for k in range(len(samples)):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            samples[k] += 0.001 * min(1.0, k / (0.3 * RATE)) * (seed / 0x3FFFFFFF - 1.0)
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "take.wav")
            write_wav(wav, samples)
            res = run_tune(wav, "--format", "json")
        self.assertEqual(res.returncode, 0, res.stderr)
        doc = json.loads(res.stdout)
        self.assertEqual(doc["reference"], {"source": "agreement of kerfgrab~ and aubio", "onsets": 4})
        self.assertEqual(doc["f"], 1.0)
        self.assertEqual(doc["settings"], DEFAULTS)
        self.assertEqual(doc["detector"], "level")
        self.assertEqual(doc["check"]["onsets"], "aubio specflux")
        self.assertFalse(doc["check"]["kept_defaults"])
        self.assertEqual(doc["check"]["tuned"], doc["check"]["defaults"])
        # a silent take: nothing to tune to (neither the spectral detector nor aubio finds an onset)
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "silence.wav")
            write_wav(wav, [0.0] * RATE)
            res = run_tune(wav)
        self.assertEqual(res.returncode, 1)
        self.assertIn("no onsets found in", res.stderr)
        self.assertIn("give them with --onsets FILE", res.stderr)

    def test_errors(self):
        with tempfile.TemporaryDirectory() as work:
            wav = os.path.join(work, "take.wav")
            write_wav(wav, square_bursts(self.TIMES, 0.5))
            bad = os.path.join(work, "bad.txt")
            with open(bad, "w") as f:
                f.write("0.5\nsoon\n")
            cases = [([wav, "--onsets", bad], "bad.txt:2: not a time in seconds: 'soon'"),
                     ([wav, "--onsets", os.path.join(work, "none.txt")], "none.txt: cannot read"),
                     ([os.path.join(work, "missing.wav")], "missing.wav: no such file")]
            for args, text in cases:
                with self.subTest(args=args[1:]):
                    res = run_tune(*args)
                    self.assertEqual(res.returncode, 1)
                    self.assertIn(text, res.stderr)
                    self.assertEqual(res.stdout, "")


class ReferenceFiles(unittest.TestCase):
    def test_formats(self):
        cases = [("0.5\n1.25\n\n2\n", [0.5, 1.25, 2.0]),
                 ("1.5\t1.7\tsnare\n0.25\t0.25\tkick\n", [0.25, 1.5]),        # Audacity labels, sorted
                 ("# onsets\n0.1  # first\n", [0.1]),
                 ("\ufeff0.5\r\n1.0\r\n", [0.5, 1.0])]                  # a Windows editor's: BOM, CRLF
        for text, want in cases:
            with self.subTest(text=text), tempfile.NamedTemporaryFile("wb", suffix=".txt") as f:
                f.write(text.encode("utf-8"))
                f.flush()
                self.assertEqual(tune.read_onsets(f.name), want)

    def test_bad(self):
        for text in ("", "# nothing\n", "-1\n", "inf\n", "x\t1\n"):
            with self.subTest(text=text), tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
                f.write(text)
                f.flush()
                with self.assertRaises(Failure):
                    tune.read_onsets(f.name)


if __name__ == "__main__":
    unittest.main()
