"""pdtext: write Pd patch files from Python.

A `Canvas` collects boxes (objects, messages, subpatches) and connections and
renders them as Pd's text format.  Boxes are numbered in creation order, as Pd
numbers them in "#X connect" lines; a subpatch counts as one box of its parent.

    top = Canvas()
    lb = top.obj("loadbang")
    m = top.msg("; pd dsp 1")           # ';' and ',' are escaped on output
    top.connect(lb, 0, m, 0)
    sub = top.sub("dev1")               # [pd dev1], receiver "pd-dev1"
    sub.obj("block~ 256 2")
    text = top.render()
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from kerftools import patch as _patch  # noqa: E402  (the one patch writer)

COLUMN_ROWS = 40       # boxes per column when laid out on the canvas
escape = _patch.escape


def _place(k):
    return 10 + (k // COLUMN_ROWS) * 260, 10 + (k % COLUMN_ROWS) * 24


class Canvas:
    """A canvas of the shared writer that takes any class and escapes box text."""

    def __init__(self, name=None):
        self.name = name
        self.patch = _patch.Patch(name, checked=False, window=(20, 20, 900, 700), place=_place)

    @property
    def boxes(self):
        """("obj" | "msg", text) or ("sub", the subpatch's writer), in creation order."""
        return self.patch.items

    @property
    def lines(self):
        """The connections: (source, outlet, sink, inlet)."""
        return self.patch.wires

    def obj(self, text):
        return self.patch.obj(escape(text))

    def msg(self, text):
        return self.patch.msg(escape(text))

    def sub(self, name):
        canvas = Canvas(name)
        canvas.index = self.patch.sub(canvas.patch)
        return canvas

    def connect(self, source, outlet, sink, inlet):
        for box in (source, sink):
            if not 0 <= box < len(self.boxes):
                raise IndexError("no box %d in canvas %s" % (box, self.name))
        self.patch.wire(source, outlet, sink, inlet)

    def chain(self, *boxes):
        """Outlet 0 of each box to inlet 0 of the next."""
        for a, b in zip(boxes, boxes[1:]):
            self.connect(a, 0, b, 0)

    def render(self):
        return self.patch.text()
