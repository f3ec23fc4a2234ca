"""The help patch as Pd's own GUI draws it: its windows opened in a real Pd with its Tk GUI on a
virtual X display (Xvfb), the items of every window's canvas read back from Tk, and the boxes,
comments, labels and cords among them.

A GUI plug-in (a *-plugin.tcl file in a folder on Pd's search path, which the GUI loads at its
start) waits for the help window, asks Pd to change the font or zoom and to open the subpatches,
then writes every canvas item (type, tags, bounding box, coordinates, text) to a file and quits Pd.
"""

import os
import re
import shutil
import subprocess
import tempfile

from pdrun import PD

PLUGIN = r"""
set kerf_out $::env(KERF_LAYOUT_OUT)
set kerf_steps $::env(KERF_LAYOUT_STEPS)
set kerf_tries 0

proc kerf_help_window {} {
    foreach w [winfo children .] {
        if {[winfo exists $w.c] && [string match "$::env(KERF_LAYOUT_HELP)*" [wm title $w]]} {
            return $w
        }
    }
    return ""
}

set kerf_sizes ""
set kerf_waits 0

# The windows' sizes as the window manager has settled them: a busy machine may still be laying a
# window out when the fixed wait is over, so the dump waits until two looks 300 ms apart agree.
proc kerf_geometry {} {
    set sizes {}
    foreach w [winfo children .] {
        if {[winfo exists $w.c]} { lappend sizes [list $w [winfo width $w.c] [winfo height $w.c]] }
    }
    return $sizes
}

proc kerf_dump {} {
    update idletasks
    set sizes [kerf_geometry]
    if {$sizes ne $::kerf_sizes && [incr ::kerf_waits] < 40} {
        set ::kerf_sizes $sizes
        after 300 kerf_dump
        return
    }
    set f [open $::kerf_out w]
    fconfigure $f -encoding utf-8
    foreach w [winfo children .] {
        if {![winfo exists $w.c]} continue
        set c $w.c
        puts $f [list W $w [wm title $w] [winfo width $c] [winfo height $c]]
        foreach item [$c find all] {
            set text ""
            if {[$c type $item] eq "text"} { set text [$c itemcget $item -text] }
            puts $f [list I $w [$c type $item] [$c gettags $item] [$c bbox $item] [$c coords $item] $text]
        }
    }
    close $f
    pdsend "pd quit"
}

proc kerf_start {} {
    incr ::kerf_tries
    if {[kerf_help_window] eq ""} {
        if {$::kerf_tries > 200} { pdsend "pd quit"; return }
        after 100 kerf_start
        return
    }
    foreach step [split $::kerf_steps "|"] { pdsend $step }
    after 1500 kerf_dump
}

after 300 kerf_start
"""


def find_xvfb():
    return shutil.which("Xvfb")


class Display:
    """A virtual X display of its own, for as long as the object lives (close() ends it)."""

    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1200x24",
                                      "-nolisten", "tcp"], pass_fds=(write,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def render(display, patch, path, steps, shot=None, timeout=60):
    """Opens `patch` in Pd with its GUI on `display`, sends `steps` (Pd messages such as
    "pd-NAME vis 1") once its window is up, and returns the windows:
    {window: {"title", "width", "height", "items": [(type, tags, bbox, coords, text)]}}.
    shot: a PNG file to which the whole screen is written just before the items are read."""
    with tempfile.TemporaryDirectory(prefix="kerf-gui-") as tmp:
        plugin_dir = os.path.join(tmp, "plugin")
        os.mkdir(plugin_dir)
        with open(os.path.join(plugin_dir, "kerflayout-plugin.tcl"), "w") as f:
            f.write(PLUGIN if not shot else PLUGIN.replace(
                "proc kerf_dump {} {", "proc kerf_dump {} {\n    exec import -window root %s" % shot))
        out = os.path.join(tmp, "items.txt")
        env = dict(os.environ, DISPLAY=display.name, KERF_LAYOUT_OUT=out,
                   KERF_LAYOUT_STEPS="|".join(steps), KERF_LAYOUT_HELP=os.path.basename(patch),
                   HOME=tmp)
        cmd = [PD, "-noprefs", "-nosound", "-nomidi", "-nrt", "-path", plugin_dir]
        for p in path:
            cmd += ["-path", p]
        cmd += ["-open", os.path.abspath(patch)]
        try:
            done = subprocess.run(cmd, env=env, cwd=tmp, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("Pd with its GUI did not quit within %d s" % timeout)
        if not os.path.exists(out):
            raise AssertionError("the GUI wrote no items:\n" + done.stdout.decode(errors="replace")[-3000:])
        with open(out, encoding="utf-8") as f:
            return parse(f.read())


def tcl_list(text):
    """Splits one Tcl list (the forms `list` writes: words, {braced words}, backslashes)."""
    out, i, n = [], 0, len(text)
    while i < n:
        while i < n and text[i] in " \t\n":
            i += 1
        if i >= n:
            break
        if text[i] == "{":
            depth, j = 1, i + 1
            while depth:
                if text[j] == "\\":
                    j += 2
                    continue
                depth += {"{": 1, "}": -1}.get(text[j], 0)
                j += 1
            out.append(text[i + 1:j - 1])
            i = j
        else:
            word, j = [], i
            while j < n and text[j] not in " \t\n":
                if text[j] == "\\" and j + 1 < n:
                    j += 1
                    word.append({"n": "\n", "t": "\t"}.get(text[j], text[j]))
                else:
                    word.append(text[j])
                j += 1
            out.append("".join(word))
            i = j
    return out


def tcl_records(text):
    """The records `puts [list ...]` wrote, one per line unless a braced word holds a newline."""
    records, current, depth = [], [], 0
    for line in text.split("\n"):
        current.append(line)
        depth += line.count("{") - line.count("\\{") - line.count("}") + line.count("\\}")
        if depth <= 0:
            joined = "\n".join(current)
            if joined.strip():
                records.append(tcl_list(joined))
            current, depth = [], 0
    return records


def numbers(word):
    return [float(v) for v in word.split()]


def parse(text):
    windows = {}
    for rec in tcl_records(text):
        if rec[0] == "W":
            windows[rec[1]] = dict(title=rec[2], width=int(rec[3]), height=int(rec[4]), items=[])
        elif rec[0] == "I":
            _, w, kind, tags, bbox, coords, label = rec
            windows[w]["items"].append((kind, tcl_list(tags), numbers(bbox), numbers(coords), label))
    return windows


# ---- what the items are: boxes and cords ----------------------------------------------------

BOX_TAG = re.compile(r"^\.x[0-9a-f]+\.t([0-9a-f]+)")      # an object, message, comment or atom
GRAPH_TAG = re.compile(r"^graph([0-9a-f]+)$")
# an IEM GUI object (toggle, slider, [cnv]...): "0xID" and OBJ (Pd 0.53, 0.55) or "_PART" (Pd 0.56)
GUI_TAG = re.compile(r"^0x([0-9a-f]+)(?:OBJ$|_)")


def union(a, b):
    return [min(a[0], b[0]), min(a[1], b[1]), max(a[2], b[2]), max(a[3], b[3])]


def shapes(window):
    """The rectangles a reader sees as separate things, {key: (rect, text)}, and the cords,
    [(x1, y1, x2, y2)]. A box (its text, border and inlets/outlets) is one rectangle; an IEM GUI
    object is its body and, apart, its label; a graph is its frame and, apart, its label."""
    rects, cords = {}, []

    def add(key, bbox, text=""):
        if len(bbox) != 4:
            return
        if key in rects:
            rects[key] = (union(rects[key][0], bbox), rects[key][1] or text)
        else:
            rects[key] = (list(bbox), text)

    for kind, tags, bbox, coords, text in window["items"]:
        if "cord" in tags:
            if len(coords) >= 4:
                cords.append(tuple(coords[:2] + coords[-2:]))
            continue
        if kind == "text" and not text.strip():
            continue                                  # an empty label draws nothing
        first = tags[0] if tags else ""
        m = BOX_TAG.match(first)
        if m:
            add("box " + m.group(1), bbox, text if kind == "text" else "")
            continue
        m = GRAPH_TAG.match(first)
        if m:
            add(("graph label " if "label" in tags else "graph ") + m.group(1), bbox, text)
            continue
        if first.startswith("plot") or "array" in tags:
            continue                                  # drawn inside its graph's frame
        gui = [m.group(1) for m in map(GUI_TAG.match, tags) if m]
        if gui:
            add("gui %s %s" % ("label" if "label" in tags else "body", gui[0]), bbox, text)
            continue
        add("item %d" % len(rects), bbox, text)
    return rects, cords


def inner(rect, by=1):
    """A Tk bounding box less the pixel Tk adds around an item."""
    return [rect[0] + by, rect[1] + by, rect[2] - by, rect[3] - by]


def overlap(a, b):
    return min(a[2], b[2]) > max(a[0], b[0]) and min(a[3], b[3]) > max(a[1], b[1])


def contains(rect, x, y, margin=2):
    return rect[0] - margin <= x <= rect[2] + margin and rect[1] - margin <= y <= rect[3] + margin


def crosses(cord, rect):
    """Whether the segment enters the rectangle's inside (Liang-Barsky clipping)."""
    x1, y1, x2, y2 = cord
    dx, dy = x2 - x1, y2 - y1
    t0, t1 = 0.0, 1.0
    for p, q in ((-dx, x1 - rect[0]), (dx, rect[2] - x1), (-dy, y1 - rect[1]), (dy, rect[3] - y1)):
        if p == 0:
            if q <= 0:
                return False
        else:
            t = q / p
            if p < 0:
                t0 = max(t0, t)
            else:
                t1 = min(t1, t)
    return t0 < t1


def describe(key, rects):
    text = " ".join(rects[key][1].split())
    return "%s %r" % (key.split()[0], text[:50]) if text else key


def collisions(window):
    """Every pair of rectangles that overlap, and every cord that runs across a rectangle other
    than those of the boxes it connects: a list of readable lines."""
    rects, cords = shapes(window)
    keys = sorted(rects)
    out = []
    for i, a in enumerate(keys):
        for b in keys[i + 1:]:
            if overlap(inner(rects[a][0]), inner(rects[b][0])):
                out.append("%s overlaps %s" % (describe(a, rects), describe(b, rects)))
    for cord in cords:
        ends = [k for k in keys if contains(rects[k][0], *cord[:2]) or contains(rects[k][0], *cord[2:])]
        for k in keys:
            if k not in ends and crosses(cord, inner(rects[k][0], 2)):
                out.append("a cord (%d,%d)-(%d,%d) runs across %s" % (cord + (describe(k, rects),)))
    return out


def extent(window):
    """The rectangle that every item of the window lies in."""
    rects, cords = shapes(window)
    out = None
    for rect, _ in rects.values():
        out = rect if out is None else union(out, rect)
    return out

