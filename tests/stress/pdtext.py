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

COLUMN_ROWS = 40       # boxes per column when laid out on the canvas


def escape(text):
    """Pd text of a box: ';', ',' and '$' escaped as Pd saves them."""
    text = text.replace("$", "\\$").replace(";", " \\; ").replace(",", " \\, ")
    return " ".join(text.split())


class Canvas:
    def __init__(self, name=None):
        self.name = name
        self.boxes = []          # ("obj" | "msg", text) or ("sub", Canvas)
        self.lines = []          # (source, outlet, sink, inlet)

    def _add(self, box):
        self.boxes.append(box)
        return len(self.boxes) - 1

    def obj(self, text):
        return self._add(("obj", text))

    def msg(self, text):
        return self._add(("msg", text))

    def sub(self, name):
        canvas = Canvas(name)
        canvas.index = self._add(("sub", canvas))
        return canvas

    def connect(self, source, outlet, sink, inlet):
        for box in (source, sink):
            if not 0 <= box < len(self.boxes):
                raise IndexError("no box %d in canvas %s" % (box, self.name))
        self.lines.append((source, outlet, sink, inlet))

    def chain(self, *boxes):
        """Outlet 0 of each box to inlet 0 of the next."""
        for a, b in zip(boxes, boxes[1:]):
            self.connect(a, 0, b, 0)

    def _render(self, out, top):
        out.append("#N canvas 20 20 900 700 %s;" % ("12" if top else "%s 0" % self.name))
        for k, (kind, value) in enumerate(self.boxes):
            x = 10 + (k // COLUMN_ROWS) * 260
            y = 10 + (k % COLUMN_ROWS) * 24
            if kind == "sub":
                value._render(out, False)
                out.append("#X restore %d %d pd %s;" % (x, y, value.name))
            else:
                out.append("#X %s %d %d %s;" % (kind, x, y, escape(value)))
        out.extend("#X connect %d %d %d %d;" % line for line in self.lines)

    def render(self):
        out = []
        self._render(out, True)
        return "\n".join(out) + "\n"
