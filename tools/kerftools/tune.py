"""kerfslice tune: the recorder settings under which kerfgrab~ cuts one take of an instrument best,
with its level detector or its spectral one.

    kerfslice tune take.wav                       reference onsets from the agreement of kerfgrab~'s
                                                  detectors and aubio's (reference.py), the best
                                                  settings
    kerfslice tune take.wav --onsets notes.txt    reference onsets given (seconds per line, or an
                                                  Audacity label track)
    kerfslice tune take.wav --format json --svg tuned.svg

Every candidate setting is a kerfgrab~ of its own: a few hundred of them listen to the take in one
headless Pd run, each in a subpatch with its own ring, and report their segment starts. A coarse
grid comes first, then finer grids around the best. A segment start is scored as the time of the
reported position plus one block (for a start from idle, the attack block; the report is the faded-in
block before it) against the reference: a start within 50 ms of a reference onset not yet taken
counts. Of settings with the same F, the one closest to the defaults wins; of the two detectors at
the same F, the level one. With the automatic reference, the best settings are recommended only
where they match aubio's spectral-flux onsets better than the spectral detector's defaults (or
tie with them on the reference, or cut the reference clearly better and aubio's onsets hardly
worse); else those defaults are (recommend).
"""

import array
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

from . import Failure, show
from . import audio, options, output
from .defaults import MAX_RINGS
from .patch import Patch, float_at_least, number, position_report, print_every
from .pd import TICK, Progress, find_pd, find_plugin_folder, parallel, run_pd, write_feed
from . import reference as automatic
from .segments import lookback_blocks, map_segments

PROG = "kerfslice tune"
TOLERANCE_S = 0.050
RING = 1 << 15               # each candidate's ring; reports map through it, wrapping included
MAX_PER_RUN = 400            # candidates in one Pd run
AUBIO_METHOD = automatic.CHECK_METHOD

# How each detector's settings are searched: (message, coarse values, fine step). A fine step is
# ("add", d) or ("mul", f), halved (in dB, or in the log) at each refinement, and is also the unit
# in which the distance from the defaults is counted; a third element False keeps the setting to
# its coarse values (settings that hardly change where segments start).
SEARCH = {
    "level": [
        ("attackstep", [1.0, 1.5, 2.0, 3.0, 4.5, 6.0, 9.0], ("mul", 1.25)),
        ("attackthresh", [60.0, 63.0, 66.0, 70.0, 73.0, 76.0, 80.0], ("add", 1.5)),
        ("silencethresh", [35.0, 50.0], ("add", 7.5)),
        ("timeconstant", [30.0, 60.0, 150.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0], ("mul", 1.4)),
    ],
    "spectral": [
        ("fluxthresh", [4.0, 6.0, 8.0, 12.0, 18.0, 26.0, 40.0], ("mul", 1.25)),
        ("fluxadapt", [0.0, 1.0, 2.0, 3.5, 5.0], ("add", 0.25)),
        ("attackthresh", [60.0, 64.0, 68.0, 72.0, 76.0], ("add", 1.5)),
        ("silencethresh", [50.0], ("add", 7.5, False)),
        ("timeconstant", [150.0, 1000.0], ("mul", 1.4, False)),
    ],
}
MIN_TIMECONSTANT = 1.0       # ms: the search stays above it (the recorder itself has no floor)


def _detectors():
    """{detector: [(message, default, floor, coarse values, fine step)]}, the defaults and floors
    being the recorder's (options.py); with the spectral detector the level gate starts lower."""
    known = {name: (default, floor) for name, default, floor, _, _ in
             options.RECORDER_SETTINGS + options.SPECTRAL_SETTINGS}
    out = {}
    for det, settings in SEARCH.items():
        out[det] = []
        for name, coarse, step in settings:
            default, floor = known[name]
            if det == "spectral" and name == "attackthresh":
                default = options.SPECTRAL_GATE
            out[det].append((name, default, MIN_TIMECONSTANT if floor is None else floor, coarse, step))
    return out


DETECTORS = _detectors()


class Score:
    """Matched detections, detections and reference onsets; the timing error of each match."""

    def __init__(self, matched, detections, onsets, errors=()):
        self.matched, self.detections, self.onsets, self.errors = matched, detections, onsets, list(errors)
        self.precision = matched / detections if detections else (1.0 if not onsets else 0.0)
        self.recall = matched / onsets if onsets else 1.0
        p, r = self.precision, self.recall
        self.f = 2 * p * r / (p + r) if p + r else 0.0

    def as_dict(self):
        return {"f": round(self.f, 4), "precision": round(self.precision, 4), "recall": round(self.recall, 4)}


def match(reference, detections, tolerance=TOLERANCE_S):
    """Score of detection times against reference onset times (seconds): each detection, in time
    order, takes the earliest reference onset within +-tolerance that no earlier one has taken."""
    ref, dets = sorted(reference), sorted(detections)
    taken = [False] * len(ref)
    errors, lo = [], 0
    for d in dets:
        while lo < len(ref) and ref[lo] < d - tolerance:
            lo += 1
        j = lo
        while j < len(ref) and ref[j] <= d + tolerance and taken[j]:
            j += 1
        if j < len(ref) and ref[j] <= d + tolerance:
            taken[j] = True
            errors.append(d - ref[j])
    return Score(len(errors), len(dets), len(ref), errors)


# ---- the reference -----------------------------------------------------------------------------

def read_onsets(path):
    """Onset times in seconds: one per line, or an Audacity label track (start, end, label with
    tabs); the first number of each line counts, blank lines and '#' comments are skipped."""
    try:
        with open(path, encoding="utf-8-sig", errors="replace") as f:
            text = f.read()
    except OSError as e:
        raise Failure("%s: cannot read: %s" % (show(path), e.strerror or e))
    times = []
    for n, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        first = re.split(r"[\t ,;]+", line)[0]
        try:
            t = float(first)
        except ValueError:
            raise Failure("%s:%d: not a time in seconds: %r" % (show(path), n, first))
        if not math.isfinite(t) or t < 0:
            raise Failure("%s:%d: not a time in seconds: %r" % (show(path), n, first))
        times.append(t)
    if not times:
        raise Failure("%s: no onset times in it" % show(path))
    return sorted(times)


class NoAubio(Failure, automatic.NoAubio):
    """Neither the aubioonset command nor the aubio module is there."""


def aubio_onsets(wav, method=AUBIO_METHOD):
    """Onsets found by one of aubio's detectors at its defaults (spectral flux unless told): the
    aubioonset command, or the aubio module of the Python running this."""
    tool = shutil.which("aubioonset")
    if tool:
        out = subprocess.run([tool, "-i", wav, "-O", method], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        if out.returncode == 0:
            return [float(w) for w in out.stdout.split()]
        raise Failure("aubioonset failed: %s" % out.stderr.decode("utf-8", "replace").strip()[:200])
    try:
        import aubio
    except ImportError:
        raise NoAubio("no reference onsets: give --onsets FILE, or install aubio (Debian: aubio-tools "
                      "or python3-aubio)")
    src = aubio.source(wav, 0, 256)
    det = aubio.onset(method, 512, 256, src.samplerate)
    times = []
    while True:
        samples, read = src()
        if det(samples):
            times.append(det.get_last_s())
        if read < 256:
            break
    return times


# ---- the candidates ----------------------------------------------------------------------------

def candidate_messages(detector, settings):
    """The messages that set a candidate up, in the order the detector lists its settings."""
    msgs = [] if detector == "level" else ["detector " + detector]
    return msgs + ["%s %s" % (name, number(settings[name])) for name, *_ in DETECTORS[detector]]


def ring_tables(rings):
    return ["tune_in"] + ["tune_in%d" % c for c in range(1, rings)]


def build_patch(frames, candidates, quit_tick, progress_every, rings=1):
    """One Pd patch: the take in a table, played from tick 0 into a subpatch per candidate, each a
    kerfgrab~ on its own ring reporting 'c<i>a: list POSITION TICKS' for a start and 'c<i>e: ...'
    for an end, both numbers as whole-number text. TICKS is read from a shared [value] after
    [delay 0], so it is k + 1 after DSP tick k."""
    top = Patch()
    for name in ring_tables(rings):
        top.obj("table %s %d" % (name, float_at_least(frames)))
    lb = top.obj("loadbang")
    seq = top.obj("t b b b")
    read = top.msg("read input.wav " + " ".join(ring_tables(rings)))
    sf = top.obj("soundfiler")
    fread = top.obj("makefilename %d")
    pread = top.obj("print kerfslice_read")
    setm = top.msg(" ".join(r"\; tune_m%d %s" % (i, m) for i, msgs in enumerate(candidates) for m in msgs))
    go = top.msg(r"\; pd dsp 1 \; tune_play bang")
    for a, b in ((lb, seq), (read, sf), (sf, fread), (fread, pread)):
        top.wire(a, 0, b, 0)
    top.wire(seq, 2, read, 0)
    top.wire(seq, 1, setm, 0)
    top.wire(seq, 0, go, 0)
    rp = top.obj("r tune_play")
    plays = [top.obj("tabplay~ " + name) for name in ring_tables(rings)]
    for play in plays:
        top.wire(rp, 0, play, 0)
    for i in range(len(candidates)):
        sub = top.sub(_candidate(i, rings))
        for c, play in enumerate(plays):
            top.wire(play, 0, sub, c)
    inc = top.tick_counter()
    value = top.obj("v tune_tick", io=(2, 1))
    stop = top.obj("sel %d" % quit_tick)
    # two ticks before the end every recording still going stops, so that each has an end: a
    # start placed back is found from it
    last = top.obj("sel %d" % (quit_tick - 2))
    halt = top.msg(r"\; tune_stop reset")
    done = top.msg(r"\; tune_done bang \; pd quit")
    rdone = top.obj("r tune_done")
    pdone = top.obj("print kerfslice_done")
    top.wire(inc, 0, value, 0)
    top.wire(inc, 0, stop, 0)
    top.wire(inc, 0, last, 0)
    top.wire(last, 0, halt, 0)
    top.wire(stop, 0, done, 0)
    top.wire(rdone, 0, pdone, 0)
    if progress_every:
        print_every(top, inc, progress_every, "kerfslice_tick")
    return top.text()


def _candidate(i, rings=1):
    """One candidate: a kerfgrab~ with a ring per channel of the take (the first inlet~ the first
    channel)."""
    sub = Patch("c%d" % i)
    inlets = [sub.obj("inlet~") for _ in range(rings)]
    names = ["tune_r%d" % i] + ["tune_r%d_%d" % (i, c) for c in range(1, rings)]
    for name in names:
        sub.obj("table %s %d" % (name, RING + 1))
    rec = sub.obj("kerfgrab~ " + " ".join(names))
    msgs = sub.obj("r tune_m%d" % i)
    halt = sub.obj("r tune_stop")
    for c, inlet in enumerate(inlets):
        sub.wire(inlet, 0, rec, c)
    sub.wire(msgs, 0, rec, 0)
    sub.wire(halt, 0, rec, 0)
    for outlet, tag in ((0, "a"), (1, "e")):
        position_report(sub, rec, outlet, "c%d%s" % (i, tag), 2, _read_tick)
    return sub


def _read_tick(patch, pack):
    """The shared tick count ([value tune_tick]) as whole-number text into inlet 1 of `pack`."""
    both = patch.obj("t b b")
    tick = patch.obj("v tune_tick", io=(2, 1))
    ftick = patch.obj("makefilename %d")
    patch.wire(both, 1, tick, 0)
    patch.chain(tick, ftick)
    patch.wire(ftick, 0, pack, 1)
    return both


_REPORT = re.compile(r"^c(\d+)([ae]): (?:list )?(-?\d+) (\d+)$")


def run_candidates(sound, wav, candidates, pd, plugin_dir, progress=None, timeout=None, rings=1):
    """Segments (start, end, recording, kind) in file samples for each candidate (a list of
    messages), all in one Pd run."""
    total = (sound.frames + TICK - 1) // TICK
    quit_tick = total + 4
    every = max(1, total // 50) if progress is not None and progress.enabled else 0
    work = tempfile.mkdtemp(prefix="kerftune-")
    try:
        os.symlink(os.path.abspath(wav), os.path.join(work, "input.wav"))
        with open(os.path.join(work, "patch.pd"), "w") as f:
            f.write(build_patch(sound.frames, candidates, quit_tick, every, rings))
        def watch(line):
            if line.startswith("kerfslice_tick:"):
                if progress is not None:
                    try:
                        progress.show(int(line.split()[-1]) / quit_tick)
                    except ValueError:
                        pass
                return True
            return False

        code, lines = run_pd(pd, plugin_dir, work, sound.rate,
                             timeout or 60 + 0.05 * len(candidates) * sound.frames / sound.rate, watch)
        if progress is not None:
            progress.clear()
    finally:
        options.remove_folder(work)
    events = [[] for _ in candidates]
    read = done = False
    for line in lines:
        m = _REPORT.match(line.strip())
        if m:
            events[int(m.group(1))].append(("attack" if m.group(2) == "a" else "end", int(m.group(3)),
                                            int(m.group(4))))
        elif line.startswith("kerfslice_read:"):
            read = int(line.split()[-1]) >= sound.frames
        elif line.startswith("kerfslice_done:"):
            done = True
        elif "kerfgrab~: no method for" in line:
            raise Unknown(line.strip())
        elif "couldn't create" in line:
            raise Failure("Pd could not create kerfgrab~ (is the plug-in built for this Pd?)")
    if not read:
        raise Failure("Pd could not read the take")
    if not done or code != 0:
        raise Failure("Pd stopped before the end of the search")
    back = lookback_blocks(sound.rate, TICK)
    return [map_segments(ev, sound.frames, TICK, RING, None, None, back=back) for ev in events]


class Unknown(Failure):
    """The plug-in does not know a detector's message."""


def onset_times(segments, rate):
    """The time each segment start stands for: its first sample plus one block."""
    return [(start + TICK) / rate for start, _, _, _ in segments]


# ---- the search --------------------------------------------------------------------------------

def clip(detector, settings):
    return {name: max(floor, settings[name]) for name, _, floor, _, _ in DETECTORS[detector]}


def distance(detector, settings):
    """How far a setting lies from the defaults, in fine steps of each setting."""
    d = 0.0
    for name, default, _, _, (kind, step, *_) in DETECTORS[detector]:
        v = settings[name]
        if kind == "mul":
            d += abs(math.log(v / default)) / math.log(step)
        else:
            d += abs(v - default) / step
    return d


def key(detector, settings):
    return tuple(round(settings[name], 4) for name, *_ in DETECTORS[detector])


def coarse_grid(detector):
    grid = [{}]
    for name, _, _, values, _ in DETECTORS[detector]:
        grid = [dict(g, **{name: v}) for g in grid for v in values]
    return grid


def fine_grid(detector, best, level):
    """The 3^k settings around `best`, one fine step (halved `level` times) either way per setting."""
    grid = [{}]
    for name, _, floor, _, (kind, step, *refine) in DETECTORS[detector]:
        v = best[name]
        if refine == [False]:
            values = [v]
        elif kind == "mul":
            f = step ** (0.5 ** level)
            values = [v / f, v, v * f]
        else:
            d = step * 0.5 ** level
            values = [v - d, v, v + d]
        values = sorted(set(max(floor, nice(x, kind, step)) for x in values))
        grid = [dict(g, **{name: x}) for g in grid for x in values]
    return grid


def nice(v, kind, step):
    """A value as a user would type it: 2 significant digits for a factor's steps, dB to 0.5 (a
    setting with steps below 1 to 0.1)."""
    if kind == "add":
        return round(v, 1) if step < 1 else round(2 * v) / 2
    digits = 1 - int(math.floor(math.log10(abs(v))))
    return round(v, digits)


class Search:
    """Scores candidate settings of one detector on the take; remembers every one it has run."""

    def __init__(self, sound, wav, reference, pd, plugin_dir, jobs, progress, timeout=None, rings=1):
        self.sound, self.wav, self.reference, self.timeout = sound, wav, reference, timeout
        self.rings = rings
        self.pd, self.plugin_dir, self.jobs, self.progress = pd, plugin_dir, jobs, progress
        self.results = {}    # (detector, key) -> (Score, settings, segments)
        self.runs = 0

    def run(self, detector, grid, label):
        todo, seen = [], set()
        for s in grid:
            s = clip(detector, s)
            k = (detector, key(detector, s))
            if k not in self.results and k not in seen:
                seen.add(k)
                todo.append(s)
        if not todo:
            return
        per = max(1, min(MAX_PER_RUN // self.rings, -(-len(todo) // self.jobs)))
        chunks = [todo[i:i + per] for i in range(0, len(todo), per)]
        self.progress.label = "%s: %s, %d settings" % (detector, label, len(todo))

        def work(i):
            return run_candidates(self.sound, self.wav, [candidate_messages(detector, s) for s in chunks[i]],
                                  self.pd, self.plugin_dir, self.progress if i == 0 else None, self.timeout,
                                  self.rings)

        out = parallel(len(chunks), self.jobs, work, stop_on_failure=True)
        self.runs += len(chunks)
        for chunk, segs in zip(chunks, out):
            for s, seg in zip(chunk, segs):
                sc = match(self.reference, onset_times(seg, self.sound.rate))
                self.results[(detector, key(detector, s))] = (sc, s, seg)

    def ranked(self, detector=None):
        """The settings run so far, best first: highest F, then closest to the defaults."""
        entries = [(k, v) for k, v in self.results.items() if detector in (None, k[0])]
        entries.sort(key=lambda e: (-round(e[1][0].f, 9), distance(e[0][0], e[1][1]), e[0]))
        return [(k[0], sc, s, seg) for k, (sc, s, seg) in entries]

    def best(self, detector=None):
        return self.ranked(detector)[0]


def defaults(detector):
    return {name: default for name, default, *_ in DETECTORS[detector]}


def tune_detector(search, detector, starts=(8, 4, 2)):
    """The coarse grid, then for each entry of `starts` a finer grid (its steps halved each time)
    around that many of the best settings so far."""
    search.run(detector, [defaults(detector)] + coarse_grid(detector), "coarse grid")
    for level, count in enumerate(starts):
        grid = []
        for _, _, best, _ in search.ranked(detector)[:count]:
            grid += fine_grid(detector, best, level)
        search.run(detector, grid, "finer search %d" % (level + 1))
    return search.best(detector)


# ---- output ------------------------------------------------------------------------------------

def message_text(detector, settings):
    """The Pd message to paste into a message box in front of kerfgrab~: it always names the
    detector, so that it also sets back a recorder switched to the other one."""
    msgs = candidate_messages(detector, settings)
    return ", ".join(msgs if msgs[0].startswith("detector ") else ["detector " + detector] + msgs)


def settings_of(detector, settings):
    return {name: settings[name] for name, *_ in DETECTORS[detector]}


def report_json(detector, settings, tuned, default, segments, reference):
    return {"detector": detector,
            "settings": settings_of(detector, settings),
            "f": round(tuned.f, 4), "precision": round(tuned.precision, 4), "recall": round(tuned.recall, 4),
            "default": default.as_dict(),
            "message": message_text(detector, settings),
            "reference": reference,
            "segments": [{"start": s, "end": e} for s, e, _, _ in segments]}


FAR = 4.0   # a reference with this many times more (or fewer) onsets than every candidate finds


def doubt(search, reference, tuned):
    """One line instead of a recommendation when the search cannot be trusted: no candidate
    matched a reference onset, or the reference has far more or far fewer onsets than any
    candidate finds (a wrong reference, or a take the recorder cannot cut); else None."""
    counts = [sc.detections for sc, _, _ in search.results.values()]
    if tuned.f == 0:
        return ("no settings find any of the %d reference onsets (F 0): check the reference, or the "
                "take's level" % len(reference))
    if counts and len(reference) > FAR * max(counts):
        return ("the reference has %d onsets, and no settings find more than %d: it does not fit "
                "this take (give --onsets FILE)" % (len(reference), max(counts)))
    if counts and FAR * len(reference) < min(counts):
        return ("the reference has %d onsets, and every setting finds at least %d: it does not fit "
                "this take (give --onsets FILE)" % (len(reference), min(counts)))
    return None


def format_table(path, sound, ref_label, reference, detector, settings, tried, default, search, warning=None,
                 checked=None):
    row = "%-22s %7.3f %10.3f %8.3f"
    lines = ["%s: %s, %.2f s; reference: %s, %d onsets" % (PROG, show(os.path.basename(path)),
                                                         sound.frames / sound.rate, ref_label, len(reference)),
             "searched %d settings in %d Pd runs" % (len(search.results), search.runs),
             "",
             "%-22s %7s %10s %8s" % ("", "F", "precision", "recall"),
             row % ("defaults (level)", default.f, default.precision, default.recall)]
    for det, (_, sc, _, _) in tried.items():
        lines.append(row % ("tuned (%s)" % det, sc.f, sc.precision, sc.recall))
    if len(tried) == 1:
        which = ""
    elif len({round(t[1].f, 9) for t in tried.values()}) == 1:
        which = " (both detectors cut it as well: the level one, the default)"
    else:
        which = " (the %s detector cuts it best)" % detector
    if checked and checked["kept_defaults"]:
        sc = search.results[(detector, key(detector, settings))][0]
        lines.append(row % ("defaults (%s)" % detector, sc.f, sc.precision, sc.recall))
        lines += ["", "The tuned settings match aubio's %s onsets no better than the %s detector's" % (
                      AUBIO_METHOD, detector),
                  "defaults do (F %.3f against %.3f): the defaults it is." % (checked["tuned"], checked["defaults"])]
        which = ""
    if warning:
        lines += ["", "No settings to recommend: " + warning]
    else:
        lines += ["", "Paste into a message box in front of kerfgrab~%s:" % which,
                  "  " + message_text(detector, settings)]
    return "\n".join(lines) + "\n"


def render_svg(mono, rate, reference, tuned_segments, default_segments, title):
    """The waveform with the reference onsets, then the segments under the tuned settings and under
    the defaults, one lane above the other."""
    W, left, right = 1200, 20, 20
    wave_h, lane_h, gap = 160, 46, 26
    H = 40 + wave_h + 2 * (gap + lane_h) + 30
    pw = W - left - right
    frames = len(mono)
    x_of = lambda sample: left + pw * sample / max(1, frames)
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">' % (W, H, W, H),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="22" font-family="sans-serif" font-size="14">%s</text>' % (left, escape(title))]
    top = 34
    mid = top + wave_h / 2
    peak = max(1e-9, max((abs(v) for v in mono if math.isfinite(v)), default=0.0))
    cols = min(pw, frames)
    pts_hi, pts_lo = [], []
    for c in range(cols):
        a, b = c * frames // cols, max(c * frames // cols + 1, (c + 1) * frames // cols)
        chunk = [v for v in mono[a:b] if math.isfinite(v)] or [0.0]
        x = left + pw * (c + 0.5) / cols
        pts_hi.append("%.1f,%.1f" % (x, mid - (wave_h / 2 - 2) * max(chunk) / peak))
        pts_lo.append("%.1f,%.1f" % (x, mid - (wave_h / 2 - 2) * min(chunk) / peak))
    out.append('<polygon points="%s" fill="#7a8fa6"/>' % " ".join(pts_hi + pts_lo[::-1]))
    for t in reference:
        x = x_of(t * rate)
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#d1495b" stroke-width="1"/>'
                   % (x, top, x, top + wave_h))
    out.append('<text x="%d" y="%d" font-family="sans-serif" font-size="12" fill="#d1495b">reference onsets'
               '</text>' % (left, top + wave_h + 14))
    y = top + wave_h + gap
    for label, segs in (("tuned", tuned_segments), ("defaults", default_segments)):
        for i, (s, e, _, _) in enumerate(segs):
            out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" stroke="#333" '
                       'stroke-width="0.5"/>' % (x_of(s), y, max(0.5, x_of(e) - x_of(s)), lane_h,
                                                 "#9cc5a1" if i % 2 == 0 else "#f4d58d"))
        out.append('<text x="%d" y="%d" font-family="sans-serif" font-size="12">%s: %d segments</text>'
                   % (left, y + lane_h + 14, label, len(segs)))
        y += lane_h + gap
    out.append("</svg>")
    return "\n".join(out) + "\n"


# ---- the command -------------------------------------------------------------------------------

def parse_args(argv):
    ap = options.parser(
        PROG,
        description="Finds the settings under which kerfgrab~ cuts a take of an instrument best, by "
                    "running a few hundred candidate recorders on it in a headless Pd, and prints them "
                    "as a Pd message to paste in front of the recorder.",
        epilog="The reference onsets come from --onsets FILE (one time in seconds per line, or an "
               "Audacity label track), else from the agreement of kerfgrab~'s detectors and aubio's "
               "(aubioonset, Debian's aubio-tools; without it, kerfgrab~'s spectral detector at its "
               "defaults); tuned settings that match aubio's spectral-flux onsets no better than the "
               "spectral detector's defaults give way to those defaults, unless they cut the reference better by "
               "0.03 in F and match aubio's onsets no worse than 0.01 below the defaults. F, "
               "precision and recall count a segment start within 50 ms of a reference onset. Of settings that score the same, the one closest to the defaults "
               "wins. A take of several channels is tuned as its mono mix, as a kerfgrab~ on one array "
               "hears it, or with --channels all as a kerfgrab~ with an array per channel hears it.\n\n"
               "Environment: KERF_PD (the Pd binary), KERF_PD_PATH (the folder with kerfgrab~), "
               "KERF_PROGRESS_SECONDS (how often progress is told when stderr is not a terminal, "
               "default 10).",
        parents=[options.host_options("for each Pd run, 60 s plus 0.05 s per candidate and second of take")])
    ap.add_argument("input", help="the take, a sound file")
    ap.add_argument("--detector", choices=("level", "spectral", "both"), default="both",
                    help="which detector to tune (default both, where the plug-in has both)")
    ap.add_argument("--onsets", metavar="FILE", help="the reference onsets (default: where kerfgrab~'s detectors "
                                                              "and aubio's agree)")
    ap.add_argument("--channels", choices=("mix", "all"), default="mix",
                    help="mix: tune on the channels mixed to mono, as a kerfgrab~ on one array hears "
                         "them (default); all: as a kerfgrab~ with an array per channel hears them")
    ap.add_argument("--format", choices=("table", "json"), default="table")
    ap.add_argument("--svg", metavar="FILE", action=options.NonEmpty, help="draw the take, the reference onsets and the segments "
                    "under the tuned settings and under the defaults")
    ap.add_argument("--jobs", type=options.whole(1, 256), default=None, metavar="N",
                    help="Pd runs at a time (default: the processor count)")
    return ap.parse_args(argv)


def best_detector(tried):
    """Of {detector: (detector, score, settings, segments)} (the level detector first), the one tune
    picks: the better F; at the same F the one listed first, the default one."""
    order = list(tried)
    return min(tried.values(), key=lambda t: (-round(t[1].f, 9), order.index(t[0])))


def automatic_reference(sound, wav, pd, plugin_dir, timeout=None, rings=1):
    """The reference onsets when none are given, what they came from, and the onsets that check
    a recommendation (or None): reference.py."""
    def kerf():
        ears = [("spectral", defaults("spectral")), ("spectral", dict(defaults("spectral"), **automatic.SENSITIVE)),
                ("level", defaults("level"))]
        try:
            runs = run_candidates(sound, wav, [candidate_messages(d, s) for d, s in ears], pd, plugin_dir, None,
                                  timeout, rings)
        except Unknown:
            runs = [[], []] + run_candidates(sound, wav, [candidate_messages(*ears[2])], pd, plugin_dir, None,
                                             timeout, rings)
        return [onset_times(segments, sound.rate) for segments in runs]

    return automatic.find(kerf, lambda method: aubio_onsets(wav, method))


def recommend(search, tried, check):
    """(the (detector, score, settings, segments) tune recommends, the check's figures or None) of
    {detector: tuned result} (the level detector first): the best of the tuned results
    (best_detector). Where `check` (onset times) is given, the figures are {"tuned": F of the best
    against it, "defaults": F of the defaults of the spectral detector against it (of the level
    one when the spectral one was not tuned), "kept_defaults": whether those defaults are
    recommended instead}: they are unless the best matches the check better by
    reference.CHECK_MARGIN, or matches the reference as well as the defaults and the check no worse,
    or matches the reference better by reference.REFERENCE_MARGIN and the check no worse than
    reference.CHECK_MARGIN below the defaults."""
    best = best_detector(tried)
    if check is None:
        return best, None
    det = "spectral" if "spectral" in tried else "level"
    score, settings, segments = search.results[(det, key(det, defaults(det)))]
    rate = search.sound.rate
    tuned_f = match(check, onset_times(best[3], rate)).f
    default_f = match(check, onset_times(segments, rate)).f
    stands = (tuned_f >= default_f + automatic.CHECK_MARGIN
              or (round(best[1].f, 9) == round(score.f, 9) and tuned_f >= default_f)
              or (best[1].f >= score.f + automatic.REFERENCE_MARGIN
                  and tuned_f >= default_f - automatic.CHECK_MARGIN))
    figures = {"tuned": tuned_f, "defaults": default_f, "kept_defaults": not stands}
    if stands:
        return best, figures
    return (det, score, settings, segments), figures


def tune_file(args):
    outputs = output.Outputs("kerfslice")
    try:
        sound = audio.open_sound(args.input)
        inputs = {output.identity(args.input)}
        if sound.missing:
            sys.stderr.write("%s: %s\n" % (PROG, sound.cut_short("tuning on")))
        svg = output.check_file(args.svg, inputs, "--svg") if args.svg else None
        if sound.frames / sound.rate > 1200:
            raise Failure("%s: longer than 20 minutes; tune on a shorter take" % show(args.input))
        pd = find_pd()
        plugin_dir = find_plugin_folder(args.pd_path)
        progress = Progress(True, "tuning", "kerfslice")
        mono = array.array("f")
        work = tempfile.mkdtemp(prefix="kerftune-")
        try:
            wav = os.path.join(work, "take.wav")
            rings = sound.channels if args.channels == "all" else 1
            if rings > MAX_RINGS:
                raise Failure("%s: %d channels; --channels all takes at most %d"
                              % (show(args.input), rings, MAX_RINGS))
            write_feed(sound, wav, rings > 1,
                       on_block=(lambda first, data: mono.extend(audio.mono(data))) if svg else None)
            if args.onsets:
                reference, ref_label = read_onsets(args.onsets), show(os.path.basename(args.onsets))
                check = None
            else:
                reference, ref_label, check = automatic_reference(sound, wav, pd, plugin_dir, args.timeout, rings)
                if not reference:
                    raise Failure("no onsets found in %s: give them with --onsets FILE" % show(args.input))
            search = Search(sound, wav, reference, pd, plugin_dir, args.jobs or os.cpu_count() or 1, progress,
                            args.timeout, rings)
            wanted = ["level", "spectral"] if args.detector == "both" else [args.detector]
            tried = {}
            for det in wanted:
                try:
                    tried[det] = tune_detector(search, det)
                except Unknown:
                    if args.detector != "both":
                        raise Failure("kerfgrab~ has no %s detector (an older build?)" % det)
                    sys.stderr.write("%s: kerfgrab~ has no %s detector (an older build?): tuning the "
                                     "others\n" % (PROG, det))
            if "level" not in tried:   # the defaults are the level detector's
                search.run("level", [defaults("level")], "defaults")
            (detector, tuned, settings, segments), checked = recommend(search, tried, check)
            default_score, _, default_segments = search.results[("level", key("level", defaults("level")))]
            warning = doubt(search, reference, tuned)
            if warning:
                sys.stderr.write("%s: warning: %s\n" % (PROG, warning))
        finally:
            options.remove_folder(work)
        if svg is not None:
            title = "%s: segments under %s (F %.3f), then under the defaults (F %.3f)" % (
                show(os.path.basename(args.input)), message_text(detector, settings), tuned.f, default_score.f)
            picture = render_svg(mono, sound.rate, reference, segments, default_segments, title).encode("utf-8")
            outputs.stage_file(svg, lambda f: f.write(picture))
        if args.format == "json":
            doc = report_json(detector, settings, tuned, default_score, segments,
                              {"source": ref_label, "onsets": len(reference)})
            if warning:
                doc["warning"] = warning
            if checked:
                doc["check"] = dict(checked, onsets="aubio " + AUBIO_METHOD, tuned=round(checked["tuned"], 4),
                                    defaults=round(checked["defaults"], 4))
            doc["detectors"] = {d: dict(t[1].as_dict(), settings=settings_of(d, t[2])) for d, t in tried.items()}
            text = json.dumps(doc, indent=2) + "\n"
        else:
            text = format_table(args.input, sound, ref_label, reference, detector, settings, tried,
                                default_score, search, warning, checked)
        options.write_stdout(text)
        outputs.commit()
        return 0
    finally:
        outputs.discard()


def main(argv=None):
    return options.run(PROG, lambda: tune_file(parse_args(sys.argv[1:] if argv is None else argv)))
