"""The package folder's examples and its meta patch, in a headless Pd.

Each example opens from the package folder without a search path (its [declare -path ..] finds the
objects one folder up), without a console error, and, with DSP on and no microphone, records the
bursts it makes and plays segments back: the test taps the player's output in a copy of the
example beside it. kerf-meta.pd opens without errors and names the version of the build.
"""

import os
import re
import shutil
import tempfile
import unittest

from pdrun import PKG, ROOT, VERSION_LINES, problems, run_pd
from test_help import patch_records, timed_values, timed_watch

EXAMPLES = sorted(f for f in os.listdir(os.path.join(ROOT, "examples")) if f.endswith(".pd"))
RUN_MS = 4000


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\s*kerf\s+VERSION\s+([\d.]+)", f.read()).group(1)


def main_boxes(records):
    """The texts of the boxes of a patch's main canvas, in Pd's numbering."""
    boxes, depth = [], 0
    for r in records[1:]:
        if r.startswith("#N canvas"):
            depth += 1
        elif r.startswith("#X restore"):
            depth -= 1
            if depth == 0:
                boxes.append(r)
        elif depth == 0 and r.split()[1] in ("obj", "msg", "text", "floatatom", "symbolatom", "listbox"):
            boxes.append(r)
    return boxes


def tapped(example, folder, extra=None):
    """A copy of the example in `folder` that switches DSP on, prints the level of its player's
    first outlet every 1024 samples as "kerf-test-level: DB" and quits after RUN_MS; extra, a
    function(records, first index, index of the copy's [loadbang]) -> records to add."""
    with open(os.path.join(PKG, "examples", example)) as f:
        records = patch_records(f.read())
    boxes = main_boxes(records)
    player = [i for i, r in enumerate(boxes) if r.split()[4].startswith("kerfvoice~")]
    assert len(player) == 1, example
    n = len(boxes)
    records += ["#X obj 10 700 env~ 1024", "#X obj 10 730 print kerf-test-level",
                "#X obj 200 700 loadbang", "#X msg 200 730 \\; pd dsp 1",
                "#X obj 300 730 delay %d" % RUN_MS, "#X msg 300 760 \\; pd quit",
                "#X connect %d 0 %d 0" % (player[0], n), "#X connect %d 0 %d 0" % (n, n + 1),
                "#X connect %d 0 %d 0" % (n + 2, n + 3), "#X connect %d 0 %d 0" % (n + 2, n + 4),
                "#X connect %d 0 %d 0" % (n + 4, n + 5)]
    if extra:
        records += extra(records, n + 6, n + 2)
    path = os.path.join(folder, "tapped-" + example)
    with open(path, "w") as f:
        f.write("".join(r + ";\n" for r in records))
    return path


class Examples(unittest.TestCase):
    def test_the_package_holds_the_examples(self):
        self.assertEqual(sorted(os.listdir(os.path.join(PKG, "examples"))), EXAMPLES)
        self.assertEqual(EXAMPLES, ["live-looper.pd", "reverse-echo.pd", "stereo.pd"])

    def test_each_runs_without_errors_and_plays_what_it_recorded(self):
        with tempfile.TemporaryDirectory(prefix="kerf-examples-") as tmp:
            package = os.path.join(tmp, "kerf")
            shutil.copytree(PKG, package)
            for example in EXAMPLES:
                with self.subTest(example=example):
                    patch = tapped(example, os.path.join(package, "examples"))
                    lines = run_pd([patch], cwd=tmp, env=dict(os.environ, HOME=tmp))
                    self.assertEqual(problems(lines), [])
                    self.assertTrue(VERSION_LINES <= set(lines), lines)
                    levels = [float(l.split()[1]) for l in lines if l.startswith("kerf-test-level:")]
                    # [env~ 1024] every 512 samples at 44.1 kHz
                    self.assertGreater(len(levels), RUN_MS * 44.1 / 512 - 5)
                    self.assertEqual(levels[0], 0, "nothing plays before a segment is recorded")
                    # bursts of amplitude 0.6 fading out: a played segment reaches well over 70 dB
                    self.assertGreater(max(levels), 75)
                    self.assertGreater(sum(l > 60 for l in levels), 10)


STOP_MS = 1500   # the live looper's bursts are switched off then
QUIET_MS = 2200  # by then the last burst's recording has ended (a burst fades out within 160 ms)


def looper_taps(records, first, load):
    """The live looper's recorder's fourth outlet watched as "kerf-test-pair: MS START END" (MS
    since load), and its bursts switched off at STOP_MS."""
    boxes = main_boxes(records)
    grab = next(i for i, r in enumerate(boxes) if r.split()[4] == "kerfgrab~")
    metro = next(i for i, r in enumerate(boxes) if r.split()[4] == "metro")
    toggle = [int(r.split()[2]) for r in records if re.match(r"#X connect \d+ 0 %d 0$" % metro, r)]
    assert len(toggle) == 1
    watch = timed_watch(first, "kerf-test-pair-out", "kerf-test-pair")
    watch[-1] = "#X connect %d 0 %d 0" % (load, first + 2)   # the clock starts at load
    return watch + ["#X obj 10 800 s kerf-test-pair-out", "#X obj 200 800 delay %d" % STOP_MS,
                    "#X msg 200 830 0",
                    "#X connect %d 3 %d 0" % (grab, first + 5), "#X connect %d 0 %d 0" % (load, first + 6),
                    "#X connect %d 0 %d 0" % (first + 6, first + 7),
                    "#X connect %d 0 %d 0" % (first + 7, toggle[0])]


class LiveLooper(unittest.TestCase):
    def test_the_newest_segment_loops_once_the_sound_stops(self):
        with tempfile.TemporaryDirectory(prefix="kerf-examples-") as tmp:
            package = os.path.join(tmp, "kerf")
            shutil.copytree(PKG, package)
            patch = tapped("live-looper.pd", os.path.join(package, "examples"), looper_taps)
            lines = run_pd([patch], cwd=tmp, env=dict(os.environ, HOME=tmp))
        self.assertEqual(problems(lines), [])
        pairs = timed_values(lines, "kerf-test-pair")
        self.assertGreater(len([p for p in pairs if p[0] < STOP_MS]), 1, "the bursts were recorded")
        newest = [p[1:] for p in pairs if p[0] < QUIET_MS][-1]
        loops = [p for p in pairs if p[0] >= QUIET_MS]
        # each time nothing plays, the K-th last (0: the newest) is asked for and played again:
        # one play of the segment, its tail and a block or two of reports apart
        length_ms = ((newest[1] - newest[0]) % 88200) * 1000.0 / 44100
        self.assertGreater(length_ms, 50)
        self.assertGreaterEqual(len(loops), (RUN_MS - QUIET_MS) // (length_ms + 10) - 1)
        self.assertGreaterEqual(len(loops), 3)
        self.assertEqual([p[1:] for p in loops], [newest] * len(loops))
        for (t, _, _), (u, _, _) in zip(loops, loops[1:]):
            self.assertGreaterEqual(u - t, length_ms - 0.02)   # times printed with six digits
            self.assertLessEqual(u - t, length_ms + 256 * 1000.0 / 44100 + 3 * 64 * 1000.0 / 44100)


class MetaPatch(unittest.TestCase):
    def test_it_opens_without_errors_and_names_the_version(self):
        path = os.path.join(PKG, "kerf-meta.pd")
        with open(path) as f:
            records = patch_records(f.read())
        fields = {r.split()[4]: " ".join(r.split()[5:]) for r in records if r.startswith("#X text")}
        self.assertEqual(fields["NAME"], "kerf")
        self.assertEqual(fields["VERSION"], project_version())
        self.assertEqual(sorted(fields), ["AUTHOR", "DESCRIPTION", "LICENSE", "NAME", "VERSION"])
        with tempfile.TemporaryDirectory(prefix="kerf-meta-") as tmp:
            lines = run_pd([path], cwd=tmp, extra=["-send", "pd quit"])
        self.assertEqual(problems(lines), [])


if __name__ == "__main__":
    unittest.main()
