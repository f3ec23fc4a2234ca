"""The help patch's [pd voices], run in a headless Pd from a copy of the help patch whose
[pd voices] gets one tap: a [print] on the voice outlet of its [kerfvoice~ -voices 8]. Every
pair that the main window's recorder sends starts three voices (the three speeds), each voice
reports its end (but the last pair's, which may still play when the run ends), no more than eight
play at once, and the console shows nothing but the version
lines.
"""

import os
import re
import shutil
import tempfile
import unittest

from pdrun import HELP, PKG, VERSION_LINES, problems, quit_after, run_pd, write_patch
from test_help import timed_values, timed_watch

RUN_MS = 6000
TAP = "kerf-test-voice"


def tapped_copy(source, target):
    """The help patch with [print TAP] added to [pd voices], fed by its player's voice outlet."""
    with open(source) as f:
        records = re.split(r"(?<!\\);\n", f.read())
    start = next(i for i, r in enumerate(records) if re.match(r"#N canvas .* voices 0$", r))
    depth, index, player, end = 0, 0, None, None
    for i in range(start + 1, len(records)):
        r = records[i]
        if r.startswith("#N canvas"):
            depth += 1
        elif r.startswith("#X restore"):
            if depth == 0:
                end = i
                break
            depth -= 1
            if depth == 0:
                index += 1
        elif depth == 0 and not r.startswith("#X connect") and not r.startswith("#X coords"):
            if "kerfvoice~ -voices 8" in r:
                player = index
            index += 1
    records[end:end] = ["#X obj 700 650 print %s" % TAP, "#X connect %d 2 %d 0" % (player, index)]
    with open(target, "w") as f:
        f.write(";\n".join(records))


class HelpVoices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kerf-help-voices-")
        pkg = os.path.join(cls.tmp.name, "kerf")
        shutil.copytree(PKG, pkg)
        tapped_copy(os.path.join(PKG, HELP), os.path.join(pkg, HELP))
        records = quit_after(RUN_MS) + timed_watch(5, "kerf-help-pair", "kerf-test-pair")
        wrapper = write_patch(cls.tmp.name, "watch.pd", records)
        cls.lines = run_pd([os.path.join(pkg, HELP), wrapper], path=pkg, cwd=cls.tmp.name)
        cls.pairs = timed_values(cls.lines, "kerf-test-pair")
        cls.reports = [[float(v) for v in l[len(TAP) + 2:].split()] for l in cls.lines if l.startswith(TAP + ": ")]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_pair_starts_three_voices(self):
        starts = [v for v, state in self.reports if state == 1]
        self.assertGreaterEqual(len(self.pairs), 4)
        self.assertEqual(len(starts), 3 * len(self.pairs))
        self.assertTrue(all(1 <= v <= 8 and v == int(v) for v in starts), starts)

    def test_at_most_eight_play_and_each_voice_ends(self):
        playing = set()
        for v, state in self.reports:
            if state == 1:
                playing.add(v)
            else:
                self.assertIn(v, playing)
                playing.discard(v)
            self.assertLessEqual(len(playing), 8)
        self.assertLessEqual(len(playing), 3)     # at most the last pair's voices play on

    def test_console_shows_only_the_version_lines(self):
        self.assertEqual(problems(self.lines), [])
        other = [l for l in self.lines if not l.startswith("kerf-test-")]
        self.assertEqual(sorted(other), sorted(VERSION_LINES))


if __name__ == "__main__":
    unittest.main()
