"""The help patch, opened in a headless Pd: it loads cleanly, and its example works by itself.

The example's built-in hits follow a fixed pattern (the [list store] in [pd hits]); from it and
from how the recorder decides (attack at most two blocks after a hit, end once the last hit has
died away below the silence threshold), the test works out which segments kerfgrab~ must report,
when, and how long they are, and when kerfvoice~ must sound and fall silent again.
"""

import math
import os
import re
import tempfile
import unittest

from pdrun import (BLOCK_MS, HELP, PKG, SR, VERSION_LINES, loaded_from, problems, quit_after,
                   run_pd, write_patch)

HELP_PATH = os.path.join(PKG, HELP)
RUN_MS = 6000
RING = 65536  # the ring of the example's array of 65537 points

# The pattern of the example's hits: (voice, ms to the next hit); voice 0 is the tom.
PATTERN = [(0, 110), (1, 90), (1, 190), (0, 770), (2, 140), (1, 140), (1, 120), (0, 900)]
PATTERN_BOX = "list store " + " ".join("%d %d" % step for step in PATTERN)
# The tom's amplitude: 0.7 within 1 ms, 0.1 after 40 ms more, 0 after 250 ms more.
TOM_BOX = r"0.7 1 \, 0.1 40 1 \, 0 250 41"
SILENCE_DB = 50   # kerfgrab~'s default silencethresh
RECORDING_GAP = 500  # a silence this long between hits lets a recording end (tails last < 300 ms)


def tom_silent_ms():
    """Time after its onset at which the tom falls below the silence level: a sine of amplitude a
    has the mean power a^2 / 2, and 100 dB is a mean power of 1."""
    a = math.sqrt(2 * 10 ** ((SILENCE_DB - 100) / 10.0))
    return 41 + 250 * (1 - a / 0.1)


def expected_reports(run_ms):
    """The pairs the example must send within run_ms: (kind, earliest ms, hit onset ms, gap ms).
    A hit followed closely by another is closed by that hit's attack; the last hit of a group
    is closed by the end of the recording."""
    onsets, t = [], 0
    while t < run_ms + 2000:
        for voice, gap in PATTERN:
            onsets.append((t, voice, gap))
            t += gap
    out = []
    for onset, voice, gap in onsets:
        if gap < RECORDING_GAP:
            out.append(("next", onset + gap, onset, gap))
        else:
            assert voice == 0, "each group of hits ends with the tom"
            out.append(("end", onset + tom_silent_ms(), onset, None))
    return [e for e in out if e[1] < run_ms]


def patch_records(text):
    """The records of a patch file, each without its closing semicolon."""
    return [r.replace("\n", " ").strip() for r in re.split(r"(?<!\\);\s*\n", text) if r.strip()]


def canvases(path):
    """Every canvas of the help patch, its boxes numbered as Pd numbers them, and its connections:
    {name: ({index: record}, [(src, outlet, dst, inlet)])}, the main canvas under None and each
    subpatch under its name ("hits" for [pd hits])."""
    with open(path) as f:
        records = patch_records(f.read())
    out = {None: ({}, [])}
    stack = [None]
    for r in records[1:]:
        words = r.split()
        if r.startswith("#N canvas"):
            name = words[6] if len(words) > 7 else "(subpatch)"
            stack.append(name)
            out.setdefault(name, ({}, []))
        elif r.startswith("#X restore"):
            stack.pop()
            boxes = out[stack[-1]][0]
            boxes[len(boxes)] = r
        elif r.startswith("#X connect"):
            out[stack[-1]][1].append(tuple(int(v) for v in words[2:6]))
        elif words[1] in ("obj", "msg", "text", "floatatom", "symbolatom", "listbox"):
            boxes = out[stack[-1]][0]
            boxes[len(boxes)] = r
    return out


def help_records(path):
    """The records of the help patch's main canvas: ({index: record}, connections)."""
    return canvases(path)[None]


def find_box(boxes, text):
    """The index of the one box whose text (after the position) is `text`."""
    found = [i for i, r in boxes.items() if r.split(" ", 4)[-1] == text]
    if len(found) != 1:
        raise AssertionError("%d boxes %r in the help patch" % (len(found), text))
    return found[0]


def help_copy(folder, additions):
    """A copy of the help patch in `folder` with records added to some of its canvases: additions
    is {canvas name (None: the main canvas): function(first index) -> records}; the function gets
    the index that the first added box will have, after the canvas's own boxes."""
    with open(HELP_PATH) as f:
        records = patch_records(f.read())
    counts = {name: len(boxes) for name, (boxes, _) in canvases(HELP_PATH).items()}
    out, stack = [records[0]], [None]
    for r in records[1:]:
        if r.startswith("#N canvas"):
            words = r.split()
            stack.append(words[6] if len(words) > 7 else "(subpatch)")
        elif r.startswith("#X restore"):
            name = stack.pop()
            if name in additions:
                out += additions[name](counts[name])
        out.append(r)
    if None in additions:
        out += additions[None](counts[None])
    path = os.path.join(folder, HELP)
    with open(path, "w") as f:
        f.write("".join(r + ";\n" for r in out))
    return path


def timed_watch(first, receive, tag, x=200):
    """Records (numbered from box `first` on, after those of quit_after) that print every message
    sent to `receive` as "TAG: MS VALUES...", MS the logical time since load."""
    return [
        "#X obj %d 10 r %s" % (x, receive),             # first
        "#X obj %d 40 t l b" % x,                       # first + 1
        "#X obj %d 70 timer" % (x + 100),               # first + 2
        "#X obj %d 100 list prepend" % x,               # first + 3
        "#X obj %d 130 print %s" % (x, tag),            # first + 4
        "#X connect %d 0 %d 0" % (first, first + 1), "#X connect %d 1 %d 1" % (first + 1, first + 2),
        "#X connect %d 0 %d 1" % (first + 2, first + 3), "#X connect %d 0 %d 0" % (first + 1, first + 3),
        "#X connect %d 0 %d 0" % (first + 3, first + 4),
        "#X connect 0 0 %d 0" % (first + 2),            # the clock starts at load
    ]


def timed_values(lines, tag):
    """[time, values...] of each line that timed_watch printed under `tag`."""
    out = []
    for line in lines:
        if line.startswith(tag + ": "):
            out.append([float(v) for v in line[len(tag) + 2:].split()])
    return out


def fed_by(boxes, conns, source, outlet, text):
    """The index of the box `text` that outlet `outlet` of the box `source` feeds."""
    src = find_box(boxes, source)
    found = [d for s, o, d, _ in conns if s == src and o == outlet and boxes[d].split(" ", 4)[-1] == text]
    if len(found) != 1:
        raise AssertionError("%d boxes %r after outlet %d of %r" % (len(found), text, outlet, source))
    return found[0]


class HelpRun:
    """One run of the help patch for RUN_MS of logical time with DSP on, watched through send names
    of the example and through taps: WATCHES holds (send name, tag) pairs, TAPS (canvas, source
    box, outlet, box, tag): the box fed by that outlet of the source box gets a [s TAG] in a copy
    of the patch. The messages of both land in cls.values[tag] as [time, values...]. FEEDS holds
    (canvas, box, name): the box gets an [r NAME] at its left inlet in that copy, as if clicked;
    EXTRA, records that the run adds after the watches; ADDITIONS, {canvas: function(first index)
    -> records} added to a canvas of the copy as help_copy adds them."""

    WATCHES = ()
    TAPS = ()
    FEEDS = ()
    EXTRA = ()
    ADDITIONS = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kerf-help-")
        help_path = HELP_PATH
        if cls.TAPS or cls.FEEDS or cls.ADDITIONS:
            found = canvases(HELP_PATH)
            added = {}
            for canvas, source, outlet, text, tag in cls.TAPS:
                boxes, conns = found[canvas]
                added.setdefault(canvas, []).append(("s " + tag, fed_by(boxes, conns, source, outlet, text), True))
            for canvas, text, name in cls.FEEDS:
                added.setdefault(canvas, []).append(("r " + name, find_box(found[canvas][0], text), False))

            def adder(entries):
                def records(first):
                    out = []
                    for k, (box, other, tap) in enumerate(entries):
                        out.append("#X obj 10 %d %s" % (10 + 30 * k, box))
                        out.append("#X connect %d 0 %d 0" % ((other, first + k) if tap else (first + k, other)))
                    return out
                return records
            adders = {c: adder(e) for c, e in added.items()}
            assert not set(adders) & set(cls.ADDITIONS)
            adders.update(cls.ADDITIONS)
            help_path = help_copy(cls.tmp.name, adders)
        watch = []
        watches = list(cls.WATCHES) + [(tap[-1], tap[-1]) for tap in cls.TAPS]
        for k, (receive, tag) in enumerate(watches):
            watch += timed_watch(5 + 5 * k, receive, tag, x=200 + 200 * k)
        records = quit_after(RUN_MS) + watch + list(cls.EXTRA)
        wrapper = write_patch(cls.tmp.name, "watch.pd", records)
        cls.lines = run_pd([help_path, wrapper], path=PKG, cwd=cls.tmp.name)
        cls.values = {tag: timed_values(cls.lines, tag) for _, tag in watches}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_console_shows_only_the_version_lines(self):
        self.assertEqual(problems(self.lines), [])
        other = [l for l in self.lines if not l.startswith("kerf-test-")]
        self.assertEqual(sorted(other), sorted(VERSION_LINES))


class HelpExample(HelpRun, unittest.TestCase):
    """One run of the help patch for RUN_MS of logical time, with DSP on, watched through the
    send name the example uses for every pair it sends to the player, kerf-help-pair, and
    through the player's output level: the [env~] under it, tapped."""

    WATCHES = (("kerf-help-pair", "kerf-test-pair"),)
    TAPS = ((None, "kerfvoice~ kerf-help-ring", 0, "env~", "kerf-test-level"),)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pairs = cls.values["kerf-test-pair"]
        cls.levels = cls.values["kerf-test-level"]

    def test_the_pattern_is_the_one_this_test_expects(self):
        with open(HELP_PATH) as f:
            text = f.read()
        self.assertIn(PATTERN_BOX, text)
        self.assertIn(TOM_BOX, text)
        self.assertIn("#X array kerf-help-ring %d float" % (RING + 1), text)

    def test_every_hit_is_reported_as_a_segment(self):
        expected = expected_reports(RUN_MS)
        self.assertTrue(all(RUN_MS - e[1] > 100 for e in expected))  # none near the run's end
        got = [(t, int(s), int(e)) for t, s, e in self.pairs]
        self.assertEqual(len(got), len(expected), "pairs sent: %s" % got)
        ring = RING
        self.assertEqual(got[0][1], 0, "the first recording starts at ring index 0")
        for i, ((t, start, end), (kind, due, onset, gap)) in enumerate(zip(got, expected)):
            with self.subTest(pair=i, kind=kind, onset=onset):
                self.assertTrue(0 <= start < ring and 0 <= end < ring)
                if i + 1 < len(got):
                    self.assertEqual(end, got[i + 1][1], "a pair ends where the next begins")
                length = (end - start) % ring
                if kind == "next":
                    # the next hit is detected in its first or second block; the report follows
                    self.assertGreater(t, due)
                    self.assertLessEqual(t, due + 3 * BLOCK_MS)
                    # the segment runs from about its hit to about the next one
                    self.assertAlmostEqual(length, gap * SR / 1000.0, delta=3 * 64)
                else:
                    # the recording ends once the last hit has died away below the silence level
                    self.assertGreater(t, due - 5)
                    self.assertLess(t, due + 40)
                    self.assertAlmostEqual(length, (t - onset) * SR / 1000.0, delta=3 * 64)

    def test_the_player_sounds_each_segment_and_then_falls_silent(self):
        levels = self.levels
        self.assertGreater(len(levels), RUN_MS / (512 * 1000.0 / SR) - 5)  # [env~] every 512
        first = self.pairs[0][0]
        before = [l for t, l in levels if t <= first]
        self.assertTrue(before and all(l == 0 for l in before), "no sound before the first pair")
        for i, (t, start, end) in enumerate(self.pairs):
            with self.subTest(pair=i, at=t):
                loud = [l for u, l in levels if t < u <= t + 40]
                self.assertGreaterEqual(max(loud), 70, "the segment starts with its hit")
        # after the last segment of a recording has played ([env~] looks 1024 samples back),
        # silence until the next pair
        silences = 0
        for i, (t, start, end) in enumerate(self.pairs[:-1]):
            length_ms = ((end - start) % RING) * 1000.0 / SR
            quiet_from, next_pair = t + length_ms + 40, self.pairs[i + 1][0]
            if quiet_from + 20 < next_pair:
                silences += 1
                with self.subTest(after_pair=i):
                    quiet = [l for u, l in levels if quiet_from <= u < next_pair]
                    self.assertTrue(quiet)
                    self.assertEqual(max(quiet), 0)
        ends = [e for e in expected_reports(RUN_MS) if e[0] == "end"]
        self.assertGreaterEqual(silences, len(ends) - 1)  # at least after every recording


# The stereo example's pan gains per voice (left, right), as in [pd hits]: tom, noise, metallic ring
PAN = {0: (1.34164, 0.447214), 1: (0.447214, 1.34164), 2: (1.0, 1.0)}


def hit_voices(count):
    """The voices of the first `count` hits of the pattern, in order."""
    return [PATTERN[i % len(PATTERN)][0] for i in range(count)]


class HelpStereoExample(HelpRun, unittest.TestCase):
    """The stereo example in the same run as the mono one, listened to (its listen toggle's 1, fed
    to the ramp the toggle drives), watched through kerf-help-stereo-pair and the levels of its
    two outlets (the [env~] under each, tapped). Each pair of pan gains keeps the power of the mono
    hit, so the one detector over both channels cuts the stereo recording where the mono recorder
    cuts its own, and the player plays each segment with the balance of its voice."""

    STEREO = "kerfvoice~ kerf-help-left kerf-help-right"
    WATCHES = (("kerf-help-pair", "kerf-test-pair"), ("kerf-help-stereo-pair", "kerf-test-stereo"))
    TAPS = (("stereo", STEREO, 0, "env~", "kerf-test-left"), ("stereo", STEREO, 1, "env~", "kerf-test-right"))
    FEEDS = (("stereo", "\\$1 50", "kerf-test-listen"),)
    EXTRA = ("#X msg 10 130 \\; kerf-test-listen 1", "#X connect 0 0 25 0")   # box 25: after the watches

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.mono, cls.stereo = cls.values["kerf-test-pair"], cls.values["kerf-test-stereo"]
        cls.left, cls.right = cls.values["kerf-test-left"], cls.values["kerf-test-right"]

    def test_the_stereo_recorder_cuts_where_the_mono_one_does(self):
        expected = expected_reports(RUN_MS)
        self.assertEqual(len(self.mono), len(expected))
        self.assertEqual(len(self.stereo), len(self.mono), "stereo pairs: %s" % self.stereo)
        self.assertEqual(self.stereo[0][1], 0, "the first recording starts at ring index 0")
        # The same attack blocks, so a start is the first zero crossing of the same block (in a
        # mix of other proportions where hits overlap) and an end the same write position; the
        # pair goes out in the same block or one later ([r~] in the example may take the hits a
        # block after [pd hits] made them). Times are printed with six digits.
        for i, ((t, start, end), (u, mstart, mend)) in enumerate(zip(self.stereo, self.mono)):
            with self.subTest(pair=i):
                self.assertTrue(-0.02 <= t - u <= BLOCK_MS + 0.02, (t, u))
                self.assertLess(abs(start - mstart), 64)
                self.assertLess(abs(end - mend), 64)

    def test_each_segment_plays_with_the_balance_of_its_voice(self):
        self.assertGreater(len(self.left), RUN_MS / (512 * 1000.0 / SR) - 5)  # [env~] every 512
        self.assertEqual([t for t, _ in self.left], [t for t, _ in self.right])
        first = self.stereo[0][0]
        quiet = [l for t, l in self.left + self.right if t <= first]
        self.assertTrue(quiet and max(quiet) == 0, "no sound before the first pair")
        for i, ((t, _, _), voice) in enumerate(zip(self.stereo, hit_voices(len(self.stereo)))):
            with self.subTest(pair=i, voice=voice):
                left = max(l for u, l in self.left if t < u <= t + 40)
                right = max(l for u, l in self.right if t < u <= t + 40)
                self.assertGreaterEqual(max(left, right), 70, "the segment starts with its hit")
                # a voice alone: 20 log10(3) = 9.54 dB to its side (0 in the middle); the tail of
                # an earlier hit still ringing under it (the tom's at 0.1 under the noise, say)
                # pulls towards the middle, by less than 3.5 dB
                gl, gr = PAN[voice]
                alone = 20 * math.log10(gl / gr)
                self.assertLess(abs(left - right - alone), 3.5 if voice != 2 else 3.0)


class HelpOpensFromItsFolder(unittest.TestCase):
    def test_loads_the_objects_beside_it_without_a_search_path(self):
        # as Pd's help browser opens it: the objects are found in the patch's own folder
        with tempfile.TemporaryDirectory(prefix="kerf-help-") as tmp:
            watch = ["#X obj 200 10 r kerf-help-pair", "#X obj 200 40 print kerf-test-pair",
                     "#X connect 5 0 6 0"]
            wrapper = write_patch(tmp, "watch.pd", quit_after(1000) + watch)
            lines = run_pd([HELP_PATH, wrapper], cwd=tmp, extra=["-verbose"])
        found = loaded_from(lines)
        self.assertEqual(sorted(found), ["kerfgrab~", "kerfvoice~"])
        for name, path in found.items():
            self.assertEqual(os.path.dirname(path), PKG)
        self.assertEqual(problems(lines), [])
        self.assertTrue(VERSION_LINES <= set(lines))
        self.assertTrue(any(l.startswith("kerf-test-pair: 0 ") for l in lines))


class HelpOfBothClasses(unittest.TestCase):
    """Help on either object opens this patch: sent as Pd's GUI sends it from an object's popup
    menu ("done-popup 2 X Y" to the canvas); the help's example then runs and sends pairs."""

    def help_on(self, cls):
        with tempfile.TemporaryDirectory(prefix="kerf-help-") as tmp:
            records = [
                "#X obj 10 10 %s" % cls,                                     # 0
                "#X obj 10 200 loadbang",                                    # 1
                "#X msg 10 230 \\; pd dsp 1 \\; pd-popup.pd done-popup 2 15 15",  # 2
                "#X obj 200 200 delay 1000",                                 # 3
                "#X msg 200 230 \\; pd quit",                                # 4
                "#X obj 300 10 r kerf-help-pair",                            # 5
                "#X obj 300 40 print kerf-test-pair",                        # 6
                "#X connect 1 0 2 0", "#X connect 1 0 3 0", "#X connect 3 0 4 0",
                "#X connect 5 0 6 0"]
            return run_pd([write_patch(tmp, "popup.pd", records)], path=PKG, cwd=tmp)

    def test_help_on_the_recorder(self):
        lines = self.help_on("kerfgrab~")
        self.assertEqual(problems(lines) + [l for l in lines if "help" in l], [])
        self.assertTrue(any(l.startswith("kerf-test-pair: 0 ") for l in lines), lines)

    def test_help_on_the_player(self):
        lines = self.help_on("kerfvoice~")
        self.assertEqual(problems(lines) + [l for l in lines if "help" in l], [])
        self.assertTrue(any(l.startswith("kerf-test-pair: 0 ") for l in lines), lines)


class HelpTextAsWritten(unittest.TestCase):
    """Pd reads the words of comments and message boxes as atoms and writes numbers back in its own
    format (16777216 as 1.67772e+07, 0.00001 as 1e-05, 1.0 as 1, "60." as 60): saved again by
    the host, every comment and message box of the help patch reads as it was written."""

    def test_pd_saves_every_text_unchanged(self):
        with tempfile.TemporaryDirectory(prefix="kerf-help-") as tmp:
            records = ["#X obj 10 10 loadbang",
                       "#X msg 10 40 \\; pd-%s savetofile resaved.pd %s 0 \\; pd quit" % (HELP, tmp),
                       "#X connect 0 0 1 0"]
            wrapper = write_patch(tmp, "save.pd", records)
            lines = run_pd([HELP_PATH, wrapper], path=PKG, cwd=tmp)
            self.assertEqual(problems(lines), [])
            with open(os.path.join(tmp, "resaved.pd")) as f:
                saved = patch_records(f.read())
        with open(HELP_PATH) as f:
            written = patch_records(f.read())

        def texts(records):
            return [" ".join(r.split()[4:]) for r in records if r.split()[1] in ("text", "msg")]
        self.assertGreater(len(texts(written)), 100)
        self.assertEqual(texts(saved), texts(written))


class HelpMessageBoxes(unittest.TestCase):
    """Every message box wired to the example's objects, sent to fresh objects in a patch of its
    own: each is understood, and together they cover every message of both classes."""

    GRAB = {"attackstep", "attackthresh", "silencethresh", "timeconstant", "start", "reset",
            "draw"}
    # "test", a diagnostic, is in the reference only
    VOICE = {"cuepoints", "compensation", "interrupt", "minspeed"}

    @classmethod
    def setUpClass(cls):
        boxes, conns = help_records(HELP_PATH)
        target = {}
        for i, r in boxes.items():
            f = r.split()
            if f[1] == "obj" and f[4:6] in (["kerfgrab~", "kerf-help-ring"],
                                            ["kerfvoice~", "kerf-help-ring"]):
                target[i] = f[4]
        cls.targets = sorted(target.values())
        cls.wired = []  # (class, inlet, message box text as saved)
        for src, outlet, dst, inlet in conns:
            if dst in target and boxes[src].split()[1] == "msg":
                cls.wired.append((target[dst], inlet, boxes[src].split(None, 4)[4]))

    @staticmethod
    def messages(text):
        return [m.split() for m in text.split("\\,") if m.split()]

    def selectors(self, cls, inlet):
        out = set()
        for c, i, text in self.wired:
            if c == cls and i == inlet:
                for atoms in self.messages(text):
                    out.add("float" if re.match(r"-?[\d.]+$", atoms[0]) and len(atoms) == 1
                            else "list" if all(re.match(r"-?[\d.]+$", a) for a in atoms)
                            else atoms[0])
        return out

    def test_the_example_has_one_recorder_and_one_player_on_its_ring(self):
        self.assertEqual(self.targets, ["kerfgrab~", "kerfvoice~"])

    def test_every_recorder_message_has_a_box(self):
        self.assertEqual(self.selectors("kerfgrab~", 0), self.GRAB)

    def test_every_player_message_has_a_box(self):
        self.assertEqual(self.selectors("kerfvoice~", 0), self.VOICE | {"float"})
        self.assertEqual(self.selectors("kerfvoice~", 1), {"list"})

    def test_every_box_is_understood(self):
        # speeds first, as a user would start: a player ignores cue points at speed 0
        def not_a_speed(w):
            return not (w[0] == "kerfvoice~" and w[1] == 0
                        and re.match(r"-?[\d.]+$", self.messages(w[2])[0][0]))
        wired = sorted(self.wired, key=not_a_speed)
        n = len(wired)
        rec = quit_after(200) + [
            "#X obj 10 150 table kerf-help-ring 65537",     # 5
            "#X obj 10 180 kerfgrab~ kerf-help-ring",       # 6
            "#X obj 200 180 kerfvoice~ kerf-help-ring",     # 7
            "#X obj 100 40 delay 10",                       # 8
            "#X obj 100 70 t " + " ".join(["b"] * n),       # 9
            "#X connect 1 1 8 0", "#X connect 8 0 9 0",
        ]
        for k, (cls, inlet, text) in enumerate(wired):
            rec.append("#X msg 10 %d %s" % (220 + 30 * k, text))  # box 10 + k
            rec.append("#X connect 9 %d %d 0" % (n - 1 - k, 10 + k))  # fired first to last
            rec.append("#X connect %d 0 %d %d" % (10 + k, 6 if cls == "kerfgrab~" else 7, inlet))
        with tempfile.TemporaryDirectory(prefix="kerf-help-") as tmp:
            lines = run_pd([write_patch(tmp, "boxes.pd", rec)], path=PKG, cwd=tmp)
        self.assertEqual(problems(lines), [])
        self.assertEqual([l for l in lines if l not in VERSION_LINES], [])


if __name__ == "__main__":
    unittest.main()
