"""Self-test of the real-host harness (kerfpd) with Pd's own objects only.

Every expected value here is worked out by hand from Pd's documented behaviour
and the harness's block numbering (see kerfpd's module doc).
"""

import math
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kerfpd  # noqa: E402
from kerfpd import (FLOAT_TEMPLATE_BAD, FLOAT_TEMPLATE_PLAIN, Patch, PdError,  # noqa: E402
                    PdNotFound, PdPatchError, PdTimeout, diff_f32, f32, f32_bits, same_f32)

INF, NAN = math.inf, math.nan
HOST = kerfpd.host()        # the pd under test: its version and float size


def ramp(n):
    """1, 2, ..., n: sample i holds i + 1, so a value names its position."""
    return [float(i + 1) for i in range(n)]


def counter(d):
    """A [bang~] -> [f] x [+ 1] counter in device d: reports 0, 1, 2, ...
    after each tick in which d computed; returns the [f]."""
    bang, f, plus = d.obj("bang~"), d.obj("f"), d.obj("+ 1")
    d.connect(bang, 0, f, 0)
    d.connect(f, 0, plus, 0)
    d.connect(plus, 0, f, 1)
    return f


class Float32Helpers(unittest.TestCase):
    def test_rounding_and_bits(self):
        self.assertEqual(f32(0.1), 0.10000000149011612)
        self.assertEqual(f32(16777217.0), 16777216.0)
        self.assertEqual(f32(1e39), INF)
        self.assertEqual(f32(-1e39), -INF)
        self.assertEqual(f32(3.4028235e38), 3.4028234663852886e38)
        self.assertEqual(f32_bits(-0.0), 0x80000000)
        self.assertEqual(f32_bits(1.0), 0x3F800000)
        self.assertEqual(f32_bits(1e-45), 0x00000001)
        self.assertEqual(kerfpd.from_bits(0x7F7FFFFF), 3.4028234663852886e38)

    def test_comparison(self):
        self.assertTrue(same_f32(NAN, NAN))
        self.assertFalse(same_f32(NAN, 0.0))
        self.assertTrue(same_f32(0.0, -0.0))
        self.assertFalse(same_f32(0.0, -0.0, signed_zero=True))
        self.assertTrue(same_f32(0.1, 0.10000000149011612))
        self.assertIsNone(diff_f32([1.0, NAN, -0.0], [1.0, NAN, -0.0], signed_zero=True))
        self.assertIn("index 2", diff_f32([1.0, NAN, 0.0], [1.0, NAN, -0.0], signed_zero=True))
        self.assertIn("length", diff_f32([1.0], [1.0, 2.0]))

    def test_typed_numbers(self):
        self.assertEqual(kerfpd.pd_number(0.1), "0.10000000149011612")
        self.assertEqual(kerfpd.pd_number(INF), "1e+309")
        self.assertEqual(kerfpd.pd_number(-0.0), "-0.0")
        self.assertRaises(ValueError, kerfpd.pd_number, NAN)
        self.assertRaises(ValueError, kerfpd.pd_number, 1e-40)
        self.assertEqual(kerfpd.pd_text("; ring resize 100"), "\\; ring resize 100")
        self.assertEqual(kerfpd.pd_text(["cuepoints", 0, 0.5]), "cuepoints 0.0 0.5")


class InputTiming(unittest.TestCase):
    def test_identity_and_block_alignment(self):
        # [tabplay~] -> [tabwrite~] returns the input unchanged, and a
        # [snapshot~] banged by [bang~] after each computed tick reads the last
        # sample computed so far: of a ramp, (b + 1) * N after device block b.
        for n_block in (1, 8, 64, 256, 8192):
            with self.subTest(block=n_block):
                p = Patch()
                d = p.device(block=n_block)
                n = max(3 * n_block, 192)
                src = d.input(ramp(n))
                cap = d.capture(src, 0, n + 8)
                bang, snap = d.obj("bang~"), d.obj("snapshot~")
                d.connect(src, 0, snap, 0)
                d.connect(bang, 0, snap, 0)
                d.watch(snap, 0, "snap")
                r = p.run()
                self.assertEqual(r.capture(cap), ramp(n) + [0.0] * 8)
                # the run computes 4 blocks of N >= 64 (n + 8 samples), or 4
                # ticks of 64 / N blocks each; the 4th is past the ramp's end
                if n_block >= 64:      # one event per device block, at its end
                    want = [(b, float((b + 1) * n_block)) for b in range(3)] + [(3, 0.0)]
                else:                  # one per tick, tagged with its last block
                    per = 64 // n_block
                    want = [((k + 1) * per - 1, float(64 * (k + 1))) for k in range(3)] + [(4 * per - 1, 0.0)]
                self.assertEqual([(e.block, e.value) for e in r.watch("snap")], want)

    def test_input_from_a_later_block(self):
        # block 64, start 3: the first input sample is sample 192 of the run;
        # block 8, start 5 (inside a tick): the harness pads, sample 40.
        for n_block, start, first in ((64, 3, 192), (8, 5, 40), (256, 1, 256)):
            with self.subTest(block=n_block):
                p = Patch()
                d = p.device(block=n_block)
                src = d.input([7.0, 8.0], start=start)
                cap = d.capture(src, 0, first + 4)
                r = p.run()
                self.assertEqual(r.capture(cap), [0.0] * first + [7.0, 8.0, 0.0, 0.0])

    def test_capture_from_a_later_block(self):
        p = Patch()
        d = p.device(block=8)
        src = d.input(ramp(100))
        a = d.capture(src, 0, 10, start=3)      # samples 24 ... 33
        b = d.capture(src, 0, 10, start=8)      # samples 64 ... 73
        r = p.run()
        self.assertEqual(r.capture(a), [float(i + 1) for i in range(24, 34)])
        self.assertEqual(r.capture(b), [float(i + 1) for i in range(64, 74)])


class ExactRoutes(unittest.TestCase):
    BITS = [0x3F800000,   # 1.0
            0x7FC00001,   # quiet NaN with payload
            0xFFC12345,   # negative quiet NaN with payload
            0x7F800001,   # signalling NaN
            0x7F800000,   # +inf
            0x80000000,   # -0.0
            0x00000001,   # smallest denormal
            0x807FFFFF,   # largest negative denormal
            0x1F800000,   # 2^-64: below the [tabwrite~] flush limit
            0x20000000,   # 2^-63: kept
            0x5F7FFFFF,   # just below 2^65: kept
            0x60000000,   # 2^65: flushed by [tabwrite~]
            0x4B7FFFFF]   # 16777215

    def test_array_load_and_dump(self):
        # [soundfiler] read keeps every bit; write -bytes 4 multiplies by 1 under
        # flush-to-zero: denormals become zero of their sign, an sNaN turns quiet.
        p = Patch()
        p.array("a", bits=self.BITS)
        r = p.run()
        self.assertEqual(["%08x" % b for b in r.bits["a"]], ["%08x" % b for b in self.dumped()])

    def dumped(self):
        """BITS as a dump gives them back: a signalling NaN quiet, and where the host takes
        denormals as 0, the denormals zeros of their sign."""
        want = list(self.BITS)
        want[3] = 0x7FC00001
        if HOST.denormals_are_zero:
            want[6] = 0x00000000
            want[7] = 0x80000000
        return want

    def test_tabplay_is_exact_tabwrite_flushes(self):
        # [tabplay~] passes the bits on; [tabwrite~] stores +0.0 for magnitudes
        # below 2^-63 or from 2^65 (NaN, inf, -0.0 and denormals included), where
        # the host's [tabwrite~] flushes at all.
        p = Patch()
        p.array("b", size=len(self.BITS))
        d = p.device()
        src = d.input(bits=self.BITS)
        cap = d.capture(src, 0, len(self.BITS))
        copy = d.obj("tabwrite~ b")      # a second [tabwrite~], into a user array
        d.connect(src, 0, copy, 0)
        d.at(0, copy, "bang")
        r = p.run()
        if not HOST.tabwrite_flushes:
            # Pd for 64-bit ARM stores every value: what comes back is what the dump makes of
            # the values themselves (as in test_array_load_and_dump)
            want = self.dumped()
        elif HOST.double:
            # a double-precision [tabwrite~] applies the same test to the exponent of a double:
            # its limits lie far outside float32's range, so 2^-64 and 2^65 are kept; zeros, inf
            # and NaN still become +0.0. A float32 denormal is a normal double: kept where the
            # host keeps denormals; elsewhere it is 0 from the start, and no route out of Pd
            # tells it from 0
            want = [0x3F800000, 0, 0, 0, 0, 0, 0, 0, 0x1F800000, 0x20000000, 0x5F7FFFFF, 0x60000000,
                    0x4B7FFFFF]
            if not HOST.denormals_are_zero:
                want[6:8] = self.BITS[6:8]
        else:
            want = [0x3F800000, 0, 0, 0, 0, 0, 0, 0, 0, 0x20000000, 0x5F7FFFFF, 0, 0x4B7FFFFF]
        self.assertEqual([f32_bits(v) for v in r.capture(cap)], want)
        self.assertEqual(r.bits["b"], want)


class AtTiming(unittest.TestCase):
    def check_sig(self, n_block, changes, length):
        # [sig~] gets a new value at each block of `changes`: the capture shows it
        # from the first sample of that block on.
        p = Patch()
        d = p.device(block=n_block)
        sig = d.obj("sig~ 0")
        cap = d.capture(sig, 0, length * n_block)
        for block, value in changes:
            d.at(block, sig, [value])
        r = p.run()
        want, v = [], 0.0
        for i in range(length * n_block):
            for block, value in changes:
                if i == block * n_block:
                    v = value
            want.append(v)
        self.assertEqual(r.capture(cap), want)

    def test_sig_values_land_on_their_block(self):
        self.check_sig(64, [(1, 1.0), (2, 2.0), (5, 5.0)], 7)
        self.check_sig(256, [(1, 1.0), (2, 2.0), (5, 5.0)], 7)
        self.check_sig(8, [(8, 1.0), (16, 2.0), (40, 5.0)], 48)

    def test_inside_a_tick_is_refused(self):
        d = Patch().device(block=8)
        with self.assertRaises(ValueError):
            d.at(3, d.obj("sig~"), "1")

    def test_at_zero_and_at_load(self):
        # at_load comes before DSP is on, at(0) after: both before block 0.
        p = Patch()
        d = p.device(block=256)
        sig = d.obj("sig~ 0")
        cap = d.capture(sig, 0, 4)
        t = d.obj("t f")
        d.watch(t, 0, "m")
        d.at_load(sig, "5")
        d.at_load(t, "1")
        d.at(0, sig, "7")
        d.at(0, t, "2")
        r = p.run()
        self.assertEqual(r.capture(cap), [7.0] * 4)
        self.assertEqual([(e.block, e.tick, e.value) for e in r.events], [(-1, -1, 1.0), (-1, -1, 2.0)])

    def test_order_against_a_bang_counter(self):
        # The counter reports c after the tick that computed device block c; a
        # message at(b) lands after block b - 1's report and carries block b - 1.
        for n_block, blocks in ((8, (8, 16)), (64, (2, 3, 5)), (256, (2, 3, 5))):
            with self.subTest(block=n_block):
                p = Patch()
                d = p.device(block=n_block)
                d.watch(counter(d), 0, "count")
                t = d.obj("t f")
                d.watch(t, 0, "msg")
                for b in blocks:
                    d.at(b, t, [b + 0.5])
                r = p.run(blocks=blocks[-1] + 1)
                msgs = [(e.block, e.value) for e in r.watch("msg")]
                self.assertEqual(msgs, [(b - 1, b + 0.5) for b in blocks])
                tl = r.timeline()
                per = max(1, 64 // n_block)
                for b in blocks:
                    i = tl.index((b - 1, "msg", b + 0.5))
                    # the counter's report of the same tick comes just before it
                    self.assertEqual(tl[i - 1], (b - 1, "count", float((b - 1) // per)))

    def test_messages_at_one_block_keep_their_order(self):
        p = Patch()
        d = p.device()
        t = d.obj("t f")
        d.watch(t, 0, "m")
        for v in (3, 1, 2):
            d.at(4, t, [v])
        d.at(2, t, [9])
        r = p.run()
        self.assertEqual(r.timeline(), [(1, "m", 9.0), (3, "m", 3.0), (3, "m", 1.0), (3, "m", 2.0)])

    def test_several_devices_in_one_run(self):
        p = Patch()
        runs = []
        for n_block, block in ((8, 16), (64, 3), (256, 2), (1024, 1)):
            d = p.device(block=n_block)
            sig = d.obj("sig~ 0")
            cap = d.capture(sig, 0, (block + 1) * n_block)
            d.at(block, sig, "1")
            runs.append((n_block, block, cap))
        r = p.run()
        for n_block, block, cap in runs:
            self.assertEqual(r.capture(cap), [0.0] * (block * n_block) + [1.0] * n_block)


class Watches(unittest.TestCase):
    def test_exact_values_and_order(self):
        # [tabread] of an array with special values -> [t f f]: the right
        # outlet fires first, then the left; every value comes back exactly.
        vals = [16777215.0, f32(0.1), -0.0, INF, NAN, 16777216.0, -3.5e38]
        p = Patch()
        p.array("vals", values=vals)
        d = p.device()
        rd, t = d.obj("tabread vals"), d.obj("t f f")
        d.connect(rd, 0, t, 0)
        d.watch(t, 0, "left")
        d.watch(t, 1, "right")
        for i in range(len(vals)):
            d.at(i + 1, rd, [i])
        r = p.run()
        self.assertEqual([e.seq for e in r.events], list(range(2 * len(vals))))
        self.assertEqual([(e.tag, e.block) for e in r.events],
                         [(tag, i) for i in range(len(vals)) for tag in ("right", "left")])
        self.assertIsNone(diff_f32(r.values("left"), vals, signed_zero=True))
        self.assertIsNone(diff_f32(r.values("right"), vals, signed_zero=True))

    def test_typed_message_values(self):
        # numbers typed in a message box: -0 keeps its sign, 1e+309 is inf,
        # and the harness types floats so that they read back exactly.
        p = Patch()
        d = p.device()
        t = d.obj("t f")
        d.watch(t, 0, "m")
        d.at(1, t, "-0")
        d.at(1, t, "1e+309")
        d.at(1, t, [0.1])
        d.at(1, t, [-INF])
        d.at(1, t, [16777215])
        r = p.run()
        self.assertIsNone(diff_f32(r.values("m"), [-0.0, INF, f32(0.1), -INF, 16777215.0], signed_zero=True))

    def test_typed_infinity(self):
        # 1e+39 overflows a float32 but not a double: only 1e+309 is inf in
        # either float size (the watch log, float32, could not tell them apart)
        p = Patch()
        d = p.device()
        pr = d.obj("print T")
        d.at(1, pr, "1e+39")
        d.at(1, pr, [INF])
        d.at(1, pr, [-INF])
        r = p.run()
        # Pd for Windows prints "1.#INF" and three exponent digits
        inf, big = HOST.inf_text, "1e+%0*d" % (HOST.exponent_digits, 39)
        self.assertEqual(r.prints("T"), [big if HOST.double else inf, inf, "-" + inf])

    def test_bangs_and_other_messages(self):
        p = Patch()
        d = p.device()
        t = d.obj("t a")
        d.watch(t, 0, "any")
        for m in ("bang", "2.5", "foo 1 bar", "list 1 2", "symbol s"):
            d.at(1, t, m)
        r = p.run()
        got = [(e.kind, e.value, e.text) for e in r.watch("any")]
        self.assertEqual(got, [("bang", None, None), ("float", 2.5, None), ("other", None, "foo 1 bar"),
                               ("other", None, "1 2"), ("other", None, "symbol s")])

    def test_watch_sees_a_value_before_its_consequences(self):
        # outlet -> [+ 1] (watched) and the outlet itself watched: the watch of
        # the outlet is first in its fan-out, so 5 comes before 6.
        p = Patch()
        d = p.device()
        t, plus = d.obj("t f"), d.obj("+ 1")
        d.connect(t, 0, plus, 0)
        d.watch(plus, 0, "plus")
        d.watch(t, 0, "t")
        d.at(1, t, "5")
        r = p.run()
        self.assertEqual(r.timeline(), [(0, "t", 5.0), (0, "plus", 6.0)])

    def test_too_many_events(self):
        p = Patch(max_events=3)
        d = p.device()
        t = d.obj("t f")
        d.watch(t, 0, "m")
        for i in range(4):
            d.at(1, t, [i])
        with self.assertRaisesRegex(PdError, "more than 3 watch events"):
            p.run()


class Arrays(unittest.TestCase):
    def test_dump_after_resize_and_writes(self):
        p = Patch()
        p.array("a", values=[1.0, 2.0, 3.0])
        p.array("z", size=4)
        d = p.device()
        d.obj("table t 4")
        p.dump("t")
        d.at(1, "a", "resize 5")
        d.at(2, None, "; a 3 7 8; t 1 9; z resize 2")
        r = p.run()
        self.assertEqual(r.array("a"), [1.0, 2.0, 3.0, 7.0, 8.0])
        self.assertEqual(r.array("t"), [0.0, 9.0, 0.0, 0.0])
        self.assertEqual(r.array("z"), [0.0, 0.0])

    def test_missing_array(self):
        p = Patch()
        p.dump("nosuch")
        r = p.run()
        with self.assertRaises(KeyError):
            r.array("nosuch")


class Console(unittest.TestCase):
    def test_phases_and_prints(self):
        p = Patch()
        d = p.device()
        pr = d.obj("print TAG")
        d.at_load(pr, "hello 1.5")
        d.at(2, pr, [0.1])
        d.at(3, pr, "bang")
        r = p.run()
        self.assertEqual(r.prints("TAG"), ["hello 1.5", "0.1", "bang"])
        self.assertEqual(r.prints("TAG", "init"), ["hello 1.5"])
        self.assertEqual(r.output(), [])         # nothing else printed, in any phase
        self.assertIn("TAG: 0.1", r.console)     # the raw console keeps everything

    def test_pd_error_lines(self):
        # [tabwrite~] looks its array up in its dsp method: at DSP start and at
        # every rebuild; pd_error lines carry the "error: " prefix.
        p = Patch()
        d = p.device()
        d.obj("tabwrite~ nosuch")
        d.at(3, None, "; pd dsp 0; pd dsp 1")
        r = p.run()
        # Pd 0.55's [tabwrite~] no longer names itself in this line
        missing = "nosuch: no such array" if HOST.version >= (0, 55) else "tabwrite~: nosuch: no such array"
        self.assertEqual(r.output("load"), [])
        self.assertEqual(r.output("dsp"), ["error: " + missing])
        self.assertEqual(r.errors(), [missing] * 2)
        self.assertEqual([l.block for l in r.lines()], [None, 3])
        self.assertEqual(r.lines(block=3)[0].kind, "error")

    def test_bug_lines(self):
        # Pd's own bug(): conforming float arrays from a two-field float template
        # back to one field trips "template_conformarray" once per array.
        p = Patch()
        p.array("a", values=[1.0, 2.0])
        p.device(name="scratch")             # an empty canvas to hold the [struct]s
        d = p.device()
        d.at(1, None, "; pd-_float_template clear; pd-scratch obj 0 0 struct float float x float y;"
                      " pd-scratch clear; pd-scratch obj 0 0 struct float float y")
        r = p.run()
        self.assertTrue(r.bugs())
        self.assertEqual(set(r.bugs()), {"template_conformarray"})
        self.assertIn("error: consistency check failed: template_conformarray", r.output("run"))
        self.assertEqual(r.array("a"), [1.0, 2.0])

    def test_creation_failure(self):
        p = Patch()
        d = p.device()
        d.obj("nosuch~ 1 2")
        with self.assertRaisesRegex(PdPatchError, r"nosuch~ 1 2 \.\.\. couldn't create"):
            p.run()
        r = p.run(allow_create_errors=True)
        # the object's text at log level 0, then (Pd 0.55 and later) an error line or (Pd 0.53)
        # one at log level 1; log lines show their level where the host tags them
        if HOST.version >= (0, 55):
            want = [("verbose(0): " if HOST.tagged_logs else "") + "nosuch~ 1 2",
                    "error: ... couldn't create"]
        else:
            want = ["verbose(0): nosuch~ 1 2", "verbose(1): ... couldn't create"]
        self.assertEqual(r.output("load"), want)
        self.assertEqual(r.creation_errors, ["nosuch~ 1 2 ... couldn't create"])

    def test_connection_failure(self):
        p = Patch()
        d = p.device()
        a, b = d.obj("t f"), d.obj("print")
        d.connect(a, 3, b, 0)
        with self.assertRaisesRegex(PdPatchError, "connection failed"):
            p.run()


class Failures(unittest.TestCase):
    def test_timeout(self):
        p = Patch()
        d = p.device()
        d.at(1, d.obj("until"), "bang")        # loops for ever inside Pd
        t0 = time.monotonic()
        with self.assertRaisesRegex(PdTimeout, "did not quit within 1 s"):
            p.run(timeout=1)
        self.assertLess(time.monotonic() - t0, 5)

    def test_pd_missing(self):
        with self.assertRaises(PdNotFound):
            Patch(pd="/nonexistent/pd").run()

    def test_early_quit(self):
        p = Patch()
        p.device().at(1, None, "; pd quit")
        with self.assertRaisesRegex(PdError, "ended before the end"):
            p.run()


class Options(unittest.TestCase):
    def test_sample_rate(self):
        for sr in (48000, 22050):
            p = Patch(sr=sr)
            d = p.device(block=128)
            s = d.obj("samplerate~")
            d.watch(s, 0, "sr")
            d.at(0, s, "bang")
            tm = d.obj("timer 1 samp")       # samples from load to after block 6
            d.watch(tm, 0, "samples")
            d.at_load(tm, "bang")
            d.at(7, (tm, 1), "bang")
            r = p.run()
            self.assertEqual(r.values("sr"), [float(sr)])
            self.assertEqual(r.values("samples"), [7 * 128 + 32.0])   # mid-gap delivery

    def test_length_defaults_and_checks(self):
        p = Patch()
        d = p.device(block=256)
        d.watch(counter(d), 0, "count")
        r = p.run(blocks=4)
        self.assertEqual(r.values("count"), [0.0, 1.0, 2.0, 3.0])
        d2 = Patch().device(length=2)
        d2.at(5, None, "; pd dsp 1")
        with self.assertRaises(ValueError):
            d2.patch.run()

    def test_plugin_folder_default(self):
        old = os.environ.pop("KERF_PD_PATH", None)
        try:
            self.assertEqual(Patch().plugin_dir, os.path.join(kerfpd.REPO_ROOT, "build", "kerf"))
            os.environ["KERF_PD_PATH"] = "/tmp/elsewhere"
            self.assertEqual(Patch().plugin_dir, "/tmp/elsewhere")
        finally:
            os.environ.pop("KERF_PD_PATH", None)
            if old is not None:
                os.environ["KERF_PD_PATH"] = old


# Pd 0.55's [tabplay~] no longer names itself in its bad template line
TABPLAY_BAD = "error: ring: bad template" + ("" if HOST.version >= (0, 55) else " for tabplay~")


class BadTemplate(unittest.TestCase):
    def test_bad_float_template(self):
        # Bad at load, DSP on (every array user fails to bind), plain again
        # before block 0: the harness's own [tabplay~]/[tabwrite~] are rebound,
        # the user's [tabplay~ ring] stays unbound until the rebuild at block 2.
        p = Patch()
        p.array("ring", values=[1.0, 2.0, 3.0])
        d = p.device()
        src = d.input([0.5] * 200)
        cin = d.capture(src, 0, 200)
        tp = d.obj("tabplay~ ring")
        cring = d.capture(tp, 0, 200)
        d.at_load(FLOAT_TEMPLATE_BAD)
        d.at(0, FLOAT_TEMPLATE_PLAIN)
        d.at(0, tp, "bang")
        d.at(2, None, "; pd dsp 0; pd dsp 1")
        t = d.obj("t f")
        d.watch(t, 0, "m")
        d.at(1, t, "1")
        r = p.run()
        self.assertEqual(r.output("dsp"), ["error: ring: needs floating-point 'y' field", TABPLAY_BAD])
        self.assertEqual(r.output("run"), [])
        self.assertEqual(r.capture(cin), [0.5] * 200)
        self.assertEqual(r.capture(cring), [0.0] * 128 + [1.0, 2.0, 3.0] + [0.0] * 69)
        self.assertEqual(r.array("ring"), [1.0, 2.0, 3.0])
        self.assertEqual(r.values("m"), [1.0])
        self.assertEqual(r.lost_events, 0)

    def test_bad_float_template_at_a_block(self):
        # At block 2: bad, rebuild, a [tabread ring] (which looks its array up
        # at every message) read, plain.  The harness's input and captures go
        # on without a gap.  The user's [tabplay~ ring] (playing 1, 2, 3, ...
        # from block 0) loses its array at block 2 and outputs 0 in Pd 0.53;
        # Pd 0.55's keeps the array it has across a rebuild, and plays on.
        p = Patch()
        p.array("ring", values=ramp(300))
        d = p.device()
        src = d.input([0.25] * 256)
        cin = d.capture(src, 0, 256)
        tp = d.obj("tabplay~ ring")
        cring = d.capture(tp, 0, 256)
        rd = d.obj("tabread ring")
        d.at(0, tp, "bang")
        d.at(2, FLOAT_TEMPLATE_BAD)
        d.at(2, None, "; pd dsp 0; pd dsp 1")
        d.at(2, rd, "0")
        d.at(2, FLOAT_TEMPLATE_PLAIN)
        r = p.run()
        needs = "error: ring: needs floating-point 'y' field"
        read = [(2, needs), (2, "error: ring: bad template for tabread")]
        self.assertEqual(r.capture(cin), [0.25] * 256)
        if HOST.version >= (0, 55):
            self.assertEqual(r.capture(cring), ramp(256))
            self.assertEqual([(l.block, l.raw) for l in r.lines()], read)
        else:
            self.assertEqual(r.capture(cring), ramp(128) + [0.0] * 128)
            self.assertEqual([(l.block, l.raw) for l in r.lines()], [(2, needs), (2, TABPLAY_BAD)] + read)
        self.assertEqual(r.array("ring"), ramp(300))

    def test_inputs_and_captures_resume_where_they_were(self):
        # Bad, rebuild, plain at a later block, in canvases of 8, 64 and 256
        # samples: an input and a capture running since block 0 and a capture
        # that starts later come through whole.
        for n_block, at, late in ((8, 16, 24), (64, 3, 5), (256, 1, 2)):
            with self.subTest(block=n_block):
                p = Patch()
                d = p.device(block=n_block)
                n = 8 * max(n_block, 64)
                src = d.input(ramp(n))
                whole = d.capture(src, 0, n)
                later = d.capture(src, 0, 64, start=late)
                d.at(at, FLOAT_TEMPLATE_BAD)
                d.at(at, None, "; pd dsp 0; pd dsp 1")
                d.at(at, FLOAT_TEMPLATE_PLAIN)
                r = p.run()
                self.assertEqual(r.capture(whole), ramp(n))
                self.assertEqual(r.capture(later), ramp(n)[late * n_block:late * n_block + 64])


class HostFacts(unittest.TestCase):
    def test_float_size(self):
        # 2^24 + 1 typed in a message box: a 32-bit Pd reads 2^24, a 64-bit one keeps it
        p = Patch()
        d = p.device()
        minus, pr = d.obj("- 16777216"), d.obj("print FS")
        d.connect(minus, 0, pr, 0)
        d.at(1, minus, "16777217")
        self.assertIn(HOST.float_size, (32, 64))
        self.assertEqual(p.run().prints("FS"), ["1"] if HOST.double else ["0"])

    def test_lines_end_as_the_host_says(self):
        # split at the host's line end, no line keeps a CR of a CR LF (Pd for Windows)
        p = Patch()
        d = p.device()
        pr = d.obj("print LE")
        d.at(1, pr, "a b")
        r = p.run()
        self.assertEqual(r.prints("LE"), ["a b"])
        self.assertEqual([l for l in r.console if "\r" in l], [])

    def test_version(self):
        self.assertEqual(len(HOST.version), 3)
        self.assertGreaterEqual(HOST.version, (0, 53, 0))
        self.assertIs(HOST, kerfpd.host())      # found out once per binary


if __name__ == "__main__":
    unittest.main()
