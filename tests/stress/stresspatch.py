"""stresspatch: a hostile Pd patch for kerfgrab~ and kerfvoice~.

    python3 stresspatch.py OUTDIR [--seconds S] [--seed N]

writes OUTDIR/stress.pd and its schedule OUTDIR/stress.txt (a [qlist] file);
run it with

    pd -nogui -nosound -batch -noprefs -nrt -stderr -path build/kerf -open OUTDIR/stress.pd

It runs S seconds of logical time, prints its counters as "stat: NAME VALUE"
lines and quits.

What the patch holds
- Four shared arrays, each alone in a subpatch [pd arr-NAME] so that it can be
  deleted and re-created: ringA ([table], 65537), ringB ([array define], 4097),
  ringC ([table], 1025), ringD ([table], 3); and ringS ([table], 8193), left
  alone, for the recorders that are deleted with a report pending.
- Four device subpatches [pd dev1] ... [pd dev4], each with a [block~]
  ([switch~] in dev4) that the schedule re-sets ("set N OVERLAP [UPSAMPLE]"),
  holding 4 recorders and 8 players: 16 + 32 objects on the shared arrays.
- Each recorder hears [noise~] and [osc~] bursts shaped by [vline~]s that
  metros of different periods fire, so it starts, records, windows (an attack
  while recording) and ends often; plus a per-device [sig~] that the schedule
  sets to +-inf or huge values, and one made NaN by [*~ 0] of an infinity.
  The first two recorders of each device ("clean") only get setters, always
  restored later; their state outlet is checked: every end report must follow
  a start (orphan ends are counted). The others also get start, reset, draw
  and messages the host rejects.
- Each player is retriggered from its own end report (a speed and an
  interrupt mode drawn with [random] from tables, a cue-point pair from the
  tables cueS/cueE: fixed hostile pairs and the positions the recorders
  report) and by a per-device [metro] that interrupts it (modes -1, 0, 1).
  Speeds include negative, fractional, 0 (after "minspeed 0"), tiny, 1e6,
  1e38 and infinity. The players' outputs of a device are summed into
  [expr~ 1 - finite($v1)] and [threshold~]: a non-finite sample is counted.
- Every fourth player is a [kerfvoice~ -voices 3]: its pairs steal voices in the
  mode drawn for it, and the schedule sends it (and the others) "voices N"
  (counts in range and out), "stop", "set" (its array, another, a missing one)
  and lists START END SPEED at the left inlet.
- Each device also holds 2 recorders and 2 players of several channels, one
  array per channel: [kerfgrab~ ringA ringB], [kerfgrab~ ringC ringE ringB],
  [kerfvoice~ ringB ringA], [kerfvoice~ ringE ringC] (rings of different
  sizes). ringE, in [pd arr-ringE], is made (either kind, sizes 2 ... 65537),
  resized during DSP and deleted again by the schedule, so that one array is
  missing part of the time. Their channels hear noise bursts, a tone and the
  tone negated; they get setters (restored), start, reset and draw, and their
  state outlet is checked as the clean recorders' is (mc_rec_orphan_end). The
  players draw cue points from mcS/mcE (fixed pairs and the positions these
  recorders report); each of their outlets feeds the non-finite counter.
- The recorders switch between the two detectors ("detector spectral",
  "detector level") at any moment, while recording too; the clean and the
  several-channel ones always go back to the level detector, the others also
  get names that are no detector, a number, and the spectral settings
  (fluxthresh, fluxadapt) with extreme values.
- [pd rules] and [pd rules-steps] hold the patches on the rules of the
  reports: a player answering every 0 through [delay 0] with a pair that
  plays nothing, kicked with two such pairs at one logical time; a recorder in
  [block~ 2048] on a DC offset stepped up by a [bang~] counter (attacks with no
  zero crossing) that now and then sends "draw" between an attack's block and
  its report (see Patch.report_rules).
- The schedule (the [qlist]), during DSP: resizes the arrays (0, 1, 2, 3,
  small, large), deletes and re-creates them (as [table] or [array define],
  sometimes leaving them missing for a while), renames them (to a free name,
  or to the name of another array, then back or re-created), re-sets the
  [block~]s and switches dev4 off and on, restarts DSP, re-creates a
  subpatch [pd doomed] with a new [block~] holding recorders (one on ringS
  that "start" makes report at once) and players, and deletes its victims at
  the first [bang~] after their attack, while the recorder's report is still
  pending (counted when the report indeed never came); sends every message
  of both classes with infinities, 0, negative, huge and fractional values,
  NaN (made by [expr]) and cue points out of range; restores everything from
  time to time.

Both classes send their reports from clocks, between DSP ticks (kerfvoice~'s
start report from its cue-point method); the answers that rebuild the chain
at once are test_end_report's. Here everything that rebuilds the chain is
driven by clocks.

Counters ("stat:" lines): mc_rec_start, mc_rec_window, mc_rec_end,
mc_rec_orphan_end, mc_rec_attack, mc_rec_endpos, mc_play_start, mc_play_end (the
objects of several channels), rec_start, rec_window, rec_end, rec_orphan_end (the
clean recorders), rec_attack, rec_endpos (all recorders' left and middle
outlets), messy_attack, messy_end, play_start, play_end, after_end (rebuilds
made through [delay 0] right after an end report), doom_made, doom_kill,
doom_pending, doom_reported, nonfinite, nonfinite_probe (the detector fed
with dev1's infinite [sig~]: proves it counts), rules_loop_end, rules_start,
rules_attack, rules_end, rules_dup_start, rules_orphan_end ([pd rules] and
[pd rules-steps], see Patch.report_rules), ev_* (schedule events by kind),
schedule_done.

What Pd 0.53 itself cannot take, and the patch therefore avoids:
- a [block~] re-set during DSP to a size that is not a power of two: Pd's own
  objects ([noise~], [expr~]) then write and read past their signal vectors;
- a message that renames an array through a name two arrays are bound to: Pd
  reads the binding it has just freed. A subpatch holds one array at most, so
  two arrays share a name only during a rename to another array's name, and
  nothing else is renamed until that is undone;
- deleting an object from inside its own outlet's message chain (Pd walks the
  freed connections): the victims are deleted from another object's report.
Facts the patch relies on: "rename" alone does not rebuild the DSP chain (the
schedule follows it with a rebuild: a resize, a DSP restart, another array's
re-creation); "resize 0" gives 1 element; "set" on [block~] rebuilds at once;
an object made by dynamic patching joins the chain at the next rebuild (the
signal line made last); a [bang~] made after [pd victim] in the same canvas
runs before it in the chain, so its report (set after the tick for block sizes
of 64 and more) comes before the victim's.
"""

import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pdtext import Canvas  # noqa: E402
from kerftools.defaults import PLAYER, RECORDER  # noqa: E402  (the objects' own defaults)

PATCH = "stress.pd"
SCHEDULE = "stress.txt"

INF = float("inf")

# name, kind, canonical size
ARRAYS = [("ringA", "table", 65537),
          ("ringB", "array define", 4097),
          ("ringC", "table", 1025),
          ("ringD", "table", 3)]
STABLE = ("ringS", "table", 8193)

# Objects of several channels, one array per channel (rings of different sizes; ringE exists only
# part of the time, made and deleted by the schedule).
MC_ARRAY = "ringE"
MC_RECORDERS = [("ringA", "ringB"), ("ringC", "ringE", "ringB")]
MC_PLAYERS = [("ringB", "ringA"), ("ringE", "ringC")]
MC_CUE_SLOTS = 16             # pairs the players draw from: the fixed ones, then the recorders'

DEVICES = 4
RECORDERS_PER_DEVICE = 4
PLAYERS_PER_DEVICE = 8
CLEAN_PER_DEVICE = 2          # recorders 0, 1 of each device
CUE_SLOTS = 64                # 0 ... 31 fixed pairs, 32 ... 63 written by the recorders

# the recorder's level settings at their defaults (what a restore sends back), and the spectral
# detector's settings of this test (less eager than its defaults)
RECORDER_DEFAULTS = [(sel, RECORDER[sel]["default"])
                     for sel in ("attackstep", "attackthresh", "silencethresh", "timeconstant")]
STRESS_SPECTRAL = [("fluxthresh", 20), ("fluxadapt", 1.5)]
EXTREMES = [INF, -INF, 0, -1, -0.5, 0.5, 1e30, -1e30, 3.4e38, 1e-30, 95, 16777217,
            2147483648, 4294967296, 1e6, -1e6]

# Speeds the players draw from when retriggered (table spd).
SPEEDS = [1, -1, 0.5, -0.5, 2, -2, 0.125, 1e6, -1e6, 1e-7, -3e-5, 0, 7.25, -0.999, 1e38, INF]

# [block~] settings: size, overlap, optionally up/down-sampling.
BLOCKS = [(64, 1), (128, 1), (256, 2), (1024, 4), (32, 1), (16, 2), (8, 1), (4096, 2),
          (8192, 4), (512, 1), (2048, 1), (64, 4), (64, 1, 2), (128, 2, 0.5),
          (4, 1), (1024, 1), (256, 1, 4)]
DOOMED_BLOCKS = [(64, 1), (128, 1), (256, 2), (1024, 1), (8192, 2), (16, 1), (1, 1), (64, 2)]

RESIZES = [0, 1, 2, 3, 4, 5, 9, 17, 64, 65, 100, 257, 1000, 1025, 4097, 8193, 65537, 200001]


VOICES = 3  # the voices of every fourth player


def fmt(v):
    """A number as Pd reads it back: infinities as +-1e+309 (infinite in a Pd of either precision)."""
    if v == INF:
        return "1e+309"
    if v == -INF:
        return "-1e+309"
    if float(v) == int(v) and abs(v) < 1e15:
        return str(int(v))
    return repr(float(v))


def recorder_array(r):
    return ARRAYS[(r + r // RECORDERS_PER_DEVICE) % len(ARRAYS)][0]


def player_array(p):
    return ARRAYS[(3 * p + p // PLAYERS_PER_DEVICE) % len(ARRAYS)][0]


def is_clean(r):
    return r % RECORDERS_PER_DEVICE < CLEAN_PER_DEVICE


# Cue-point pairs: equal, reversed, fractional, beyond every ring, at the float32 and int32
# limits, negative, infinite.
HOSTILE_PAIRS = [(0, 1000), (1000, 0), (0, 0), (5, 5), (65535, 65536), (65536, 65537),
                 (70000, 100), (5.5, 700.25), (0.999, 1.001), (16777216, 16777217),
                 (2147483647, 3), (2147483648, 5), (5, 2147483648), (-1, 100), (100, -1),
                 (INF, 0), (0, INF), (-INF, 5), (4096, 4095), (4095, 4097), (1, 2), (2, 1),
                 (1e9, 1e9 + 1000), (1023.5, 2), (3, 1e30)]


def random_pair(rng):
    return round(rng.uniform(0, 70000), 2), round(rng.uniform(0, 70000), 2)


class Patch:
    """The stress patch; `counters` collects every counter name used."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.mcrng = random.Random(seed * 31 + 7)   # the objects of several channels
        self.counters = set()
        self.top = Canvas()

    def count(self, name):
        self.counters.add(name)
        return "c-" + name

    # ------------------------------------------------------------ devices

    def recorder(self, dev, r, noise, bad, nan):
        arr = recorder_array(r)
        burst = dev.obj("vline~")
        dev.connect(dev.obj("r burst-%d" % r), 0, dev.msg("1 1, 0 $1 1"), 0)
        dev.connect(len(dev.boxes) - 1, 0, burst, 0)
        nmul = dev.obj("*~")
        dev.connect(noise, 0, nmul, 0)
        dev.connect(burst, 0, nmul, 1)
        tone = dev.obj("osc~ %s" % fmt(110 * (r + 1) + 0.5))
        tenv = dev.obj("vline~")
        dev.connect(dev.obj("r tone-%d" % r), 0, dev.msg("0.8 1, 0 $1 1"), 0)
        dev.connect(len(dev.boxes) - 1, 0, tenv, 0)
        tmul = dev.obj("*~")
        dev.connect(tone, 0, tmul, 0)
        dev.connect(tenv, 0, tmul, 1)
        g = dev.obj("kerfgrab~ %s" % arr)
        for src in (nmul, tmul, bad, nan):
            dev.connect(src, 0, g, 0)
        for name in ("rmsg-%d" % r, "rmsg-all"):
            dev.connect(dev.obj("r %s" % name), 0, g, 0)
        # the reported positions become cue points of the players
        a, b = CUE_SLOTS // 2 + 2 * r, CUE_SLOTS // 2 + 2 * r + 1
        dev.connect(g, 0, dev.msg("; cueS %d $1; cueE %d $1; %s bang"
                                  % (a, b, self.count("rec_attack"))), 0)
        dev.connect(g, 1, dev.msg("; cueE %d $1; cueS %d $1; %s bang"
                                  % (a, b, self.count("rec_endpos"))), 0)
        if is_clean(r):
            self.state_check(dev, g, ("rec_orphan_end", "rec_start", "rec_end", "rec_window"))
        else:
            sel = dev.obj("sel 0 1")
            dev.connect(g, 2, sel, 0)
            dev.connect(sel, 0, dev.obj("s %s" % self.count("messy_end")), 0)
            dev.connect(sel, 1, dev.obj("s %s" % self.count("messy_attack")), 0)

    def state_check(self, dev, g, names):
        """The state of recorder g and the state before it: 0 an end without a start, 1 a start,
        2 an end, 3 an attack while recording (a window), each counted under its name."""
        t = dev.obj("t f f")
        e = dev.obj("expr $f1 + 2*$f2")
        dev.connect(g, 2, t, 0)
        dev.connect(t, 1, e, 0)
        dev.connect(t, 0, e, 1)
        sel = dev.obj("sel 0 1 2 3")
        dev.connect(e, 0, sel, 0)
        for k, name in enumerate(names):
            dev.connect(sel, k, dev.obj("s %s" % self.count(name)), 0)

    def player(self, dev, d, p, detector):
        arr = player_array(p)
        # every fourth player has voices: stolen in every mode (its interrupt is drawn as the
        # others'), its count changed, stopped and rebound while playing by the schedule
        v = dev.obj("kerfvoice~ %s%s" % ("-voices %d " % VOICES if p % 4 == 1 else "", arr))
        for name in ("pmsg-%d" % p, "pmsg-all") + (("pmsg-odd",) if p % 2 else ()):
            dev.connect(dev.obj("r %s" % name), 0, v, 0)
        dev.connect(dev.obj("r pcue-%d" % p), 0, v, 1)
        dev.connect(v, 0, detector, 0)
        sel = dev.obj("sel 0 1")
        dev.connect(v, 1, sel, 0)
        dev.connect(sel, 1, dev.obj("s %s" % self.count("play_start")), 0)
        ended = dev.obj("t b b")
        dev.connect(sel, 0, ended, 0)
        dev.connect(ended, 1, dev.obj("s %s" % self.count("play_end")), 0)
        if p % PLAYERS_PER_DEVICE == 0:
            # now and then, just after the end report (never inside it): resize its array or
            # restart DSP
            later = dev.obj("delay 0")
            dev.connect(ended, 1, later, 0)
            dice = dev.obj("random 40")
            dev.chain(later, dice)
            pick = dev.obj("sel 0 1 2 3")
            dev.chain(dice, pick)
            for k, text in enumerate(("; %s resize 3" % arr, "; %s resize 1025" % arr,
                                      "; %s resize 1" % arr, "; pd dsp 0; pd dsp 1")):
                dev.connect(pick, k, dev.msg(text + "; %s bang" % self.count("after_end")), 0)
        # retrigger: speed, interrupt mode, then a cue-point pair
        rt = dev.obj("t b b b")
        dev.connect(ended, 0, rt, 0)
        dev.connect(dev.obj("r trig-%d" % d), 0, rt, 0)
        dev.connect(dev.obj("r trig-p%d" % p), 0, rt, 0)
        rs = dev.obj("random %d" % len(SPEEDS))
        dev.connect(rt, 2, rs, 0)
        ts = dev.obj("tabread spd")
        dev.chain(rs, ts)
        dev.connect(ts, 0, v, 0)
        ri = dev.obj("random 3")
        dev.connect(rt, 1, ri, 0)
        mi = dev.obj("- 1")
        dev.chain(ri, mi)
        im = dev.msg("interrupt $1")
        dev.chain(mi, im)
        dev.connect(im, 0, v, 0)
        rc = dev.obj("random %d" % CUE_SLOTS)
        dev.connect(rt, 0, rc, 0)
        tf = dev.obj("t f f")
        dev.chain(rc, tf)
        te, tsr = dev.obj("tabread cueE"), dev.obj("tabread cueS")
        pk = dev.obj("pack f f")
        dev.connect(tf, 1, te, 0)
        dev.connect(te, 0, pk, 1)
        dev.connect(tf, 0, tsr, 0)
        dev.connect(tsr, 0, pk, 0)
        dev.connect(pk, 0, v, 1)

    def mc_recorder(self, dev, m, noise, bad, nan):
        """A recorder of several channels: noise bursts, a tone, the tone negated, each channel
        its own mix; only setters, start, reset and draw (its state outlet is checked as the
        clean recorders' is)."""
        names = MC_RECORDERS[m % len(MC_RECORDERS)]
        burst = dev.obj("vline~")
        dev.connect(dev.obj("r mcburst-%d" % m), 0, dev.msg("1 1, 0 $1 1"), 0)
        dev.connect(len(dev.boxes) - 1, 0, burst, 0)
        nmul = dev.obj("*~")
        dev.connect(noise, 0, nmul, 0)
        dev.connect(burst, 0, nmul, 1)
        tone = dev.obj("osc~ %s" % fmt(97 * (m + 1) + 0.25))
        tenv = dev.obj("vline~")
        dev.connect(dev.obj("r mctone-%d" % m), 0, dev.msg("0.8 1, 0 $1 1"), 0)
        dev.connect(len(dev.boxes) - 1, 0, tenv, 0)
        tmul = dev.obj("*~")
        dev.connect(tone, 0, tmul, 0)
        dev.connect(tenv, 0, tmul, 1)
        neg = dev.obj("*~ -1")
        dev.chain(tmul, neg)
        g = dev.obj("kerfgrab~ %s" % " ".join(names))
        for src in (nmul, tmul, bad, nan):
            dev.connect(src, 0, g, 0)
        for c in range(1, len(names)):
            for src in ((tmul, nmul), (neg, bad))[(c - 1) % 2]:
                dev.connect(src, 0, g, c)
        for name in ("mcrmsg-%d" % m, "rmsg-all"):
            dev.connect(dev.obj("r %s" % name), 0, g, 0)
        a, b = MC_CUE_SLOTS // 2 + (2 * m) % (MC_CUE_SLOTS // 2), MC_CUE_SLOTS // 2 + (2 * m + 1) % (MC_CUE_SLOTS // 2)
        dev.connect(g, 0, dev.msg("; mcS %d $1; mcE %d $1; %s bang" % (a, b, self.count("mc_rec_attack"))), 0)
        dev.connect(g, 1, dev.msg("; mcE %d $1; mcS %d $1; %s bang" % (a, b, self.count("mc_rec_endpos"))), 0)
        self.state_check(dev, g, ("mc_rec_orphan_end", "mc_rec_start", "mc_rec_end", "mc_rec_window"))

    def mc_player(self, dev, d, m, detector):
        """A player of several channels, each outlet watched for non-finite samples, retriggered
        from its end report and interrupted by the device's metro."""
        names = MC_PLAYERS[m % len(MC_PLAYERS)]
        v = dev.obj("kerfvoice~ %s" % " ".join(names))
        for name in ("mcpmsg-%d" % m, "pmsg-all"):
            dev.connect(dev.obj("r %s" % name), 0, v, 0)
        for c in range(len(names)):
            dev.connect(v, c, detector, 0)
        sel = dev.obj("sel 0 1")
        dev.connect(v, len(names), sel, 0)
        dev.connect(sel, 1, dev.obj("s %s" % self.count("mc_play_start")), 0)
        ended = dev.obj("t b b")
        dev.connect(sel, 0, ended, 0)
        dev.connect(ended, 1, dev.obj("s %s" % self.count("mc_play_end")), 0)
        rt = dev.obj("t b b b")
        dev.connect(ended, 0, rt, 0)
        dev.connect(dev.obj("r trig-%d" % d), 0, rt, 0)
        rs = dev.obj("random %d" % len(SPEEDS))
        dev.connect(rt, 2, rs, 0)
        ts = dev.obj("tabread spd")
        dev.chain(rs, ts)
        dev.connect(ts, 0, v, 0)
        ri = dev.obj("random 3")
        dev.connect(rt, 1, ri, 0)
        mi = dev.obj("- 1")
        dev.chain(ri, mi)
        im = dev.msg("interrupt $1")
        dev.chain(mi, im)
        dev.connect(im, 0, v, 0)
        rc = dev.obj("random %d" % MC_CUE_SLOTS)
        dev.connect(rt, 0, rc, 0)
        tf = dev.obj("t f f")
        dev.chain(rc, tf)
        te, tsr = dev.obj("tabread mcE"), dev.obj("tabread mcS")
        pk = dev.obj("pack f f")
        dev.connect(tf, 1, te, 0)
        dev.connect(te, 0, pk, 1)
        dev.connect(tf, 0, tsr, 0)
        dev.connect(tsr, 0, pk, 0)
        dev.connect(pk, 0, v, 1)

    def device(self, d):
        dev = self.top.sub("dev%d" % d)
        blk = dev.obj("switch~ 64" if d == DEVICES else "block~ 64")
        dev.connect(dev.obj("r blk-%d" % d), 0, blk, 0)
        noise = dev.obj("noise~")
        bad = dev.obj("sig~ 0")
        dev.connect(dev.obj("r bad-%d" % d), 0, bad, 0)
        nsrc = dev.obj("sig~ 0")
        dev.connect(dev.obj("r nan-%d" % d), 0, nsrc, 0)
        nan = dev.obj("*~ 0")
        dev.chain(nsrc, nan)
        detector = dev.obj("expr~ 1 - finite($v1)")
        th = dev.obj("threshold~ 0.5 0 0.25 0")
        dev.chain(detector, th)
        dev.connect(th, 0, dev.obj("s %s" % self.count("nonfinite")), 0)
        if d == 1:
            probe = dev.obj("expr~ 1 - finite($v1)")
            dev.connect(bad, 0, probe, 0)
            pth = dev.obj("threshold~ 0.5 0 0.25 0")
            dev.chain(probe, pth)
            dev.connect(pth, 0, dev.obj("s %s" % self.count("nonfinite_probe")), 0)
        for i in range(RECORDERS_PER_DEVICE):
            self.recorder(dev, (d - 1) * RECORDERS_PER_DEVICE + i, noise, bad, nan)
        for j in range(PLAYERS_PER_DEVICE):
            self.player(dev, d, (d - 1) * PLAYERS_PER_DEVICE + j, detector)
        for k in range(len(MC_RECORDERS)):
            self.mc_recorder(dev, (d - 1) * len(MC_RECORDERS) + k, noise, bad, nan)
        for k in range(len(MC_PLAYERS)):
            self.mc_player(dev, d, (d - 1) * len(MC_PLAYERS) + k, detector)

    # ------------------------------------------------------------ the rest

    def drivers(self):
        """Metros: bursts for every recorder, interrupting triggers for every device."""
        drv = self.top.sub("drivers")
        on = drv.obj("r drv-on")
        rng = self.rng
        nrec = DEVICES * RECORDERS_PER_DEVICE
        for r in range(nrec):
            for kind, periods, decays in (("burst", (47, 61, 89, 137, 211, 307, 409, 557),
                                           (4, 9, 20, 45, 80)),
                                          ("tone", (73, 163, 251, 379, 521, 701),
                                           (15, 30, 60, 120))):
                m = drv.obj("metro %s" % fmt(rng.choice(periods) + rng.randrange(10) / 4))
                drv.connect(on, 0, m, 0)
                drv.connect(m, 0, drv.msg("; %s-%d %s" % (kind, r, rng.choice(decays))), 0)
        for m in range(DEVICES * len(MC_RECORDERS)):
            for kind, periods, decays in (("mcburst", (53, 79, 131, 199, 283), (4, 9, 20, 45)),
                                          ("mctone", (89, 151, 233, 367), (15, 30, 60))):
                metro = drv.obj("metro %s" % fmt(self.mcrng.choice(periods) + self.mcrng.randrange(10) / 4))
                drv.connect(on, 0, metro, 0)
                drv.connect(metro, 0, drv.msg("; %s-%d %s" % (kind, m, self.mcrng.choice(decays))), 0)
        for d in range(1, DEVICES + 1):
            m = drv.obj("metro %s" % (23, 41, 67, 113)[d - 1])
            drv.connect(on, 0, m, 0)
            drv.connect(m, 0, drv.msg("; trig-%d bang" % d), 0)

    def doomed_controller(self):
        """Deletes the victims at the first [bang~] of [pd doomed] after they were made."""
        top = self.top
        sp = top.obj("spigot")
        top.connect(top.obj("r doomtick"), 0, sp, 0)
        top.connect(top.obj("r doomarm"), 0, sp, 1)
        t = top.obj("t b b b")
        top.chain(sp, t)
        flag = top.obj("f")
        top.connect(top.obj("r doomflag"), 0, flag, 1)
        top.connect(top.obj("r doomrep"), 0, top.msg("1"), 0)
        top.connect(len(top.boxes) - 1, 0, flag, 1)
        top.connect(t, 2, flag, 0)
        sel = top.obj("sel 0")
        top.chain(flag, sel)
        top.connect(sel, 0, top.msg("; %s bang" % self.count("doom_pending")), 0)
        top.connect(sel, 1, top.msg("; %s bang" % self.count("doom_reported")), 0)
        top.connect(t, 1, top.msg("0"), 0)
        top.connect(len(top.boxes) - 1, 0, flag, 1)
        top.connect(t, 0, top.msg("; doomarm 0; pd-victim clear; %s bang"
                                  % self.count("doom_kill")), 0)

    def nan_fan(self):
        """NaN (inf - inf from [expr]) to every selector that takes a float."""
        top = self.top
        src = top.msg("1e+38")
        top.connect(top.obj("r nan-go"), 0, src, 0)
        e = top.obj("expr $f1*$f1 - $f1*$f1")
        top.chain(src, e)
        texts = ["; pmsg-all $1", "; pmsg-all minspeed $1", "; pmsg-all compensation $1",
                 "; pmsg-all interrupt $1", "; pmsg-all cuepoints $1 100",
                 "; pmsg-all cuepoints 100 $1", "; pcue-0 $1 $1", "; rmsg-all $1"]
        texts += ["; rmsg-all %s $1" % sel for sel, _ in RECORDER_DEFAULTS + STRESS_SPECTRAL]
        t = top.obj("t" + " f" * len(texts))
        top.chain(e, t)
        for k, text in enumerate(texts):
            top.connect(t, k, top.msg(text), 0)

    def tables(self):
        tab = self.top.sub("tables")
        tab.obj("table spd %d" % len(SPEEDS))
        tab.obj("table cueS %d" % CUE_SLOTS)
        tab.obj("table cueE %d" % CUE_SLOTS)
        tab.obj("table mcS %d" % MC_CUE_SLOTS)
        tab.obj("table mcE %d" % MC_CUE_SLOTS)
        pairs = list(HOSTILE_PAIRS)
        while len(pairs) < CUE_SLOTS // 2:
            pairs.append(random_pair(self.rng))
        # slots 32 ... 63 start as copies of the fixed ones, until the recorders report
        pairs = pairs + pairs
        mc = [pairs[k * 3] for k in range(MC_CUE_SLOTS)]
        return ("; spd 0 %s; cueS 0 %s; cueE 0 %s; mcS 0 %s; mcE 0 %s"
                % (" ".join(fmt(s) for s in SPEEDS), " ".join(fmt(a) for a, _ in pairs),
                   " ".join(fmt(b) for _, b in pairs), " ".join(fmt(a) for a, _ in mc),
                   " ".join(fmt(b) for _, b in mc)))

    def report_rules(self):
        """[pd rules]: two patches on the rules of the reports, on arrays of their own.
        - A player that answers every 0 through [delay 0] with a pair that plays nothing (1000 1010
          at speed 100), kicked at load (and by the schedule, rules-kick) with two such pairs in
          one message: the 0 comes once per block, after it (rules_loop_end), and DSP goes on.
        - A recorder in [block~ 2048] (a hold of one block; x_decay 0) on a DC offset that a
          [bang~] counter steps up 7 dB a block, 0.1, 0.25, 0.6, then silence: a start and two
          attacks with no zero crossing, each reporting its own block's first index, then the end.
          Every second cycle the counter, made after the recorder (so its clock runs before the
          recorder's notifier), sends "draw" after the last attack's block, before its report: the
          start goes out first, then the end. Starts equal to the start before (rules_dup_start)
          and ends without a start (rules_orphan_end) are faults."""
        dev = self.top.sub("rules")
        dev.obj("table ringL 4097")
        v = dev.obj("kerfvoice~ ringL")
        dev.connect(dev.obj("r rules-pair"), 0, v, 1)
        zero = dev.obj("sel 0")
        dev.connect(v, 1, zero, 0)
        later = dev.obj("delay 0")
        dev.chain(zero, later)
        answer = dev.msg("1000 1010")
        dev.chain(later, answer)
        dev.connect(answer, 0, v, 1)
        dev.connect(zero, 0, dev.obj("s %s" % self.count("rules_loop_end")), 0)
        lb = dev.obj("loadbang")
        dev.connect(lb, 0, dev.msg("100"), 0)
        dev.connect(len(dev.boxes) - 1, 0, v, 0)

        steps = self.top.sub("rules-steps")
        steps.obj("block~ 2048")
        steps.obj("table ringT 65537")
        dc = steps.obj("sig~ 0")
        g = steps.obj("kerfgrab~ ringT")
        steps.chain(dc, g)
        slb = steps.obj("loadbang")
        steps.connect(slb, 0, steps.msg("timeconstant 0"), 0)
        steps.connect(len(steps.boxes) - 1, 0, g, 0)
        self.state_check(steps, g, ("rules_orphan_end", "rules_start", "rules_end", "rules_attack"))
        # a start equal to the start before it
        ts = steps.obj("t f f")
        same = steps.obj("== -1")
        steps.connect(g, 0, ts, 0)
        steps.connect(ts, 1, same, 0)
        steps.connect(ts, 0, same, 1)
        dup = steps.obj("sel 1")
        steps.chain(same, dup)
        steps.connect(dup, 0, steps.obj("s %s" % self.count("rules_dup_start")), 0)
        # the counter, made after the recorder
        bang, count, plus, wrap = steps.obj("bang~"), steps.obj("f"), steps.obj("+ 1"), steps.obj("mod 32")
        steps.chain(bang, count, plus, wrap)
        steps.connect(wrap, 0, count, 1)
        pick = steps.obj("sel 0 1 2 3 16 17 18 19")
        steps.connect(count, 0, pick, 0)
        for k, text in enumerate(("0.1", "0.25", "0.6", "0") * 2):
            box = steps.msg(text)
            steps.connect(pick, k, box, 0)
            steps.connect(box, 0, dc, 0)
        steps.connect(pick, 7, steps.msg("draw"), 0)
        steps.connect(len(steps.boxes) - 1, 0, g, 0)

    def counter_dump(self):
        box = self.top.sub("counters")
        dump = box.obj("r dump")
        for name in sorted(self.counters):
            r, t, f, plus, out = (box.obj("r c-%s" % name), box.obj("t b"), box.obj("f"),
                                  box.obj("+ 1"), box.obj("f"))
            box.chain(r, t, f, plus)
            box.connect(plus, 0, f, 1)
            box.connect(plus, 0, out, 1)
            box.connect(dump, 0, out, 0)
            lp, lt = box.obj("list prepend %s" % name), box.obj("list trim")
            box.chain(out, lp, lt, box.obj("print stat"))

    def build(self, schedule_counters):
        top = self.top
        for name, kind, size in ARRAYS + [STABLE]:
            top.sub("arr-%s" % name).obj("%s %s %d" % (kind, name, size))
        top.sub("arr-%s" % MC_ARRAY)   # made and deleted by the schedule
        fill = self.tables()
        top.sub("doomed")      # made and deleted by the schedule
        for d in range(1, DEVICES + 1):
            self.device(d)
        self.drivers()
        self.doomed_controller()
        self.nan_fan()
        self.report_rules()
        lb = top.obj("loadbang")
        steps = [fill, "; pmsg-all 1; pmsg-odd minspeed 0", "; pd dsp 1", "; drv-on 1",
                 "; " + "; ".join("trig-%d bang" % d for d in range(1, DEVICES + 1)),
                 "; rules-pair 1000 1010; rules-pair 2000 2010"]
        t = top.obj("t b" + " b" * len(steps))
        top.chain(lb, t)
        for k, text in enumerate(steps):
            top.connect(t, len(steps) - k, top.msg(text), 0)
        q = top.obj("qlist")
        top.connect(t, 0, top.msg("read %s, bang" % SCHEDULE), 0)
        top.connect(len(top.boxes) - 1, 0, q, 0)
        self.counters |= schedule_counters
        self.counter_dump()
        return top.render()


# ---------------------------------------------------------------- schedule

class Schedule:
    """Timed messages (ms, receiver, text) for the [qlist], rendered with relative waits."""

    def __init__(self, seconds, seed):
        self.rng = random.Random(seed * 7919 + 1)
        self.mcrng = random.Random(seed * 104729 + 3)   # events of the objects of several channels
        self.detrng = random.Random(seed * 15485863 + 5)  # detector switches
        self.rulesrng = random.Random(seed * 65537 + 9)   # kicks of [pd rules]'s player
        self.memrng = random.Random(seed * 7 + 11)        # the recorders' memory and takes
        self.end = seconds * 1000.0
        self.events = []
        self.counters = set()

    def at(self, t, receiver, text=""):
        if t < self.end:
            self.events.append((round(t, 2), len(self.events), receiver, str(text)))

    def counted(self, t, kind):
        self.counters.add("ev_" + kind)
        self.at(t, "c-ev_" + kind, "bang")

    def times(self, per_second, first, rng=None):
        """Instants at the given mean rate; the first one at `first` ms, so that every kind of
        event happens at least once in a short run."""
        rng = rng or self.rng
        t = first
        while t < self.end:
            yield t
            t += rng.expovariate(per_second / 1000.0)

    def episodes(self, per_second, longest, first, rng=None):
        """Instants that do not overlap: each episode may last up to `longest` ms."""
        rng = rng or self.rng
        t = first
        while t + longest < self.end:
            yield t
            t += longest + rng.expovariate(per_second / 1000.0)

    def make(self):
        rng = self.rng
        names = [a[0] for a in ARRAYS]
        kinds = {a[0]: a[1] for a in ARRAYS}
        canonical = {a[0]: a[2] for a in ARRAYS}
        nrec = DEVICES * RECORDERS_PER_DEVICE
        nplay = DEVICES * PLAYERS_PER_DEVICE

        # fixed first events: an array too small and a missing one meet both classes' dsp
        # methods, dev1's bad signal is infinite for a moment (the detector's probe)
        self.at(20, "ringD", "resize 1")
        self.at(40, "ringD", "resize 3")
        self.at(60, "pd-arr-ringC", "clear")
        self.create(80, "ringC", "table", 1025)
        self.at(100, "bad-1", "1e+309")
        self.at(105, "bad-1", "0")

        for t in self.times(10, 120):
            name = rng.choice(names)
            self.at(t, name, "resize %d" % rng.choice(RESIZES))
            self.counted(t, "resize")
        # two pairs that play nothing at one logical time, to [pd rules]'s player
        for t in self.times(1, 130, self.rulesrng):
            self.at(t, "rules-pair", "1000 1010")
            self.at(t, "rules-pair", "2000 2010")
            self.counted(t, "rules_kick")
        for t in self.episodes(4, 80, 140):
            name = rng.choice(names)
            self.at(t, "pd-arr-" + name, "clear")
            kind = rng.choice(("table", "array define"))
            size = rng.choice((canonical[name], 1, 2, 3, 100, 4097, 65537))
            self.create(t + rng.choice((0, 0, 3, 20, 60)), name, kind, size)
            self.counted(t, "recreate")
        for t in self.episodes(3, 150, 160):
            self.counted(t, "rename")
            old = rng.choice(names)
            style = rng.randrange(3)
            if style == 0:                       # to a free name and back
                self.at(t, old, "rename %s2" % old)
                self.at(t + rng.uniform(1, 60), old + "2", "resize %d" % rng.choice(RESIZES))
                self.at(t + rng.uniform(60, 140), old + "2", "rename " + old)
            elif style == 1:                     # to another array's name, then re-created
                other = rng.choice([n for n in names if n != old])
                self.at(t, old, "rename " + other)
                self.at(t + rng.uniform(1, 60), "pd", "dsp 0")
                self.at(t + rng.uniform(60, 61), "pd", "dsp 1")
                self.create(t + 140, old, kinds[old], canonical[old])
            else:                                # away while another change rebuilds the chain
                self.at(t, old, "rename %s-gone" % old)
                self.at(t + rng.uniform(1, 100), "pd-arr-ringD", "clear")
                self.create(t + rng.uniform(100, 120), "ringD", "table", 3)
                self.at(t + 140, old + "-gone", "rename " + old)
        for t in self.times(6, 180):
            d = rng.randrange(1, DEVICES + 1)
            self.at(t, "blk-%d" % d, "set " + " ".join(fmt(v) for v in rng.choice(BLOCKS)))
            self.counted(t, "block")
        for t in self.episodes(2, 100, 200):
            self.at(t, "blk-%d" % DEVICES, "0")
            self.at(t + rng.uniform(1, 100), "blk-%d" % DEVICES, "1")
            self.counted(t, "switch")
        for t in self.episodes(2, 30, 220):
            self.at(t, "pd", "dsp 0")
            self.at(t + rng.choice((0, 0.5, 5, 30)), "pd", "dsp 1")
            self.counted(t, "dsp_restart")
        for t in self.episodes(5, 12, 240):
            self.doomed(t)
        for t in self.times(25, 260):
            self.recorder_message(t, rng.randrange(nrec))
        for t in self.times(40, 280):
            self.player_message(t, rng.randrange(nplay))
        for t in self.times(15, 300):
            self.player_list(t, rng.randrange(nplay))
        for t in self.times(1, 320):
            self.at(t, "nan-go", "bang")
            self.counted(t, "nan")
        for t in self.episodes(2, 50, 340):
            d = rng.randrange(1, DEVICES + 1)
            which = rng.choice(("bad", "nan"))
            value = rng.choice((INF, -INF, 1e30, 3e38)) if which == "bad" else INF
            self.at(t, "%s-%d" % (which, d), fmt(value))
            self.at(t + rng.uniform(3, 50), "%s-%d" % (which, d), "0")
            self.counted(t, "badsignal")
        for t in self.times(0.7, 700):
            self.restore(t)
        self.multichannel()
        self.detectors()
        self.memories()
        self.restore(self.end - 60)
        self.at(self.end - 20, "c-schedule_done", "bang")
        self.counters.add("schedule_done")
        self.events.append((self.end, len(self.events), "dump", "bang"))
        self.events.append((self.end, len(self.events), "pd", "quit"))

    def multichannel(self):
        """ringE made (either kind, varied sizes), resized during DSP and deleted again, so that
        one array of the objects of several channels is missing part of the time; messages to
        those objects."""
        rng = self.mcrng
        for t in self.episodes(2, 400, 150, rng):
            self.create(t, MC_ARRAY, rng.choice(("table", "array define")),
                        rng.choice((1025, 4097, 65537, 100, 3, 2)))
            self.counted(t, "mc_array")
            for _ in range(rng.randrange(3)):
                self.at(t + rng.uniform(10, 350), MC_ARRAY, "resize %d" % rng.choice(RESIZES))
            self.at(t + rng.uniform(360, 400), "pd-arr-" + MC_ARRAY, "clear")
        for t in self.times(6, 170, rng):
            target = "mcrmsg-%d" % rng.randrange(DEVICES * len(MC_RECORDERS))
            self.counted(t, "mc_recorder_msg")
            if rng.randrange(3) == 0:
                sel, default = rng.choice(RECORDER_DEFAULTS)
                self.at(t, target, "%s %s" % (sel, fmt(rng.choice(EXTREMES))))
                self.at(t + rng.uniform(5, 150), target, "%s %s" % (sel, fmt(default)))
            else:
                self.at(t, target, rng.choice(("start", "start", "reset", "draw")))
        for t in self.times(10, 190, rng):
            target = "mcpmsg-%d" % rng.randrange(DEVICES * len(MC_PLAYERS))
            self.counted(t, "mc_player_msg")
            choice = rng.randrange(6)
            if choice < 3:
                a, b = rng.choice(HOSTILE_PAIRS) if rng.random() < 0.7 else random_pair(rng)
                self.at(t, target, "cuepoints %s %s" % (fmt(a), fmt(b)))
            elif choice == 3:
                self.at(t, target, fmt(rng.choice(SPEEDS)))
            elif choice == 4:
                self.at(t, target, "interrupt %s" % fmt(rng.choice((-1, 0, 1))))
            else:
                self.at(t, target, rng.choice(("test", "compensation 1", "bang", "cuepoints 5")))

    @staticmethod
    def any_recorder(rng):
        """A recorder, mono or of several channels: its number over both kinds, its receiver."""
        nrec = DEVICES * RECORDERS_PER_DEVICE
        k = rng.randrange(nrec + DEVICES * len(MC_RECORDERS))
        return k, ("mcrmsg-%d" % (k - nrec) if k >= nrec else "rmsg-%d" % k)

    def detectors(self):
        """Switches between the two detectors at any moment, recording or not: the clean and the
        several-channel recorders go back to the level detector after a while; the others also
        get names that are no detector, no name, a number, and the spectral settings."""
        rng = self.detrng
        for t in self.times(8, 210, rng):
            self.counted(t, "detector")
            k, target = self.any_recorder(rng)
            if k >= DEVICES * RECORDERS_PER_DEVICE or is_clean(k):
                self.at(t, target, "detector spectral")
                self.at(t + rng.uniform(5, 400), target, "detector level")
                continue
            choice = rng.randrange(8)
            if choice < 4:
                self.at(t, target, "detector %s" % rng.choice(("spectral", "level")))
            elif choice == 4:
                self.at(t, target, rng.choice(("detector foo", "detector", "detector 3", "detector Spectral")))
            else:
                sel = rng.choice(("fluxthresh", "fluxadapt"))
                self.at(t, target, "%s %s" % (sel, fmt(rng.choice(EXTREMES))))

    def memories(self):
        """The recorders' memory while their rings wrap and their arrays are resized: asked for
        (get, count, dump, with any K), forgotten, given other room, printed, written as takes
        into the patch's folder (relative names, -bytes 2, 3, 4 and wrong ones) and read back
        (takes of the recorder itself or of another one, of another channel count, missing
        files, the patch file itself)."""
        rng = self.memrng
        for t in self.times(12, 230, rng):
            self.counted(t, "memory")
            target = self.any_recorder(rng)[1]
            choice = rng.randrange(10)
            if choice < 3:
                self.at(t, target, "get %s" % fmt(rng.choice((0, 1, 2, 5, 40, -1, 1e30, 0.5, INF, -INF))))
            elif choice == 3:
                self.at(t, target, rng.choice(("count", "dump", "print", "forget")))
            elif choice == 4:
                self.at(t, target, "memory %s" % fmt(rng.choice((0, 1, 3, 1024, 1e9, -5, INF))))
                self.at(t + rng.uniform(50, 400), target, "memory %s" % fmt(RECORDER["memory"]["default"]))
            elif choice < 8:
                take = "take-%d.wav" % rng.randrange(4)
                flags = rng.choice(("", "", "-bytes 2 ", "-bytes 3 ", "-bytes 4 ", "-bytes 7 "))
                self.at(t, target, "write %s%s" % (flags, take))
            else:
                self.at(t, target, "read %s" % rng.choice(("take-0.wav", "take-1.wav", "take-2.wav",
                                                             "take-3.wav", "none.wav", "stress.pd")))

    def create(self, t, name, kind, size):
        """A new array in [pd arr-NAME], which is cleared first: a subpatch never holds two
        arrays, so two arrays share a name only after a rename to another's name (Pd 0.53 reads
        freed memory when a message to a name bound twice renames one of them)."""
        self.at(t, "pd-arr-" + name, "clear")
        self.at(t, "pd-arr-" + name, "obj 10 10 %s %s %d" % (kind, name, size))

    def doomed(self, t):
        rng = self.rng
        self.counted(t, "doom")
        blk = " ".join(fmt(v) for v in rng.choice(DOOMED_BLOCKS))
        other = rng.choice([a[0] for a in ARRAYS])
        lines = [("pd-doomed", "clear"),
                 ("pd-doomed", "obj 10 10 block~ " + blk),
                 ("pd-doomed", "obj 10 40 pd victim"),
                 ("pd-doomed", "obj 10 70 bang~"),            # after the victim: runs first
                 ("pd-doomed", "obj 10 100 s doomtick"),
                 ("pd-doomed", "connect 2 0 3 0"),
                 ("pd-victim", "obj 10 10 noise~"),
                 ("pd-victim", "obj 10 40 kerfgrab~ " + STABLE[0]),
                 ("pd-victim", "obj 10 70 r doomgo"),
                 ("pd-victim", "connect 2 0 1 0"),
                 ("pd-victim", "obj 10 100 s doomrep"),
                 ("pd-victim", "connect 1 2 3 0"),
                 ("pd-victim", "obj 150 40 kerfgrab~ " + other),
                 ("pd-victim", "connect 2 0 4 0"),
                 ("pd-victim", "obj 150 100 kerfvoice~ " + other),
                 ("pd-victim", "obj 150 130 kerfvoice~ " + STABLE[0]),
                 ("pd-victim", "obj 150 160 r doomp"),
                 ("pd-victim", "connect 7 0 5 0"),
                 ("pd-victim", "connect 7 0 6 0"),
                 ("pd-victim", "connect 0 0 4 0"),
                 ("pd-victim", "connect 0 0 1 0"),           # a signal line: the chain is rebuilt
                 ("doomflag", "0"),
                 ("doomarm", "1"),
                 ("doomgo", "start"),
                 ("doomp", fmt(rng.choice((1, -1, 0.5, 3)))),
                 ("doomp", "cuepoints %s %s" % (rng.randrange(8000), rng.randrange(8000))),
                 ("c-doom_made", "bang")]
        self.counters.add("doom_made")
        for receiver, text in lines:
            self.at(t, receiver, text)

    def recorder_message(self, t, r):
        rng = self.rng
        target = "rmsg-%d" % r
        self.counted(t, "recorder_msg")
        if is_clean(r):
            sel, default = rng.choice(RECORDER_DEFAULTS)
            self.at(t, target, "%s %s" % (sel, fmt(rng.choice(EXTREMES))))
            self.at(t + rng.uniform(5, 150), target, "%s %s" % (sel, fmt(default)))
            return
        choice = rng.randrange(10)
        if choice < 4:
            sel, _ = rng.choice(RECORDER_DEFAULTS)
            self.at(t, target, "%s %s" % (sel, fmt(rng.choice(EXTREMES))))
        elif choice == 4:
            self.at(t, target, fmt(rng.choice(EXTREMES)))       # a float at the signal inlet
        elif choice < 8:
            self.at(t, target, rng.choice(("start", "reset", "draw")))
        else:
            self.at(t, target, rng.choice(("bang", "list 1 2 3", "foo 1", "attackstep",
                                           "attackstep foo", "timeconstant 1 2")))

    def player_message(self, t, p):
        rng = self.rng
        target = "pmsg-%d" % p if rng.random() < 0.9 else "pmsg-all"
        self.counted(t, "player_msg")
        choice = rng.randrange(16)
        if choice < 3:
            self.at(t, target, fmt(rng.choice(SPEEDS + [-INF, 0, 1e-30, -1e38, 3.99])))
        elif choice == 3:
            self.at(t, target, "minspeed %s" % fmt(rng.choice((0, 0, INF, -0.125, 0.125, 1e-30, 2))))
        elif choice == 4:
            self.at(t, target, "compensation %s" % fmt(rng.choice((INF, -INF, 0, 1, 0.5, 7))))
        elif choice == 5:
            self.at(t, target, "interrupt %s" % fmt(rng.choice((-1, 0, 1, 0.5, 2, INF, -INF))))
        elif choice == 6:
            self.at(t, target, "test")
        elif choice < 10:
            a, b = rng.choice(HOSTILE_PAIRS) if rng.random() < 0.8 else random_pair(rng)
            self.at(t, target, "cuepoints %s %s" % (fmt(a), fmt(b)))
        elif choice == 10:
            self.at(t, "trig-p%d" % p, "bang")
        elif choice == 11:
            self.at(t, target, rng.choice(("bang", "cuepoints 1", "cuepoints foo 2",
                                           "list 1 2", "speed 2")))
        elif choice == 12:
            self.at(t, target, "voices %s" % fmt(rng.choice((1, 2, VOICES, 8, 64, 0, 70, -1, 2.5, INF))))
        elif choice == 13:
            self.at(t, target, "stop")
        elif choice == 14:
            self.at(t, target, "set %s" % rng.choice((player_array(p), player_array(p), "ringA", "ringD",
                                                     "nosuch")))
        else:
            a, b = rng.choice(HOSTILE_PAIRS) if rng.random() < 0.8 else random_pair(rng)
            self.at(t, target, "list %s %s %s" % (fmt(a), fmt(b), fmt(rng.choice(SPEEDS + [0, -INF]))))

    def player_list(self, t, p):
        rng = self.rng
        self.counted(t, "player_list")
        choice = rng.randrange(8)
        if choice < 6:
            a, b = rng.choice(HOSTILE_PAIRS) if rng.random() < 0.8 else random_pair(rng)
            self.at(t, "pcue-%d" % p, "%s %s" % (fmt(a), fmt(b)))
        else:
            self.at(t, "pcue-%d" % p, rng.choice(("5", "1 2 3", "bang", "list foo 2")))

    def restore(self, t):
        self.counted(t, "restore")
        for name, kind, size in ARRAYS:
            self.create(t, name, kind, size)
        for sel, value in RECORDER_DEFAULTS + STRESS_SPECTRAL:
            self.at(t, "rmsg-all", "%s %s" % (sel, fmt(value)))
        self.at(t, "rmsg-all", "detector level")
        self.at(t, "pmsg-all", "minspeed %s" % fmt(PLAYER["minspeed"]["default"]))
        self.at(t, "pmsg-odd", "minspeed 0")
        self.at(t, "pmsg-all", "compensation %s" % fmt(PLAYER["compensation"]["default"]))
        self.at(t, "pmsg-all", "1")
        self.at(t, "blk-%d" % DEVICES, "1")
        for d in range(1, DEVICES + 1):
            self.at(t, "bad-%d" % d, "0")
            self.at(t, "nan-%d" % d, "0")
            self.at(t, "trig-%d" % d, "bang")

    def render(self):
        lines, now = [], 0.0
        for t, _, receiver, text in sorted(self.events):
            wait = round(t - now, 2)
            now = t
            head = ("%s " % fmt(wait)) if wait > 0 else ""
            lines.append("%s%s %s;" % (head, receiver, text) if text else "%s%s;" % (head, receiver))
        return "\n".join(lines) + "\n"


def write(outdir, seconds=4.0, seed=1):
    """Writes the patch and its schedule into outdir; returns the patch's path."""
    schedule = Schedule(seconds, seed)
    schedule.make()
    patch = Patch(seed).build(schedule.counters)
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, SCHEDULE), "w") as f:
        f.write(schedule.render())
    path = os.path.join(outdir, PATCH)
    with open(path, "w") as f:
        f.write(patch)
    return path


def main(argv=None):
    ap = argparse.ArgumentParser(description="write the kerf stress patch and its schedule")
    ap.add_argument("outdir")
    ap.add_argument("--seconds", type=float, default=4.0, help="logical seconds to run")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)
    print(write(args.outdir, args.seconds, args.seed))


if __name__ == "__main__":
    main()
