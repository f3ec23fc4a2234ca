"""kerfgrab~ in the real Pd: loading, creation, the console, the setters and
their floors, the decay arithmetic, "start", "reset" and "draw".

"draw" and "reset" end a recording as silence does, with an end report; "draw"
also sets the reported position to the write position, and a setter
given NaN keeps the value it had.

Every setter is observed through behaviour: whether a block of a given level
is an attack, or in which block a recording ends.  All cases of a table share
one Pd run, one device canvas each.
"""

import unittest

from recorder_fixtures import (DEFAULT_SILENCETHRESH, VERSION_LINE, Blocks, Patch, Recorder,
                               RecorderTestCase, RingModel, attack, clear_of, const, decay_factor,
                               end, f32_down, f32_up, hold_blocks, level, marks, noise, ones,
                               silence, silence_end, amplitude)

SR, N_BLOCK = 44100, 64
HOLD = hold_blocks(SR, N_BLOCK)            # 49
RING = 1030                                # N = 1024, elements 1025 ... 1029 beyond it
MASK = 1023


def send(rec, messages):
    """messages: (when, text) with when "load" or a block; text None = NaN."""
    for when, text in messages:
        if isinstance(text, tuple) and text[1] is None:
            rec.nan_at(when, text[0])
        elif when == "load":
            rec.at_load(text)
        else:
            rec.at(when, text)


def NAN(selector):
    return (selector, None)


class DesignArithmetic(unittest.TestCase):
    """The fixtures' formulas against numbers worked out by hand."""

    def test_decay_and_hold_tables(self):
        self.assertAlmostEqual(decay_factor(44100, 64, 150), 0.990372, places=6)
        self.assertAlmostEqual(decay_factor(48000, 64, 150), 0.991151, delta=1e-6)
        self.assertEqual(decay_factor(44100, 64, 0), 0.0)
        self.assertGreater(decay_factor(44100, 64, -100), 1.0)
        for sr, n, h in ((44100, 64, 49), (48000, 64, 53), (96000, 64, 107), (44100, 1024, 3),
                         (44100, 2048, 1), (44100, 4096, 1), (8000, 64, 8)):
            self.assertEqual(hold_blocks(sr, n), h, (sr, n))


class Loading(RecorderTestCase, unittest.TestCase):
    """The version line once at load, then nothing: not for objects without
    an array, not at their dsp calls, not for their messages."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.bare = []
        for block in (64, 256, 8):
            d = p.device(block=block)
            rec = Recorder(p, d)                       # [kerfgrab~], no array
            rec.feed(const(block * 8, amplitude(90)))   # loud: an attack if anything were bound
            per = max(1, 64 // block)
            for i, msg in enumerate(("start", "attackthresh 40", "attackstep 0.5", "silencethresh -10",
                                     "timeconstant 0", "reset", "start")):
                rec.at(per * (i + 1), msg)
            cls.bare.append(rec)
        d = p.device()
        cls.bound = Recorder(p, d, "msgring", size=RING, init=marks(RING))
        sig = Blocks(64, 12, lambda b: noise(64, 40, b))
        sig[5] = noise(64, 80, 99)                      # a level attack
        cls.sig = sig
        cls.bound.feed(sig.samples())
        d.at(8, None, "; pd dsp 0; pd dsp 1")           # a dsp call during a recording
        d.at(10, None, "; pd dsp 0; pd dsp 1")
        cls.result = p.run()

    def test_version_line_once_at_load(self):
        self.assertEqual(self.result.output("load"), [VERSION_LINE])

    def test_nothing_else_printed(self):
        for phase in ("init", "dsp", "run", "end"):
            self.assertEqual(self.result.output(phase), [], phase)

    def test_object_without_array_does_nothing(self):
        for rec in self.bare:
            self.assertReports(self.result, rec, [])

    def test_object_with_array_records(self):
        # the level attack in block 5 starts a recording, reported at 0; the
        # dsp calls before blocks 8 and 10 leave it running; the
        # input is silent from block 12 on, and the hold (49 blocks) outlasts
        # the run, so every computed block is recorded
        count = self.bound.computed_blocks()
        self.assertTrue(self.sig.level(5) > 70 + 0.1 and self.sig.level(4) < 70 - 0.1)
        self.assertEqual(self.bound.reports(self.result)[:2], attack(5, 0))
        m = RingModel(marks(RING))
        wp = m.start(0, self.sig[4], self.sig[5])
        for b in range(6, count):
            wp = m.record(wp, self.sig[b])
        self.assertLess(count, 5 + HOLD)
        self.assertArray(self.result.array("msgring"), m.a, "msgring")


class Console(RecorderTestCase, unittest.TestCase):
    """"draw" without an array reports through bug(); a missing array is
    reported at dsp; a bound one prints nothing."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        d = p.device()
        cls.noname = Recorder(p, d)
        cls.noname.at(2, "draw")
        cls.missing = Recorder(p, d, "nosuchdraw")
        cls.missing.at(3, "draw")
        cls.bound = Recorder(p, d, "drawring", size=RING)
        cls.bound.at(4, "draw")
        cls.result = p.run(blocks=6)

    def test_lines(self):
        r = self.result
        self.assertEqual(r.output("load"), [VERSION_LINE])
        self.assertEqual(r.output("dsp"), ["error: kerfgrab~: nosuchdraw: no such array"])
        self.assertEqual([(l.block, l.raw) for l in r.lines("run")],
                         [(2, "error: consistency check failed: kerfgrab~ redraw"),
                          (3, "error: consistency check failed: kerfgrab~ redraw")])
        self.assertEqual(r.bugs(), ["kerfgrab~ redraw"] * 2)
        self.assertEqual(r.output("end"), [])


# ------------------------------------------------------------------------------------------
# Setters, observed through behaviour.  A message is (when, text); NAN(sel) sends "sel NaN".

def L(db):
    """A constant block of about `db` dB."""
    return const(N_BLOCK, amplitude(db))


EXACT100 = ones(N_BLOCK)             # level exactly 100 dB

# attackthresh: blocks 0, 1 silent, block 2 at the level given, then silence.
# (messages, block 2, attack in block 2?)
ATTACKTHRESH = [
    ([], L(70.5), True),                                   # default 70
    ([], L(69.5), False),
    ([("load", "attackthresh 40")], L(65), True),          # 40 acts as 60 ...
    ([("load", "attackthresh 40")], L(59), False),         # ... so 59 dB is no attack
    ([("load", "attackthresh 60")], L(60.5), True),        # the floor itself is stored
    ([("load", "attackthresh 60")], L(59.5), False),
    ([("load", "attackthresh 95")], L(95.5), True),        # no upper limit
    ([("load", "attackthresh 95")], L(94.5), False),
    ([("load", "attackthresh -1e+309")], L(61), True),     # -inf acts as 60
    ([("load", "attackthresh -1e+309")], L(59), False),
    ([("load", "attackthresh 1e+309")], EXACT100, False),  # +inf: nothing is an attack
    ([("load", "attackthresh 100")], EXACT100, False),     # strict: L = threshold is none
    ([("load", ["attackthresh", f32_down(100.0)])], EXACT100, True),
    ([("load", "attackthresh 95"), ("load", NAN("attackthresh"))], L(95.5), True),  # NaN keeps 95
    ([("load", "attackthresh 95"), ("load", NAN("attackthresh"))], L(94.5), False),
    ([("load", "attackthresh 80"), ("load", "attackthresh 40")], L(65), True),      # the last one counts
    ([(2, "attackthresh 95")], L(90), False),             # a setter acts from the next block on
    ([(3, "attackthresh 95")], L(90), True),
]

# attackstep, with "timeconstant 0" (x_decay 0: the envelope is the previous
# block's level): blocks 0, 1 silent, block 2, block 3, then silence.
# (messages, block 2, block 3, attack in block 3?)
ATTACKSTEP = [
    ([], L(69.5), L(75.0), False),                         # default 6: a rise of 5.5
    ([], L(69.5), L(76.0), True),                          # 6.5
    ([("load", "attackstep 0.5")], L(69.5), L(70.25), False),   # 0.5 acts as 1: 0.75 is no attack
    ([("load", "attackstep 0.5")], L(69.5), L(70.75), True),    # 1.25
    ([("load", "attackstep 1")], L(69.5), L(70.75), True),
    ([("load", "attackstep 1")], L(69.5), L(70.25), False),
    ([("load", "attackstep -1e+309")], L(69.5), L(70.75), True),
    ([("load", "attackstep -1e+309")], L(69.5), L(70.25), False),
    ([("load", "attackstep 10")], L(69.5), L(80.0), True),
    ([("load", "attackstep 10")], L(69.5), L(79.0), False),
    ([("load", "attackstep 10"), ("load", NAN("attackstep"))], L(69.5), L(80.0), True),
    ([("load", "attackstep 10"), ("load", NAN("attackstep"))], L(69.5), L(79.0), False),
    ([("load", "attackstep 100")], silence(N_BLOCK), EXACT100, False),   # strict: rise = step
    ([("load", ["attackstep", f32_down(100.0)])], silence(N_BLOCK), EXACT100, True),
    ([("load", "attackstep 1e+309")], silence(N_BLOCK), EXACT100, False),
]

# silencethresh: "start" before block 1, block 1 at exactly 100 dB, silence
# after, default time constant: the end comes in the first block after the
# hold whose envelope is below the threshold in force.
# (messages, the threshold in force)
SILENCETHRESH = [
    ([], 50.0),
    ([("load", "silencethresh -10")], 20.0),               # the floor
    ([("load", "silencethresh -1e+309")], 20.0),
    ([("load", "silencethresh 20")], 20.0),
    ([("load", "silencethresh 30")], 30.0),
    ([("load", "silencethresh 60")], 60.0),
    ([("load", "silencethresh 99")], 99.0),                # below the envelope once the hold ends
    ([("load", "silencethresh 1e+309")], float("inf")),
    ([("load", "silencethresh 30"), ("load", NAN("silencethresh"))], 30.0),
    ([("load", "silencethresh 30"), (20, NAN("silencethresh"))], 30.0),
]

# timeconstant: "start" before block 1, block 1 at exactly 100 dB, silence
# after, silencethresh 50.  (block size, messages, the time constant in force
# from block 2 on, computed with the sample rate and block size of the dsp call)
TIMECONSTANT = [
    (64, [], 150.0),
    (64, [("load", "timeconstant 300")], 300.0),           # before any dsp call: used by dsp
    (64, [(1, "timeconstant 120")], 120.0),                # after dsp: x_sr and 1/n of that call
    (64, [(2, "timeconstant 1000")], 1000.0),
    (256, [(2, "timeconstant 300")], 300.0),
    (1024, [("load", "timeconstant 500")], 500.0),
    (64, [("load", "timeconstant 0")], 0.0),               # no memory: the end comes with the hold
    (64, [("load", "timeconstant -10")], -10.0),           # grows until flushed at 2^65
    (64, [("load", "timeconstant 1e+309")], float("inf")),  # factor 1: no end
    (64, [("load", "timeconstant 300"), ("load", NAN("timeconstant"))], 300.0),
    (64, [("load", NAN("timeconstant"))], 150.0),
]
LONG = 620          # blocks of 64 the setter run computes


class Setters(RecorderTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.cases = {}

        def new(kind, i, block=N_BLOCK, length=None):
            d = p.device(block=block, length=length)
            rec = Recorder(p, d, "%s%d" % (kind, i), size=RING, name="%s%d" % (kind, i))
            return rec

        for i, (msgs, b2, want) in enumerate(ATTACKTHRESH):
            rec = new("athr", i, length=5)
            sig = Blocks(N_BLOCK, 5)
            sig[2] = b2
            rec.feed(sig.samples())
            send(rec, msgs)
            cls.cases[("attackthresh", i)] = (rec, sig)
        for i, (msgs, b2, b3, want) in enumerate(ATTACKSTEP):
            rec = new("astep", i, length=6)
            sig = Blocks(N_BLOCK, 6)
            sig[2], sig[3] = b2, b3
            rec.feed(sig.samples())
            rec.at_load("timeconstant 0")
            send(rec, msgs)
            cls.cases[("attackstep", i)] = (rec, sig)
        for i, (msgs, thr) in enumerate(SILENCETHRESH):
            rec = new("sthr", i, length=LONG)
            rec.feed(silence(N_BLOCK) + ones(N_BLOCK))
            rec.at(1, "start")
            send(rec, msgs)
            cls.cases[("silencethresh", i)] = (rec, None)
        for i, (block, msgs, t) in enumerate(TIMECONSTANT):
            rec = new("tc", i, block=block, length=LONG * 64 // block)
            rec.at_load("silencethresh 50")
            rec.feed(silence(block) + ones(block))
            rec.at(1, "start")
            send(rec, msgs)
            cls.cases[("timeconstant", i)] = (rec, None)
        # exact boundary of the silence threshold: x_decay 0, so the envelope is
        # the block's level, exactly 100 while the input is +-1, 0 after block 80
        cls.exact = {}
        for thr in (100.0, f32_up(100.0)):
            rec = new("sexact", len(cls.exact), length=90)
            rec.feed(silence(N_BLOCK) + ones(80 * N_BLOCK, alternate=True))
            rec.at_load("timeconstant 0")
            rec.at_load(["silencethresh", thr])
            rec.at(1, "start")
            cls.exact[thr] = rec
        cls.result = p.run()

    def test_attackthresh(self):
        for i, (msgs, b2, want) in enumerate(ATTACKTHRESH):
            with self.subTest(messages=msgs, level=round(self.cases[("attackthresh", i)][1].level(2), 3)):
                rec, sig = self.cases[("attackthresh", i)]
                self.assertEqual(rec.starts(self.result), [(2, 0.0)] if want else [])

    def test_attackthresh_cases_are_clear(self):
        for msgs, b2, want in ATTACKTHRESH:
            if b2 is not EXACT100:
                for thr in (60, 70, 95):
                    clear_of(self, level(b2), thr, 0.1)

    def test_attackstep(self):
        for i, (msgs, b2, b3, want) in enumerate(ATTACKSTEP):
            rec, sig = self.cases[("attackstep", i)]
            with self.subTest(messages=msgs, rise=round(sig.level(3) - sig.level(2), 3)):
                self.assertEqual(rec.starts(self.result), [(3, 0.0)] if want else [])
                self.assertLessEqual(sig.level(2), 70)          # block 2 itself is no attack
                if b3 is not EXACT100:
                    for step in (1, 6, 10):
                        clear_of(self, sig.level(3) - sig.level(2), step, 0.1, "rise")

    def test_silencethresh(self):
        d = decay_factor(SR, N_BLOCK, 150)
        for i, (msgs, thr) in enumerate(SILENCETHRESH):
            rec, _ = self.cases[("silencethresh", i)]
            k, envs = silence_end(100.0, d, lambda k: 0.0, thr, HOLD)
            self.assertLess(1 + k, rec.computed_blocks())
            with self.subTest(messages=msgs, end_after=k):
                clear_of(self, envs[-1], thr, 1e-3, "envelope")
                self.assertReports(self.result, rec, attack(1, 0) + end(1 + k, (128 + 64 * k) & MASK))

    def test_silencethresh_floor_makes_a_difference(self):
        # the floor is not a no-op in these cases: 20 dB ends later than 30,
        # and a threshold of -10 would never end (levels never go below 0)
        d = decay_factor(SR, N_BLOCK, 150)
        k20, _ = silence_end(100.0, d, lambda k: 0.0, 20, HOLD)
        k30, _ = silence_end(100.0, d, lambda k: 0.0, 30, HOLD)
        self.assertGreater(k20, k30)
        self.assertLess(1 + k20, LONG)

    def test_silencethresh_exact_boundary(self):
        # E = 100 exactly while the input is +-1: a threshold of 100 is not
        # above it (no end until the silence in block 81), the next float is
        last = 80
        self.assertReports(self.result, self.exact[100.0],
                           attack(1, 0) + end(last + 1, (128 + 64 * last) & MASK))
        self.assertReports(self.result, self.exact[f32_up(100.0)],
                           attack(1, 0) + end(1 + HOLD, (128 + 64 * HOLD) & MASK))

    def test_timeconstant(self):
        for i, (block, msgs, t) in enumerate(TIMECONSTANT):
            rec, _ = self.cases[("timeconstant", i)]
            d = decay_factor(SR, block, t)
            hold = hold_blocks(SR, block)
            count = rec.computed_blocks()
            k, envs = silence_end(100.0, d, lambda k: 0.0, DEFAULT_SILENCETHRESH, hold, limit=count)
            with self.subTest(block=block, messages=msgs, decay=d, end_after=k):
                if k is None or 1 + k >= count:
                    want = attack(1, 0)
                else:
                    clear_of(self, envs[-1], DEFAULT_SILENCETHRESH, 1e-3, "envelope")
                    want = attack(1, 0) + end(1 + k, (2 * block + block * k) & MASK)
                self.assertReports(self.result, rec, want)

    def test_timeconstant_cases_differ(self):
        # the cases tell the formulas apart: each time constant ends in another block
        ends = {}
        for block, msgs, t in TIMECONSTANT:
            if block == 64 and t not in (0.0, float("inf")):
                k, _ = silence_end(100.0, decay_factor(SR, 64, t), lambda k: 0.0, 50, HOLD)
                ends.setdefault(k, set()).add(t)
        self.assertEqual(len(ends), len({t for b, m, t in TIMECONSTANT if b == 64} - {0.0, float("inf")}))


# ------------------------------------------------------------------------------------------

class StartResetDraw(RecorderTestCase, unittest.TestCase):
    """Input: noise at about 40 dB (no attack by level, below the silence
    threshold), so only "start" starts and only the hold delays an end."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.sig = Blocks(64, 30, lambda b: noise(64, 40, b))

        def new(name, size=RING, sig=None):
            d = p.device()
            rec = Recorder(p, d, name, size=size, init=marks(size), name=name)
            rec.feed((sig or cls.sig).samples())
            return rec

        cls.draw = new("drawrec")
        cls.draw.at(2, "start")
        cls.draw.at(5, "draw")            # blocks 2, 3, 4 recorded: write position 256
        cls.draw.at(8, "start")
        cls.reset = new("resetrec")
        cls.reset.at(2, "start")
        cls.reset.at(5, "reset")
        cls.reset.at(8, "start")
        cls.twice = new("twicerec")
        cls.twice.at(2, "start")
        cls.twice.at(2, "start")          # one request, one start
        # "reset" leaves the hold: after the start in block 2 and a reset, a
        # loud block in 10 (after silence) is no attack, one in 51 is
        sig = Blocks(64, 56)
        sig[10] = sig[51] = const(64, amplitude(80))
        cls.holdsig = sig
        cls.hold = new("holdrec", sig=sig)
        cls.hold.at(2, "start")
        cls.hold.at(4, "reset")
        # a start overrides the hold it finds and sets a new one: the end (x_decay 0,
        # quiet input) comes HOLD blocks after it
        cls.restart = new("restartrec")
        cls.restart.at_load("timeconstant 0")
        cls.restart.at(2, "start")
        cls.restart.at(4, "reset")
        cls.restart.at(8, "start")
        # "reset" leaves the envelope: 90 dB from block 2 on; reset before block
        # 61; a 94 dB block 61 rises by only 4 dB over the kept envelope
        esig = Blocks(64, 64, lambda b: const(64, amplitude(90)) if 2 <= b <= 60 else silence(64))
        esig[61] = const(64, amplitude(94))
        cls.envsig = esig
        cls.env = new("envrec", sig=esig)
        cls.env.at(61, "reset")
        # a dsp call clears the look-back buffer: a start in the next block
        # fades in silence, not the block before it
        cls.cleared = new("clearrec")
        cls.cleared.device.at(6, None, "; pd dsp 0; pd dsp 1")
        cls.cleared.at(6, "start")
        cls.cleared.at(8, "draw")             # freezes the ring
        cls.result = p.run()

    def test_draw_ends_with_a_report_and_moves_the_report_position(self):
        # "draw" ends the recording as silence does, at the write position 256; the
        # next start reports 256, where its fade-in goes; the quiet input ends its
        # recording when the hold has run out
        self.assertReports(self.result, self.draw, attack(2, 0) + end(4, 256) + attack(8, 256) +
                           end(8 + HOLD, (256 + 128 + 64 * HOLD) & MASK))
        m = RingModel(marks(RING))
        s = self.sig
        wp = m.start(0, s[1], s[2])
        for b in (3, 4):
            wp = m.record(wp, s[b])
        self.assertEqual(wp, 256)
        wp = m.start(wp, s[7], s[8])
        for b in range(9, 8 + HOLD + 1):
            wp = m.record(wp, s[b])
        self.assertArray(self.result.array("drawrec"), m.a, "drawrec")

    def test_reset_ends_with_a_report_and_restarts_at_zero(self):
        self.assertReports(self.result, self.reset, attack(2, 0) + end(4, 256) + attack(8, 0) +
                           end(8 + HOLD, (128 + 64 * HOLD) & MASK))
        m = RingModel(marks(RING))
        s = self.sig
        wp = m.start(0, s[1], s[2])
        for b in (3, 4):
            wp = m.record(wp, s[b])
        wp = m.start(0, s[7], s[8])
        for b in range(9, 8 + HOLD + 1):
            wp = m.record(wp, s[b])
        self.assertArray(self.result.array("resetrec"), m.a, "resetrec")

    def test_dsp_call_clears_the_look_back_buffer(self):
        s = self.sig
        self.assertReports(self.result, self.cleared, attack(6, 0) + end(7, 192))
        m = RingModel(marks(RING))
        wp = m.start(0, silence(64), s[6])
        wp = m.record(wp, s[7])
        ring = self.result.array("clearrec")
        self.assertArray(ring[0:64], [0.0] * 64, "silence faded in")
        self.assertArray(ring, m.a, "clearrec")

    def test_two_requests_one_start(self):
        self.assertReports(self.result, self.twice, attack(2, 0) + end(2 + HOLD, (128 + 64 * HOLD) & MASK))

    def test_reset_keeps_the_hold(self):
        self.assertGreater(self.holdsig.level(10), 70 + 6)
        self.assertEqual(2 + HOLD, 51)
        self.assertReports(self.result, self.hold, attack(2, 0) + end(3, 192) + attack(51, 0))

    def test_start_overrides_the_hold_and_sets_a_new_one(self):
        k = HOLD
        self.assertReports(self.result, self.restart,
                           attack(2, 0) + end(3, 192) + attack(8, 0) + end(8 + k, (128 + 64 * k) & MASK))

    def test_reset_keeps_the_envelope(self):
        # with the envelope at 90 dB, 94 dB is a rise of 4 < 6: no attack
        self.assertLess(self.envsig.level(61) - self.envsig.level(60), 6 - 0.1)
        self.assertGreater(self.envsig.level(61), 70 + 6 + 0.1)    # an attack over an envelope of 0
        self.assertReports(self.result, self.env, attack(2, 0) + end(60, (128 + 64 * 58) & MASK))


class DrawAndResetReportTheEnd(RecorderTestCase, unittest.TestCase):
    """"draw" and "reset" end a recording as silence does, through the
    notifier: a start still to be reported first, then the end at the write
    position where the recording stopped, then 0. While idle with nothing to
    report they send nothing. A report still to go out keeps its position.

    Messages "between a block and its report" come from a [bang~] counter in a
    device canvas made after the recorders' (Pd computes the last made of the
    top canvas's subpatches first): its clock, set during the tick before the
    recorders' notifiers, runs first (kerfpd's at() lands after both)."""

    @classmethod
    def setUpClass(cls):
        p = Patch()
        cls.make_recorders(p)
        ticker = p.device()
        bang, count, plus = ticker.obj("bang~"), ticker.obj("f"), ticker.obj("+ 1")
        ticker.connect(bang, 0, count, 0)
        ticker.connect(count, 0, plus, 0)
        ticker.connect(plus, 0, count, 1)
        sel = ticker.obj("sel 2 51")     # after ticks 2 and 51, before the reports of those blocks
        ticker.connect(count, 0, sel, 0)
        ticker.watch(sel, 0, "ticker.at2")
        ticker.connect(sel, 0, ticker.msg("; kerfdrawat2 draw; kerfresetat2 reset"), 0)
        ticker.connect(sel, 1, ticker.msg("; kerfresetat51 reset"), 0)
        cls.result = p.run()

    @classmethod
    def make_recorders(cls, p):
        def new(name, receive=None):
            d = p.device()
            rec = Recorder(p, d, name, size=1030, name=name)
            rec.feed(Blocks(64, 64).samples())       # silence: only "start" starts
            rec.at_load("timeconstant 0")          # the end comes as the hold runs out
            if receive:
                d.connect(d.obj("r " + receive), 0, rec.obj, 0)
            return rec

        # the attack block 2 (written 0 ... 127) is stopped before its start is reported
        cls.pending_draw = new("pendraw", "kerfdrawat2")
        cls.pending_draw.at(2, "start")
        cls.pending_draw.at(6, "start")
        cls.pending_reset = new("penreset", "kerfresetat2")
        cls.pending_reset.at(2, "start")
        cls.pending_reset.at(6, "start")
        # the end by silence in block 51 (at 128 + 64 * 49 = 3264, ring index 192), then "reset"
        # before the notifier sends it
        cls.end_reset = new("endreset", "kerfresetat51")
        cls.end_reset.at(2, "start")
        cls.end_reset.at(55, "start")
        # "draw" in answer to the start's position, inside the notifier
        cls.nested = new("nesteddraw")
        d = cls.nested.device
        tb, box = d.obj("t b"), d.msg("draw")
        d.connect(cls.nested.obj, 0, tb, 0)
        d.connect(tb, 0, box, 0)
        d.connect(box, 0, cls.nested.obj, 0)
        cls.nested.at(2, "start")
        # idle: never started; and after an end
        cls.idle = new("idledr")
        for b, m in ((3, "draw"), (4, "reset"), (5, "draw")):
            cls.idle.at(b, m)
        cls.after = new("afterdr")
        for b, m in ((2, "start"), (4, "draw"), (6, "draw"), (7, "reset"), (8, "draw")):
            cls.after.at(b, m)

    def test_the_ticker_runs_before_the_notifiers(self):
        first = self.result.timeline("ticker.at2", "pendraw.start")[:2]
        self.assertEqual(first, [(2, "ticker.at2", "bang"), (2, "pendraw.start", 0.0)])

    def test_a_pending_start_goes_out_first(self):
        # then the next start reports where its fade-in goes: 128 after "draw", 0 after "reset"
        self.assertReports(self.result, self.pending_draw, attack(2, 0) + end(2, 128) + attack(6, 128) +
                           end(6 + HOLD, (128 + 128 + 64 * HOLD) & 1023))
        self.assertReports(self.result, self.pending_reset, attack(2, 0) + end(2, 128) + attack(6, 0) +
                           end(6 + HOLD, (128 + 64 * HOLD) & 1023))

    def test_a_pending_end_keeps_its_position(self):
        self.assertEqual(2 + HOLD, 51)
        self.assertReports(self.result, self.end_reset, attack(2, 0) + end(51, 192) + attack(55, 0))

    def test_draw_in_answer_to_a_start(self):
        self.assertReports(self.result, self.nested, attack(2, 0) + end(2, 128))

    def test_idle_stays_silent(self):
        self.assertReports(self.result, self.idle, [])
        self.assertReports(self.result, self.after, attack(2, 0) + end(3, 192))


if __name__ == "__main__":
    unittest.main()
