"""kerfpd: run patches in the real Pd host and read back exact results.

A test builds a `Patch`: named arrays, and one or more *device canvases*
(subpatches, each with its own `[block~ N]`, independent scenarios sharing one
Pd run) holding the objects under test.  `Patch.run()` writes the patch into a
temporary folder, runs

    pd -nogui -nosound -batch -noprefs -nrt -stderr -r SR -path DIR [FLAGS] -open patch.pd

with a timeout and returns a `Result`: what watched outlets sent (exact
float32, tagged with the device block and a global sequence number), captured
signals, the final contents of arrays, and the console split into phases.

    from kerfpd import Patch, f32
    p = Patch()                                 # sr=44100, plugin_dir=build/kerf
    p.array("ring", values=[0.0] * 1025)        # exact float32 contents
    d = p.device(block=64)                      # [block~ 64] canvas
    g = d.obj("kerfgrab~ ring")
    src = d.input([0.0] * 64 + [0.5] * 640)     # [tabplay~]; sample 0 = block 0
    d.connect(src, 0, g, 0)
    d.watch(g, 0, "start")                      # every message on outlet 0
    d.at(3, g, "attackthresh 50")               # lands after block 2, before 3
    d.at(8, None, "; ring resize 2049")         # a message box of its own
    r = p.run()                                 # as many blocks as needed
    r.values("start"), r.timeline(), r.array("ring"), r.output("load")

Building: `Patch.array(name, size, values|bits)`, `Patch.dump(name)`,
`Patch.device(block, overlap, length)`, `Patch.at_load(target, message)`;
`Device.obj(text)`, `.msg(text)`, `.connect(src, outlet, dst, inlet)`,
`.input(values|bits, start)`, `.capture(src, outlet, n, start)`,
`.watch(obj, outlet, tag)`, `.at(block, target, message)`,
`.at_load(target, message)`.  Reading: `Result.events`/`.watch(tag)`/
`.values(tag)`/`.timeline()`, `.capture(tag)`, `.array(name)`/`.bits[name]`,
`.lines()`/`.output()`/`.errors()`/`.bugs()`/`.posts()`/`.prints(tag)`.

The host: `host()` (or `Patch.host`) runs the pd binary once with -verbose
on a probe patch and returns a `Host`: `version` (e.g. (0, 55, 2)),
`float_size` (32, or 64 for a Pd built with PD_FLOATSIZE=64: `double`),
`tagged_logs`, `default_rate` (44100; 48000 from Pd 0.56 on),
`tabwrite_flushes`, `rename_rebuilds_dsp`, `inf_text`, `exponent_digits`,
`denormals_are_zero`, `line_end` ("\r\n" for Pd on Windows), and what
follows from the version (`cos_flags`, `multichannel`).  Tests write expectations that differ
between hosts from these facts.  `cos_table()` reads Pd's 512-step cosine
table (the exported cos_table that externals use) through [cos~].

Block numbering (per device canvas, block size N, hop = N / overlap):
- Device block b holds input samples b*hop ... b*hop + hop - 1; block 0 is
  the first block computed after `; pd dsp 1` (DSP is switched on at load).
- A hop >= 64 computes in the Pd ticks k with k % (hop/64) == 0: block b in
  tick b*hop/64.  A hop < 64 computes 64/hop blocks back to back in one tick,
  so messages can only land on blocks that are multiples of 64/hop (others
  raise ValueError; inputs and captures starting inside a tick are padded or
  trimmed by the harness).
- `at(b, ...)` delivers after block b-1 was computed and before block b, in
  the middle of the gap (a [delay] in samples set at load), so after every
  clock that block b-1 (or any earlier tick) set: a report that an object
  schedules with clock_delay(0) during block b-1 comes out before it.
  Messages for one block keep the order in which they were declared.
  `at(0, ...)` lands after DSP is on, before block 0; `at_load(...)` before
  DSP is switched on.
- An event's `block` is the last device block computed when it arrived: a
  value sent from a block routine during block b, by a clock right after it,
  or by a message delivered with `at(b + 1, ...)` all carry `block` b; before
  block 0 it is -1.  For hop < 64 it is the last block of the tick.
- The run computes `length` blocks of every device canvas (default: enough
  for its inputs, captures and at() times; `run(blocks=n)` sets it for all)
  and ends before block `length`; at(length, ...) still lands.
- While `; pd dsp 0` is in force the time slots of the blocks still pass (the
  numbering follows logical time) but nothing is computed; [tabplay~] then
  resumes where it stopped, and a hop > 64 canvas keeps Pd's count of computed
  ticks, so its blocks may no longer fall on their slots.

Messages (`at`, `at_load`): target is an `Obj` (inlet 0), an `(Obj, inlet)`
pair, a receiver name (the message goes to that name), or None (the message
text is a whole message box, such as "; pd dsp 0; pd dsp 1").  The message is
Pd text ("cuepoints 0 100") or a list of atoms whose floats are typed exactly
(`["cuepoints", 0.1, 1e40]`: 0.1 as the float32 nearest to it, inf as 1e+309;
NaN and denormals cannot be typed and raise ValueError: put them in an array).

Exactness of Pd's routes, measured on Debian's Pd 0.53 (flush-to-zero) and
on Pd 0.55 with 32-bit and with 64-bit floats (differences noted):
- arrays and inputs are loaded by `[soundfiler] read` from a 32-bit float WAV:
  every bit survives (NaN payloads, signalling NaNs, -0.0, inf, denormals);
- dumps (arrays, watch log, captures) use `[soundfiler] write -bytes 4`:
  exact except that denormals become 0.0 of the same sign (on a host with
  `Host.denormals_are_zero`, such as Debian's Pd; no route out of such a Pd
  can tell a denormal from 0) and a signalling NaN comes back quiet;
- `[tabplay~]` copies samples unchanged; `[tabwrite~]` stores +0.0 for every
  sample of magnitude below 2^-63 or from 2^65 (zeros, denormals, inf, NaN
  included; -0.0 comes back +0.0): captures show these as 0.0.  With 64-bit
  floats its limits apply to the double's exponent, far outside float32's
  range: of float32 values only zeros (as +0.0), inf and NaN become +0.0.
  Pd for 64-bit ARM (Debian's arm64 Pd 0.53) does not flush at all: its
  [tabwrite~] stores every value (`Host.tabwrite_flushes`);
- floats on outlets travel as float32 atoms and are logged exactly (with
  64-bit floats they are doubles, and the log rounds them to float32);
- numbers typed in a patch: exact with enough digits, -0 kept, 1e+309 is inf
  (1e+39 is inf only with 32-bit floats), a denormal is read as 0 with 32-bit
  floats; [print] shows %g (6 digits).
- with 64-bit floats an array holds doubles: Pd's own objects store the
  double they compute ([sig~ 0.1] -> [tabwrite~] keeps 0.1), which a dump
  rounds to float32; compare inside Pd ([tabread] -> [- x]) to see it.

A bad float template (FLOAT_TEMPLATE_BAD / FLOAT_TEMPLATE_PLAIN as target of
at/at_load): every garray of Pd 0.53 has the element template "float", so no
single array can get another template.  FLOAT_TEMPLATE_BAD replaces Pd's
float template by a struct whose one float field is not called 'y': every
float array is still found by pd_findbyclass(name, garray_class), but
garray_getfloatwords fails (Pd prints "error: NAME: needs floating-point 'y'
field").  Contents and data pointers stay as they were; FLOAT_TEMPLATE_PLAIN
restores the template and rebinds the harness's [tabplay~]/[tabwrite~] (with
"set", no DSP rebuild; Pd 0.55's "set" stops them, so one that has started
is then restarted at the sample it had reached: the ticks its canvas has
computed since its start, counted with [bang~]).  Pd 0.55's [tabplay~],
[tabwrite~], [tabread~], [tabread4~], [tabsend~] and [tabreceive~] keep an
array they have across a DSP rebuild and meet a bad template only while they
have none; its [tabosc4~] and [tabread] look up again, as every one of them
does in Pd 0.53.  The harness's own arrays are bad in between, so:
`at_load(BAD)`, DSP on at load (dsp methods meet the bad template), `at(0,
PLAIN)`; or at a later block b: `at(b, BAD)`, `at(b, None, "; pd dsp 0; pd
dsp 1")`, `at(b, PLAIN)`.  Watch events logged in between are lost
(`Result.lost_events`).  A "more than one field" template cannot be made
safely: Pd's template_conformarray does not update an array's element size.

Console: Pd 0.53 with -stderr prints nothing at start-up, `post` as the
text, `pd_error` (with or without object) as "error: TEXT", `bug` as "error:
consistency check failed: TEXT", `logpost` level n <= 3 as "verbose(n):
TEXT", a failed creation as "verbose(0): OBJECT TEXT" then "verbose(1): ...
couldn't create" (raised as PdPatchError unless run(allow_create_errors=True)),
a failed connection as "CANVAS a b c d (x->y) connection failed".  Pd 0.55
prints the same except that `logpost` lines carry no level (the bare text,
parsed as "post") and a failed creation is "OBJECT TEXT" then "error: ...
couldn't create"; some of Pd's own objects word their errors differently
("error: NAME: no such array" from [tabwrite~], "error: NAME: bad template"
from [tabplay~]).  Pd 0.56 on Linux prints as Pd 0.55; Pd 0.55 and 0.56 for
Windows tag `logpost` lines with their level again ("verbose(0): OBJECT
TEXT" then "error: ... couldn't create") and end lines with CR LF.  The
console is parsed by the host's facts (`Host.tagged_logs`, `Host.line_end`)
and version.  `Line`s
carry a phase: "load" (class setup and constructors while the file loads),
"init" (`at_load` messages), "dsp" (the dsp methods at `; pd dsp 1`), "run"
(the blocks and `at` messages; `Line.block` is the block of the latest at()
delivered before it), "end" (after the last block).  The harness's own lines
go to `Result.harness_lines`, [print TAG] lines to `Result.prints(TAG)`.

Environment: KERF_PD (the pd binary, default "pd"), KERF_PD_PATH (plug-in
folder, default build/kerf under the repo root), KERF_PD_KEEP=1 keeps the
temporary folders.  `Patch(flags=[...])` passes more options to pd.
"""

import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO_ROOT, "tools"))
from kerftools.patch import Patch as PatchText  # noqa: E402  (the one patch writer)
from kerftools.pd import headless_command, run_headless  # noqa: E402  (one way to run Pd)
TICK = 64                      # Pd's scheduler block (DEFDACBLKSIZE)
PHASES = ("load", "init", "dsp", "run", "end")
FLOAT_TEMPLATE_BAD = "float-template-bad"
FLOAT_TEMPLATE_PLAIN = "float-template-plain"
_PREFIX = "kerfh-"             # names of everything the harness adds


# ---------------------------------------------------------------- float32

def f32(x):
    """x rounded to the nearest float32 (overflow gives +-inf), as a Python float."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def f32_bits(x):
    """The 32 bits of f32(x) as an unsigned int."""
    try:
        return struct.unpack("<I", struct.pack("<f", x))[0]
    except OverflowError:
        return 0xFF800000 if x < 0 else 0x7F800000


def from_bits(u):
    """The float32 with bits u, as a Python float (a signalling NaN turns quiet)."""
    return struct.unpack("<f", struct.pack("<I", u & 0xFFFFFFFF))[0]


def same_f32(a, b, signed_zero=False):
    """True if a and b are the same float32: NaN equals NaN; -0.0 equals 0.0
    unless signed_zero."""
    a, b = f32(a), f32(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if a == b == 0.0 and signed_zero:
        return math.copysign(1, a) == math.copysign(1, b)
    return a == b


def diff_f32(actual, expected, signed_zero=False):
    """None if two sequences hold the same float32 values (see same_f32), else
    a short text naming the length difference or the first index that differs."""
    actual, expected = list(actual), list(expected)
    for i, (a, e) in enumerate(zip(actual, expected)):
        if not same_f32(a, e, signed_zero):
            return "index %d: got %r (0x%08x), expected %r (0x%08x)" % (
                i, f32(a), f32_bits(a), f32(e), f32_bits(e))
    if len(actual) != len(expected):
        return "length %d, expected %d" % (len(actual), len(expected))
    return None


def pd_number(x):
    """x as Pd text that reads back as exactly f32(x)."""
    v = f32(x)
    if math.isnan(v):
        raise ValueError("NaN cannot be typed in a Pd patch; put it in an array")
    if math.isinf(v):
        return "1e+309" if v > 0 else "-1e+309"     # inf in either float size
    if v != 0.0 and abs(v) < 2.0 ** -126:
        raise ValueError("Pd reads a typed denormal as 0; put %r in an array" % v)
    return repr(v)


# ---------------------------------------------------------------- errors

class PdError(Exception):
    """A Pd run failed; `console` holds every line Pd printed."""
    def __init__(self, message, console=(), folder=None):
        tail = "\n".join(list(console)[-40:])
        full = message + ("\n--- console ---\n" + tail if tail else "")
        if folder:
            full += "\n(patch kept in %s)" % folder
        super().__init__(full)
        self.console = list(console)


class PdNotFound(PdError):
    """The pd binary cannot be run."""


class PdTimeout(PdError):
    """Pd did not quit within the timeout."""


class PdPatchError(PdError):
    """An object could not be created or a connection failed."""


# ---------------------------------------------------------------- the host

@dataclass(frozen=True)
class Host:
    """Facts about a pd binary, found out once per binary by `host()`."""
    pd: str
    version: tuple       # (major, minor, bugfix): from the version line Pd prints ("Pd-0.55.2
                         # ..."), or, from a Pd built without one, (major, minor, 0) as its
                         # answer to "pd version" tells them
    float_size: int      # 32, or 64 for a double-precision Pd ("float precision = 64 bits")
    tagged_logs: bool    # `logpost` lines carry their level ("verbose(n): TEXT": Pd 0.53, 0.56);
                         # Pd 0.55 prints the bare text
    default_rate: int    # the sample rate without -r: 44100, 48000 from Pd 0.56 on
    tabwrite_flushes: bool   # [tabwrite~] stores +0.0 for values beyond its limits (Pd for x86
                         # and 32-bit ARM); Pd for 64-bit ARM stores every value as it comes
    rename_rebuilds_dsp: bool  # renaming an array used by the running DSP chain rebuilds the
                         # chain (Pd 0.56)
    inf_text: str        # how [print] shows infinity: "inf", "1.#INF" (Pd for Windows)
    exponent_digits: int # digits [print] shows of an exponent at least: 2 (1e+30), 3 (1e+030,
                         # Pd for Windows)
    denormals_are_zero: bool  # arithmetic takes denormals as 0 and gives 0 for them (Debian's
                         # Pd: built with fast-math, it runs with flush-to-zero and
                         # denormals-are-zero); a Pd built without fast-math keeps them
    line_end: str        # what ends each console line: "\n", or "\r\n" (Pd for Windows)

    @property
    def double(self):
        """True for a Pd built with 64-bit floats: its arrays and signals hold doubles."""
        return self.float_size == 64

    @property
    def multichannel(self):
        """True if the host connects multichannel signals (Pd 0.54 and later: [snake~],
        objects created with -m)."""
        return self.version >= (0, 54)

    @property
    def cos_flags(self):
        """Options under which [cos~] reads Pd's 512-step cos_table: Pd 0.55 and later use a
        larger table of their own unless run with -compatibility 0.54."""
        return [] if self.version < (0, 55) else ["-compatibility", "0.54"]

    def lines(self, output):
        """Pd's console output (bytes) as lines: split at the host's line end, each of which
        ends a line (a last line without one is kept)."""
        text = output.decode("utf-8", "replace")
        lines = text.split(self.line_end)
        if lines and lines[-1] == "":
            lines.pop()
        return lines


_HOSTS = {}

# What the host is asked once: its sample rate without -r, its answer to "pd version" (a warning
# naming its own major and minor version, for a file format newer than it), what its
# [tabwrite~] makes of 1e+200 (inf with 32-bit floats), and whether renaming an array that a
# running DSP chain uses ([tabosc4~] marks it so) rebuilds the chain: the dsp method of [tabread~]
# without an array says so each time; how [print] shows infinity and 1e+30, and whether a denormal result (a
# quarter of the smallest normal float, of a 32-bit float and of a double) counts as 0.
_PROBE = """#N canvas 0 0 450 300 12;
#X obj 10 10 loadbang;
#X obj 10 30 t b b b;
#X obj 10 60 samplerate~;
#X obj 10 90 print %(p)srate;
#X msg 100 60 \\; pd version 99 \\; pd dsp 1;
#X obj 200 60 delay 10;
#X obj 200 90 t b b;
#X msg 300 120 0;
#X obj 300 150 tabread %(p)sprobe;
#X obj 300 180 print %(p)stabwrite;
#X msg 200 210 \\; pd quit;
#X obj 10 150 sig~ 1e+200;
#X obj 10 180 tabwrite~ %(p)sprobe;
#X obj 10 210 table %(p)sprobe 4;
#X obj 10 240 tabosc4~ %(p)sren;
#X obj 10 270 table %(p)sren 7;
#X obj 10 300 tabread~ %(p)snone;
#X msg 200 240 \\; %(p)sren rename %(p)sgone;
#X msg 300 270 1e+309 \\, 1e+30;
#X obj 300 300 print %(p)sinf;
#X msg 400 270 1.2e-38 \\, 2.3e-308;
#X obj 400 300 / 4;
#X obj 400 330 > 0;
#X obj 400 360 print %(p)sdenormal;
#X connect 0 0 1 0;
#X connect 1 2 2 0;
#X connect 2 0 3 0;
#X connect 1 1 4 0;
#X connect 1 1 12 0;
#X connect 1 0 5 0;
#X connect 5 0 6 0;
#X connect 6 1 7 0;
#X connect 7 0 8 0;
#X connect 8 0 9 0;
#X connect 6 0 10 0;
#X connect 11 0 12 0;
#X connect 6 1 17 0;
#X connect 1 2 18 0;
#X connect 18 0 19 0;
#X connect 1 2 20 0;
#X connect 20 0 21 0;
#X connect 21 0 22 0;
#X connect 22 0 23 0;
""" % {"p": _PREFIX}


def host(pd=None):
    """The Host of `pd` (default: KERF_PD, else "pd"): one run of
    `pd -nogui -nosound -batch -noprefs -nrt -stderr -verbose -open PROBE` (no -r), whose console
    tells the version, the float precision, how log lines look and how lines end, and a probe
    patch the rest.  Raises PdNotFound if pd cannot be run."""
    pd = pd or os.environ.get("KERF_PD") or "pd"
    if pd not in _HOSTS:
        folder = tempfile.mkdtemp(prefix="kerfpd-host-")
        try:
            with open(os.path.join(folder, "probe.pd"), "w") as f:
                f.write(_PROBE)
            cmd = headless_command(pd, ["probe.pd"], flags=["-verbose"])
            try:
                proc = run_headless(cmd, cwd=folder, timeout=60)
            except (FileNotFoundError, PermissionError) as e:
                raise PdNotFound("cannot run %r: %s (set KERF_PD)" % (pd, e))
            except subprocess.TimeoutExpired as e:
                raise PdTimeout("%s did not quit within 60 s" % " ".join(cmd),
                                (e.stdout or b"").decode("utf-8", "replace").splitlines())
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        out = proc.stdout
        line_end = "\r\n" if b"\r\n" in out else "\n"
        lines = out.decode("utf-8", "replace").split(line_end)
        version = said = size = rate = flushes = None
        denormal, shown = [], []
        tagged, rebuilds = False, 0
        for line in lines:
            m = re.match(r"^Pd-(\d+)\.(\d+)(?:\.(\d+))?", line)
            if m and version is None:
                version = tuple(int(g or 0) for g in m.groups())
            m = re.match(r"^(?:warning: )?file format \(99\) newer than this version \((\d+)\.(\d+)\) of Pd$",
                         line)
            if m:
                said = (int(m.group(1)), int(m.group(2)), 0)
            m = re.match(r"^float precision = (\d+) bits$", line)
            if m:
                size = int(m.group(1))
            tagged = tagged or re.match(r"^verbose\(\d\): ", line) is not None
            m = re.match(r"^%s(rate|tabwrite|inf|denormal): (.*)$" % _PREFIX, line)
            if m and m.group(1) == "rate":
                rate = int(float(m.group(2)))
            elif m and m.group(1) == "tabwrite":
                flushes = m.group(2) == "0"
            elif m and m.group(1) == "inf":
                shown.append(m.group(2))
            elif m:
                denormal.append(m.group(2) == "0")
            rebuilds += re.search(r"\b%snone\b.*no such array" % _PREFIX, line) is not None
        if version is None:
            version = said
        elif said and said[:2] != version[:2]:
            raise PdError("%s: the version line says %s, \"pd version\" %s" % (
                " ".join(cmd), version, said), lines)
        if version is None or size not in (32, 64) or rate is None or flushes is None or \
                rebuilds not in (1, 2) or len(shown) != 2 or not re.match(r"^1e\+0*30$", shown[1]) or \
                len(denormal) != 2:
            raise PdError("%s: cannot tell the Pd version, float precision, sample rate and "
                          "the rest of its facts" % " ".join(cmd), lines)
        _HOSTS[pd] = Host(pd, version, size, tagged, rate, flushes, rebuilds == 2, shown[0],
                          len(shown[1]) - 3, denormal[size == 64], line_end)
    return _HOSTS[pd]


_COS_TABLES = {}


def cos_table(pd=None, plugin_dir=None):
    """Pd's 512-step cosine table as float32 values (513 entries, cos(2 pi k / 512)): the
    cos_table that Pd exports to externals, read through [cos~] in a run of its own.  Input
    k/512 gives entry k exactly (the interpolation fraction is 0); entry 512 comes from the input
    just below 1.0 (fraction 1 - 2^-15, which rounds to entry 512).  The run uses Host.cos_flags:
    Pd 0.55 and later read that table through [cos~] only under -compatibility 0.54."""
    h = host(pd)
    if h.pd not in _COS_TABLES:
        p = Patch(pd=h.pd, plugin_dir=plugin_dir, flags=h.cos_flags)
        d = p.device()
        src = d.input([k / 512.0 for k in range(512)] + [from_bits(0x3F7FFFFF)])
        cos = d.obj("cos~")
        d.connect(src, 0, cos, 0)
        tag = d.capture(cos, 0, 513)
        _COS_TABLES[h.pd] = tuple(p.run().capture(tag))
    return _COS_TABLES[h.pd]


# ---------------------------------------------------------------- patch text

def _escape(token):
    token = token.replace("\\", "\\\\").replace("$", "\\$")
    return "\\" + token if token in (";", ",") else token


def pd_text(message):
    """A message (Pd text, or a list of atoms) as file text for a box."""
    if isinstance(message, str):
        tokens = re.sub(r"([;,])", r" \1 ", message).split()
    else:
        tokens = []
        for atom in message:
            if isinstance(atom, str):
                if not atom or re.search(r"\s", atom):
                    raise ValueError("bad symbol %r" % atom)
                tokens.append(atom)
            else:
                tokens.append(pd_number(atom))
    return " ".join(_escape(t) for t in tokens)


def _wav(data, nchannels=1, sr=44100):
    """A 32-bit float WAV holding `data` (bytes, interleaved little-endian float32)."""
    fmt = struct.pack("<HHIIHHH", 3, nchannels, sr, sr * 4 * nchannels, 4 * nchannels, 32, 0)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def _read_wav(path):
    """Channels of a float32 WAV as lists of uint32 bit patterns."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError("%s: not a WAV file" % path)
    pos, nch, data = 12, 1, None
    while pos + 8 <= len(raw):
        cid, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        chunk = raw[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            nch = struct.unpack("<H", chunk[2:4])[0]
            if struct.unpack("<H", chunk[14:16])[0] != 32:
                raise ValueError("%s: not 32-bit" % path)
        elif cid == b"data":
            data = chunk
        pos += 8 + size + (size & 1)
    if data is None:
        raise ValueError("%s: no data chunk" % path)
    words = struct.unpack("<%dI" % (len(data) // 4), data[:len(data) // 4 * 4])
    return [list(words[c::nch]) for c in range(nch)]


def _bits_to_floats(bits):
    return list(struct.unpack("<%df" % len(bits), struct.pack("<%dI" % len(bits), *bits)))


def _floats_to_bytes(values=None, bits=None, size=None):
    if bits is None:
        bits = [f32_bits(v) for v in values]
    bits = list(bits) + [0] * (size - len(bits))
    return struct.pack("<%dI" % len(bits), *bits)


# ---------------------------------------------------------------- building

class Obj:
    """A box in a device canvas (use as connection end or message target)."""
    def __init__(self, canvas, index, text):
        self.canvas, self.index, self.text = canvas, index, text

    def __repr__(self):
        return "Obj(%s #%d %r)" % (self.canvas.name, self.index, self.text)


@dataclass
class _Timed:            # kept in declaration order, which is firing order
    when: object         # "load", "start" (DSP just on) or a device block
    receiver: str        # [r receiver] in the canvas fires the action


class Device:
    """A device canvas: a subpatch with its own [block~ block overlap]."""

    def __init__(self, patch, name, block, overlap, length):
        if block < 1 or block & (block - 1) or overlap < 1 or overlap & (overlap - 1):
            raise ValueError("block and overlap must be powers of 2")
        if block // overlap < 1:
            raise ValueError("overlap larger than block")
        self.patch, self.name, self.block, self.overlap = patch, name, block, overlap
        self.hop = block // overlap
        self.length = length
        self._min_length = 1
        self.boxes = []                  # (kind, text) in creation order
        self.connections = []            # (first?, src, outlet, dst, inlet)
        if (block, overlap) != (64, 1):
            self._box("obj", "block~ %d %d" % (block, overlap))
        self._log = None
        self._ticks_name = None

    # -- block arithmetic ------------------------------------------------
    def first_tick(self, block):
        """The Pd tick (0 = first after DSP on) in which device block `block` is computed."""
        if self.hop >= TICK:
            return block * (self.hop // TICK)
        per = TICK // self.hop
        if block % per:
            raise ValueError("%s: block %d is inside a tick (hop %d computes %d blocks "
                             "per tick); use a multiple of %d" % (self.name, block, self.hop, per, per))
        return block // per

    def block_of_tick(self, tick):
        """The last device block computed by the end of Pd tick `tick` (-1 before any)."""
        if self.hop >= TICK:
            return tick // (self.hop // TICK)
        return (tick + 1) * (TICK // self.hop) - 1

    def end_tick(self, length):
        """The tick in which block `length` would be computed: the run ends before it."""
        if self.hop >= TICK:
            return length * (self.hop // TICK)
        return -(-length // (TICK // self.hop))

    def _base_block(self, block):
        """The latest block <= `block` on which a message can land."""
        return block if self.hop >= TICK else block - block % (TICK // self.hop)

    # -- boxes --------------------------------------------------------------
    def _box(self, kind, text):
        o = Obj(self, len(self.boxes), text)
        self.boxes.append((kind, text))
        return o

    def obj(self, text):
        """An object box, e.g. obj("kerfgrab~ ring")."""
        return self._box("obj", pd_text(text))

    def msg(self, text):
        """A message box (Pd text or a list of atoms)."""
        return self._box("msg", pd_text(text))

    def connect(self, src, outlet, dst, inlet):
        """Connect outlet `outlet` of src to inlet `inlet` of dst."""
        for o in (src, dst):
            if o.canvas is not self:
                raise ValueError("%r is not in %s" % (o, self.name))
        self.connections.append((False, src.index, outlet, dst.index, inlet))

    def _first(self, src, outlet, dst, inlet):
        self.connections.append((True, src.index, outlet, dst.index, inlet))

    def _trigger(self, when, action=None, tick=None):
        """[r name] -> action; the start message bangs `name` at load, at DSP
        start, or (tick given) then sets a [delay] that fires in the middle of
        the gap before `tick`, and prints a marker for the console's blocks."""
        name = self.patch._name("m")
        r = self._box("obj", "r " + name)
        if tick is not None:
            dl = self._box("obj", "delay %d 1 samp" % (tick * TICK + 32))
            tb = self._box("obj", "t b b")
            mark = self._box("msg", "\\; %smark at %d" % (_PREFIX, when))
            self._first(r, 0, dl, 0)
            self._first(dl, 0, tb, 0)
            self._first(tb, 1, mark, 0)
            r = tb
        if action is not None:
            self._first(r, 0, action, 0)
        self.patch._timed.append(_Timed(when, name))
        return r

    def _schedule(self, block, action):
        """Fire `action` (an Obj getting a bang) so that it lands before `block`."""
        if block == "load":
            return self._trigger("load", action)
        if block < 0:
            raise ValueError("block must be >= 0")
        self._min_length = max(self._min_length, block)
        return self._trigger(block, action, self.first_tick(block))

    # -- messages -------------------------------------------------------------
    def _message_box(self, target, message):
        if target in (FLOAT_TEMPLATE_BAD, FLOAT_TEMPLATE_PLAIN):
            return self._box("msg", self.patch._template_text(target == FLOAT_TEMPLATE_BAD))
        if message is None:
            raise ValueError("a message is needed for target %r" % (target,))
        text = pd_text(message)
        if target is None:
            return self._box("msg", text)
        if isinstance(target, str):
            return self._box("msg", "\\; %s %s" % (target, text))
        obj, inlet = target if isinstance(target, tuple) else (target, 0)
        m = self._box("msg", text)
        self.connect(m, 0, obj, inlet)
        return m

    def at(self, block, target, message=None):
        """Send `message` so that it takes effect from device block `block` on
        (after block-1, before block).  See the module doc for targets."""
        self._schedule(block, self._message_box(target, message))

    def at_load(self, target, message=None):
        """Send `message` at load, before DSP is switched on."""
        self._schedule("load", self._message_box(target, message))

    # -- signals ----------------------------------------------------------------
    def input(self, values=None, bits=None, start=0):
        """A [tabplay~] playing `values` (or raw float32 `bits`) from device block
        `start` on; its sample 0 is the first sample of that block, zeros after
        the end.  Returns the [tabplay~] to connect from."""
        self._no_overlap()
        samples = list(bits if bits is not None else values)
        base = self._base_block(start)
        pad = (start - base) * self.hop
        name = self.patch._name("i")
        self.patch.array(name, pad + len(samples), values=None if bits is not None else [0.0] * pad + samples,
                         bits=None if bits is None else [0] * pad + samples, dump=False)
        play = self._box("obj", "tabplay~ " + name)
        self._startable(play, name, base, resume=None)
        self._min_length = max(self._min_length, -(-(start * self.hop + len(samples)) // self.hop))
        return play

    def capture(self, src, outlet=0, n=None, start=0, tag=None):
        """Record n samples of a signal outlet with [tabwrite~] from device block
        `start` on (see the module doc for what [tabwrite~] flushes).
        Returns the tag for Result.capture()."""
        self._no_overlap()
        if n is None or n < 1:
            raise ValueError("capture needs n >= 1")
        base = self._base_block(start)
        head = (start - base) * self.hop
        name = self.patch._name("c")
        tag = tag or name
        self.patch.array(name, head + n, dump=False)
        self.patch._captures[tag] = (name, head)
        w = self._box("obj", "tabwrite~ " + name)
        self._first(src, outlet, w, 0)
        self._startable(w, name, base, resume="start \\$1")
        self._min_length = max(self._min_length, start + -(-n // self.hop))
        return tag

    def _no_overlap(self):
        if self.overlap != 1:
            raise ValueError("inputs and captures need overlap 1 (an overlapped canvas "
                             "sees each sample several times); feed it from another canvas")

    def _start(self, block, obj):
        if block == 0:
            self._trigger("start", obj)
        else:
            self._schedule(block, obj)

    def _ticks(self):
        """The name of a [value] that holds the ticks in which this canvas has computed
        ([bang~] counts them), made on first use."""
        if self._ticks_name is None:
            self._ticks_name = self.patch._name("n")
            bang, f, plus = self._box("obj", "bang~"), self._box("obj", "f"), self._box("obj", "+ 1")
            v = self._box("obj", "v " + self._ticks_name)
            self._first(bang, 0, f, 0)
            self._first(f, 0, plus, 0)
            self._first(plus, 0, f, 1)
            self._first(plus, 0, v, 0)
        return self._ticks_name

    def _startable(self, obj, array, block, resume):
        """Start obj (a [tabplay~] or [tabwrite~] of `array`) with a bang at `block`, and rebind it
        after a bad float template: [r kerfh-fix] -> [set array(, then, once it has started, the
        sample it has reached (computed ticks since its start x samples per tick) as a float
        ([tabplay~]'s onset) or through the message `resume` ([tabwrite~]'s "start $1"), since
        Pd 0.55's "set" stops both (0.53's leaves them running: the restart changes nothing)."""
        ticks = self._ticks()
        start = self._box("obj", "t b b b")
        count0, since, one, gate = (self._box("obj", "v " + ticks), self._box("obj", "-"),
                                    self._box("msg", "1"), self._box("obj", "spigot"))
        self._first(start, 2, count0, 0)
        self._first(count0, 0, since, 1)
        self._first(start, 1, one, 0)
        self._first(one, 0, gate, 1)
        self._first(start, 0, obj, 0)
        self._start(block, start)
        r, fix = self._box("obj", "r %sfix" % _PREFIX), self._box("obj", "t b b")
        m, count = self._box("msg", "set " + array), self._box("obj", "v " + ticks)
        samples = self._box("obj", "* %d" % max(self.hop, TICK))
        self._first(r, 0, fix, 0)
        self._first(fix, 1, m, 0)
        self._first(m, 0, obj, 0)
        self._first(fix, 0, count, 0)
        self._first(count, 0, since, 0)
        self._first(since, 0, samples, 0)
        self._first(samples, 0, gate, 0)
        if resume is None:
            self._first(gate, 0, obj, 0)
        else:
            rm = self._box("msg", resume)
            self._first(gate, 0, rm, 0)
            self._first(rm, 0, obj, 0)

    # -- watching ------------------------------------------------------------------
    def watch(self, obj, outlet=0, tag=None):
        """Log every message from outlet `outlet` of obj: floats exactly, bangs and
        other messages as markers.  Returns the tag."""
        wid = len(self.patch._watches) + 1
        tag = tag or "w%d" % wid
        if tag in (w[0] for w in self.patch._watches.values()):
            raise ValueError("duplicate watch tag %r" % tag)
        self.patch._watches[wid] = (tag, self)
        if self._log is None:
            self._log = self._box("obj", "s %slog" % _PREFIX)
        route = self._box("obj", "route bang float")
        fl = self._box("obj", "list prepend %d 0" % wid)
        bang = self._box("msg", "%d 1 0" % wid)
        other = self._box("msg", "%d 2 0" % wid)
        tb = self._box("obj", "t b a")
        pr = self._box("obj", "print %sw%d" % (_PREFIX, wid))
        self._first(obj, outlet, route, 0)
        self._first(route, 0, bang, 0)
        self._first(route, 1, fl, 0)
        self._first(route, 2, tb, 0)
        self._first(tb, 1, pr, 0)
        self._first(tb, 0, other, 0)
        for box in (fl, bang, other):
            self._first(box, 0, self._log, 0)
        return tag

    def writer(self):
        """The canvas as the shared patch writer holds it."""
        canvas = PatchText(self.name, checked=False, window=(0, 0, 600, 400),
                           place=lambda i: (10 + 200 * (i // 20), 10 + 20 * (i % 20)))
        for kind, text in self.boxes:
            (canvas.obj if kind == "obj" else canvas.msg)(text)
        for first in (True, False):       # the harness's taps come first in fan-out
            for f, s, o, d, i in self.connections:
                if f == first:
                    canvas.wire(s, o, d, i)
        return canvas

    def text(self, x, y):
        return self.writer().lines() + ["#X restore %d %d pd %s;" % (x, y, self.name)]


class Patch:
    """One Pd run: named arrays and device canvases (independent scenarios)."""

    def __init__(self, sr=44100, plugin_dir=None, pd=None, max_events=4096, flags=()):
        self.sr = sr
        self.flags = list(flags)         # more options for pd, e.g. ["-compatibility", "0.54"]
        self.plugin_dir = (plugin_dir or os.environ.get("KERF_PD_PATH")
                           or os.path.join(REPO_ROOT, "build", "kerf"))
        self.pd = pd or os.environ.get("KERF_PD") or "pd"
        self.max_events = max_events
        self.devices, self.arrays, self.dumps = [], {}, []
        self._timed, self._watches, self._captures = [], {}, {}
        self._count = 0
        self._template_used = False
        self._ctl = None                 # canvas for Patch.at_load's messages

    @property
    def host(self):
        """The Host of this patch's pd binary (see host())."""
        return host(self.pd)

    def _name(self, kind):
        self._count += 1
        return "%s%s%d" % (_PREFIX, kind, self._count)

    def device(self, block=64, overlap=1, length=None, name=None):
        """A new device canvas; `length` = device blocks to compute (default:
        enough for its inputs, captures and at() messages)."""
        d = Device(self, name or "%sdev%d" % (_PREFIX, len(self.devices)), block, overlap, length)
        self.devices.append(d)
        return d

    def array(self, name, size=None, values=None, bits=None, dump=True):
        """A named float array (a graph in the main canvas) of `size` elements,
        initially `values` (floats) or `bits` (float32 bit patterns), zero-padded.
        Its final contents are dumped if `dump`."""
        init = bits if bits is not None else values
        if size is None:
            size = len(init) if init else 1
        if init is not None and len(init) > size:
            raise ValueError("%s: %d values for size %d" % (name, len(init), size))
        if size < 1:
            raise ValueError("array size must be >= 1")
        self.arrays[name] = (size, values, bits)
        if dump:
            self.dump(name)

    def dump(self, name):
        """Dump the named array (made by the patch or by Patch.array) at the end."""
        if name not in self.dumps:
            self.dumps.append(name)

    def at_load(self, target, message=None):
        """A message at load, before DSP is on, not tied to a device: `target` is
        a receiver name, None (message is a whole message box), or
        FLOAT_TEMPLATE_BAD / FLOAT_TEMPLATE_PLAIN (see the module doc)."""
        if self._ctl is None:
            self._ctl = Device(self, _PREFIX + "ctl", 64, 1, None)
        self._ctl.at_load(target, message)

    def _template_text(self, bad):
        self._template_used = True
        t = "\\; pd-_float_template clear \\; pd-%stpl clear \\; pd-%stpl obj 0 0 struct float float %s" % (
            _PREFIX, _PREFIX, "x" if bad else "y")
        return t if bad else t + " \\; %sfix bang" % _PREFIX

    # -- the patch file -------------------------------------------------------------
    def _lengths(self, blocks):
        out = []
        for d in self.devices:
            length = d.length if d.length is not None else (blocks if blocks is not None else d._min_length)
            if length < d._min_length:
                raise ValueError("%s: length %d, but its inputs, captures and at() need %d blocks"
                                 % (d.name, length, d._min_length))
            out.append(length)
        return out

    def text(self, blocks=None):
        """The patch file (main canvas) as text."""
        lengths = self._lengths(blocks)
        stop = max([d.end_tick(n) for d, n in zip(self.devices, lengths)] or [1])
        top = PatchText(checked=False, window=(0, 0, 800, 600))
        obj = lambda x, y, text: top.obj(text, at=(x, y))
        for i, (name, (size, _, _)) in enumerate(self.arrays.items()):
            top.graph("%sgraph%d" % (_PREFIX, i), name, size, at=(10 + 10 * i, 300))
        n = self.max_events + 1
        for i, t in enumerate("vkit"):
            top.graph("%sloggraph%d" % (_PREFIX, i), "%sl%s" % (_PREFIX, t), n, at=(10 + 10 * i, 350))
        top.sub(PatchText(_PREFIX + "tpl", checked=False, window=(0, 0, 450, 300)), at=(10, 400))
        for i, d in enumerate(self.devices + ([self._ctl] if self._ctl else [])):
            top.sub(d.writer(), at=(10, 10 + 30 * i))
        obj(200, 400, "r %sfix" % _PREFIX)
        # the watch log: [r kerfh-log] -> index, time (in ticks), id, kind, value
        lr = obj(400, 10, "r %slog" % _PREFIX)
        lt = obj(400, 30, "t l b b")
        lf = obj(400, 50, "f")
        lp = obj(440, 50, "+ 1")
        tw = {t: obj(400, 70 + 20 * j, "tabwrite %sl%s" % (_PREFIX, t)) for j, t in enumerate("vkit")}
        tm = obj(600, 50, "timer %d samp" % TICK)
        un = obj(400, 160, "unpack f f f")
        tr = obj(600, 10, "r %streset" % _PREFIX)
        sf = obj(400, 200, "soundfiler")
        sr = obj(400, 180, "r %ssf" % _PREFIX)
        mr = obj(500, 180, "r %smark" % _PREFIX)
        mp = obj(500, 200, "print %smark" % _PREFIX)
        conns = [(lr, 0, lt, 0), (lt, 2, lf, 0), (lf, 0, lp, 0), (lp, 0, lf, 1),
                 (lt, 1, tm, 1), (tm, 0, tw["t"], 0), (lt, 0, un, 0), (un, 0, tw["i"], 0),
                 (un, 1, tw["k"], 0), (un, 2, tw["v"], 0), (tr, 0, tm, 0), (sr, 0, sf, 0), (mr, 0, mp, 0)]
        conns += [(lf, 0, tw[t], 1) for t in "vkit"]
        # start: load actions, DSP on, starts and timed actions (in declaration order)
        fire = lambda when: " ".join("\\; %s bang" % t.receiver for t in self._timed if t.when == when)
        reads = " ".join("\\; %ssf read %sarr%d.wav %s" % (_PREFIX, _PREFIX, i, name)
                         for i, (name, (_, v, b)) in enumerate(self.arrays.items())
                         if v is not None or b is not None)
        start = " ".join(x for x in [
            "\\; %streset bang \\; %smark init" % (_PREFIX, _PREFIX), reads,
            fire("load"),
            "\\; %smark dsp \\; pd dsp 1 \\; %smark run" % (_PREFIX, _PREFIX), fire("start"),
            " ".join("\\; %s bang" % t.receiver for t in self._timed if t.when not in ("load", "start")),
            "\\; %sstop bang" % _PREFIX] if x)
        lb = obj(10, 10, "loadbang")
        sm = top.msg(start, at=(10, 30))
        conns.append((lb, 0, sm, 0))
        # end: restore the template, dump everything, quit
        end = ["\\; %smark end" % _PREFIX]
        if self._template_used:
            end.append(self._template_text(False))
        end.append("\\; %ssf write -bytes 4 %slog.wav %s" % (
            _PREFIX, _PREFIX, " ".join("%sl%s" % (_PREFIX, t) for t in "vkit")))
        for name, _ in self._captures.values():
            end.append("\\; %ssf write -bytes 4 %s.wav %s" % (_PREFIX, name, name))
        for i, name in enumerate(self.dumps):
            end.append("\\; %ssf write -bytes 4 %sdump%d.wav %s" % (_PREFIX, _PREFIX, i, name))
        end.append("\\; %smark quit \\; pd quit" % _PREFIX)
        er = obj(10, 60, "r %sstop" % _PREFIX)
        ed = obj(10, 80, "delay %d 1 samp" % (stop * TICK + 48))
        em = top.msg(" ".join(end), at=(10, 100))
        conns += [(er, 0, ed, 0), (ed, 0, em, 0)]
        for c in conns:
            top.wire(*c)
        return top.text()

    # -- running --------------------------------------------------------------------
    def run(self, blocks=None, timeout=10.0, allow_create_errors=False, keep=None):
        """Run Pd on the patch; `blocks` = length of every device canvas that has
        none of its own.  Returns a Result; raises PdError (PdNotFound,
        PdTimeout, PdPatchError) on failure."""
        keep = keep if keep is not None else os.environ.get("KERF_PD_KEEP") == "1"
        self.host                        # found out before the run: the console is parsed by version
        folder = tempfile.mkdtemp(prefix="kerfpd-")
        try:
            with open(os.path.join(folder, "patch.pd"), "w") as f:
                f.write(self.text(blocks))
            for i, (name, (size, values, bits)) in enumerate(self.arrays.items()):
                if values is not None or bits is not None:
                    with open(os.path.join(folder, "%sarr%d.wav" % (_PREFIX, i)), "wb") as f:
                        f.write(_wav(_floats_to_bytes(values, bits, size), sr=int(self.sr)))
            cmd = headless_command(self.pd, ["patch.pd"], self.sr, [self.plugin_dir], self.flags)
            try:
                proc = run_headless(cmd, cwd=folder, timeout=timeout)
            except FileNotFoundError as e:
                raise PdNotFound("cannot run %r: %s (set KERF_PD)" % (self.pd, e))
            except subprocess.TimeoutExpired as e:
                out = self.host.lines(e.stdout or b"")
                raise PdTimeout("pd did not quit within %g s" % timeout, out, folder if keep else None)
            console = self.host.lines(proc.stdout)
            result = Result(self, console)
            if "%smark: quit" % _PREFIX not in console:
                raise PdError("pd ended before the end of the run (exit status %d)" % proc.returncode,
                              console, folder if keep else None)
            if result.creation_errors and not allow_create_errors:
                raise PdPatchError("patch errors: " + "; ".join(result.creation_errors),
                                   console, folder if keep else None)
            result._read(folder)
            return result
        finally:
            if not keep:
                shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------- results

@dataclass
class Event:
    seq: int             # order of arrival over all watches, from 0
    tag: str             # the watch's tag
    block: int           # last device block computed when it arrived (-1: none yet)
    kind: str            # "float", "bang" or "other"
    value: float         # the float (exact float32); None for bang/other
    tick: int            # the Pd tick (0 = first DSP tick), -1 before it
    text: str = None     # for "other": what [print] showed of the message


@dataclass
class Line:
    phase: str           # "load", "init", "dsp", "run" or "end"
    kind: str            # "post", "error", "bug", "log"
    text: str            # without the "error: " / "verbose(n): " prefix
    raw: str             # the line as printed
    block: int = None    # block of the latest at() message before it (None: none yet)


_NOISE = [re.compile(p) for p in (
    r"^%s\S*: biggest amplitude = " % _PREFIX,      # [soundfiler] write
    r"%s" % _PREFIX,                                   # any line naming harness arrays
    r"^(warning: )?(priority|sched_setscheduler|watchdog)",
    r"^writesf waiting|^\(head \d+, tail|^\.\.\. done waiting",
)]


class Result:
    """What a run left: `events` (Event, in arrival order), captures, arrays
    (`arrays[name]` floats, `bits[name]` uint32), the console (`console`: every
    line; `lines()` etc.: Pd's and the externals' lines), `creation_errors`,
    and `lost_events` (events whose logging failed under a bad float template)."""

    def __init__(self, patch, console):
        self.patch = patch
        self.console = console               # every line, as printed
        self.harness_lines = []              # lines of the harness and Pd's start-up
        self._lines, self._prints, watch_text = [], [], {}
        prints = {b[1][6:].split()[0] if len(b[1].split()) > 1 else "print"
                  for d in patch.devices for b in d.boxes if b[0] == "obj" and re.match(r"print( |$)", b[1])}
        phase, block = "load", None
        self.creation_errors = []
        # a failed creation: "OBJECT TEXT" then "... couldn't create", by version (see the module doc)
        h = patch.host
        created, tagged = ("verbose(0): ", r"^verbose\(\d+\): ") if h.tagged_logs else ("", None)
        failed = "error: ... couldn't create" if h.version >= (0, 55) else "verbose(1): ... couldn't create"
        for i, raw in enumerate(console):
            m = re.match(r"^%smark: (\w+)$" % _PREFIX, raw)
            if m:
                phase = m.group(1) if m.group(1) in PHASES else phase
                continue
            m = re.match(r"^%smark: at (\d+)$" % _PREFIX, raw)
            if m:
                block = int(m.group(1))
                continue
            m = re.match(r"^%sw(\d+): ?(.*)$" % _PREFIX, raw)
            if m:
                watch_text.setdefault(int(m.group(1)), []).append(m.group(2))
                continue
            if raw == failed:
                prev = console[i - 1] if i else ""
                if prev.startswith(created):
                    prev = prev[len(created):]
                self.creation_errors.append(prev + " ... couldn't create")
            elif raw.endswith(" connection failed"):
                self.creation_errors.append(raw)
            if any(p.search(raw) for p in _NOISE):
                self.harness_lines.append(raw)
                continue
            tag = raw.split(":", 1)[0]
            if tag in prints and raw.startswith(tag + ":"):
                self._prints.append((phase, tag, raw[len(tag) + 1:].lstrip()))
                continue
            if raw.startswith("error: consistency check failed: "):
                line = Line(phase, "bug", raw[len("error: consistency check failed: "):], raw, block)
            elif raw.startswith("error: "):
                line = Line(phase, "error", raw[len("error: "):], raw, block)
            elif tagged and re.match(tagged, raw):
                line = Line(phase, "log", raw.split(": ", 1)[1], raw, block)
            else:
                line = Line(phase, "post", raw, raw, block)
            self._lines.append(line)
        self._watch_text = watch_text
        self.events, self.arrays, self.bits, self._capture_bits = [], {}, {}, {}
        self.lost_events = 0

    def _read(self, folder):
        p = self.patch
        v, k, ids, t = _read_wav(os.path.join(folder, "%slog.wav" % _PREFIX))
        if ids[-1] != 0:
            raise PdError("more than %d watch events: raise Patch(max_events=...)" % p.max_events)
        values, kinds, times = _bits_to_floats(v), _bits_to_floats(k), _bits_to_floats(t)
        texts = {w: iter(x) for w, x in self._watch_text.items()}
        ids = [int(x) for x in _bits_to_floats(ids)]
        last = max([i for i, w in enumerate(ids) if w] or [-1])
        self.lost_events = ids[:last + 1].count(0)   # [tabwrite] failed: bad float template
        for seq, wid in enumerate(ids[:last + 1]):
            if wid == 0:
                continue
            tag, dev = p._watches[wid]
            tick = int(math.floor(times[seq] + 1e-6)) - 1
            kind = ("float", "bang", "other")[int(kinds[seq])]
            self.events.append(Event(seq, tag, dev.block_of_tick(tick), kind,
                                     values[seq] if kind == "float" else None, tick,
                                     next(texts[wid], None) if kind == "other" else None))
        for tag, (name, head) in p._captures.items():
            self._capture_bits[tag] = _read_wav(os.path.join(folder, name + ".wav"))[0][head:]
        for i, name in enumerate(p.dumps):
            path = os.path.join(folder, "%sdump%d.wav" % (_PREFIX, i))
            if os.path.exists(path):
                self.bits[name] = _read_wav(path)[0]
                self.arrays[name] = _bits_to_floats(self.bits[name])

    # -- watched outlets --------------------------------------------------------
    def watch(self, tag):
        """Events of one watch, in arrival order."""
        if tag not in (w[0] for w in self.patch._watches.values()):
            raise KeyError("no watch %r" % tag)
        return [e for e in self.events if e.tag == tag]

    def values(self, tag):
        """The floats (exact) that one watch saw; bangs and others as None."""
        return [e.value for e in self.watch(tag)]

    def timeline(self, *tags):
        """(block, tag, value) of all events (or of the given tags) in arrival order."""
        return [(e.block, e.tag, e.value if e.kind == "float" else e.kind)
                for e in self.events if not tags or e.tag in tags]

    # -- signals and arrays ---------------------------------------------------------
    def capture(self, tag):
        """The captured samples (float32 values as Python floats)."""
        return _bits_to_floats(self._capture_bits[tag])

    def array(self, name):
        """Final contents of a dumped array."""
        if name not in self.arrays:
            raise KeyError("array %r was not dumped (missing in Pd?): %s" % (
                name, [l for l in self.console if name in l]))
        return self.arrays[name]

    # -- console -----------------------------------------------------------------
    def lines(self, phase=None, kind=None, block=None):
        """Console lines (Line) that Pd or an external printed, without the
        harness's and [print]'s, optionally of one phase, kind and block."""
        return [l for l in self._lines if (phase is None or l.phase == phase)
                and (kind is None or l.kind == kind) and (block is None or l.block == block)]

    def output(self, phase=None):
        """The raw text of lines(phase): for exact comparison of what was printed."""
        return [l.raw for l in self.lines(phase)]

    def errors(self, phase=None):
        """Texts of pd_error lines (without "error: "; bugs excluded)."""
        return [l.text for l in self.lines(phase, "error")]

    def bugs(self, phase=None):
        """Texts of bug() lines (without "error: consistency check failed: ")."""
        return [l.text for l in self.lines(phase, "bug")]

    def posts(self, phase=None):
        """Texts of post() lines."""
        return [l.text for l in self.lines(phase, "post")]

    def prints(self, tag, phase=None):
        """What [print tag] printed (the text after "tag: "), in order."""
        return [t for ph, tg, t in self._prints if tg == tag and (phase is None or ph == phase)]
