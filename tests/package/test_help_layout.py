"""The help patch as a user sees it: drawn by Pd's own GUI (on a virtual X display), the main
window and every subpatch fit a window of 1000 x 700 at the patch's font, and no two boxes,
comments or labels overlap, nor does a cord run across a box it does not connect, at Pd's font
sizes 12 (the patch's) and 10, nor at font 12 zoomed in (Pd's way to show a patch larger). The
package's examples are held to the same at their font.

Needs Xvfb and Pd's GUI (Debian's xvfb and puredata-gui, which scripts/test installs); without
them the test is skipped, saying so.
"""

import os
import shutil
import unittest

from pdrun import HELP, PKG
from test_help import canvases
import guilayout

HELP_PATH = os.path.join(PKG, HELP)
MAX_W, MAX_H = 1000, 700
HAVE_GUI = bool(guilayout.find_xvfb()) and bool(shutil.which("wish"))


def subpatches():
    """The names of the help patch's subpatches ([pd NAME]), nested ones too."""
    return sorted(n for n in canvases(HELP_PATH) if n not in (None, "(subpatch)"))


def window_sizes():
    """{window title's first word: (width, height)} as the patch asks Pd to open each window."""
    sizes = {}
    with open(HELP_PATH) as f:
        for line in f:
            words = line.split()
            if words[:2] == ["#N", "canvas"]:
                name = HELP if len(sizes) == 0 else words[6]
                sizes.setdefault(name, (int(words[4]), int(words[5])))
    return sizes


@unittest.skipUnless(HAVE_GUI, "no X server: the layout check needs Xvfb and Pd's GUI "
                               "(Debian: xvfb, puredata-gui)")
class HelpLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = guilayout.Display()
        cls.names = subpatches()
        cls.windows = {}

    @classmethod
    def tearDownClass(cls):
        cls.display.close()

    def render(self, key, steps):
        if key not in self.windows:
            opens = ["pd-%s vis 1" % n for n in self.names]
            windows = guilayout.render(self.display, HELP_PATH, [PKG], steps(opens))
            if not all(self.saved_size(w) for w in windows.values()):
                # On a busy machine Pd's GUI may still show the scrollbars of a window whose items
                # it had not all placed when it last worked out its scroll region (the canvas then
                # reads 13 px short): look once more; a window too small for its content stays so.
                windows = guilayout.render(self.display, HELP_PATH, [PKG], steps(opens))
            self.windows[key] = windows
        return self.windows[key]

    @staticmethod
    def saved_size(window):
        size = window_sizes().get(window["title"].split()[0])
        return size is None or (window["width"], window["height"]) == size

    def check(self, windows, fit):
        titles = sorted(w["title"].split()[0] for w in windows.values())
        self.assertEqual(titles, sorted([HELP] + self.names))
        for window in windows.values():
            name = window["title"].split()[0]
            with self.subTest(window=name):
                self.assertEqual(guilayout.collisions(window), [])
                if fit:
                    # the window opens at the size the patch asks for, which fits 1000 x 700,
                    # and shows all of its content (a scrollbar would take some of that size)
                    width, height = window_sizes()[name]
                    self.assertLessEqual(width, MAX_W)
                    self.assertLessEqual(height, MAX_H)
                    self.assertEqual((window["width"], window["height"]), (width, height))
                    x1, y1, x2, y2 = guilayout.extent(window)
                    self.assertTrue(x1 >= 0 and y1 >= 0 and x2 <= window["width"] and y2 <= window["height"],
                                    "%s: content %s outside the window %dx%d" % (
                                        name, (x1, y1, x2, y2), window["width"], window["height"]))

    def test_at_the_patch_font(self):
        self.check(self.render("12", lambda opens: opens), fit=True)

    def test_at_font_10(self):
        # as Edit > Font sets it, without stretching the layout
        self.check(self.render("10", lambda opens: ["pd-%s font 10 0 0" % HELP] + opens), fit=True)

    def test_the_examples(self):
        folder = os.path.join(PKG, "examples")
        for example in sorted(os.listdir(folder)):
            with self.subTest(example=example):
                windows = guilayout.render(self.display, os.path.join(folder, example), [PKG], [])
                window = [w for w in windows.values() if w["title"].split()[0] == example][0]
                self.assertEqual(guilayout.collisions(window), [])
                x1, y1, x2, y2 = guilayout.extent(window)
                self.assertTrue(x2 <= window["width"] and y2 <= window["height"], (x2, y2))

    def test_zoomed_in(self):
        def zoom(opens):
            return opens + ["pd-%s zoom 2" % n for n in [HELP] + self.names]
        self.check(self.render("zoom", zoom), fit=False)


class LayoutCheckFindsFaults(unittest.TestCase):
    """The geometry the check rests on, on made-up windows."""

    @staticmethod
    def window(items):
        return {"title": "t", "width": 100, "height": 100, "items": items}

    def test_overlapping_comments_and_a_cord_across_a_box(self):
        a = ("text", [".x1.t1", "text"], [10, 10, 60, 25], [], "one")
        b = ("text", [".x1.t2", "text"], [50, 20, 90, 35], [], "two")
        c = ("text", [".x1.t3", "text"], [10, 60, 40, 75], [], "three")
        cord = ("line", ["l0x1", "cord"], [0, 0, 0, 0], [5, 80, 95, 55], "")
        found = guilayout.collisions(self.window([a, b, c, cord]))
        self.assertEqual(len(found), 2, found)
        self.assertIn("overlaps", found[0])
        self.assertIn("runs across", found[1])

    def test_boxes_that_only_touch_and_cords_into_their_own_boxes_pass(self):
        a = ("line", [".x1.t1R", "obj"], [10, 10, 50, 35], [], "")
        a_text = ("text", [".x1.t1", "obj", "text"], [13, 15, 47, 30], [], "osc~")
        b = ("line", [".x1.t2R", "obj"], [10, 34, 50, 59], [], "")
        cord = ("line", ["l0x2", "cord"], [0, 0, 0, 0], [12, 34, 12, 34], "")
        self.assertEqual(guilayout.collisions(self.window([a, a_text, b, cord])), [])


if __name__ == "__main__":
    unittest.main()
