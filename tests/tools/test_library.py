"""The tools on a sound library: every common format, many files at once, cue files, tune on every
channel, and the command lines that must be refused or must end cleanly.

The expected segments come from the recorder's rules worked out in test_kerfslice.expected(); the
files are written here (WAV byte by byte by wavdata, the other formats through libsndfile), and
segment and cue files are read back independently: WAV by their RIFF layout, the others by
libsndfile.
"""

import csv
import io
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
import soundfile

from test_kerfslice import BUILT, PD, PKG, TOOL, bursts, expected, run, samples_of, wav_parts
import wavdata

HERE = os.path.dirname(os.path.abspath(__file__))
PIECE = os.path.join(HERE, "..", "..", "tools", "kerfpiece")
needs_pd = unittest.skipUnless(BUILT and PD, "kerfgrab~ is not built (or Pd is missing)")

B, SR = 64, 44100
# three loud bursts, the second while the first still rings (an attack while recording)
PARTS = [(40 * B, 12 * B, 0.5, "alt"), (200 * B, 8 * B, 0.6, ("flip", 100)), (215 * B, 6 * B, 0.9, "alt"),
         (420 * B, 10 * B, 0.4, "alt")]
FRAMES = 600 * B


def take(scale=1.0):
    return [scale * v for v in bursts(FRAMES, PARTS)]


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kerf-library-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def csv_rows(self, r):
        self.assertTrue(r.stdout.startswith("file,index,start,end,"), r.stdout[:200])
        return list(csv.DictReader(io.StringIO(r.stdout)))


@needs_pd
class Formats(Case):
    """Every format libsndfile reads is sliced as the recorder hears it, and its segments written
    in the input's own format and sample type: sample for sample where the format is lossless."""

    # (file name, libsndfile format, sample type, lossless)
    CASES = [
        ("u8.wav", "WAV", "PCM_U8", True), ("i16.wav", "WAV", "PCM_16", True),
        ("i24.wav", "WAV", "PCM_24", True), ("i32.wav", "WAV", "PCM_32", True),
        ("f32.wav", "WAV", "FLOAT", True), ("f64.wav", "WAV", "DOUBLE", True),
        ("i16.aiff", "AIFF", "PCM_16", True), ("s8.aiff", "AIFF", "PCM_S8", True),
        ("i24.flac", "FLAC", "PCM_24", True), ("i16.flac", "FLAC", "PCM_16", True),
        ("v.ogg", "OGG", "VORBIS", False), ("l3.mp3", "MP3", "MPEG_LAYER_III", False),
    ]

    def test_round_trip_through_out(self):
        # bursts of a few values every sample type holds exactly (multiples of 1/8)
        exact = np.asarray(bursts(FRAMES, [(40 * B, 12 * B, 0.5, "alt"), (420 * B, 10 * B, 0.375, "alt")]))
        # a lossy codec keeps a tone of 441 Hz, not the alternating signs
        tone = np.sin(2 * np.pi * 441 * np.arange(FRAMES) / SR) * (np.abs(exact) > 0)
        for name, fmt, subtype, lossless in self.CASES:
            with self.subTest(name):
                samples = exact if lossless else tone
                want, _ = expected(list(samples), SR, B)
                p = self.path(name)
                soundfile.write(p, samples, SR, subtype=subtype, format=fmt)
                with soundfile.SoundFile(p) as f:
                    held = f.read(dtype="float64")
                out = self.path(name + "-segments")
                r = run([p, "--format", "json", "--out", out])
                self.assertEqual(r.returncode, 0, r.stderr)
                doc = json.loads(r.stdout)
                got = [(s["start"], s["end"]) for s in doc["segments"]]
                if lossless:
                    self.assertEqual(got, want)
                else:
                    self.assertEqual(len(got), len(want))   # the codec's delay moves the cuts a little
                stem, ext = os.path.splitext(name)
                files = sorted(os.listdir(out))
                self.assertEqual(files, ["%s-%03d%s" % (stem, i, ext) for i in range(1, len(got) + 1)])
                for (start, end), seg in zip(got, files):
                    with soundfile.SoundFile(os.path.join(out, seg)) as f:
                        self.assertEqual((f.format, f.subtype, f.samplerate, f.channels), (fmt, subtype, SR, 1))
                        back = f.read(dtype="float64")
                    self.assertEqual(len(back), end - start)
                    if lossless:
                        np.testing.assert_array_equal(back, held[start:end])

    def test_out_format_and_stereo_mix(self):
        # a stereo 24-bit FLAC, its segments as the mono mix in 32-bit float WAV: the mean of the
        # channels, exactly (the values are multiples of 2^-23)
        left = np.asarray(take())
        right = left * 0.5
        p = self.path("st.flac")
        soundfile.write(p, np.stack([left, right], axis=1), SR, subtype="PCM_24")
        with soundfile.SoundFile(p) as f:
            held = f.read(dtype="float64")
        mix = ((held[:, 0] + held[:, 1]) / 2).astype(np.float32)
        want, _ = expected(list(mix), SR, B)
        out = self.path("segs")
        r = run([p, "--format", "json", "--out", out, "--out-format", "wav:float32"])
        self.assertEqual(r.returncode, 0, r.stderr)
        got = [(s["start"], s["end"]) for s in json.loads(r.stdout)["segments"]]
        self.assertEqual(got, want)
        for i, (start, end) in enumerate(got, 1):
            seg = os.path.join(out, "st-%03d.wav" % i)
            tag, channels, rate, bits, _ = wav_parts(seg)
            self.assertEqual((tag, channels, rate, bits), (3, 1, SR, 32))
            np.testing.assert_array_equal(np.asarray(samples_of(seg), dtype=np.float32), mix[start:end])

    def test_a_mix_is_heard_exactly(self):
        # 16-bit channels one step apart: their mean lies half a step between two 16-bit values,
        # and the recorder must hear it exactly (the ring holds what it heard, faded blocks aside)
        sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
        from kerftools import audio, slicer
        ints = [int(round(v * 16384)) for v in take()]
        for k in (2, 4, 3):
            with self.subTest(channels=k):
                frames = [(a + (c % 2)) / 32768.0 for a in ints for c in range(k)]
                p = self.path("mix%d.wav" % k)
                wavdata.write_wav(p, frames, SR, "int16", channels=k)
                mean = np.asarray([(k * a + k // 2) / (k * 32768.0) for a in ints], dtype=np.float32)
                want, _ = expected(list(mean), SR, B)
                found = slicer.analyse(slicer.parse_args([p]), audio.open_sound(p), PD, PKG, keep_ring=True)
                self.assertEqual([(s, e) for s, e, _, _ in found.segments], want)
                # the second segment after its faded block is the mean itself
                start, end = want[1][0] + B, want[1][1]
                ring = np.asarray(found.ring, dtype=np.float32)
                offset = [i for i in range(len(ring) - (end - start)) if ring[i] == mean[start] and
                          np.array_equal(ring[i:i + 256], mean[start:start + 256])]
                self.assertTrue(offset, "the mean's samples are not in the ring")
                np.testing.assert_array_equal(ring[offset[0]:offset[0] + end - start], mean[start:end])

    def test_bad_out_format_is_a_usage_error(self):
        p = self.path("a.wav")
        wavdata.write_wav(p, take(), SR)
        for given in ("wma", "flac:float32", "wav:int12"):
            with self.subTest(given):
                r = run([p, "--out", self.path("x"), "--out-format", given])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)


@needs_pd
class Batch(Case):
    def library(self):
        """lib/a.wav, lib/b.aiff (another rate), lib/sub/c.flac, lib/notes.txt, lib/broken.wav."""
        os.makedirs(self.path("lib", "sub"))
        wavdata.write_wav(self.path("lib", "a.wav"), take(), SR, "int16")
        soundfile.write(self.path("lib", "b.aiff"), np.asarray(take(0.8)), 48000, subtype="PCM_24")
        soundfile.write(self.path("lib", "sub", "c.flac"), np.asarray(take(0.6))[:FRAMES // 2], SR,
                        subtype="PCM_16")
        with open(self.path("lib", "notes.txt"), "w") as f:
            f.write("not a sound\n")
        with open(self.path("lib", "broken.wav"), "wb") as f:
            f.write(b"RIFF\x10\x00\x00\x00WAVEfmt ")
        return self.path("lib")

    def test_a_folder_equals_its_files_one_by_one(self):
        lib = self.library()
        r = run([lib, "--recursive", "--format", "csv", "--jobs", "2"])
        # the broken file fails in one line, the others go on; the count comes last
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertIn("broken.wav", lines[0])
        self.assertEqual(lines[1], "kerfslice: 1 of 4 files failed")
        rows = self.csv_rows(r)
        alone = []
        for name in ("a.wav", "b.aiff", os.path.join("sub", "c.flac")):
            one = run([os.path.join(lib, name), "--format", "csv"])
            self.assertEqual(one.returncode, 0, one.stderr)
            alone += self.csv_rows(one)
        self.assertEqual(rows, alone)
        self.assertEqual({row["file"] for row in rows},
                         {os.path.join(lib, n) for n in ("a.wav", "b.aiff", os.path.join("sub", "c.flac"))})
        # and the worked-out segments of the first file
        want, _ = expected(take(), SR, B)
        self.assertEqual([(int(x["start"]), int(x["end"])) for x in rows if x["file"].endswith("a.wav")], want)

    def test_every_block_size_equals_the_files_alone(self):
        # blocks longer than a tick run every few ticks: each file's patch must open on a tick
        # where its blocks fall as in a Pd of its own; shorter ones are matched by their samples
        lib = self.library()
        os.remove(os.path.join(lib, "broken.wav"))
        files = [os.path.join(lib, n) for n in ("a.wav", "b.aiff", os.path.join("sub", "c.flac"))]
        for block in (16, 256, 2048):
            with self.subTest(block=block):
                r = run(files + ["--format", "csv", "--block", block, "--jobs", "1"])
                self.assertEqual(r.returncode, 0, r.stderr)
                alone = []
                for p in files:
                    one = run([p, "--format", "csv", "--block", block])
                    self.assertEqual(one.returncode, 0, one.stderr)
                    alone += self.csv_rows(one)
                self.assertTrue(alone)
                self.assertEqual(self.csv_rows(r), alone)

    def test_without_recursive_and_the_per_file_outputs(self):
        lib = self.library()
        os.remove(os.path.join(lib, "broken.wav"))
        out, cues = self.path("out"), self.path("cues")
        os.mkdir(out)       # --cues DIR is made, --out DIR was there
        r = run([lib, "--format", "json", "--out", out, "--cues", cues])
        self.assertEqual(r.returncode, 0, r.stderr)
        docs = json.loads(r.stdout)["files"]
        self.assertEqual([os.path.basename(d["file"]) for d in docs], ["a.wav", "b.aiff"])
        for d in docs:
            stem, ext = os.path.splitext(os.path.basename(d["file"]))
            self.assertTrue(d["segments"])
            self.assertEqual(sorted(os.listdir(os.path.join(out, stem))),
                             ["%s-%03d%s" % (stem, s["index"], ext) for s in d["segments"]])
            self.assertEqual(read_cue_points(os.path.join(cues, stem + ".wav")),
                             [(s["start"], "segment %d" % s["index"]) for s in d["segments"]])
        self.assertEqual(sorted(os.listdir(out)), ["a", "b"])

    def test_progress_in_a_log(self):
        lib = self.library()
        r = run([lib, "--recursive", "--format", "csv"], env={"KERF_PROGRESS_SECONDS": "0"})
        # the broken file fails before any analysis: three are analysed
        lines = [line for line in r.stderr.splitlines() if "analysing" in line]
        self.assertEqual(lines, ["kerfslice: analysing %3d%% (%d of 3 files)" % (100 * k // 3, k)
                                 for k in range(1, 4)])

    def test_files_from_a_list(self):
        lib = self.library()
        listing = self.path("list.txt")
        with open(listing, "w") as f:
            f.write(os.path.join(lib, "sub", "c.flac") + "\n\n" + os.path.join(lib, "a.wav") + "\n")
        r = run(["--files-from", listing, "--format", "csv"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([os.path.basename(x["file"]) for x in self.csv_rows(r)][:1], ["c.flac"])
        self.assertEqual({os.path.basename(x["file"]) for x in self.csv_rows(r)}, {"c.flac", "a.wav"})

    def test_stems_that_would_share_an_output(self):
        lib = self.library()
        wavdata.write_wav(self.path("a.wav"), take(), SR)
        out = self.path("o")
        os.mkdir(out)
        r = run([self.path("a.wav"), os.path.join(lib, "a.wav"), "--out", out])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(os.listdir(out), [])


def read_cue_points(path):
    """(frame, label) of each cue point of a WAV file, by its RIFF layout: the "cue " chunk's
    points and the "labl" chunks inside "LIST"/"adtl", joined by the points' ids."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[0:4] == b"RIFF" and data[8:12] == b"WAVE"
    assert struct.unpack_from("<I", data, 4)[0] == len(data) - 8, "the RIFF size is the file's"
    pos, points, labels = 12, {}, {}
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"cue ":
            (count,) = struct.unpack_from("<I", body)
            assert size == 4 + 24 * count
            for k in range(count):
                ident, position, chunk, cstart, bstart, offset = struct.unpack_from("<II4sIII", body, 4 + 24 * k)
                assert chunk == b"data" and cstart == 0 and bstart == 0 and position == offset
                points[ident] = offset
        elif cid == b"LIST" and body[0:4] == b"adtl":
            q = 4
            while q + 8 <= len(body):
                sid, ssize = body[q:q + 4], struct.unpack_from("<I", body, q + 4)[0]
                if sid == b"labl":
                    (ident,) = struct.unpack_from("<I", body, q + 8)
                    labels[ident] = body[q + 12:q + 8 + ssize].split(b"\0")[0].decode()
                q += 8 + ssize + (ssize & 1)
        pos += 8 + size + (size & 1)
    return sorted((points[i], labels.get(i, "")) for i in points)


@needs_pd
class Cues(Case):
    def test_cue_points_at_the_segment_starts(self):
        samples = take()
        want, _ = expected(samples, SR, B)
        for fmt in ("int16", "int24", "float32"):
            with self.subTest(fmt):
                p = self.path("take-%s.wav" % fmt)
                wavdata.write_wav(p, samples, SR, fmt)
                cued = self.path("cued-%s.wav" % fmt)
                r = run([p, "--cues", cued, "--format", "json"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([(s["start"], s["end"]) for s in json.loads(r.stdout)["segments"]], want)
                self.assertEqual(read_cue_points(cued), [(s, "segment %d" % i) for i, (s, _) in enumerate(want, 1)])
                # the samples are the input's, byte for byte
                self.assertEqual(wav_parts(cued)[:4], wav_parts(p)[:4])
                self.assertEqual(wav_parts(cued)[4], wav_parts(p)[4])
                if shutil.which("sndfile-info"):
                    info = subprocess.run(["sndfile-info", cued], capture_output=True, text=True).stdout
                    self.assertIn("Count : %d" % len(want), info)
                    for i, (start, _) in enumerate(want, 1):
                        self.assertRegex(info, r"Cue ID :\s+%d\s+Pos :\s+%d\b" % (i, start))
                        self.assertIn("labl : %d : segment %d" % (i, i), info)

    def test_the_package_reader_agrees(self):
        sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
        from kerftools import cues
        p = self.path("t.wav")
        wavdata.write_wav(p, take(), SR, "int24")   # odd-sized samples: the data chunk is padded
        cued = self.path("c.wav")
        self.assertEqual(run([p, "--cues", cued]).returncode, 0)
        self.assertEqual(cues.read_cues(cued), read_cue_points(cued))


@needs_pd
class Hints(Case):
    def test_a_quiet_take_names_its_level_and_the_option(self):
        # bursts of amplitude a (alternating signs: power a^2) are at 100 + 20 log10(a) dB
        a = 10 ** ((66.0 - 100) / 20)
        p = self.path("quiet.wav")
        wavdata.write_wav(p, take(a / 0.9), SR)
        r = run([p])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("0 segments", r.stdout)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("loudest block is at 66.0 dB", r.stderr)
        self.assertIn("--attackthresh 60", r.stderr)
        # and that option finds them
        again = run([p, "--attackthresh", "60", "--format", "json"])
        self.assertTrue(json.loads(again.stdout)["segments"])
        self.assertEqual(again.stderr, "")


@needs_pd
class Tune(Case):
    def test_channels_all_and_a_reference_nothing_matches(self):
        # the two channels are opposite: their mix is silent, while a recorder on both hears the hits
        left = np.asarray(bursts(int(3.0 * SR), [(int(t * SR), 4096, 0.5, "alt") for t in (0.3, 1.2, 2.1)]))
        p = self.path("opp.wav")
        wavdata.write_wav(p, list(np.stack([left, -left], axis=1).ravel()), SR, "float32", channels=2)
        ref = self.path("ref.txt")
        with open(ref, "w") as f:
            f.write("0.3\n1.2\n2.1\n")
        tune = [sys.executable, TOOL, "tune", p, "--onsets", ref, "--detector", "level", "--format", "json",
                "--jobs", "2"]
        env = dict(os.environ, KERF_PD_PATH=PKG)
        both = subprocess.run(tune + ["--channels", "all"], capture_output=True, text=True, env=env)
        self.assertEqual(both.returncode, 0, both.stderr)
        self.assertEqual(json.loads(both.stdout)["f"], 1.0)
        mix = subprocess.run(tune, capture_output=True, text=True, env=env)
        self.assertEqual(mix.returncode, 0, mix.stderr)
        doc = json.loads(mix.stdout)
        self.assertEqual(doc["f"], 0.0)
        self.assertIn("F 0", doc["warning"])
        self.assertEqual(len(mix.stderr.splitlines()), 1, mix.stderr)

    def test_a_reference_far_from_every_candidate(self):
        # two hits, a reference of 40 onsets: whatever the settings find, the reference does not fit
        left = bursts(int(4.0 * SR), [(int(t * SR), 4096, 0.5, "alt") for t in (0.3, 2.2)])
        p = self.path("two.wav")
        wavdata.write_wav(p, left, SR)
        ref = self.path("ref.txt")
        with open(ref, "w") as f:
            f.write("".join("%.3f\n" % (0.3 + 0.09 * k) for k in range(40)))
        r = subprocess.run([sys.executable, TOOL, "tune", p, "--onsets", ref, "--detector", "level"],
                           capture_output=True, text=True, env=dict(os.environ, KERF_PD_PATH=PKG))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("Paste into", r.stdout)
        self.assertRegex(r.stdout, r"No settings to recommend: the reference has 40 onsets, and no "
                                   r"settings find more than \d+")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_progress_and_jobs_when_not_on_a_terminal(self):
        # progress lines in a log too (here after every step: KERF_PROGRESS_SECONDS=0), and as many
        # Pd runs at a time as there are processors: each stage of the search in that many runs
        left = bursts(int(2.0 * SR), [(int(t * SR), 4096, 0.5, "alt") for t in (0.3, 1.2)])
        p = self.path("take.wav")
        wavdata.write_wav(p, left, SR)
        ref = self.path("ref.txt")
        with open(ref, "w") as f:
            f.write("0.3\n1.2\n")
        r = subprocess.run([sys.executable, TOOL, "tune", p, "--onsets", ref, "--detector", "level"],
                           capture_output=True, text=True,
                           env=dict(os.environ, KERF_PD_PATH=PKG, KERF_PROGRESS_SECONDS="0"))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stderr.splitlines()
        self.assertTrue(lines, "no progress")
        for line in lines:
            self.assertRegex(line, r"^kerfslice: level: (coarse grid|finer search \d), \d+ settings +\d+%$")
        settings, runs = map(int, re.search(r"searched (\d+) settings in (\d+) Pd runs", r.stdout).groups())
        stages = 4      # the coarse grid and three finer searches
        self.assertGreaterEqual(runs, min(settings, stages * min(os.cpu_count(), 400)) // 2)
        if os.cpu_count() >= 3:
            self.assertGreater(runs, 2 * stages)

    def test_a_cut_short_data_chunk_is_warned_of(self):
        frames = int(2.0 * SR)
        samples = bursts(frames, [(int(0.5 * SR), 4096, 0.5, "alt")])
        p = self.path("cut.wav")
        data = wavdata.encode_samples(samples, "int16")
        with open(p, "wb") as f:
            f.write(wavdata.header(len(data) + 2000, SR, wavdata.PCM, 16) + data)   # 1000 frames missing
        ref = self.path("ref.txt")
        with open(ref, "w") as f:
            f.write("0.5\n")
        r = subprocess.run([sys.executable, TOOL, "tune", p, "--onsets", ref, "--detector", "level"],
                           capture_output=True, text=True, env=dict(os.environ, KERF_PD_PATH=PKG))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cut short: 1000 of its %d samples" % (frames + 1000), r.stderr)


class CommandLines(Case):
    def test_empty_paths_are_usage_errors(self):
        p = self.path("a.wav")
        wavdata.write_wav(p, take(), SR)
        for tool, args in ((TOOL, [p, "--svg", ""]), (TOOL, [p, "--out", ""]), (TOOL, [p, "--cues", ""]),
                           (PIECE, [p, "--out", ""]), (TOOL, ["tune", p, "--svg", ""])):
            with self.subTest(args=args):
                r = run(args, tool=tool)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("empty", r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_a_missing_module_is_named_in_one_line(self):
        # a Python without soundfile (here one that cannot import it)
        fake = self.path("nomodules")
        os.mkdir(fake)
        with open(os.path.join(fake, "soundfile.py"), "w") as f:
            f.write("raise ImportError('no soundfile here', name='soundfile')\n")
        p = self.path("a.wav")
        wavdata.write_wav(p, take(), SR)
        for tool, args in ((TOOL, [p]), (PIECE, [p]), (TOOL, ["tune", p])):
            with self.subTest(args=args[:1]):
                r = run(args, env={"PYTHONPATH": fake}, tool=tool)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn("numpy and soundfile (missing: soundfile", r.stderr)
                self.assertIn("python3-soundfile", r.stderr)

    @needs_pd
    def test_kerfpiece_on_too_slow_an_input_fails_with_1(self):
        p = self.path("slow.wav")
        wavdata.write_wav(p, [0.5, -0.5] * 40, 1, "int16")
        r = run([p, "--out", self.path("piece.wav")], tool=PIECE)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_an_interrupt_at_any_moment(self):
        # From the moment Python runs the launcher, an interrupt ends the tool with one line and
        # status 130: no traceback, never a silent death. A signal that comes while Python itself
        # is still starting (about as long as `python3 -c pass` takes, which a busy machine
        # stretches between one run and the next) ends it before any of the tool's code runs; only
        # then is another end accepted.
        p = self.path("a.wav")
        wavdata.write_wav(p, take(), SR)
        startup = 0.0
        for _ in range(3):      # the slowest of three: the machine may be busy
            began = time.monotonic()
            subprocess.run([sys.executable, "-c", "pass"], check=True)
            startup = max(startup, time.monotonic() - began)
        for sig in (signal.SIGINT, signal.SIGTERM):
            for delay in (0.02, 0.03, 0.04, 0.06, 0.1, 0.2, 0.4):
                with self.subTest(signal=sig, delay=delay):
                    proc = subprocess.Popen([sys.executable, TOOL, p], stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, env=dict(os.environ, KERF_PD_PATH=PKG))
                    time.sleep(delay)
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=60)
                    if proc.returncode == 0 or b" segments in " in out:
                        continue    # it was done before the signal came (or was ending)
                    if delay < 4 * startup and b"kerftools" not in err:
                        continue    # Python was still starting: killed, or its own traceback
                    self.assertEqual(err.decode().splitlines(), ["kerfslice: interrupted"])
                    self.assertEqual(proc.returncode, 130)


if __name__ == "__main__":
    unittest.main()
