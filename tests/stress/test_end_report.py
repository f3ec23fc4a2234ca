"""Answering a report with a change that rebuilds Pd's DSP chain or deletes the reporter,
in the real Pd under valgrind's memcheck.

Run from this folder:  python3 -m unittest -v test_end_report

Both objects report from a clock, between two DSP ticks, as Pd's own objects
do; kerfvoice~'s start report (1) comes from its cue-point method, as its last
act. Each case plays one short
segment (or lets a recorder start) and answers the report with one of:
resizing the array the player reads (a DSP-used array: the chain is rebuilt),
restarting DSP, re-setting the player canvas's [block~], or deleting the
player's canvas. Answered through [delay 0] (after the tick) every case must
run clean. Answered at once, inside the end report:
- a rebuild must not leave Pd running a freed chain;
- deleting the player: Pd itself then walks the freed outlet connections (any
  object deleted by its own output does that), so only errors whose faulting
  frame is in the plug-in count.
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memcheck                # noqa: E402
from pdtext import Canvas      # noqa: E402

ANSWERS = {"resize": "; ringE resize 3000",
           "dsp_restart": "; pd dsp 0; pd dsp 1",
           "block_set": "; blk set 128 1",
           "delete": "; pd-voice clear"}
TIMEOUT = 180


def player_patch(answer, deferred, pairs="go cuepoints 0 300"):
    """A player that plays 300 samples once (after `pairs`, messages to it through "go"); its end
    report is answered with ANSWERS[answer]."""
    top = Canvas()
    top.obj("table ringE 4097")
    voice = top.sub("voice")
    blk = voice.obj("block~ 64")
    voice.connect(voice.obj("r blk"), 0, blk, 0)
    v = voice.obj("kerfvoice~ ringE")
    voice.connect(voice.obj("r go"), 0, v, 0)
    voice.connect(v, 1, voice.obj("s state"), 0)
    state = top.obj("r state")
    top.connect(state, 0, top.obj("print state"), 0)
    sel = top.obj("sel 0")
    top.chain(state, sel)
    reply = top.msg(ANSWERS[answer])
    if deferred:
        later = top.obj("delay 0")
        top.chain(sel, later, reply)
    else:
        top.chain(sel, reply)
    lb = top.obj("loadbang")
    top.chain(lb, top.msg("; ringE sinesum 4096 1; pd dsp 1; go 1; " + pairs))
    top.chain(lb, top.obj("delay 50"), top.msg("; pd quit"))
    return top.render()


def voices_patch(state):
    """A player of two voices that plays 300 samples once; the first report of its voice outlet
    with STATE ("1 1" when voice 1 starts, "1 0" when it has ended) deletes it at once: inside its
    cue-point method, or inside its clock, each with a report still to send after that one. Its
    reports are printed as "state: ..." (voice outlet) and "state: N" (state outlet)."""
    top = Canvas()
    top.obj("table ringE 4097")
    voice = top.sub("voice")
    v = voice.obj("kerfvoice~ -voices 2 ringE")
    voice.connect(voice.obj("r go"), 0, v, 0)
    voice.connect(v, 1, voice.obj("s state"), 0)
    voice.connect(v, 2, voice.obj("s state"), 0)
    reports = top.obj("r state")
    top.connect(reports, 0, top.obj("print state"), 0)
    unpack, sel = top.obj("unpack f f"), top.obj("sel %d" % state)
    top.connect(reports, 0, unpack, 0)
    top.connect(unpack, 1, sel, 0)
    top.chain(sel, top.msg(ANSWERS["delete"]))
    lb = top.obj("loadbang")
    top.chain(lb, top.msg("; ringE sinesum 4096 1; pd dsp 1; go 1; go cuepoints 0 300"))
    top.chain(lb, top.obj("delay 50"), top.msg("; pd quit"))
    return top.render()


def recorder_patch():
    """A recorder that starts at once on noise; each report resizes its array."""
    top = Canvas()
    top.obj("table ringE 4097")
    noise = top.obj("noise~")
    g = top.obj("kerfgrab~ ringE")
    top.chain(noise, g)
    top.connect(g, 2, top.obj("print state"), 0)
    top.connect(g, 2, top.msg("; ringE resize 3000"), 0)
    lb = top.obj("loadbang")
    top.chain(lb, top.msg("; pd dsp 1"))
    top.chain(lb, top.obj("delay 50"), top.msg("; pd quit"))
    return top.render()


class Case(unittest.TestCase):
    def setUp(self):
        why = memcheck.missing()
        if why:
            self.skipTest(why)
        self.folder = tempfile.mkdtemp(prefix="kerf-endreport-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def run_patch(self, text):
        with open(os.path.join(self.folder, "case.pd"), "w") as f:
            f.write(text)
        run = memcheck.run_patch(self.folder, "case.pd", TIMEOUT)
        self.assertTrue(run.prints("state"), "no report came:\n" + "\n".join(run.console))
        return run

    def assertClean(self, issues, what):
        if issues:
            self.fail("%s: %d memcheck error(s):\n\n%s"
                      % (what, len(issues), "\n\n".join(i.describe(frames=16) for i in issues[:4])))


class PlayerEndReportAnsweredAfterTheTick(Case):
    def check(self, answer):
        run = self.run_patch(player_patch(answer, deferred=True))
        self.assertIn("0", run.prints("state"))
        self.assertClean(run.errors, "%s through [delay 0]" % answer)

    def test_resize(self):
        self.check("resize")

    def test_dsp_restart(self):
        self.check("dsp_restart")

    def test_block_set(self):
        self.check("block_set")

    def test_delete(self):
        self.check("delete")


class PlayerEndReportAnsweredAtOnce(Case):
    def check(self, answer):
        run = self.run_patch(player_patch(answer, deferred=False))
        self.assertIn("0", run.prints("state"))
        return run

    def test_resize(self):
        self.assertClean(self.check("resize").errors, "resize inside the end report")

    def test_dsp_restart(self):
        self.assertClean(self.check("dsp_restart").errors, "DSP restart inside the end report")

    def test_block_set(self):
        self.assertClean(self.check("block_set").errors, "[block~] set inside the end report")

    def test_delete(self):
        run = self.check("delete")
        self.assertClean([e for e in run.errors if memcheck.innermost_in_plugin(e)],
                         "player deleted inside its end report (faults in the plug-in)")


class PlayerDeletedAfterAnOwedEnd(Case):
    """A pair that leaves nothing to play (1000 1001 at speed 1) owes a 0; the next pair, in the
    same message, supersedes it and plays 299 samples. The patch deletes the player at the first
    0 it sees, which must be that segment's end, sent by the clock, and not a 0 sent from inside
    the second pair's cue-point method (which would go on in a freed object)."""

    def test_delete(self):
        run = self.run_patch(player_patch("delete", deferred=False,
                                          pairs="go cuepoints 1000 1001; go cuepoints 0 300"))
        self.assertClean([e for e in run.errors if memcheck.innermost_in_plugin(e)],
                         "player deleted by the 0 owed before a second pair (faults in the plug-in)")
        self.assertEqual(run.prints("state"), ["1", "1", "0"])


class PlayerOfVoicesDeletedByAVoiceReport(Case):
    """The voice outlet's report comes before the state outlet's; a patch that deletes the player
    in answer to it must leave the player's method or clock touching nothing more."""

    def check(self, state, want):
        run = self.run_patch(voices_patch(state))
        self.assertClean([e for e in run.errors if memcheck.innermost_in_plugin(e)],
                         "player deleted by its voice report %d (faults in the plug-in)" % state)
        self.assertEqual(run.prints("state"), want)

    def test_at_the_start(self):
        # the state outlet's 1 never goes out: the player is gone when the voice report returns
        self.check(1, ["1 1"])

    def test_at_the_end(self):
        # nor the state outlet's 0 after the voice's end
        self.check(0, ["1 1", "1", "1 0"])


class RecorderReportAnsweredAtOnce(Case):
    def test_resize(self):
        run = self.run_patch(recorder_patch())
        self.assertIn("1", run.prints("state"))
        self.assertClean(run.errors, "resize inside the recorder's report")


if __name__ == "__main__":
    unittest.main()
