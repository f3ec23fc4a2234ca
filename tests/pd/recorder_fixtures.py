"""Shared pieces of the kerfgrab~ tests in the real Pd (test_recorder_*.py).

Three kinds of helper live here, all worked out from the recorder's documented
rules, never from the plug-in's code:

- the recorder's arithmetic: the flush test, the ring length, levels on
  Pd's powtodb scale, the decay factor, the hold, the fade-in gains, the
  window weights, the envelope step and the zero-crossing rule;
- `RingModel`: the ring table as each kind of write changes it
  (recording pass, start, window, resize).  A test states *which* event
  happens in which block; the model only applies that event's formulas, so
  the expected array is the scenario read aloud;
- patch building on top of kerfpd: `Recorder` (an array, a [kerfgrab~] and
  watches on its three outlets in one device canvas), signal blocks, NaN sent
  to a setter, a probe of the host's denormals-are-zero mode; the host's
  cos_table comes from kerfpd.cos_table ([cos~] in a run of its own).

Levels: L = float32(powtodb(float32(S / n))), powtodb(p) = 100 + 10 log10 p
for p > 0, else 0, never below 0.  Pd computes log10 through log() and a
rounded constant, so a computed level may differ from Pd's by an ulp or two:
every comparison of a computed level with a threshold keeps a margin
(`clear_of`), except where a level is exactly representable (a block of
+-1.0 has mean power 1.0, level 100 exactly; a silent block has level 0).
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kerfpd import (FLOAT_TEMPLATE_BAD, FLOAT_TEMPLATE_PLAIN, Patch, cos_table,  # noqa: E402,F401
                    diff_f32, f32, f32_bits, from_bits)
from kerftools.defaults import HOLD_PER_SECOND, default  # noqa: E402  (the recorder's own defaults)

VERSION_LINE = "kerfgrab~ version 0.9.11"
TICK = 64
NAN_BITS = 0x7FC00000
DEFAULT_TIMECONSTANT = default("timeconstant")                       # 150 ms
DEFAULT_ATTACKSTEP, DEFAULT_ATTACKTHRESH, DEFAULT_SILENCETHRESH = (   # 6, 70, 50 dB
    default("attackstep"), default("attackthresh"), default("silencethresh"))

# the smallest float32 above / below a value (for exact-boundary cases)
def f32_up(x):
    b = f32_bits(x)
    return from_bits(b + 1) if x >= 0 else from_bits(b - 1)


def f32_down(x):
    b = f32_bits(x)
    return from_bits(b - 1) if x > 0 else from_bits(b + 1)


# ---------------------------------------------------------------- the recorder's arithmetic

def passes_flush(v):
    """The flush test: the two highest exponent bits differ."""
    top = (f32_bits(v) >> 29) & 3
    return top in (1, 2)


def flushed(v):
    """v as float32 if it passes the flush test, else +0.0."""
    v = f32(v)
    return v if passes_flush(v) else 0.0


def is_denormal(v):
    v = f32(v)
    return v != 0.0 and abs(v) < 2.0 ** -126


def ring_length(size):
    """N = 1 << ilog2(L - 1) for L >= 2."""
    if size < 2:
        raise ValueError("no ring in an array of %d elements" % size)
    return 1 << ((size - 1).bit_length() - 1)


def powtodb(p):
    if not p > 0:
        return 0.0 if not math.isnan(p) else math.nan
    if math.isinf(p):
        return math.inf
    v = 100.0 + 10.0 * math.log10(p)
    return v if v > 0 else 0.0


def block_power(samples, daz=True):
    """float32(S x 1/n), S the double-precision sum of squares (a denormal
    counts as 0 under the host's denormals-are-zero mode)."""
    s = 0.0
    for v in samples:
        v = f32(v)
        if daz and is_denormal(v):
            v = 0.0
        s += v * v
    return f32(s * (1.0 / len(samples)))


def level(samples):
    """The block level L in dB (computed; see the module doc about margins)."""
    return f32(powtodb(block_power(samples)))


def decay_factor(sr, n, timeconstant):
    """x_decay = float32(exp((-1000 / (sr x 1/n)) / t)), in double precision."""
    blockms = 1000.0 / (float(f32(sr)) * f32(1.0 / n))
    t = f32(timeconstant)
    if math.isnan(t):
        return math.nan
    if t == 0.0:
        q = -math.inf if math.copysign(1, t) > 0 else math.inf
    else:
        q = -blockms / t
    try:
        return f32(math.exp(q))
    except OverflowError:
        return math.inf


def hold_blocks(sr, n):
    """x_holdblocks = int((sr / n) / 14), at least 1."""
    h = int((float(f32(sr)) / n) / float(HOLD_PER_SECOND))
    return h if h > 0 else 1


def fade_gains(n):
    """Fade-in gains for j = 0 ... n-1 (k = n - j):
    g = float32(0.5 + 0.5 cos(k s)), s = float32(3.14159265 / n)."""
    s = f32(3.14159265 / n)
    return [f32(0.5 + 0.5 * math.cos((n - j) * s)) for j in range(n)]


def window_length(n):
    """Samples an attack while recording windows: n, at most 512 (the cosine table's steps)."""
    return min(n, 512)


def window_weights(costable, n):
    """0.5 - 0.5 cos_table[k] (double) for k = len ... 1."""
    return [0.5 - 0.5 * costable[k] for k in range(window_length(n), 0, -1)]


def envelope_next(env, decay, lev):
    """E = flushed(float32(envelope x decay)); E = L if L > E."""
    e = flushed(f32(env) * f32(decay))
    return lev if lev > e else e


def first_crossing(prev, samples, wp, mask, daz=True):
    """Ring index of the first zero crossing of a recording block written from
    wp (pairs: (prev, in[0]), (in[0], in[1]), ...; a product < 0 in double
    precision, a zero never part of one), or None.  Under the host's
    denormals-are-zero mode a denormal acts as 0."""
    def val(v):
        v = f32(v)
        return 0.0 if daz and is_denormal(v) else v
    p = val(prev)
    for k, v in enumerate(samples):
        v = val(v)
        if p * v < 0:
            return (wp + k) & mask
        p = v
    return None


def silence_end(env_after_attack, decay, later_levels, silencethresh, hold, limit=100000):
    """Blocks after an attack (offset 0) until the end by silence: the first
    offset k >= hold whose envelope E_k < silencethresh, where later_levels[k-1]
    is the level of block k (a callable k -> level is accepted too).  Returns
    (k, envelopes E_0 ... E_k); k is None if there is no end within `limit`."""
    env, envs = f32(env_after_attack), [f32(env_after_attack)]
    for k in range(1, limit):
        lev = later_levels(k) if callable(later_levels) else later_levels[k - 1]
        env = envelope_next(env, decay, lev)
        envs.append(env)
        if k >= hold and f32(silencethresh) > env:
            return k, envs
    return None, envs


def clear_of(testcase, value, boundary, margin=1e-3, what="level"):
    """Asserts that a computed value is not within `margin` of a boundary it
    is compared with: a scenario whose outcome float32 rounding could flip is
    a badly designed scenario, not a finding."""
    testcase.assertGreater(abs(value - boundary), margin,
                           "%s %r too close to %r for a reliable case" % (what, value, boundary))


# ---------------------------------------------------------------- signals

def amplitude(db):
    """The constant amplitude whose block level is about `db` dB."""
    return 10.0 ** ((db - 100.0) / 20.0)


def const(n, value):
    return [f32(value)] * n


def silence(n):
    return [0.0] * n


def ones(n, alternate=False):
    """A block of mean power exactly 1.0 (level exactly 100 dB)."""
    return [(-1.0 if alternate and k % 2 else 1.0) for k in range(n)]


def noise(n, db, seed):
    """n float32 samples of pseudo-random noise (no zeros, crossings
    everywhere) scaled so that a block of n has a level of about `db`."""
    x = (seed * 2654435761 + 12345) & 0x7FFFFFFF
    raw = []
    for _ in range(n):
        x = (1103515245 * x + 12345) & 0x7FFFFFFF
        v = (x + 0.5) / 2.0 ** 30 - 1.0
        raw.append(v)
    rms = math.sqrt(sum(v * v for v in raw) / n)
    a = amplitude(db) / rms
    return [f32(v * a) for v in raw]


class Blocks:
    """An input signal built block by block: `sig[b]` is the list of block b."""

    def __init__(self, n, count, fill=None):
        self.n = n
        self.blocks = [list(fill(b)) if fill else silence(n) for b in range(count)]

    def __getitem__(self, b):
        """Block b; silence past the end (the harness's [tabplay~] has stopped)."""
        return self.blocks[b] if b < len(self.blocks) else silence(self.n)

    def __setitem__(self, b, samples):
        samples = [f32(v) for v in samples]
        if len(samples) != self.n:
            raise ValueError("block of %d samples, need %d" % (len(samples), self.n))
        self.blocks[b] = samples

    def __len__(self):
        return len(self.blocks)

    def samples(self):
        return [v for blk in self.blocks for v in blk]

    def level(self, b):
        return level(self[b])


# ---------------------------------------------------------------- the ring as the recorder writes it

class RingModel:
    """The expected contents of a ring table (a float array of `size`
    elements).  Every write goes through `put`: the index is wrapped modulo N
    (wrapped modulo N), the value flushed, and a write to index 0 is mirrored
    to the guard point N.  Elements above N are never touched."""

    def __init__(self, values):
        self.a = [f32(v) for v in values]
        self.N = ring_length(len(self.a))
        self.mask = self.N - 1

    def put(self, i, value):
        i &= self.mask
        self.a[i] = flushed(value)
        if i == 0:
            self.a[self.N] = self.a[0]

    def record(self, wp, block):
        """A recording block written from wp; returns the next write position."""
        wp &= self.mask
        for k, v in enumerate(block):
            self.put(wp + k, v)
        return (wp + len(block)) & self.mask

    def start(self, wp, before, attack):
        """A start at wp: `before` faded in, then `attack` unchanged; returns
        the next write position (wp + 2n, wrapped)."""
        n = len(before)
        wp &= self.mask
        for j, (g, v) in enumerate(zip(fade_gains(n), before)):
            self.put(wp + j, f32(g * f32(v)))
        for j, v in enumerate(attack):
            self.put(wp + n + j, v)
        return (wp + 2 * n) & self.mask

    def window(self, wp_after, n, costable):
        """The window of an attack while recording with the write position
        wp_after (after the block): from 256 behind it, weights k = len ... 1."""
        i = (self.N + wp_after - 256) & self.mask
        first = i
        for w in window_weights(costable, n):
            self.put(i, f32(w * self.a[i]))
            i = (i + 1) & self.mask
        return first

    def resize(self, size):
        """The host resizes the array (new elements are 0); N follows."""
        self.a = self.a[:size] + [0.0] * (size - len(self.a))
        self.N = ring_length(size)
        self.mask = self.N - 1


def marks(size, base=1000.0):
    """Distinct initial array contents (base + i): an untouched element keeps
    its mark, so every write and every non-write shows in the dump."""
    return [f32(base + i) for i in range(size)]


# ---------------------------------------------------------------- patch building

def attack(block, pos):
    """The notifier's report of an attack: position left, then 1 right."""
    return [(block, "start", float(pos)), (block, "state", 1.0)]


def end(block, pos):
    """The notifier's report of an end: position middle, then 0 right."""
    return [(block, "end", float(pos)), (block, "state", 0.0)]


def computed_blocks(patch, device, blocks=None):
    """How many blocks `device` computes in a run of `patch` (with
    run(blocks=blocks)).  kerfpd ends the run at the latest end of all device
    canvases, and every canvas computes until then, not only its own `length`
    blocks; so a scenario that keeps running must know the true count.  Uses
    kerfpd's own length rule (Patch._lengths); call it once the patch is
    complete."""
    lengths = patch._lengths(blocks)
    stop = max(d.end_tick(n) for d, n in zip(patch.devices, lengths))
    return device.block_of_tick(stop - 1) + 1


def seen_block(n, block):
    """The block an event of device block `block` carries: for n < 64 the
    last block of its tick (kerfpd's numbering)."""
    if n >= TICK:
        return block
    per = TICK // n
    return (block // per + 1) * per - 1


class Recorder:
    """One [kerfgrab~] scenario in a device canvas: optionally its own array
    (`size` elements, contents `init`, dumped at the end), the object, and
    watches on its three outlets tagged NAME.start, NAME.end, NAME.state."""

    _count = 0

    def __init__(self, patch, device, array=None, size=None, init=None, bits=None, name=None,
                 text=None):
        Recorder._count += 1
        self.patch, self.device = patch, device
        self.name = name or "rec%d" % Recorder._count
        self.array = array
        if array is not None and (size is not None or init is not None or bits is not None):
            patch.array(array, size=size, values=init, bits=bits)
        self.obj = device.obj(text if text is not None else
                              ("kerfgrab~ " + array if array else "kerfgrab~"))
        for outlet, kind in enumerate(("start", "end", "state")):
            device.watch(self.obj, outlet, "%s.%s" % (self.name, kind))

    def feed(self, samples=None, bits=None):
        """Feeds the signal (values or float32 bits) from device block 0 on."""
        src = self.device.input(values=samples, bits=bits)
        self.device.connect(src, 0, self.obj, 0)
        return src

    def feed_from(self, obj, outlet=0):
        self.device.connect(obj, outlet, self.obj, 0)

    def at(self, block, message):
        self.device.at(block, self.obj, message)

    def at_load(self, message):
        self.device.at_load(self.obj, message)

    def nan_at(self, block, selector):
        """Sends `selector NaN` (a float NaN, which cannot be typed) before
        `block` ("load": at load): [tabread] of an array holding NaN ->
        [selector $1( -> the recorder."""
        Recorder._count += 1
        arr = "recnan%d" % Recorder._count
        self.patch.array(arr, bits=[NAN_BITS], dump=False)
        rd = self.device.obj("tabread " + arr)
        box = self.device.msg(selector + " $1")
        self.device.connect(rd, 0, box, 0)
        self.device.connect(box, 0, self.obj, 0)
        if block == "load":
            self.device.at_load(rd, "0")
        else:
            self.device.at(block, rd, "0")

    def computed_blocks(self, blocks=None):
        """Blocks this recorder's device computes in the run (see computed_blocks)."""
        return computed_blocks(self.patch, self.device, blocks)

    def starts(self, result):
        """The attack reports alone: (block, position)."""
        return [(b, v) for b, kind, v in self.reports(result) if kind == "start"]

    def reports(self, result):
        """(block, "start" | "end" | "state", value) in arrival order."""
        tags = ["%s.%s" % (self.name, k) for k in ("start", "end", "state")]
        return [(b, tag.split(".", 1)[1], v) for b, tag, v in result.timeline(*tags)]


class DazProbe:
    """A probe of the host's denormals-are-zero mode: [tabread] of the
    smallest denormal -> [> 0].  `on(result)` is True if the host treats
    denormals as 0 (Debian's Pd does)."""

    def __init__(self, patch):
        Recorder._count += 1
        arr = "recdaz%d" % Recorder._count
        patch.array(arr, bits=[0x00000001], dump=False)
        d = patch.device()
        rd, gt = d.obj("tabread " + arr), d.obj("> 0")
        d.connect(rd, 0, gt, 0)
        self.tag = "daz%d" % Recorder._count
        d.watch(gt, 0, self.tag)
        d.at(1, rd, "0")

    def on(self, result):
        return result.values(self.tag) == [0.0]


class RecorderTestCase:
    """Mix-in with comparisons that name the first differing element."""

    def assertArray(self, actual, expected, what="array"):
        """Exact float32 comparison (NaN = NaN, -0.0 != +0.0)."""
        diff = diff_f32(actual, expected, signed_zero=True)
        if diff:
            self.fail("%s: %s" % (what, diff))

    def assertReports(self, result, rec, expected):
        self.assertEqual(rec.reports(result), expected, "reports of " + rec.name)
