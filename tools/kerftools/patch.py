"""Pd patch text: objects, message boxes, one level of subpatch, and connections checked against
the inlets and outlets of each object, so that a wire to a port that does not exist fails here
and not, silently, in Pd."""

import re
import struct


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def float_at_least(count):
    """The smallest whole number from `count` on that a 32-bit float holds exactly (Pd's numbers
    are floats: above 2^24 not every count is one)."""
    v = int(f32(count))
    while v < count:
        v = int(f32(v + max(1, v >> 23)))
    return v


def number(x):
    """A float as Pd patch text (never a symbol, never special characters)."""
    text = "%.9g" % x
    if not all(c in "0123456789+-.e" for c in text):
        raise ValueError(text)
    return text


def atom(value):
    """A message argument as Pd patch text: a number, or a plain word (letters and digits only)."""
    if isinstance(value, str):
        if not value.isalnum():
            raise ValueError(value)
        return value
    return number(value)


# (inlets, outlets) of the classes the tools use, by their arguments
_FIXED = {
    "f": (2, 1), "float": (2, 1), "i": (2, 1), "int": (2, 1),
    "+": (2, 1), "-": (2, 1), "*": (2, 1), "/": (2, 1), "mod": (2, 1), "div": (2, 1),
    "<": (2, 1), ">": (2, 1), "==": (2, 1), ">=": (2, 1), "<=": (2, 1),
    "moses": (2, 2), "spigot": (2, 1), "delay": (2, 1), "del": (2, 1), "timer": (2, 1),
    "makefilename": (1, 1), "print": (1, 0), "loadbang": (0, 1), "soundfiler": (1, 2),
    "bang~": (1, 1), "table": (0, 0), "block~": (1, 0), "switch~": (1, 0),
    "tabplay~": (1, 2), "tabwrite~": (1, 0), "tabwrite": (2, 0), "tabread": (1, 1),
    "*~": (2, 1), "+~": (2, 1), "sig~": (1, 1), "b": (1, 1), "bang": (1, 1),
    "until": (2, 1), "change": (1, 1), "list": (2, 1),
}


def ports(text):
    """(inlets, outlets) of an object box, from its text."""
    words = text.split()
    name, args = words[0], words[1:]
    if name in ("t", "trigger"):
        return 1, len(args)
    if name == "pack":
        return max(2, len(args)), 1
    if name == "unpack":
        return 1, max(2, len(args))
    if name in ("sel", "select"):
        return (2, 2) if len(args) <= 1 else (1, len(args) + 1)
    if name in ("r", "receive"):
        return (0, 1) if args else (1, 1)
    if name in ("s", "send"):
        return (1, 0) if args else (2, 0)
    if name == "readsf~":
        return 1, (int(args[0]) if args else 1) + 1
    if name == "kerfgrab~":
        arrays = [a for a in args if not a.startswith("-")]
        return (1 if "-m" in args else max(1, len(arrays))), 3
    if name == "kerfvoice~":   # messages, then the cue-point pairs
        arrays = [a for a in args if not a.startswith("-")]
        return 2, (1 if "-m" in args else max(1, len(arrays))) + 1
    if name == "array" and args[:1] in (["get"], ["set"]):
        return (3, 1) if args[0] == "get" else (3, 0)
    if name == "expr":
        # an inlet for each $f1 ... $fN used, an outlet for each expression (separated by \;)
        used = [int(m) for m in re.findall(r"\\?\$[fsiv](\d+)", text)]
        return max([1] + used), 1 + text.count("\\;")
    if name in _FIXED:
        return _FIXED[name]
    raise ValueError("unknown object [%s]: give its ports" % text)


def escape(text):
    """Box text as Pd saves it: ';', ',' and '$' escaped, runs of white space as one space."""
    text = text.replace("$", "\\$").replace(";", " \\; ").replace(",", " \\, ")
    return " ".join(text.split())


def place_in_a_column(index):
    """Where box `index` stands: one column, a box every 22 pixels."""
    return 20, 10 + 22 * index


class Patch:
    """A Pd patch written as text. obj() and msg() return the box's index for wire().

    checked=False takes any class without knowing its ports (wires are then checked only for
    their boxes); `window` is the (x, y, width, height) of the canvas windows, `place(index)` the
    (x, y) of each box, unless a box is given its own (`at`)."""

    def __init__(self, name=None, checked=True, window=(0, 0, 720, 480), place=place_in_a_column):
        self.name, self.items, self.wires, self.io = name, [], [], []
        self.checked, self.window, self.place = checked, window, place
        self.at = {}

    def _add(self, kind, item, io, at=None):
        self.items.append((kind, item))
        self.io.append(io)
        if at is not None:
            self.at[len(self.items) - 1] = at
        return len(self.items) - 1

    def obj(self, text, io=None, at=None):
        """An object box; io = (inlets, outlets) for a class that ports() does not know, at = its
        (x, y)."""
        if io is None and not self.checked:
            io = (0, 0)
        elif io is None:
            if text.split()[0] in ("inlet", "inlet~"):
                io = (0, 1)
            elif text.split()[0] in ("outlet", "outlet~"):
                io = (1, 0)
            else:
                io = ports(text)
        return self._add("obj", text, io, at)

    def msg(self, text, at=None):
        return self._add("msg", text, (1, 1), at)

    def sub(self, patch, at=None):
        inlets = sum(1 for kind, t in patch.items if kind == "obj" and t.split()[0] in ("inlet", "inlet~"))
        outlets = sum(1 for kind, t in patch.items if kind == "obj" and t.split()[0] in ("outlet", "outlet~"))
        return self._add("sub", patch, (inlets, outlets), at)

    def graph(self, canvas, array, size, at=None, window=(0, 0, 450, 300)):
        """A graph (in a canvas named `canvas`) that holds the float array `array` of `size`
        points, not saved with the patch."""
        return self._add("graph", (canvas, array, size, window), (0, 0), at)

    def wire(self, a, outlet, b, inlet):
        for index in (a, b):
            if not (isinstance(index, int) and 0 <= index < len(self.items)):
                raise ValueError("no box %r in the patch" % (index,))
        if self.checked and not 0 <= outlet < self.io[a][1]:
            raise ValueError("box %d (%s) has no outlet %d" % (a, self._text(a), outlet))
        if self.checked and not 0 <= inlet < self.io[b][0]:
            raise ValueError("box %d (%s) has no inlet %d" % (b, self._text(b), inlet))
        self.wires.append((a, outlet, b, inlet))

    def chain(self, *boxes):
        """Wires outlet 0 of each box to inlet 0 of the next."""
        for a, b in zip(boxes, boxes[1:]):
            self.wire(a, 0, b, 0)

    def tick_counter(self):
        """[bang~] -> [f] x [+ 1]: the box whose outlet 0 gives the count of DSP ticks done, 1 after
        the first."""
        bang, count, inc = self.obj("bang~"), self.obj("f"), self.obj("+ 1")
        self.chain(bang, count, inc)
        self.wire(inc, 0, count, 1)
        return inc

    def _text(self, index):
        kind, item = self.items[index]
        return "pd " + item.name if kind == "sub" else "graph " + item[1] if kind == "graph" else item

    def lines(self):
        head = "#N canvas %d %d %d %d %s;" % (*self.window, "12" if self.name is None else self.name + " 0")
        out = [head]
        for i, (kind, item) in enumerate(self.items):
            x, y = self.at.get(i) or self.place(i)
            if kind == "sub":
                out += item.lines()
                out.append("#X restore %d %d pd %s;" % (x, y, item.name))
            elif kind == "graph":
                canvas, array, size, window = item
                out += ["#N canvas %d %d %d %d %s 0;" % (*window, canvas),
                        "#X array %s %d float 0;" % (array, size),
                        "#X coords 0 1 %d -1 200 140 1 0 0;" % size,
                        "#X restore %d %d graph;" % (x, y)]
            else:
                out.append("#X %s %d %d %s;" % (kind, x, y, item))
        out += ["#X connect %d %d %d %d;" % w for w in self.wires]
        return out

    def text(self):
        return "\n".join(self.lines()) + "\n"


def position_report(patch, source, outlet, tag, words, read_ticks):
    """Boxes that print 'TAG: POSITION TICKS...' for each position from `outlet` of box `source`,
    the position as whole-number text (Pd prints a float with six digits, 1e+06 and up in
    exponent form), and after it the tick count as `read_ticks(patch, pack)` puts it into the
    inlets 1 ... of the [pack s ...] of `words` symbols; read_ticks returns the box whose inlet 0
    is banged and whose outlet 0 then bangs the position out. The report waits for [delay 0], so
    that a count read after DSP tick k says k + 1, whatever the order of the DSP chain."""
    split = patch.obj("t b f")
    pos = patch.obj("f")
    later = patch.obj("delay 0")
    fpos = patch.obj("makefilename %d")
    pack = patch.obj("pack" + " s" * words)
    out = patch.obj("print " + tag)
    read = read_ticks(patch, pack)
    patch.wire(source, outlet, split, 0)
    patch.wire(split, 1, pos, 1)
    patch.wire(split, 0, later, 0)
    patch.wire(later, 0, read, 0)
    patch.wire(read, 0, pos, 0)
    patch.chain(pos, fpos, pack, out)


def print_every(patch, counter, every, tag):
    """Boxes that print 'TAG: K' (K as whole-number text) for each count K from the outlet 0 of box
    `counter` that is a multiple of `every`: progress lines."""
    mod = patch.obj("mod %d" % every)
    zero = patch.obj("sel 0")
    held = patch.obj("f")
    fmt = patch.obj("makefilename %d")
    out = patch.obj("print " + tag)
    patch.wire(counter, 0, held, 1)
    patch.chain(counter, mod, zero, held, fmt, out)
