"""kerfslice and kerfpiece with the files and paths that real use brings: outputs that are not
plain files, outputs that are the input, folders of an earlier run, long and cut-short files,
names that are not UTF-8, a full disk, bad options. Every case runs the real command line.

What must happen follows from the tools' rules:
  outputs          regular files only, replaced whole (written beside, then renamed); a link is
                   followed and its target replaced; a folder, FIFO or device at the path, or the
                   input itself, is refused with one line before any work (Pd never starts)
  --out DIR        afterwards holds this run's STEM-NNN.wav files and nothing else of that pattern
  errors           one line "TOOL: ...", status 1 (2 for a usage error), nothing new left behind
  JSON             the settings as kerfgrab~ holds them: max(value, floor) as a 32-bit float
  cut-short data   the frames there are, sliced, and one warning line naming what is missing

Run from the repository root:  python3 -m unittest discover -s tests/tools
"""

import array
import json
import math
import os
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

from test_kerfslice import (B, PKG, ROOT, SR, Case, bursts, expected, needs_pd, samples_of,
                            wav_parts)
from kerftools import audio
import wavdata as wav

SLICE = os.path.join(ROOT, "tools", "kerfslice")
PIECE = os.path.join(ROOT, "tools", "kerfpiece")
SOUND = os.path.join(ROOT, "tools", "kerfsound.py")
F = 600 * B
PARTS = [(100 * B, 10 * B, 0.5, "alt"), (400 * B, 60 * B, 0.0625, "alt"), (460 * B, 10 * B, 0.5, "alt")]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def tool(tool_path, args, env=None, stdout=subprocess.PIPE, limits=(), timeout=120):
    """Runs a tool on the built package; args may hold bytes (file names that are not UTF-8).
    limits: (resource, value) pairs set in the child (and so in its Pd)."""
    e = dict(os.environ)
    e["KERF_PD_PATH"] = PKG
    if env:
        e.update(env)

    def child():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)   # a file-size limit gives EFBIG, not death
        for which, value in limits:
            resource.setrlimit(which, (value, value))

    cmd = [os.fsencode(sys.executable), os.fsencode(tool_path)] + [a if isinstance(a, bytes) else os.fsencode(str(a))
                                                               for a in args]
    return subprocess.run(cmd, env=e, stdout=stdout, stderr=subprocess.PIPE, timeout=timeout,
                          preexec_fn=child)


AS = [(resource.RLIMIT_AS, 1 << 30)]     # 1 GB of address space for the tool and its Pd


class Files(Case):
    def setUp(self):
        super().setUp()
        # a "Pd" that leaves a mark when it is started: a refusal must come before any work
        self.mark = self.path("pd-was-started")
        self.fake_pd = self.path("fake-pd")
        with open(self.fake_pd, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\nexit 1\n" % self.mark)
        os.chmod(self.fake_pd, 0o755)

    def take(self, name="take.wav", parts=PARTS, frames=F):
        return self.wav(name, bursts(frames, parts), SR)

    def fails(self, tool_path, args, status=1, words=(), env=None, limits=AS):
        """The tool fails with one line on stderr, the given status, nothing on stdout."""
        r = tool(tool_path, args, env, limits=limits)
        err = r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.returncode, status, err)
        self.assertEqual(r.stdout, b"")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        prog = os.path.basename(tool_path)
        self.assertTrue(lines[0].startswith(prog + ": "), lines[0])
        self.assertNotIn("Traceback", err)
        for w in words:
            self.assertIn(w, lines[0])
        return lines[0]

    def refused_before_work(self, tool_path, args, words):
        line = self.fails(tool_path, args, 1, words, env={"KERF_PD": self.fake_pd})
        self.assertFalse(os.path.exists(self.mark), "Pd was started before the refusal")
        return line

    def listing(self):
        return sorted(os.listdir(self.dir))


# ---- outputs that are not regular files ---------------------------------------------------------------

class NotRegularFiles(Files):
    def specials(self):
        """(what, path) of a folder, a FIFO and (where the system lets us make one) a device node
        like /dev/null, all inside the test's folder."""
        made = [("a folder", self.path("folder"))]
        os.mkdir(made[0][1])
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        made.append(("a FIFO", fifo))
        node = self.path("null")
        try:
            os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
            made.append(("a device", node))
        except (PermissionError, OSError):
            pass
        return made

    def test_refused_with_one_line_before_any_work(self):
        take = self.take()
        for what, special in self.specials():
            kind = os.stat(special).st_mode & 0o170000
            for name, tool_path, args in (("kerfslice --svg", SLICE, [take, "--svg", special]),
                                          ("kerfpiece --out", PIECE, [take, "--out", special])):
                with self.subTest(name, what=what):
                    before = self.listing()
                    line = self.refused_before_work(tool_path, args, [what, special])
                    self.assertIn("regular", line)
                    self.assertEqual(os.lstat(special).st_mode & 0o170000, kind, "%s was replaced" % special)
                    self.assertEqual(self.listing(), before)
            with self.subTest("through a link", what=what):
                link = self.path("link-to-" + os.path.basename(special))
                os.symlink(special, link)
                self.refused_before_work(SLICE, [take, "--svg", link], [what])
                self.assertTrue(os.path.islink(link))

    def test_the_example_sound_too(self):
        # kerfsound.py writes its file as the other tools write theirs: a special file is refused
        # at once (a FIFO no longer blocks it until something reads), a regular one replaced whole
        for what, special in self.specials():
            kind = os.stat(special).st_mode & 0o170000
            with self.subTest(what=what):
                before = self.listing()
                r = tool(SOUND, [special], timeout=30)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode().splitlines(),
                                 ["kerfsound.py: cannot write %s: it is %s (outputs are regular files only)"
                                  % (special, what)])
                self.assertEqual(os.lstat(special).st_mode & 0o170000, kind, "%s was replaced" % special)
                self.assertEqual(self.listing(), before)
        plain = self.path("example.wav")
        with open(plain, "wb") as f:
            f.write(b"not yet a WAV")
        os.chmod(plain, 0o640)
        self.assertEqual(tool(SOUND, [plain]).returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(plain).st_mode), 0o640)
        self.assertEqual(audio.open_sound(plain).frames, int(4.8 * 44100))

    def test_dash_is_a_usage_error(self):
        take = self.take()
        self.fails(SLICE, [take, "--svg", "-"], 2, ["./-"])
        self.fails(PIECE, [take, "--out", "-"], 2, ["./-"])
        self.assertFalse(os.path.exists(os.path.join(os.getcwd(), "-")))


# ---- the input as an output --------------------------------------------------------------------------

class InputAsOutput(Files):
    def test_refused_also_through_links(self):
        take = self.take()
        with open(take, "rb") as f:
            original = f.read()
        soft, hard = self.path("soft.wav"), self.path("hard.wav")
        os.symlink(take, soft)
        os.link(take, hard)
        cases = [("kerfslice --svg", SLICE, "--svg"), ("kerfpiece --out", PIECE, "--out")]
        for name, tool_path, option in cases:
            for given in (take, soft, hard):
                with self.subTest(name, path=os.path.basename(given)):
                    self.refused_before_work(tool_path, [take, option, given], ["is the input file", given])
                    with open(take, "rb") as f:
                        self.assertEqual(f.read(), original)
        with self.subTest("input given through the link, output the file itself"):
            self.refused_before_work(SLICE, [soft, "--svg", take], ["is the input file"])

    def test_a_segment_name_of_an_earlier_run_that_is_the_input(self):
        # the input reached through a link, its file in the folder under a segment's name
        out = self.path("segs")
        os.mkdir(out)
        real = os.path.join(out, "take-001.wav")
        self.take(os.path.join("segs", "take-001.wav"))
        link = self.path("take.wav")
        os.symlink(real, link)
        with open(real, "rb") as f:
            original = f.read()
        self.refused_before_work(SLICE, [link, "--out", out], ["is the input file"])
        with open(real, "rb") as f:
            self.assertEqual(f.read(), original)


# ---- links, replacing, the folder of segments -----------------------------------------------------------

@needs_pd
class Replacing(Files):
    def test_a_link_is_followed_and_its_target_replaced(self):
        take = self.take()
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere)
        target = os.path.join(elsewhere, "pic.svg")
        with open(target, "w") as f:
            f.write("old")
        os.chmod(target, 0o640)
        link = self.path("pic.svg")
        os.symlink(target, link)
        dangling = self.path("new.svg")
        os.symlink(os.path.join(elsewhere, "made.svg"), dangling)
        for given, real in ((link, target), (dangling, os.path.join(elsewhere, "made.svg"))):
            with self.subTest(os.path.basename(given)):
                r = tool(SLICE, [take, "--svg", given])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(os.path.islink(given))
                self.assertEqual(ET.parse(real).getroot().tag, "{http://www.w3.org/2000/svg}svg")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640, "the replaced file keeps its mode")
        self.assertEqual(sorted(os.listdir(elsewhere)), ["made.svg", "pic.svg"])
        # kerfpiece's output the same way
        piece = os.path.join(elsewhere, "piece.wav")
        with open(piece, "w") as f:
            f.write("old")
        os.symlink(piece, self.path("piece-link.wav"))
        r = tool(PIECE, [take, "--out", self.path("piece-link.wav"), "--steps", 3])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.islink(self.path("piece-link.wav")))
        self.assertEqual(wav_parts(piece)[:3], (wav_parts(take)[0], 1, SR))   # the input's sample type

    def test_out_holds_only_this_runs_segments(self):
        take = self.take()
        out = self.path("segs")
        want3, _ = expected(bursts(F, PARTS), SR, B)
        want1, _ = expected(bursts(F, PARTS[:1]), SR, B)
        self.assertEqual((len(want3), len(want1)), (3, 1))
        r = tool(SLICE, [take, "--out", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out)), ["take-001.wav", "take-002.wav", "take-003.wav"])
        # beside them: files that are not this tool's segments of this input, and an old link
        keep = ["notes.txt", "other-001.wav", "take-01.wav", "take-001.wav.txt", "take.wav"]
        for name in keep:
            with open(os.path.join(out, name), "w") as f:
                f.write("keep")
        os.mkdir(os.path.join(out, "take-009.wav"))          # a folder: not a file of a run
        os.symlink(os.path.join(out, "notes.txt"), os.path.join(out, "take-004.wav"))  # goes; not its target
        self.take(parts=PARTS[:1])      # the take again, now with one burst
        r = tool(SLICE, [take, "--out", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(out)), sorted(keep + ["take-001.wav", "take-009.wav"]))
        start, end = want1[0]
        self.assertEqual(samples_of(os.path.join(out, "take-001.wav")), bursts(F, PARTS[:1])[start:end])
        with open(os.path.join(out, "notes.txt")) as f:
            self.assertEqual(f.read(), "keep")
        self.assertTrue(os.path.isfile(take))

    def test_out_and_svg_on_one_path(self):
        take = self.take()
        same = self.path("x")
        before = self.listing()
        self.fails(SLICE, [take, "--out", same, "--svg", same], 2, ["--svg"], env={"KERF_PD": self.fake_pd})
        os.mkdir(self.path("segs"))
        self.fails(SLICE, [take, "--out", self.path("segs"), "--svg", self.path("segs/take-002.wav")], 2,
                   ["--out"], env={"KERF_PD": self.fake_pd})
        self.assertFalse(os.path.exists(self.mark))
        self.assertEqual(self.listing(), sorted(before + ["segs"]))
        self.assertEqual(os.listdir(self.path("segs")), [])


# ---- failures while writing: the user's path named, nothing left behind ----------------------------------

@needs_pd
class WritingFails(Files):
    def test_a_file_too_big_for_the_disk(self):
        # a limit on the size of the files written, below the picture's size and above everything
        # else the run writes (the copy of the input for Pd, the ring it leaves): the picture fails
        frames = 3000
        take = self.wav("take.wav", bursts(frames, [(10 * B, 10 * B, 0.5, "alt")]), SR, "int16")
        r = tool(SLICE, [take, "--svg", self.path("big.svg")])
        self.assertEqual(r.returncode, 0, r.stderr)
        size = os.path.getsize(self.path("big.svg"))
        os.unlink(self.path("big.svg"))
        limit = 24000
        self.assertGreater(size, limit)
        self.assertLess(4 * 4096 + 100, limit)      # the ring: 4096 floats for 3000 frames
        for name, folder in (("new folder", self.path("new")), ("existing folder", self.path("old"))):
            with self.subTest(name):
                if name == "existing folder":
                    os.mkdir(folder)
                before = self.listing()
                line = self.fails(SLICE, [take, "--out", folder, "--svg", self.path("pic.svg")],
                                  limits=[(resource.RLIMIT_FSIZE, limit)])
                self.assertIn("cannot write %s" % self.path("pic.svg"), line)
                self.assertNotIn(".kerf", line)
                self.assertEqual(self.listing(), before)
                if name == "existing folder":
                    self.assertEqual(os.listdir(folder), [])

    def test_stdout_on_a_full_disk(self):
        take = self.take()
        svg = self.path("pic.svg")
        for tool_path, args in ((SLICE, [take, "--svg", svg]), (SLICE, [take, "--format", "json"]),
                                (PIECE, [take, "--out", self.path("piece.wav"), "--steps", 2])):
            with self.subTest(os.path.basename(tool_path), args=args[1:]):
                with open("/dev/full", "w") as full:
                    r = tool(tool_path, args, stdout=full)
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 1, err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("stdout", err)
                self.assertEqual(self.listing(), ["fake-pd", "take.wav"])


# ---- interrupted ------------------------------------------------------------------------------------------

class Interrupted(Files):
    def test_interrupt_and_terminate_leave_nothing(self):
        # a "Pd" that waits, so that the signal comes while the tool waits for it
        take = self.take()
        tmp = self.path("tmp")
        os.mkdir(tmp)
        pidfile = self.path("pd.pid")
        waiting = self.path("waiting-pd")
        with open(waiting, "w") as f:
            f.write("#!/bin/sh\necho $$ >> '%s'\nexec sleep 60\n" % pidfile)
        os.chmod(waiting, 0o755)
        onsets = self.path("onsets.txt")
        with open(onsets, "w") as f:
            f.write("%r\n" % (PARTS[0][0] / SR))
        # a batch and kerfslice tune run several Pds at a time, from threads other than the one the
        # signal reaches
        lib, batch_out = self.path("lib"), self.path("batch-segs")
        os.mkdir(lib)
        os.mkdir(batch_out)
        for name in ("one.wav", "two.wav", "three.wav"):
            shutil.copy(take, os.path.join(lib, name))
        cases = (("kerfslice", SLICE, [take, "--svg", self.path("pic.svg"), "--out", self.path("segs")]),
                 ("kerfslice", SLICE, [lib, "--jobs", "3", "--out", batch_out]),
                 ("kerfpiece", PIECE, [take, "--out", self.path("piece.wav")]),
                 ("kerfslice tune", SLICE, ["tune", take, "--onsets", onsets, "--svg", self.path("tuned.svg")]))
        for sig in (signal.SIGINT, signal.SIGTERM):
            for prog, tool_path, args in cases:
                with self.subTest(prog, signal=sig):
                    before = self.listing()
                    env = dict(os.environ, KERF_PD_PATH=PKG, KERF_PD=waiting, TMPDIR=tmp)
                    proc = subprocess.Popen([sys.executable, tool_path] + args, env=env,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for _ in range(200):
                        if os.path.exists(pidfile) and os.path.getsize(pidfile):
                            break
                        time.sleep(0.05)
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, 130, err)
                    self.assertEqual(err.decode().splitlines(), ["%s: interrupted" % prog])
                    self.assertEqual(out, b"")
                    self.assertEqual(os.listdir(tmp), [])
                    with open(pidfile) as f:
                        pd_pids = [int(line) for line in f.read().split()]
                    os.unlink(pidfile)
                    self.assertEqual(self.listing(), before)
                    for pd_pid in pd_pids:
                        for _ in range(100):
                            if not os.path.exists("/proc/%d" % pd_pid) or _zombie(pd_pid):
                                break
                            time.sleep(0.05)
                        self.assertTrue(not os.path.exists("/proc/%d" % pd_pid) or _zombie(pd_pid),
                                        "Pd still runs")

    @needs_pd
    def test_an_interrupted_batch_leaves_no_process(self):
        # a batch of many files on several jobs, interrupted at moments from the copies for Pd to
        # the analyses: it ends with one line, and nothing it started (Pd, or any other process of
        # its own) says more, runs on or leaves a file behind
        take = self.take(frames=20 * SR)
        lib, tmp = self.path("lib"), self.path("tmp")
        os.mkdir(lib)
        os.mkdir(tmp)
        # enough files that the batch outlasts its latest moment: a batch that ends just before
        # its signal can meet it while the interpreter shuts down (handlers gone), which ends the
        # process by the signal after its work was done
        for i in range(1000):
            os.symlink(take, os.path.join(lib, "t%04d.wav" % i))
        env = dict(os.environ, KERF_PD_PATH=PKG, TMPDIR=tmp)
        interrupted = 0
        for sig in (signal.SIGINT, signal.SIGTERM):
            for delay in (0.3, 0.6, 1.0):
                with self.subTest(signal=sig, delay=delay):
                    proc = subprocess.Popen([sys.executable, SLICE, lib, "--jobs", "4", "--format", "csv"],
                                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                            start_new_session=True)
                    # the moments count from when the tool catches the signal: before that the
                    # interpreter is still starting, slowly on a busy machine, and the signal's
                    # default action ends it without a word
                    _wait_catching(proc, signal.SIGTERM)
                    time.sleep(delay)
                    os.killpg(proc.pid, sig)    # to every process of it, as a terminal's Ctrl-C
                    out, err = proc.communicate(timeout=30)
                    if proc.returncode == 0:
                        continue    # done before the signal came
                    self.assertEqual(proc.returncode, 130, err)
                    self.assertEqual(err.decode().splitlines(), ["kerfslice: interrupted"])
                    left = []
                    for _ in range(100):
                        left = [pid for pid in _session(proc.pid) if not _zombie(pid)]
                        if not left:
                            break
                        time.sleep(0.05)
                    self.assertEqual(left, [], "processes of the batch still run")
                    self.assertEqual(os.listdir(tmp), [])
                    interrupted += 1
        self.assertGreater(interrupted, 0, "every batch was done before its signal")


def _wait_catching(proc, sig, timeout=30):
    """Waits until the process `proc` has a handler for `sig` (its SigCgt mask in /proc), or has
    ended."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and proc.poll() is None:
        try:
            with open("/proc/%d/status" % proc.pid) as f:
                caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
            if caught & (1 << (sig - 1)):
                return
        except (OSError, StopIteration, ValueError):
            pass
        time.sleep(0.01)


def _session(sid):
    """The processes of the session `sid`."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[4]) == sid:
                        found.append(int(name))
            except (OSError, ValueError, IndexError):
                pass
    return found


def _zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


# ---- names that are not UTF-8 ----------------------------------------------------------------------------

@needs_pd
class Names(Files):
    def test_non_utf8_names(self):
        raw = os.fsencode(self.dir) + b"/t\xffk\xe9"
        os.mkdir(raw)
        take = raw + b"/hit\xff.wav"
        os.rename(self.take(), take)
        svg, out = raw + b"/pic\xfe.svg", raw + b"/segs\xfd"
        r = tool(SLICE, [take, "--svg", svg, "--out", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertIn(b"hit\xff.wav", r.stdout)           # the table names the file by its own bytes
        root = ET.parse(svg).getroot()                      # valid XML, the name with a stand-in
        texts = [t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}text")]
        self.assertTrue(any("hit\ufffd.wav" in t for t in texts), texts)
        self.assertEqual(sorted(os.listdir(out)), [b"hit\xff-001.wav", b"hit\xff-002.wav", b"hit\xff-003.wav"])
        j = tool(SLICE, [take, "--format", "json"])
        self.assertEqual(j.returncode, 0, j.stderr)
        self.assertEqual(len(json.loads(j.stdout)["segments"]), 3)
        # an error about such a file is one line too
        missing = tool(SLICE, [raw + b"/gone\xff.wav", "--svg", svg])
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(len(missing.stderr.splitlines()), 1, missing.stderr)
        self.assertIn(b"no such file", missing.stderr)


# ---- bad options: usage errors ---------------------------------------------------------------------------

class Options(Files):
    def test_usage_errors_exit_2(self):
        take = self.take()
        cases = [
            (SLICE, ["--timeout", "0"]), (SLICE, ["--timeout", "-1"]), (SLICE, ["--timeout", "nan"]),
            (PIECE, ["--timeout", "0"]), (PIECE, ["--timeout", "-1"]),
            (SLICE, ["--block", "48"]), (SLICE, ["--attackthresh", "loud"]), (SLICE, ["--format", "xml"]),
            (SLICE, ["--channels", "both"]), (SLICE, ["--bogus"]), (SLICE, []),
            (PIECE, ["--score", "1:0"]), (PIECE, ["--score=1:1:gap=-5"]), (PIECE, ["--steps", "0"]),
        ]
        for tool_path, args in cases:
            with self.subTest(os.path.basename(tool_path), args=args):
                self.fails(tool_path, ([take] if args else []) + args, 2, env={"KERF_PD": self.fake_pd})
                self.assertFalse(os.path.exists(self.mark))


# ---- what the report says --------------------------------------------------------------------------------

@needs_pd
class Report(Files):
    def test_json_gives_the_settings_the_recorder_used(self):
        take = self.take()
        given = {"attackstep": 0.5, "attackthresh": 40, "silencethresh": 5, "timeconstant": 99.3}
        floors = {"attackstep": 1, "attackthresh": 60, "silencethresh": 20, "timeconstant": -math.inf}
        args = [take, "--format", "json"]
        for k, v in given.items():
            args += ["--" + k, v]
        r = tool(SLICE, args)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        for k, v in given.items():
            self.assertEqual(f32(doc["parameters"][k]), f32(max(v, floors[k])), k)
        self.assertEqual(doc["parameters"]["timeconstant"], 99.3)
        want, margin = expected(bursts(F, PARTS), SR, B, **given)
        self.assertGreater(margin, 0.01)
        self.assertEqual([(s["start"], s["end"]) for s in doc["segments"]], want)

    def test_a_cut_short_data_chunk(self):
        # the header announces 2 * F frames, the file holds F of them (and half a frame more)
        s = bursts(F, PARTS)
        whole = self.wav("whole.wav", s, SR, "int16", channels=1)
        with open(whole, "rb") as f:
            data = f.read()
        cut = bytearray(data + b"\x01")
        pos = data.index(b"data")
        struct.pack_into("<I", cut, pos + 4, 2 * F * 2)
        short = self.path("short.wav")
        with open(short, "wb") as f:
            f.write(cut)
        r = tool(SLICE, [short, "--format", "json"])
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr.decode().splitlines()
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith("kerfslice: warning: "), err[0])
        self.assertIn("%d of its %d samples" % (F, 2 * F), err[0])
        self.assertIn("%.3f s" % (F / SR), err[0])
        doc = json.loads(r.stdout)
        self.assertEqual(doc["samples"], F)
        want, _ = expected([round(v * 32768) / 32768 for v in s], SR, B)
        self.assertEqual([(x["start"], x["end"]) for x in doc["segments"]], want)
        # kerfpiece takes the frames there are, with the same warning
        r = tool(PIECE, [short, "--out", self.path("piece.wav"), "--steps", 3])
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr.decode().splitlines()
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith("kerfpiece: warning: "), err[0])
        self.assertIn("%d of its %d samples" % (F, 2 * F), err[0])
        self.assertIn(b"3 steps from 3 segments", r.stdout)


# ---- long files and files that are not what they seem ------------------------------------------------------

def sparse_wav(path, frames, rate=SR, trailer=0, declared=None):
    """A 16-bit mono WAV of silence held as a sparse file (no disk used), with `trailer` zero bytes
    after its data chunk."""
    data = frames * 2
    head = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + data + trailer, b"WAVE", b"fmt ", 16, 1, 1, rate,
                       2 * rate, 2, 16, b"data", data if declared is None else declared)
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(len(head) + data + trailer)


class LongAndStrange(Files):
    def test_not_a_wav_is_refused_from_its_header(self):
        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(3 << 30)
        r = tool(SLICE, [big, "--svg", self.path("x.svg")], limits=AS, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"not a sound file", r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        for special in ("/dev/zero", self.path("fifo")):
            with self.subTest(special):
                if special != "/dev/zero":
                    os.mkfifo(special)
                self.fails(SLICE, [special], 1, ["not a regular file"])

    @needs_pd
    def test_data_followed_by_gigabytes(self):
        # three gigabytes after the data chunk: never read, so neither memory nor time grow
        p = self.path("trailer.wav")
        sparse_wav(p, F, trailer=3 << 30)
        r = tool(SLICE, [p, "--format", "json"], limits=AS, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["samples"], F)

    @needs_pd
    def test_past_the_counters_first_wrap(self):
        # more than 2^16 ticks: the tick counter's high word counts; a burst after it is placed exactly
        frames = 70000 * B + 100
        s = bursts(frames, [(69000 * B, 10 * B, 0.5, "alt")])
        want, margin = expected(s, SR, B)
        self.assertGreater(margin, 0.01)
        self.assertEqual(len(want), 1)
        self.assertGreater(want[0][0], (1 << 16) * 64)
        got, _ = self.segments(self.wav("long.wav", s, SR))
        self.assertEqual(got, want)

    @needs_pd
    def test_short_blocks_when_the_ring_wraps(self):
        # blocks of 16, four to a tick: a start reported after a tick is placed by the samples the
        # ring held right then, even when a long recording later writes the whole ring over
        n = 16
        head = bursts(2000 * n, [(402 * n, 10 * n, 0.5, "alt")])    # the attack in a tick's third block
        want, margin = expected(head, SR, n)
        self.assertGreater(margin, 0.01)
        self.assertEqual(want[0][0], 401 * n)
        tone = array.array("f", [0.0625, -0.0625]) * ((1 << 22) + (1 << 19))   # more than the ring
        samples = array.array("f", head) + tone + array.array("f", [0.0]) * (1000 * n)
        p = self.path("wraps.wav")
        with open(p, "wb") as f:
            f.write(wav.wav_bytes(wav.to_bytes(samples), SR, 3, 32))
        got, _ = self.segments(p, "--block", n)
        self.assertEqual(got[0], want[0])
        self.assertEqual(len(got), 2)
        self.assertEqual(got[1][0], 1999 * n)

    @needs_pd
    def test_the_largest_block(self):
        # blocks of 65536: Pd's stream must hold several of them at once
        s = bursts(40 * 1024 * B, [(1024 * B, 2048 * B, 0.5, "alt")])
        take = self.wav("big-blocks.wav", s, SR, "int16")
        want, margin = expected([round(v * 32768) / 32768 for v in s], SR, 65536)
        self.assertGreater(margin, 0.01)
        self.assertEqual(len(want), 1)
        got, _ = self.segments(take, "--block", 65536, "--timeout", 60)
        self.assertEqual(got, want)
        r = tool(PIECE, [take, "--block", 65536, "--steps", 1, "--out", self.path("p.wav"), "--timeout", 60])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"1 step from 1 segment", r.stdout)

    def test_kerfpiece_says_the_longest_input_it_takes(self):
        # the ring holds every recording without wrapping: (T + T // (hold + 1) + 2) n + n <= 2^23
        # samples for T blocks heard, the file's and a margin of hold + 4 after a silent file
        n, rate = 64, SR
        hold = max(1, int((rate / n) / 14))
        margin = hold + 4
        blocks = max(t for t in range((1 << 23) // n) if (t + t // (hold + 1) + 2) * n + n <= (1 << 23)) - margin
        p = self.path("long.wav")
        frames = 3 * 60 * 60 * rate     # three hours, as a sparse file
        sparse_wav(p, frames)
        line = self.refused_before_work(PIECE, [p, "--out", self.path("piece.wav")], ["too long"])
        self.assertIn("%.1f s" % (blocks * n / rate), line)
        self.assertIn("%.1f s" % (frames / rate), line)


if __name__ == "__main__":
    unittest.main()
