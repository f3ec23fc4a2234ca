"""kerfgrab~ in the real Pd: "write FILE" keeps the remembered segments as one
WAV file with a cue point at each, "read FILE" brings such a file back into
the rings and the memory.

The round trip records hits past the ring's size (so that the oldest
remembered segment wraps round the ring's end), writes, reads the file into a
fresh recorder with arrays of its own, and then holds every segment of the
first recorder against the second's, bit for bit, and plays the newest of each
through a [kerfvoice~].  The file is read back by a RIFF parser written here
from the WAV layout and by libsndfile's sndfile-info.  Failures each print one
line and leave the file, the ring and the memory as they were.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from recorder_fixtures import Patch, Recorder, RecorderTestCase, f32, noise
from test_recorder_memory import CYCLE, HIT, LOW, SR, PairTap, n

RING = 4097      # N = 4096


def channel_signal(c, cycles):
    """Channel c: a hit at the start of every cycle, noise between; each channel its own."""
    return [v for b in range(cycles * CYCLE + 20)
            for v in noise(n, HIT if b % CYCLE == 0 and b < cycles * CYCLE else LOW, 1000 * c + b)]


def riff_chunks(data):
    """{id: [bodies]} of a RIFF/WAVE file, walked from its layout."""
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    chunks, at = {}, 12
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunks.setdefault(cid, []).append(data[at + 8:at + 8 + size])
        at += 8 + size + (size & 1)
    return chunks


def parse_take(path):
    """(format, channels, rate, bits, frames as lists per channel, [cue offsets], {id: label})."""
    with open(path, "rb") as f:
        ch = riff_chunks(f.read())
    fmt, chans, rate, _, _, bits = struct.unpack("<HHIIHH", ch[b"fmt "][0][:16])
    raw = ch[b"data"][0]
    frames = len(raw) // (chans * bits // 8)
    samples = struct.unpack("<%df" % (frames * chans), raw) if fmt == 3 else None
    per = [list(samples[c::chans]) for c in range(chans)] if samples else None
    cue = ch[b"cue "][0]
    count = struct.unpack("<I", cue[:4])[0]
    offsets = [struct.unpack("<I", cue[4 + 24 * i + 20:4 + 24 * i + 24])[0] for i in range(count)]
    labels = {}
    lst = ch[b"LIST"][0]
    assert lst[:4] == b"adtl"
    at = 4
    while at + 8 <= len(lst):
        cid, size = lst[at:at + 4], struct.unpack("<I", lst[at + 4:at + 8])[0]
        if cid == b"labl":
            ident = struct.unpack("<I", lst[at + 8:at + 12])[0]
            labels[ident] = lst[at + 12:at + 8 + size].rstrip(b"\0").decode()
        at += 8 + size + (size & 1)
    return fmt, chans, rate, bits, per, offsets, labels


def newest_first(tap, result, block):
    return [(s, e) for b, s, e in tap.pairs(result) if b == block]


class RoundTrip(RecorderTestCase, unittest.TestCase):
    CHANNELS = (1, 2, 4)
    CYCLES = 10          # past the mono ring's size twice

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kerftakes-")
        p = Patch(sr=SR)
        cls.cases = []
        last = cls.CYCLES * CYCLE + 20
        for k in cls.CHANNELS:
            d = p.device()
            src_names = ["take%d_%d" % (k, c) for c in range(k)]
            dst_names = ["back%d_%d" % (k, c) for c in range(k)]
            for a in src_names + dst_names:
                p.array(a, size=RING, values=[0.0] * RING)
            rec = Recorder(p, d, text="kerfgrab~ " + " ".join(src_names), name="orig%d" % k)
            back = Recorder(p, d, text="kerfgrab~ " + " ".join(dst_names), name="back%d" % k)
            for c in range(k):
                src = d.input(channel_signal(c, cls.CYCLES))
                d.connect(src, 0, rec.obj, c)
            taps = PairTap(rec), PairTap(back)
            path = os.path.join(cls.folder, "take%d.wav" % k)
            rec.at(last, "write " + path)
            back.at(last + 1, "read " + path)
            # each recorder's newest segment into a player of its own rings
            players = []
            for r, names, tag in ((rec, src_names, "a"), (back, dst_names, "b")):
                gate = d.obj("spigot")
                play = d.obj("kerfvoice~ " + " ".join(names))
                d.at_load(play, "1")
                d.connect(r.obj, 3, gate, 0)
                d.connect(gate, 0, play, 1)
                d.at(last + 2, (gate, 1), "1")
                r.at(last + 2, "get 0")
                caps = [d.capture(play, c, 2048, start=last + 2, tag="play%s%d_%d" % (tag, k, c))
                        for c in range(k)]
                players.append(caps)
            rec.at(last + 2, "dump")
            back.at(last + 2, "dump")
            cls.cases.append((k, src_names, dst_names, taps, path, players))
        cls.last = last
        cls.result = p.run(blocks=last + 2 + 2048 // n + 2)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def originals(self, k, taps):
        """The first recorder's segments, oldest first, from its dump (after the answer to get 0)."""
        return newest_first(taps[0], self.result, self.last + 1)[1:][::-1]

    def test_no_console_errors(self):
        self.assertEqual([l for l in self.result.errors() if "kerf" in l], [])

    def test_the_segments_come_back_bit_identical_in_playing_order(self):
        for k, src, dst, taps, path, players in self.cases:
            with self.subTest(channels=k):
                segs = self.originals(k, taps)
                self.assertGreater(len(segs), 2)
                N = RING - 1
                if k == 1:
                    self.assertTrue(any(e < s and e != 0 for s, e in segs), "a segment wraps the ring")
                back = newest_first(taps[1], self.result, self.last + 1)[1:][::-1]
                at, want = 0, []
                for s, e in segs:
                    want.append((at, at + (e - s) % N))
                    at += (e - s) % N
                self.assertEqual(back, want)
                for c in range(k):
                    a, b = self.result.array(src[c]), self.result.array(dst[c])
                    for (s, e), (s2, _) in zip(segs, want):
                        length = (e - s) % N
                        self.assertArray([b[s2 + i] for i in range(length)],
                                         [a[(s + i) % N] for i in range(length)],
                                         "channel %d, segment from %d" % (c, s))
                    self.assertEqual(b[N], b[0], "the guard point follows index 0")

    def test_the_newest_segment_plays_the_same_from_both(self):
        for k, src, dst, taps, path, (a, b) in self.cases:
            with self.subTest(channels=k):
                for c in range(k):
                    played = self.result.capture(a[c])
                    self.assertTrue(any(v != 0 for v in played))
                    self.assertArray(self.result.capture(b[c]), played, "channel %d" % c)

    def test_the_file_by_its_riff_layout(self):
        for k, src, dst, taps, path, players in self.cases:
            with self.subTest(channels=k):
                segs = self.originals(k, taps)
                fmt, chans, rate, bits, per, offsets, labels = parse_take(path)
                self.assertEqual((fmt, chans, rate, bits), (3, k, SR, 32))
                N = RING - 1
                starts = [0]
                for s, e in segs:
                    starts.append(starts[-1] + (e - s) % N)
                self.assertEqual(offsets, starts[:-1])
                self.assertEqual(len(per[0]), starts[-1])
                self.assertEqual(labels, {i + 1: "segment %d, ring %d" % (i + 1, s)
                                          for i, (s, e) in enumerate(segs)})
                for c in range(k):
                    ring = self.result.array(src[c])
                    self.assertArray(per[c], [ring[(s + i) % N] for s, e in segs for i in range((e - s) % N)],
                                     "channel %d of the file" % c)

    def test_the_tools_read_the_same_cue_points(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
        from kerftools.cues import read_cues
        for k, src, dst, taps, path, players in self.cases:
            with self.subTest(channels=k):
                segs = self.originals(k, taps)
                N, at, want = RING - 1, 0, []
                for i, (s, e) in enumerate(segs):
                    want.append((at, "segment %d, ring %d" % (i + 1, s)))
                    at += (e - s) % N
                self.assertEqual(read_cues(path), want)

    @unittest.skipUnless(shutil.which("sndfile-info"), "sndfile-info (sndfile-programs) not installed")
    def test_sndfile_info_lists_the_cue_points_and_labels(self):
        k, src, dst, taps, path, players = self.cases[1]
        segs = self.originals(k, taps)
        out = subprocess.run(["sndfile-info", path], capture_output=True, text=True).stdout
        self.assertIn("Count : %d" % len(segs), out)
        offsets = [int(line.split("Offset :")[1]) for line in out.splitlines() if "Cue ID" in line]
        N, at, want = RING - 1, 0, []
        for s, e in segs:
            want.append(at)
            at += (e - s) % N
        self.assertEqual(offsets, want)
        for i, (s, e) in enumerate(segs):
            self.assertIn("labl : %d : segment %d, ring %d" % (i + 1, i + 1, s), out)
        self.assertIn("Channels    : 2", out)


def wav(frames, chans=1, rate=SR, fmt=3, bits=32, cues=None, extra=b""):
    """A WAV file's bytes: frames a list of per-frame tuples (or floats for mono)."""
    if fmt == 3:
        data = b"".join(struct.pack("<%df" % chans, *(f if isinstance(f, tuple) else (f,))) for f in frames)
    else:
        data = bytes(len(frames) * chans * bits // 8)
    body = b"WAVE" + b"fmt " + struct.pack("<IHHIIHH", 16, fmt, chans, rate, rate * chans * bits // 8,
                                            chans * bits // 8, bits)
    body += b"data" + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")
    if cues is not None:
        c = struct.pack("<I", len(cues)) + b"".join(
            struct.pack("<II4sIII", i + 1, pos, b"data", 0, 0, pos) for i, pos in enumerate(cues))
        body += b"cue " + struct.pack("<I", len(c)) + c
    body += extra
    return b"RIFF" + struct.pack("<I", len(body)) + body


class Failures(RecorderTestCase, unittest.TestCase):
    """Each case: a recorder records one hit, then gets one message that fails;
    its twin records the same and gets nothing.  (name, message, files to
    make, expected line, the file to find unchanged afterwards)."""

    OLD = b"an older take, to be kept"

    @classmethod
    def cases(cls, f):
        j = lambda name: os.path.join(f, name)  # noqa: E731
        ramp = [i / 1000.0 for i in range(300)]
        return [
            ("no such folder", "write " + j("nowhere/take.wav"), {},
             "kerfgrab~: write %s: No such file or directory" % j("nowhere/take.wav"), None),
            ("the target is a folder", "write " + j("folder"), {"folder/keep": cls.OLD},
             "kerfgrab~: write %s: Is a directory" % j("folder"), "folder/keep"),
            ("bad -bytes, an older file kept", "write -bytes 5 " + j("old.wav"), {"old.wav": cls.OLD},
             "kerfgrab~: write: -bytes takes 2, 3 or 4", "old.wav"),
            ("-bytes and no file", "write -bytes 2", {}, "kerfgrab~: write: usage: write [-bytes 2|3|4] FILE", None),
            ("no such file", "read " + j("none.wav"), {},
             "kerfgrab~: read %s: No such file or directory" % j("none.wav"), None),
            ("not a WAV file", "read " + j("text.wav"), {"text.wav": b"RIFF but not really"},
             "kerfgrab~: read %s: not a WAV file" % j("text.wav"), None),
            ("two channels for one array", "read " + j("stereo.wav"),
             {"stereo.wav": wav([(0.5, -0.5)] * 100, chans=2, cues=[0])},
             "kerfgrab~: read %s: 2 channels for 1 arrays" % j("stereo.wav"), None),
            ("another rate", "read " + j("rate.wav"), {"rate.wav": wav(ramp, rate=44100, cues=[0, 100])},
             "kerfgrab~: read %s: sample rate 44100, Pd runs at %d" % (j("rate.wav"), SR), None),
            ("8-bit samples", "read " + j("bytes1.wav"), {"bytes1.wav": wav(ramp, fmt=1, bits=8)},
             "kerfgrab~: read %s: sample format not 16, 24 or 32-bit PCM or 32-bit float" % j("bytes1.wav"),
             None),
            ("64-bit float", "read " + j("double.wav"), {"double.wav": wav(ramp[:10], fmt=3, bits=64)[:44]
                                                          + bytes(80)},
             "kerfgrab~: read %s: sample format not 16, 24 or 32-bit PCM or 32-bit float" % j("double.wav"),
             None),
            ("a format chunk cut short", "read " + j("cut.wav"), {"cut.wav": wav(ramp)[:30]},
             "kerfgrab~: read %s: no format chunk" % j("cut.wav"), None),
            ("no data chunk", "read " + j("nodata.wav"), {"nodata.wav": wav(ramp)[:36]},
             "kerfgrab~: read %s: no data chunk" % j("nodata.wav"), None),
        ]

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kerftakes-")
        cls.table = cls.cases(cls.folder)
        for _, _, files, _, _ in cls.table:
            for name, data in files.items():
                os.makedirs(os.path.dirname(os.path.join(cls.folder, name)), exist_ok=True)
                with open(os.path.join(cls.folder, name), "wb") as f:
                    f.write(data)
        p = Patch(sr=SR)
        cls.runs = []
        sig = [v for b in range(30) for v in noise(n, HIT if b == 0 else LOW, 5 + b)]
        for i, (name, message, files, line, keep) in enumerate(cls.table):
            d = p.device()
            recs = []
            for twin in ("a", "b"):
                arr = "fail%d%s" % (i, twin)
                r = Recorder(p, d, arr, size=RING, init=[0.0] * RING, name=arr)
                r.feed(sig)
                recs.append((r, PairTap(r)))
            recs[0][0].at(30, message)
            for r, _ in recs:
                r.at(31, "count")
            cls.runs.append((name, line, keep, recs))
        cls.result = p.run(blocks=33)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_each_failure_is_one_line_and_changes_nothing(self):
        errors = self.result.lines(kind="error")
        for name, line, keep, ((a, ta), (b, tb)) in self.runs:
            with self.subTest(name):
                self.assertIn(line, [l.text for l in errors])
                self.assertEqual(len([l for l in errors if l.text == line]), 1)
                self.assertArray(self.result.array(a.array), self.result.array(b.array), name)
                self.assertEqual(ta.counts(self.result), tb.counts(self.result))
                self.assertEqual(ta.counts(self.result)[0][1], 1)
                if keep:
                    with open(os.path.join(self.folder, keep), "rb") as f:
                        self.assertEqual(f.read(), self.OLD)
        leftovers = [f for f in os.listdir(self.folder) if ".wav." in f or f.startswith("folder.")]
        self.assertEqual(leftovers, [], "no temporary file left behind")
        self.assertEqual(len([l for l in errors if "kerfgrab~" in l.text]), len(self.runs))


if __name__ == "__main__":
    unittest.main()


def chunk(cid, body, claimed=None):
    size = len(body) if claimed is None else claimed
    return cid + struct.pack("<I", size) + body + (b"\0" if len(body) & 1 else b"")


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def fmt_float(chans=1, rate=SR):
    return chunk(b"fmt ", struct.pack("<HHIIHH", 3, chans, rate, rate * 4 * chans, 4 * chans, 32))


def cues(points, claimed_count=None):
    count = len(points) if claimed_count is None else claimed_count
    return chunk(b"cue ", struct.pack("<I", count) + b"".join(
        struct.pack("<II4sIII", i + 1, p, b"data", 0, 0, p) for i, p in enumerate(points)))


class OddFiles(RecorderTestCase, unittest.TestCase):
    """Files a sample editor or a damaged disk may leave, read into a ring of
    512: (name, bytes, the samples expected at the ring's start, the segments
    expected newest first, the console line expected or None)."""

    RAMP = [f32((i % 97) / 97.0 - 0.5) for i in range(600)]

    @classmethod
    def table(cls):
        data = lambda k: struct.pack("<%df" % k, *cls.RAMP[:k])  # noqa: E731
        return [
            # a data chunk that claims far more than the file holds: the frames it holds
            ("cut data chunk", riff(fmt_float(), cues([0, 40]), chunk(b"data", data(100), claimed=10 ** 9)),
             100, [(40, 100), (0, 40)], None),
            # a cue chunk that claims more points than it holds: the ones it holds
            ("cue count beyond its chunk", riff(fmt_float(), chunk(b"data", data(100)), cues([10, 60], 0xFFFFFFFF)),
             100, [(60, 100), (10, 60)], None),
            # an odd-sized chunk before the format, padded as RIFF pads it; cue points unsorted,
            # repeated and beyond the data
            ("odd chunk, cue points in any order", riff(chunk(b"junk", b"abc"), fmt_float(),
                                                        chunk(b"data", data(90)), cues([50, 5, 50, 1000])),
             90, [(50, 90), (5, 50)], None),
            # no cue points: the whole file is one segment
            ("no cue points", riff(fmt_float(), chunk(b"data", data(300))), 300, [(0, 300)], None),
            # longer than the ring: what fits is loaded, the segments beyond it dropped
            ("longer than the ring", riff(fmt_float(), chunk(b"data", data(600)), cues([0, 200, 400, 550])),
             512, [(200, 400), (0, 200)],
             "kerfgrab~: read %s: 2 segments beyond the ring of 512 samples dropped"),
        ]

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="kerftakes-")
        p = Patch(sr=SR)
        cls.runs = []
        for i, (name, data, frames, segs, line) in enumerate(cls.table()):
            path = os.path.join(cls.folder, "odd%d.wav" % i)
            with open(path, "wb") as f:
                f.write(data)
            d = p.device()
            rec = Recorder(p, d, "odd%d" % i, size=513, init=[7.0] * 513, name="odd%d" % i)
            tap = PairTap(rec)
            rec.at(1, "read " + path)
            rec.at(2, "dump")
            cls.runs.append((name, path, frames, segs, line, rec, tap))
        cls.result = p.run(blocks=4)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_each_reads_what_it_holds(self):
        errors = self.result.errors()
        for name, path, frames, segs, line, rec, tap in self.runs:
            with self.subTest(name):
                ring = self.result.array(rec.array)
                self.assertArray(ring[:frames], self.RAMP[:frames])
                self.assertTrue(all(v == 7.0 for v in ring[frames:512]), "nothing written past the frames")
                self.assertEqual(ring[512], ring[0], "the guard point")
                self.assertEqual([(s, e) for b, s, e in tap.pairs(self.result) if b == 1],
                                 [(s, e % 512) for s, e in segs])
                if line:
                    self.assertIn(line % path, errors)
                else:
                    self.assertFalse([e for e in errors if path in e], name)


class ReadWhileRecording(RecorderTestCase, unittest.TestCase):
    """A read during a recording ends it as silence does (its end at the
    write position, then 0), without the pair of a segment that now lies
    under the take; the next start records after the take."""

    def test_the_recording_ends_and_the_next_goes_on_after_the_take(self):
        folder = tempfile.mkdtemp(prefix="kerftakes-")
        try:
            path = os.path.join(folder, "take.wav")
            with open(path, "wb") as f:
                f.write(riff(fmt_float(), chunk(b"data", struct.pack("<100f", *OddFiles.RAMP[:100]))))
            p = Patch(sr=SR)
            d = p.device()
            rec = Recorder(p, d, "rwr", size=513, init=[0.0] * 513, name="rwr")
            tap = PairTap(rec)
            rec.feed([0.001] * (8 * n))      # 40 dB: only "start" starts
            rec.at(1, "start")
            rec.at(4, "read " + path)
            rec.at(6, "start")
            rec.at(8, "dump")
            result = p.run(blocks=10)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        # the start writes 2 blocks in block 1, then blocks 2 and 3: the end at 4 n
        self.assertEqual(rec.reports(result), [(1, "start", 0.0), (1, "state", 1.0), (3, "end", 4.0 * n),
                                               (3, "state", 0.0), (6, "start", 100.0), (6, "state", 1.0)])
        self.assertEqual([(s, e) for b, s, e in tap.pairs(result) if b < 7], [])
        self.assertEqual([(s, e) for b, s, e in tap.pairs(result) if b == 7], [(0, 100)])
