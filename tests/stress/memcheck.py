"""memcheck: run a patch in the real Pd under valgrind's memcheck and read what it found.

    run = memcheck.run_patch(folder, "stress.pd", timeout=300)
    run.errors          # memory errors (invalid reads/writes, uninitialised values, ...)
    run.leaks           # definite leaks
    run.console         # Pd's console (stderr) as lines
    memcheck.in_plugin(issue)             # a frame of the stack lies in a kerf plug-in
    memcheck.innermost_in_plugin(issue)   # the faulting frame itself does

The command is

    valgrind --tool=memcheck --error-exitcode=97 --leak-check=full
             --errors-for-leak-kinds=definite --xml=yes --xml-file=...
             pd -nogui -nosound -batch -noprefs -nrt -stderr -path PLUGINS -open PATCH

with the patch's folder as working directory.  Valgrind's findings are read
from its XML file; its exit status is 97 when it found errors or definite leaks
(Pd's own included).  Suppressions: every *.supp file next to this module; none
is needed with Debian's Pd 0.53, whose only findings in these patches are a few
definite leaks of its own (graph stubs of arrays made by dynamic patching,
gstub_new < glist_init; [expr]'s parser tokens, getoken < expr_donew), which the
tests report without failing on them.

Environment: KERF_PD (the pd binary, default "pd"), KERF_PD_PATH (the plug-in
folder, default build/kerf under the repository), KERF_VALGRIND (default
"valgrind").
"""

import glob
import os
import shutil
import sys
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO_ROOT, "tools"))
from kerftools.pd import headless_command, run_headless  # noqa: E402  (one way to run Pd)
PLUGINS = ("kerfgrab~.pd_linux", "kerfvoice~.pd_linux")
ERROR_EXITCODE = 97


def plugin_dir():
    return os.path.abspath(os.environ.get("KERF_PD_PATH") or os.path.join(REPO_ROOT, "build", "kerf"))


def pd_binary():
    return os.environ.get("KERF_PD", "pd")


def valgrind_binary():
    return os.environ.get("KERF_VALGRIND", "valgrind")


def missing():
    """Why the memcheck tests cannot run here, or None."""
    if not shutil.which(valgrind_binary()):
        return "valgrind not found"
    if not shutil.which(pd_binary()):
        return "pd not found"
    folder = plugin_dir()
    for name in PLUGINS:
        if not os.path.isfile(os.path.join(folder, name)):
            return "plug-in %s not built in %s" % (name, folder)
    return None


@dataclass
class Frame:
    fn: str
    obj: str
    file: str
    line: str

    def __str__(self):
        where = "%s:%s" % (self.file, self.line) if self.file else os.path.basename(self.obj or "?")
        return "%s (%s)" % (self.fn or "???", where)


@dataclass
class Issue:
    kind: str
    what: str
    stacks: list          # [[Frame]]: the fault, then auxiliary stacks (where freed, allocated)
    auxwhat: list

    def brief(self):
        """One line: what, and the innermost named frames below the allocator."""
        names = [f.fn for f in (self.stacks[0] if self.stacks else [])
                 if f.fn and f.fn not in ("malloc", "calloc", "realloc", "getbytes", "???")]
        return "%s (%s)" % (self.what, " < ".join(names[:3]))

    def describe(self, frames=12):
        out = ["%s: %s" % (self.kind, self.what)]
        for k, stack in enumerate(self.stacks):
            if k:
                label = self.auxwhat[k - 1] if k - 1 < len(self.auxwhat) else "and"
                out.append("  %s" % label)
            out.extend("    at %s" % f for f in stack[:frames])
        return "\n".join(out)


@dataclass
class Run:
    returncode: int
    console: list
    errors: list = field(default_factory=list)
    leaks: list = field(default_factory=list)
    finished: bool = False
    folder: str = ""

    def prints(self, tag):
        """The text of every "[print TAG]" line."""
        head = tag + ": "
        return [line[len(head):] for line in self.console if line.startswith(head)]

    def stats(self):
        """The "stat: NAME VALUE" counters a patch printed at its end."""
        out = {}
        for text in self.prints("stat"):
            parts = text.split()
            if len(parts) == 2:
                out[parts[0]] = float(parts[1])
        return out


def _frames(stack):
    return [Frame(fr.findtext("fn", ""), fr.findtext("obj", ""), fr.findtext("file", ""),
                  fr.findtext("line", "")) for fr in stack.findall("frame")]


def parse_xml(path):
    """(errors, leaks, finished) from valgrind's XML output. A report cut short (valgrind
    itself dies when a fault wrecks the heap badly enough) yields what it holds up to the cut,
    and finished stays False."""
    parser = ET.XMLPullParser(events=("end",))
    with open(path, "rb") as f:
        parser.feed(f.read())
    elements, complete = [], True
    try:
        parser.close()
    except ET.ParseError:
        complete = False
    try:
        for _, elem in parser.read_events():
            elements.append(elem)
    except ET.ParseError:
        complete = False
    errors, leaks, finished = [], [], False
    for elem in elements:
        if elem.tag == "status" and elem.findtext("state") == "FINISHED":
            finished = True
        if elem.tag != "error":
            continue
        kind = elem.findtext("kind", "")
        what = elem.findtext("what") or elem.findtext("xwhat/text") or ""
        issue = Issue(kind, what, [_frames(s) for s in elem.findall("stack")],
                      [a.text or "" for a in elem.findall("auxwhat")])
        (leaks if kind.startswith("Leak_") else errors).append(issue)
    return errors, leaks, finished and complete


def is_plugin_frame(frame):
    """A frame in kerfgrab~ or kerfvoice~, whatever the binary's suffix (.pd_linux, .so)."""
    return os.path.basename(frame.obj).startswith(("kerfgrab~.", "kerfvoice~."))


def in_plugin(issue):
    """True when any frame of the issue's stacks lies in a kerf plug-in."""
    return any(is_plugin_frame(f) for stack in issue.stacks for f in stack)


def innermost_in_plugin(issue):
    """True when the faulting instruction itself lies in a kerf plug-in."""
    return bool(issue.stacks and issue.stacks[0] and is_plugin_frame(issue.stacks[0][0]))


def command(patch, xml_path):
    cmd = [valgrind_binary(), "--tool=memcheck", "--error-exitcode=%d" % ERROR_EXITCODE,
           "--leak-check=full", "--errors-for-leak-kinds=definite",
           "--show-leak-kinds=definite", "--num-callers=40",
           "--xml=yes", "--xml-file=" + xml_path]
    for supp in sorted(glob.glob(os.path.join(HERE, "*.supp"))):
        cmd.append("--suppressions=" + supp)
    cmd += headless_command(pd_binary(), [patch], paths=[plugin_dir()])
    return cmd


def run_patch(folder, patch, timeout):
    """Runs folder/patch under memcheck. Raises subprocess.TimeoutExpired on a hang."""
    xml_path = os.path.join(folder, "memcheck.xml")
    proc = run_headless(command(patch, xml_path), cwd=folder, timeout=timeout)
    console = proc.stdout.decode("utf-8", "replace").splitlines()
    with open(os.path.join(folder, "console.txt"), "w") as f:
        f.write("\n".join(console) + "\n")
    run = Run(proc.returncode, console, folder=folder)
    if os.path.exists(xml_path):
        run.errors, run.leaks, run.finished = parse_xml(xml_path)
    return run
