"""The hostile stress patch (stresspatch.py) in the real Pd under valgrind's memcheck.

Run from this folder:  python3 -m unittest -v test_stress

One run of the patch serves every test here: no memory error at all (Pd's own
included: a patch that makes Pd fault through kerf is kerf's problem), no
definite leak with a kerf plug-in on its stack (Pd's own definite leaks are
listed on stderr, not failed on), a clean end, and counters showing that the
patch really did what it is for.

Environment:
  KERF_STRESS_SECONDS  logical seconds the patch runs (default 10; each takes about
                       a second of wall time under memcheck here); 60 for a long run
  KERF_STRESS_SEED     the schedule's seed (default 1)
  KERF_STRESS_KEEP=1   keep the folder with the patch, schedule, console and XML
  KERF_PD_PATH, KERF_PD, KERF_VALGRIND  as in memcheck.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memcheck      # noqa: E402
import stresspatch   # noqa: E402

SECONDS = float(os.environ.get("KERF_STRESS_SECONDS", "10"))
SEED = int(os.environ.get("KERF_STRESS_SEED", "1"))
KEEP = os.environ.get("KERF_STRESS_KEEP") == "1"
TIMEOUT = 180 + 15 * SECONDS    # wall seconds: a hang fails, a slow machine passes

# Counters that must have moved: at least this many per logical second (well below what a run
# gives: about 6 starts, 6 ends, 27 windows, 4 deletions and 280 segment ends per second).
PER_SECOND = {"rec_start": 1, "rec_end": 0.5, "rec_window": 1, "rec_attack": 2,
              "rec_endpos": 0.5, "play_start": 20, "play_end": 10, "doom_kill": 1}
# The same for the objects of several channels (a run gives about 5 starts, 5 ends, 8 windows and
# 190 segment ends per second).
MC_PER_SECOND = {"mc_rec_start": 1, "mc_rec_end": 0.5, "mc_rec_window": 1, "mc_rec_attack": 2,
                 "mc_play_start": 20, "mc_play_end": 10}
# [pd rules] (a block gives one end report of its player, about 689 a second; its recorder about
# 1.3 recordings a second, each with two attacks).
RULES_PER_SECOND = {"rules_loop_end": 300, "rules_start": 0.5, "rules_attack": 1, "rules_end": 0.5}
# Counters that must be at least 1 whatever the length of the run.
AT_LEAST_ONCE = ["doom_pending", "after_end", "nonfinite_probe", "messy_attack",
                 "messy_end"]


class StressUnderMemcheck(unittest.TestCase):
    memrun = None

    @classmethod
    def setUpClass(cls):
        why = memcheck.missing()
        if why:
            raise unittest.SkipTest(why)
        cls.folder = tempfile.mkdtemp(prefix="kerf-stress-")
        patch = stresspatch.write(cls.folder, SECONDS, SEED)
        try:
            cls.memrun = memcheck.run_patch(cls.folder, os.path.basename(patch), TIMEOUT)
        except subprocess.TimeoutExpired:
            cls.memrun = None
            cls.timed_out = True
        else:
            cls.timed_out = False
        cls.stats = cls.memrun.stats() if cls.memrun else {}
        if cls.memrun:
            pd_leaks = [leak for leak in cls.memrun.leaks if not memcheck.in_plugin(leak)]
            if pd_leaks:
                sys.stderr.write("\nmemcheck: definite leaks of Pd's own, not failed on:\n%s\n"
                                 % "\n".join("  " + leak.brief() for leak in pd_leaks))

    @classmethod
    def tearDownClass(cls):
        if KEEP:
            sys.stderr.write("\nstress folder kept: %s\n" % cls.folder)
        else:
            shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.assertFalse(self.timed_out, "Pd did not quit within %d s" % TIMEOUT)

    def test_ran_to_its_end(self):
        run = self.memrun
        self.assertTrue(run.finished, "valgrind did not see Pd finish (crash?); console tail:\n"
                        + "\n".join(run.console[-20:]))
        self.assertIn(run.returncode, (0, memcheck.ERROR_EXITCODE),
                      "exit status %d; console tail:\n%s"
                      % (run.returncode, "\n".join(run.console[-20:])))
        self.assertEqual(self.stats.get("schedule_done"), 1, "the schedule did not run to its end")

    def test_no_memory_errors(self):
        errors = self.memrun.errors
        if errors:
            self.fail("%d memcheck error(s):\n\n%s"
                      % (len(errors), "\n\n".join(e.describe() for e in errors[:10])))

    def test_no_definite_leaks_of_the_plugins(self):
        ours = [leak for leak in self.memrun.leaks if memcheck.in_plugin(leak)]
        if ours:
            self.fail("%d definite leak(s) of the plug-ins:\n\n%s"
                      % (len(ours), "\n\n".join(leak.describe() for leak in ours)))

    def test_every_kind_of_event_happened(self):
        kinds = sorted(k for k in self.stats if k.startswith("ev_"))
        self.assertGreaterEqual(len(kinds), 12, "too few event kinds in the schedule: %s" % kinds)
        for kind in kinds:
            with self.subTest(kind=kind):
                self.assertGreaterEqual(self.stats[kind], 1)

    def test_recorders_and_players_were_busy(self):
        for name, rate in PER_SECOND.items():
            with self.subTest(counter=name):
                self.assertGreaterEqual(self.stats.get(name, 0), rate * SECONDS, self.stats)
        for name in AT_LEAST_ONCE:
            with self.subTest(counter=name):
                self.assertGreaterEqual(self.stats.get(name, 0), 1, self.stats)

    def test_objects_of_several_channels_were_busy(self):
        for name, rate in MC_PER_SECOND.items():
            with self.subTest(counter=name):
                self.assertGreaterEqual(self.stats.get(name, 0), rate * SECONDS, self.stats)
        # an end reported while idle would be a fault, as for the clean mono recorders
        self.assertEqual(self.stats.get("mc_rec_orphan_end"), 0, self.stats)
        # their third array, missing part of the time, reached both classes
        for text in ("kerfgrab~: %s: no such array" % stresspatch.MC_ARRAY,
                     "kerfvoice~: %s: no such array" % stresspatch.MC_ARRAY):
            with self.subTest(line=text):
                self.assertIn("error: " + text, self.memrun.console)

    def test_the_rules_of_the_reports_held(self):
        for name, rate in RULES_PER_SECOND.items():
            with self.subTest(counter=name):
                self.assertGreaterEqual(self.stats.get(name, 0), rate * SECONDS, self.stats)
        # no start reported twice in a row, no end without a start
        for name in ("rules_dup_start", "rules_orphan_end"):
            with self.subTest(counter=name):
                self.assertEqual(self.stats.get(name), 0, self.stats)
        # each recording reports its two attacks, also the one that "draw" ends at once (the last
        # recording may be cut short by the end of the run)
        starts, attacks = self.stats.get("rules_start", 0), self.stats.get("rules_attack", 0)
        self.assertTrue(2 * starts - 2 <= attacks <= 2 * starts, self.stats)

    def test_detector_switches_reached_the_recorders(self):
        # the names that are no detector are refused with the detector kept
        refused = [line for line in self.memrun.console
                   if line.startswith("error: kerfgrab~: no detector called 'foo': the detector stays ")]
        self.assertTrue(refused, "no detector switch reached a recorder")

    def test_memory_and_takes_reached_the_recorders(self):
        lines = self.memrun.console
        # takes written into the patch's folder by relative names, and read back or refused
        written = [f for f in os.listdir(self.folder) if f.startswith("take-") and f.endswith(".wav")]
        self.assertTrue(written, "no take was written")
        self.assertFalse([f for f in os.listdir(self.folder) if ".wav." in f], "a temporary file was left")
        self.assertIn("error: kerfgrab~: read stress.pd: not a WAV file", lines)
        self.assertTrue([l for l in lines if l.startswith("error: kerfgrab~: get ")], "no get was refused")

    def test_bad_arrays_reached_both_classes(self):
        lines = self.memrun.console
        for text in ("kerfgrab~: ringD: array needs at least 2 elements",
                     "kerfvoice~: ringD: array needs at least 2 elements",
                     "kerfgrab~: ringC: no such array",
                     "kerfvoice~: ringC: no such array",
                     "kerfvoice~: speed is 0: cue points ignored"):
            with self.subTest(line=text):
                self.assertIn("error: " + text, lines)

    def test_every_end_report_follows_a_start(self):
        # the recorders that only get setters: an end reported while idle would be a fault
        self.assertEqual(self.stats.get("rec_orphan_end"), 0, self.stats)

    def test_player_output_stays_finite(self):
        # the rings only ever hold flushed samples, so no player may output inf or NaN
        self.assertEqual(self.stats.get("nonfinite"), 0, self.stats)


if __name__ == "__main__":
    unittest.main()
