#!/usr/bin/env python3
"""Side-by-side benchmark of kerfgrab~ and kerfvoice~ against Pd's own objects, in the real host.

For every workload it writes a headless Pd patch holding K instances inside a subpatch with its own
[block~], runs it for T seconds of logical time with `pd -batch -nrt`, and subtracts the cost of the
same patch without the instances (the baseline). Runs are interleaved (every workload, then the
baseline, for every K, in each round) and repeated; medians are reported. Every patch also runs
with T = 0 (it loads, starts DSP and quits at once), and that run's cost is subtracted, so what is
left is the cost of T seconds of running. Instruction counts come from `valgrind --tool=callgrind`
(collected inside Pd's scheduler ticks, where batch mode also opens the patch), netted out the
same way; they repeat exactly from run to run, so one run per patch is enough.

The figures are printed as a report and written as JSON. Nothing is asserted about speed.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import wave
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from kerftools.patch import Patch  # noqa: E402  (the one patch writer)
from kerftools.pd import headless_command, run_headless  # noqa: E402  (one way to run Pd)

SR = 44100
RING_POINTS = 65537          # [table ring 65537]: a ring of 65536 samples and its guard point
SEG = 2000                   # samples per played segment at speed 1
SEG_MS = SEG * 1000.0 / SR   # 45.3515... ms
TICK_MS = 64 * 1000.0 / SR   # one 64-sample DSP tick
STAGGER = 32                 # players start spread over this many ticks
TAIL_SPEED = 0.73
RETRIG_MS = 5                # the tail variant is re-cued every 5 ms (220.5 samples < 256)
GATE_MS = 400                # burst cycle: 100 ms at 0.1, 100 ms at 1, 200 ms of silence
TABWRITE_MS = 1000           # [tabwrite~] re-banged every second: 44100 < 65537, always recording
QUIET = 0.001
GROUP = 25                   # instances per group subpatch

ROOT = Path(__file__).resolve().parent.parent


# ---- patch writing --------------------------------------------------------------------------

def _place(n):
    return 10 + (n % 40) * 20, 10 + (n // 40) * 20


class Canvas:
    """A Pd canvas of the shared writer: boxes in creation order, connections by box index."""

    def __init__(self, window=(0, 0, 600, 400)):
        self.patch = Patch(None, checked=False, window=window, place=_place)

    def obj(self, text):
        return self.patch.obj(text)

    def msg(self, text):
        return self.patch.msg(text.replace(";", "\\;").replace(",", " \\,"))

    def sub(self, name, canvas):
        canvas.patch.name = name
        return self.patch.sub(canvas.patch)

    def wire(self, a, outlet, b, inlet):
        self.patch.wire(a, outlet, b, inlet)

    def text(self):
        return self.patch.text()


def fmt(v):
    return f"{v:.6g}" if isinstance(v, float) else str(v)


# ---- workloads -------------------------------------------------------------------------------
# Each builder adds one instance to the subpatch `c`. `infra` holds the box indices of the shared
# signals (gate, quiet level) in that subpatch; `i` is the instance number; `probe` adds prints.

def start_of(i):
    return 1 + (i * 7919) % 60000


def stagger_ms(i):
    return (i % STAGGER) * TICK_MS


def ring_names(chans):
    """The arrays of a K-channel object: ring, ring_2 ... ring_K."""
    return ["ring"] + [f"ring_{c}" for c in range(2, chans + 1)]


def build_voice(c, infra, i, probe, chans=1):
    s = start_of(i)
    r = c.obj("r kstart")
    d = c.obj(f"delay {fmt(stagger_ms(i))}")
    t = c.obj("t b b")
    speed = c.msg("1")
    pair = c.msg(f"{s} {s + SEG + 1}")
    kv = c.obj("kerfvoice~ " + " ".join(ring_names(chans)))
    sel = c.obj("sel 0")
    c.wire(r, 0, d, 0)
    c.wire(d, 0, t, 0)
    c.wire(t, 1, speed, 0)
    c.wire(t, 0, pair, 0)
    c.wire(speed, 0, kv, 0)
    c.wire(pair, 0, kv, 1)
    c.wire(kv, chans, sel, 0)  # the state outlet follows the K signal outlets
    c.wire(sel, 0, pair, 0)
    if probe:
        add_env_probe(c, kv, i)
        p = c.obj(f"print state{i}")
        c.wire(kv, chans, p, 0)


def build_tail(c, infra, i, probe, chans=1):
    s = start_of(i)
    r = c.obj("r kstart")
    t = c.obj("t b b b")
    speed = c.msg(fmt(TAIL_SPEED))
    mode = c.msg("interrupt 1")
    pair = c.msg(f"{s} {s + SEG + 1}")
    again = c.obj("r kretrig")
    kv = c.obj("kerfvoice~ " + " ".join(ring_names(chans)))
    c.wire(r, 0, t, 0)
    c.wire(t, 2, speed, 0)
    c.wire(t, 1, mode, 0)
    c.wire(t, 0, pair, 0)
    c.wire(again, 0, pair, 0)
    c.wire(speed, 0, kv, 0)
    c.wire(mode, 0, kv, 0)
    c.wire(pair, 0, kv, 1)
    if probe:
        add_env_probe(c, kv, i)
        p = c.obj(f"print state{i}")
        c.wire(kv, chans, p, 0)


def build_vline(c, infra, i, probe):
    s = start_of(i)
    r = c.obj("r kvline")
    m = c.msg(f"{s}, {s + SEG} {fmt(SEG_MS)}")
    v = c.obj("vline~")
    rd = c.obj("tabread4~ ring")
    g = c.obj("*~ 0.5")
    c.wire(r, 0, m, 0)
    c.wire(m, 0, v, 0)
    c.wire(v, 0, rd, 0)
    c.wire(rd, 0, g, 0)
    if probe:
        add_env_probe(c, g, i)
        p = c.obj(f"print state{i}")
        c.wire(r, 0, p, 0)


def build_tabplay(c, infra, i, probe):
    s = start_of(i)
    r = c.obj("r kstart")
    d = c.obj(f"delay {fmt(stagger_ms(i))}")
    m = c.msg(f"{s} {SEG}")
    tp = c.obj("tabplay~ ring")
    g = c.obj("*~ 0.5")
    c.wire(r, 0, d, 0)
    c.wire(d, 0, m, 0)
    c.wire(m, 0, tp, 0)
    c.wire(tp, 0, g, 0)
    c.wire(tp, 1, m, 0)
    if probe:
        add_env_probe(c, g, i)
        p = c.obj(f"print state{i}")
        c.wire(tp, 1, p, 0)


def source(c, infra, gate):
    """[noise~] -> [*~] with the shared gate (or quiet level) at the right inlet."""
    n = c.obj("noise~")
    m = c.obj("*~")
    c.wire(n, 0, m, 0)
    c.wire(infra[gate], 0, m, 1)
    return m


def build_grab(gate, chans=1, detector=None):
    """[kerfgrab~] on K arrays, each channel with its own input; `detector` is sent at load."""
    def build(c, infra, i, probe):
        srcs = [source(c, infra, gate) for _ in range(chans)]
        g = c.obj("kerfgrab~ " + " ".join(ring_names(chans)))
        for ch, src in enumerate(srcs):
            c.wire(src, 0, g, ch)
        if detector:
            lb = c.obj("loadbang")
            m = c.msg(f"detector {detector}")
            c.wire(lb, 0, m, 0)
            c.wire(m, 0, g, 0)
        src = srcs[0]
        if probe:
            for outlet, tag in ((0, "attack"), (1, "end")):
                p = c.obj(f"print {tag}{i}")
                c.wire(g, outlet, p, 0)
            add_env_probe(c, src, i)
    return build


def build_tabwrite(c, infra, i, probe, with_bonk=False):
    src = source(c, infra, "gate")
    r = c.obj("r ktw")
    tw = c.obj("tabwrite~ ring")
    c.wire(src, 0, tw, 0)
    c.wire(r, 0, tw, 0)
    if with_bonk:
        b = c.obj("bonk~")
        c.wire(src, 0, b, 0)
        if probe:
            p = c.obj(f"print bonk{i}")
            c.wire(b, 0, p, 0)
    if probe:
        add_env_probe(c, src, i)


def build_bonk(c, infra, i, probe):
    build_tabwrite(c, infra, i, probe, with_bonk=True)


def build_src(c, infra, i, probe):
    src = source(c, infra, "gate")
    if probe:
        add_env_probe(c, src, i)


def add_env_probe(c, box, i):
    e = c.obj("env~ 4096 4096")
    p = c.obj(f"print env{i}")
    c.wire(box, 0, e, 0)
    c.wire(e, 0, p, 0)


WORKLOADS = {
    # name: (builder, kind, description)
    "voice": (build_voice, "player",
              "[kerfvoice~] at speed 1, re-cued from its own end report ([sel 0] -> the same pair)"),
    "tail": (build_tail, "player",
             f"[kerfvoice~] at speed {TAIL_SPEED}, interrupt 1, re-cued every {RETRIG_MS} ms: "
             "segment and fading tail play together nearly all the time"),
    "vline": (build_vline, "player",
              "[vline~] -> [tabread4~] -> [*~ 0.5], a ramp over the segment re-sent every "
              f"{SEG_MS:.4f} ms"),
    "tabplay": (build_tabplay, "player",
                "[tabplay~] -> [*~ 0.5], its start/length pair re-sent at its own end bang"),
    "grab_idle": (build_grab("quiet"), "recorder",
                  f"[noise~] -> [*~ {QUIET}] -> [kerfgrab~]: idle, listening only"),
    "grab_burst": (build_grab("gate"), "recorder",
                   "[noise~] -> [*~ gate] -> [kerfgrab~]: bursts start, re-attack and end a recording "
                   f"every {GATE_MS} ms"),
    "tabwrite": (build_tabwrite, "recorder",
                 f"[noise~] -> [*~ gate] -> [tabwrite~], re-banged every {TABWRITE_MS} ms (always recording)"),
    "bonk": (build_bonk, "recorder",
             "[noise~] -> [*~ gate] -> [tabwrite~] and [bonk~] (attack detection and recording)"),
    "src": (build_src, "source", "[noise~] -> [*~ gate] alone: the recorders' input, netted out"),
}

# Several channels in lock-step: one K-channel object per instance, on the arrays ring, ring_2 ...
# ring_K (each filled with the same noise; a recorder's channels each have their own input). Set
# beside K mono objects of the workload named second.
CHANNEL_WORKLOADS = {
    # name: (channels, the mono workload it is compared with)
    "voice_ch2": (2, "voice"), "voice_ch8": (8, "voice"),
    "tail_ch2": (2, "tail"), "tail_ch8": (8, "tail"),
    "grab_ch2": (2, "grab_burst"), "grab_ch8": (8, "grab_burst"),
}
for _name, (_k, _mono) in CHANNEL_WORKLOADS.items():
    _build = {"voice": lambda k: (lambda c, infra, i, probe: build_voice(c, infra, i, probe, k)),
              "tail": lambda k: (lambda c, infra, i, probe: build_tail(c, infra, i, probe, k)),
              "grab_burst": lambda k: build_grab("gate", k)}[_mono](_k)
    WORKLOADS[_name] = (_build, WORKLOADS[_mono][1], f"{_k} channels: " + WORKLOADS[_mono][2])


def channels_of(w):
    return CHANNEL_WORKLOADS.get(base_workload(w), (1, None))[0]


# The second detector of kerfgrab~ ("detector spectral"), beside the level detector (grab_burst)
# and bonk~.
DETECTOR_WORKLOADS = {"grab_spectral": "spectral"}
for _name, _det in DETECTOR_WORKLOADS.items():
    WORKLOADS[_name] = (build_grab("gate", 1, _det), "recorder",
                        f"as grab_burst, with the message 'detector {_det}' at load")

# The kerf workloads can also run from a second build (--portable: the plug-ins built with
# -DKERF_AVX2=OFF, the portable vector loops that processors without AVX2 run): NAME@portable.
KERF_WORKLOADS = ["voice", "tail", "grab_idle", "grab_burst"] + list(CHANNEL_WORKLOADS) + \
    list(DETECTOR_WORKLOADS)
PORTABLE = "@portable"


def base_workload(w):
    return w.split("@")[0] if w else w


def build_of(w):
    """The build a workload's plug-ins come from: "" (the main build) or "portable"."""
    return w.split("@")[1] if w and "@" in w else ""


def workload_info(w):
    return WORKLOADS[base_workload(w)]




def make_patch(workload, k, seconds, block, probe=False, fill=True):
    """The patch text. workload None gives the baseline: the same patch without the instances."""
    sub = Canvas()
    sub.obj(f"block~ {block}")
    infra = {}
    rg = sub.obj("r kgate")
    gm = sub.msg("0.1, 1 0 100, 0 0 200")
    infra["gate"] = sub.obj("vline~")
    sub.wire(rg, 0, gm, 0)
    sub.wire(gm, 0, infra["gate"], 0)
    infra["quiet"] = sub.obj(f"sig~ {QUIET}")
    if workload is not None:
        # Instances go in groups of GROUP, each a subpatch without [block~] of its own (no cost
        # per tick; its [inlet~]s pass the shared signals through): Pd finds a connection's boxes
        # by walking the canvas, so one canvas of thousands of boxes would take long to load.
        build = workload_info(workload)[0]
        for g in range(0, k, GROUP):
            grp = Canvas()
            local = {"gate": grp.obj("inlet~"), "quiet": grp.obj("inlet~")}
            for i in range(g, min(k, g + GROUP)):
                build(grp, local, i, probe and i < probe)
            box = sub.sub(f"g{g // GROUP}", grp)
            sub.wire(infra["gate"], 0, box, 0)
            sub.wire(infra["quiet"], 0, box, 1)

    top = Canvas(window=(0, 0, 800, 600))
    rings = ring_names(channels_of(workload))
    for name in rings:
        top.obj(f"table {name} {RING_POINTS}")
    lb = top.obj("loadbang")
    t = top.obj("t b b b")
    top.wire(lb, 0, t, 0)
    if fill:
        sf = top.obj("soundfiler")
        for name in rings:
            rd = top.msg(f"read ring.wav {name}")
            top.wire(t, 2, rd, 0)
            top.wire(rd, 0, sf, 0)
    dsp = top.msg("; pd dsp 1")
    top.wire(t, 1, dsp, 0)
    go = top.obj("s kstart")
    top.wire(t, 0, go, 0)
    for period, name in ((RETRIG_MS, "kretrig"), (SEG_MS, "kvline"), (TABWRITE_MS, "ktw"),
                         (GATE_MS, "kgate")):
        m = top.obj(f"metro {fmt(period)}")
        s = top.obj(f"s {name}")
        top.wire(t, 0, m, 0)
        top.wire(m, 0, s, 0)
    d = top.obj(f"delay {fmt(seconds * 1000.0)}")
    top.wire(t, 0, d, 0)
    q = top.msg("; pd quit")
    if probe:
        t2 = top.obj("t b b")
        am = top.obj("array max ring")
        pm = top.obj("print ringmax")
        top.wire(d, 0, t2, 0)
        top.wire(t2, 1, am, 0)
        top.wire(am, 0, pm, 0)
        top.wire(t2, 0, q, 0)
    else:
        top.wire(d, 0, q, 0)
    top.sub("inst", sub)
    return top.text()


def write_ring_wav(path):
    """White noise, uniform over the 16-bit range, from a fixed seed."""
    rnd = random.Random(2024)
    frames = struct.pack(f"<{RING_POINTS}h", *(rnd.randint(-32767, 32767) for _ in range(RING_POINTS)))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(frames)


# ---- running Pd --------------------------------------------------------------------------------

class Runner:
    def __init__(self, pd, package, workdir, timeout, packages=None):
        self.pd = pd
        self.package = package
        self.packages = {"": package, **(packages or {})}  # by build name (see build_of)
        self.workdir = workdir
        self.timeout = timeout
        self.count = 0

    def patch_file(self, text, tag=None):
        if tag is None:
            self.count += 1
            tag = str(self.count)
        p = self.workdir / f"p.{tag}.pd"
        p.write_text(text)
        return p

    def cmd(self, patch, build=""):
        return headless_command(self.pd, [patch], paths=[self.packages[build]])

    def run(self, cmd, timeout):
        """One run in the work folder; its stderr as text (.stderr)."""
        r = run_headless(cmd, cwd=self.workdir, timeout=timeout, console=False)
        r.stderr = r.stderr.decode("utf-8", "replace")
        return r

    def check(self, patch, err):
        bad = [l for l in err.splitlines()
               if "couldn't create" in l or "error" in l.lower() or "no such array" in l]
        if bad:
            raise RuntimeError(f"{patch.name}: Pd reported: {bad[0]}")

    def wall(self, text, build=""):
        """Seconds of wall time and of CPU time (user + system) of one Pd process."""
        patch = self.patch_file(text)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        r = self.run(self.cmd(patch, build), self.timeout)
        t1 = time.perf_counter()
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if r.returncode != 0:
            raise RuntimeError(f"{patch.name}: pd exited with {r.returncode}: {r.stderr[-500:]}")
        self.check(patch, r.stderr)
        patch.unlink()
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return t1 - t0, cpu

    def text_output(self, text, build=""):
        patch = self.patch_file(text)
        r = self.run(self.cmd(patch, build), self.timeout)
        if r.returncode != 0:
            raise RuntimeError(f"{patch.name}: pd exited with {r.returncode}: {r.stderr[-500:]}")
        self.check(patch, r.stderr)
        return r.stderr

    def callgrind(self, text, tag, build=""):
        """Instructions executed inside Pd's scheduler ticks (DSP and clocks; batch mode opens the
        patch in a tick too, which the caller nets out with a run at T = 0)."""
        patch = self.patch_file(text, tag)
        out = self.workdir / f"callgrind.{tag}.out"
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=sched_tick",
               f"--callgrind-out-file={out}"] + self.cmd(patch, build)
        r = self.run(cmd, self.timeout * 60)
        if r.returncode != 0:
            raise RuntimeError(f"{patch.name}: valgrind exited with {r.returncode}: {r.stderr[-800:]}")
        self.check(patch, r.stderr)
        total = None
        for line in out.read_text().splitlines():
            m = re.match(r"(?:summary|totals):\s+(\d+)", line)
            if m:
                total = int(m.group(1))
        out.unlink()
        patch.unlink()
        if total is None:
            raise RuntimeError(f"{tag}: no instruction total in the callgrind output")
        return total


# ---- measuring -----------------------------------------------------------------------------

def linear_fit(xs, ys):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    if n < 2 or sxx == 0:
        return None
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    slope = sxy / sxx
    icept = my - slope * mx
    ss_tot = sum((y - my) ** 2 for y in ys)
    ss_res = sum((y - (icept + slope * x)) ** 2 for x, y in zip(xs, ys))
    r2 = 1 - ss_res / ss_tot if ss_tot > 0 else 1.0
    return {"slope": slope, "intercept": icept, "r2": r2}


def measure_wall(runner, workloads, ks, seconds, repeats, block_k, log):
    """Interleaved rounds. Per round: for every K, each workload then the baseline; then the
    block-size variants at block_k (block 1024, then its baseline). Every patch also runs with
    T = 0 (load, build the DSP chain, quit), so that loading K instances is netted out."""
    configs = [(w, k, 64) for k in ks for w in workloads + [None]]
    if block_k:
        configs += [(w, block_k, 1024) for w in workloads + [None]]
    runs = [(c, t) for c in configs for t in (seconds, 0.0)]
    times = {r: [] for r in runs}
    texts = {(c, t): make_patch(c[0], c[1], t, c[2]) for c, t in runs}
    t_start = time.perf_counter()
    for r in range(repeats):
        for run in runs:
            times[run].append(runner.wall(texts[run], build_of(run[0][0])))
        log(f"  round {r + 1}/{repeats} done ({time.perf_counter() - t_start:.0f} s)")
    return times


def net_costs(times, workloads, ks, block, seconds, index):
    """Per workload and K: the median process time over the rounds, less the median of its T = 0
    runs, less the same difference for the baseline (all its runs at this block size pooled);
    and that per instance and second of audio, in ns. index 0: wall time, 1: CPU time."""
    def med(w, k, t):
        return statistics.median(v[index] for (c, tt), vals in times.items()
                                 if c[0] == w and c[2] == block and tt == t
                                 and (w is None or c[1] == k) for v in vals)
    base = med(None, None, seconds) - med(None, None, 0.0)
    out = {}
    for w in workloads:
        out[w] = {}
        for k in ks:
            if ((w, k, block), seconds) not in times:
                continue
            full, load = med(w, k, seconds), med(w, k, 0.0)
            net = (full - load) - base
            out[w][k] = {"process_s": full, "load_s": load, "net_s": net,
                         "ns_per_inst_s": net / (k * seconds) * 1e9}
    return out, base


def measure_callgrind(runner, workloads, ks, seconds, block_k, jobs, log):
    """Instruction counts, one run per patch (they repeat exactly), each also at T = 0: batch mode
    opens the patch inside a tick, and that once-per-run cost is netted out."""
    configs = [(w, k, 64) for k in ks for w in workloads] + [(None, 0, 64)]
    if block_k:
        configs += [(w, block_k, 1024) for w in workloads] + [(None, 0, 1024)]
    runs = [(c, t) for c in configs for t in (seconds, 0.0)]
    def one(run):
        (w, k, b), t = run
        tag = f"{(w or 'base').replace('@', '.')}.{k}.{b}.{t:g}"
        return run, runner.callgrind(make_patch(w, k, t, b), tag, build_of(w))
    res = {}
    t0 = time.perf_counter()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for run, ir in pool.map(one, runs):
            res[run] = ir
    log(f"  {len(runs)} callgrind runs in {time.perf_counter() - t0:.0f} s")
    return res


def ir_costs(irs, workloads, ks, block, seconds):
    """Instructions of a run less those of its T = 0 run, less the same for the baseline."""
    def net(c):
        return irs[(c, seconds)] - irs[(c, 0.0)]
    base = net((None, 0, block))
    out = {}
    for w in workloads:
        out[w] = {}
        for k in ks:
            if ((w, k, block), seconds) in irs:
                c = (w, k, block)
                n = net(c) - base
                out[w][k] = {"ir": irs[(c, seconds)], "load_quit_ir": irs[(c, 0.0)], "net_ir": n,
                             "ir_per_inst_s": n / (k * seconds)}
    return out, base


# ---- sanity: the patches really play and record ----------------------------------------------

def supports_detector(runner, name):
    """True when the build's kerfgrab~ takes the message "detector NAME"."""
    text = "\n".join(["#N canvas 0 0 400 300 12;", "#X obj 10 10 kerfgrab~;", "#X obj 10 40 loadbang;",
                      f"#X msg 10 70 detector {name} \\; pd quit;", "#X connect 1 0 2 0;",
                      "#X connect 2 0 0 0;"]) + "\n"
    try:
        err = runner.text_output(text)
    except RuntimeError:
        return False
    return "no method" not in err and "detector" not in err


def sanity(runner, workloads, blocks, seconds=2.0, k=4):
    """One probed run of k instances per workload and block size, outside the timed runs: the
    reports counted, the output (players) or input (recorders) level from [env~], and the ring's
    largest value at the end (recorders start from an empty ring)."""
    result = {}
    for w in workloads:
        kind = workload_info(w)[1]
        result[w] = {}
        for block in blocks:
            text = make_patch(w, k, seconds, block, probe=k, fill=(kind == "player"))
            err = runner.text_output(text, build_of(w))
            counts, env, ringmax = {}, [], None
            for line in err.splitlines():
                m = re.match(r"^([a-z]+)(\d*): (.*)$", line.strip())
                if not m:
                    continue
                tag, _, val = m.groups()
                if tag == "env":
                    env.append(float(val.split()[0]))
                elif tag == "ringmax":
                    ringmax = float(val.split()[0])
                elif tag == "state":
                    key = "state_" + (val.split()[0] if val.split() else "bang")
                    counts[key] = counts.get(key, 0) + 1
                elif tag in ("attack", "end", "bonk"):
                    counts[tag] = counts.get(tag, 0) + 1
            # The first two [env~] reports of each instance cover the start; they are left out.
            levels = env[2 * k:] if len(env) > 2 * k else env
            res = {
                "events_per_instance_s": {key: v / k / seconds for key, v in counts.items()},
                "mean_level_db": statistics.mean(levels) if levels else None,
                "max_level_db": max(levels) if levels else None,
                "ring_max": ringmax,
            }
            res["ok"] = sanity_ok(base_workload(w), res)
            result[w][str(block)] = res
    return result


def sanity_ok(w, res):
    w = CHANNEL_WORKLOADS.get(w, (1, w))[1]
    ev = res["events_per_instance_s"]
    near = lambda key, rate, tol=0.1: abs(ev.get(key, 0) - rate) <= tol * rate
    loud = (res["max_level_db"] or 0) > 80
    written = (res["ring_max"] or 0) > 0.5
    per_seg = SR / (-(-SEG // 64) * 64)
    if w == "voice":
        return near("state_1", per_seg) and near("state_0", per_seg) and loud
    if w == "tail":
        return near("state_1", 1000 / RETRIG_MS) and "state_0" not in ev and loud
    if w == "vline":
        return near("state_bang", 1000 / SEG_MS) and loud
    if w == "tabplay":
        return near("state_bang", per_seg) and loud
    if w == "grab_idle":
        return not ev and res["ring_max"] == 0
    if w == "grab_burst":
        return near("attack", 2000 / GATE_MS) and near("end", 1000 / GATE_MS) and written
    if w in DETECTOR_WORKLOADS:  # another detector may hear the bursts otherwise; it must hear them
        return ev.get("attack", 0) > 0 and ev.get("end", 0) > 0 and written
    if w == "tabwrite":
        return written and loud
    if w == "bonk":
        return ev.get("bonk", 0) > 0 and written and loud
    if w == "src":
        return loud and res["ring_max"] == 0
    return False


def expected_sanity():
    per_seg = SR / (-(-SEG // 64) * 64)
    exp = {
        "voice": f"{per_seg:.1f} starts (state_1) and ends (state_0) per s: a 2000-sample segment, "
                 "re-cued in the block it ends; output about 95 dB",
        "tail": f"{1000 / RETRIG_MS:.0f} starts per s and no end (re-cued before the segment ends)",
        "vline": f"{1000 / SEG_MS:.2f} ramps per s; output about 89 dB ([*~ 0.5])",
        "tabplay": f"{per_seg:.1f} end bangs per s; output about 89 dB",
        "grab_idle": "no reports, ring left empty (max 0)",
        "grab_burst": f"{2000 / GATE_MS:.1f} attacks (a start and a re-attack) and "
                      f"{1000 / GATE_MS:.1f} ends per s; ring written",
        "tabwrite": "ring written; input bursts up to about 95 dB",
        "bonk": "bonk~ reports attacks; ring written",
        "src": "input bursts up to about 95 dB; ring left empty",
    }
    for w, (_, mono) in CHANNEL_WORKLOADS.items():
        exp[w] = "as " + mono
    for w in DETECTOR_WORKLOADS:
        exp[w] = "attacks and ends reported; ring written"
    return {w + b: e for w, e in exp.items() for b in ("", PORTABLE)}


# ---- report ------------------------------------------------------------------------------------

def ratio(a, b):
    return a / b if a is not None and b not in (None, 0) else None


def per_instance(table, w, ks):
    """Per-instance cost: the slope of net cost against K (a fit through all K)."""
    pts = [(k, table[w][k]) for k in ks if k in table.get(w, {})]
    if len(pts) >= 2:
        fit = linear_fit([p[0] for p in pts], [p[1] for p in pts])
        return fit["slope"], fit
    if pts:
        return pts[0][1] / pts[0][0], None
    return None, None


def net_of_source(per, workloads):
    """A recorder's cost less that of its inputs ([noise~] -> [*~], one per channel)."""
    return {w: (per[w] - channels_of(w) * per["src"]) if workload_info(w)[1] == "recorder"
            and per.get(w) is not None and per.get("src") is not None else None for w in workloads}


def ratios_from(cost):
    """cost: per-instance cost of every workload (ns or instructions per instance and second).
    The ratios of kerf's workloads are given for each build measured (NAME@portable: the portable
    build), the per-channel ratios for every channel workload measured."""
    def net(w):
        if cost.get(w) is None or cost.get("src") is None:
            return None
        return cost[w] - channels_of(w) * cost["src"]
    bonk_alone = (cost["bonk"] - cost["tabwrite"]) if cost.get("bonk") is not None and \
        cost.get("tabwrite") is not None else None
    out = {}
    builds = [""] + sorted({"@" + build_of(w) for w in cost if build_of(w)})
    for b in builds:
        tag = f" ({b[1:]} build)" if b else ""
        if b and not any(w.endswith(b) for w in cost):
            continue
        out.update({
            f"voice / tabplay+*~{tag}": ratio(cost.get("voice" + b), cost.get("tabplay")),
            f"voice / vline+tabread4+*~{tag}": ratio(cost.get("voice" + b), cost.get("vline")),
            f"tail / vline+tabread4+*~{tag}": ratio(cost.get("tail" + b), cost.get("vline")),
            f"grab recording / tabwrite~ (net of source){tag}": ratio(net("grab_burst" + b), net("tabwrite")),
            f"grab idle / tabwrite~ (net of source){tag}": ratio(net("grab_idle" + b), net("tabwrite")),
            f"grab recording / bonk~+tabwrite~ (net of source){tag}": ratio(net("grab_burst" + b), net("bonk")),
            f"grab recording / bonk~ alone{tag}": ratio(net("grab_burst" + b), bonk_alone),
        })
        # One K-channel object against K mono objects (recorders net of their K inputs).
        for w, (k, mono) in CHANNEL_WORKLOADS.items():
            if cost.get(w + b) is None:
                continue
            recorder = workload_info(w)[1] == "recorder"
            one, many = (net(w + b), net(mono + b)) if recorder else (cost.get(w + b), cost.get(mono + b))
            out[f"{w}: {k} channels / {k} x {mono}{' (net)' if recorder else ''}{tag}"] = \
                ratio(one, k * many if many is not None else None)
        for w in DETECTOR_WORKLOADS:
            if cost.get(w + b) is None:
                continue
            out[f"{w} recording / grab_burst recording (net){tag}"] = ratio(net(w + b), net("grab_burst" + b))
            out[f"{w} recording / bonk~ alone (net){tag}"] = ratio(net(w + b), bonk_alone)
    return {k: v for k, v in out.items() if v is not None or not k.endswith("build)")}


def format_report(rep):
    L = []
    m = rep["machine"]
    L.append(f"kerf side-by-side benchmark, {rep['date']}")
    L.append(f"machine: {m['cpu']}, {m['cores']} cores; {m['pd']}; load average "
             f"{m['loadavg_1min']['start']:.1f} at the start, {m['loadavg_1min']['end']:.1f} at the end")
    p = rep["params"]
    if p.get("wall", True):
        L.append(f"T = {p['seconds']} s of logical time, K = {p['ks']}, {p['repeats']} rounds "
                 f"(medians), block 64" + (f"; block 1024 at K = {p['block_k']}" if p["block_k"] else ""))
    else:
        L.append("no timed runs (--no-wall): instruction counts only")
    if p.get("portable"):
        L.append(f"NAME@portable: the plug-ins of {p['portable']} (built with -DKERF_AVX2=OFF: the "
                 "portable vector loops)")
    if p.get("callgrind_seconds"):
        L.append(f"callgrind: T = {p['callgrind_seconds']} s, K = {p['callgrind_ks']}, "
                 f"instructions inside sched_tick, less those of the same patch at T = 0")
    L.append("")
    wall = rep["wall"]["block64"]
    cpu = rep["cpu"]["block64"]
    cg = rep.get("callgrind", {}).get("block64", {})
    L.append("Cost per instance (slope of the net cost over K, block 64). ns: wall time; Ir: instructions")
    L.append("(callgrind). inst/core: instances that fit in one second of one core (1e9 / ns per instance")
    L.append("and second). net: a recorder less its input, [noise~] -> [*~] (workload src).")
    L.append(f"{'workload':<20} {'ns/inst/s':>10} {'ns/smp':>7} {'cpu/smp':>7} {'Ir/smp':>7} {'inst/core':>9} "
             f"{'R2':>6} | {'net ns/smp':>10} {'net Ir/smp':>10} {'net inst/core':>13}")
    for w in rep["workloads"]:
        c = wall["per_instance_ns"].get(w)
        cc = cpu["per_instance_ns"].get(w)
        ir = cg.get("per_instance_ir", {}).get(w)
        fit = wall["fits"].get(w)
        net = wall["net_ns"].get(w)
        irn = cg.get("net_ir", {}).get(w)
        L.append(f"{w:<20} {fv(c, 0):>10} {fv(c and c / SR, 2):>7} {fv(cc and cc / SR, 2):>7} "
                 f"{fv(ir and ir / SR, 1):>7} {fv(wall['voices_per_core'].get(w), 0):>9} "
                 f"{fv(fit and fit['r2'], 4):>6} | {fv(net and net / SR, 2):>10} {fv(irn and irn / SR, 1):>10} "
                 f"{fv(wall['net_voices_per_core'].get(w), 0):>13}")
    L.append("")
    L.append("Ratios (per-instance cost, block 64)")
    L.append(f"{'':<70} {'wall':>7} {'cpu':>7} {'instr':>7} {'blk1024':>8}")
    for name in list(wall["ratios"]) or list(cg.get("ratios", {})):
        v = wall["ratios"].get(name)
        c = rep["cpu"]["block64"]["ratios"].get(name)
        i = cg.get("ratios", {}).get(name)
        b = rep["wall"].get("block1024", {}).get("ratios", {}).get(name)
        L.append(f"{name:<70} {fv(v):>7} {fv(c):>7} {fv(i):>7} {fv(b):>8}")
    L.append("")
    L.append("Growth with K: ns per instance and second at each K (net of the baseline)")
    ks = p["ks"]
    L.append(f"{'workload':<20} " + " ".join(f"{'K=' + str(k):>8}" for k in ks)
             + f" {'K=' + str(ks[-1]) + '/K=' + str(ks[0]):>11} {'fit icpt ms/s':>13}")
    for w in rep["workloads"]:
        row = wall["per_k"][w]
        fit = wall["fits"].get(w)
        L.append(f"{w:<20} " + " ".join(f"{row[str(k)]['ns_per_inst_s']:>8.0f}" if str(k) in row
                                        else f"{'':>8}" for k in ks)
                 + f" {fv(ratio(row.get(str(ks[-1]), {}).get('ns_per_inst_s'), row.get(str(ks[0]), {}).get('ns_per_inst_s'))):>11}"
                 + f" {fv(fit and fit['intercept'] / 1e6, 2):>13}")
    if cg.get("per_k"):
        L.append("instructions per instance and second at each callgrind K")
        cks = p["callgrind_ks"]
        L.append(f"{'workload':<20} " + " ".join(f"{'K=' + str(k):>10}" for k in cks))
        for w in rep["workloads"]:
            row = cg["per_k"][w]
            L.append(f"{w:<20} " + " ".join(f"{row[str(k)]['ir_per_inst_s']:>10.0f}" if str(k) in row
                                            else f"{'':>10}" for k in cks))
    if "block1024" in rep["wall"]:
        L.append("")
        bk = p["block_k"]
        L.append(f"Block size (K = {bk}): ns per instance and second, block 64 vs block 1024")
        b64 = wall["per_k"]
        b1k = rep["wall"]["block1024"]["per_k"]
        cg1k = rep.get("callgrind", {}).get("block1024", {}).get("per_k", {})
        cg64 = cg.get("per_k", {})
        L.append(f"{'workload':<20} {'blk 64':>8} {'blk 1024':>9} {'1024/64':>8} "
                 f"{'Ir 64':>9} {'Ir 1024':>9}")
        for w in rep["workloads"]:
            a = b64[w].get(str(bk), {}).get("ns_per_inst_s")
            b = b1k[w].get(str(bk), {}).get("ns_per_inst_s")
            ia = cg64.get(w, {}).get(str(bk), {}).get("ir_per_inst_s")
            ib = cg1k.get(w, {}).get(str(bk), {}).get("ir_per_inst_s")
            L.append(f"{w:<20} {fv(a, 0):>8} {fv(b, 0):>9} {fv(ratio(b, a)):>8} {fv(ia, 0):>9} {fv(ib, 0):>9}")
    L.append("")
    L.append("Sanity (one probed run of 4 instances for 2 s per block size, outside the timed runs):")
    L.append("events per instance and second; level mean/max in dB ([env~] of output or input)")
    for w, per_block in rep["sanity"].items():
        for block, s in per_block.items():
            ev = ", ".join(f"{k} {v:.1f}" for k, v in sorted(s["events_per_instance_s"].items())) \
                or "no events"
            lvl = f"{s['mean_level_db']:.0f}/{s['max_level_db']:.0f}" if s["mean_level_db"] is not None \
                else "-"
            rm = f", ring max {s['ring_max']:.2f}" if s["ring_max"] is not None else ""
            L.append(f"  {w:<20} blk {block:>4}: {'ok ' if s['ok'] else 'BAD'} {ev}; level {lvl}{rm}")
        L.append(f"  {'':<20} expected: {rep['sanity_expected'][w]}")
    L.append("")
    L.append("Notes: outputs of the players are left unconnected (each still computes its block); the")
    L.append("recorders share one ring. At block 1024 cue points act only between blocks of 1024, so the")
    L.append("tail variant's tail plays in 256 of every 1024 samples there, and bonk~ reports fewer attacks.")
    L.append(f"baseline: {rep['wall']['baseline_s'].get('64', 0) * 1e3:.1f} ms wall for T (block 64), load netted out; "
             f"run took {rep['elapsed_s']:.0f} s")
    return "\n".join(L)


def fv(v, digits=3):
    if v is None or v is False:
        return "-"
    return f"{v:.{digits}f}"


def machine():
    cpu, cores = platform.processor() or "unknown", os.cpu_count()
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                cpu = line.split(":", 1)[1].strip()
    except OSError:
        pass
    return {"cpu": cpu, "cores": cores}


def pd_version(pd):
    r = subprocess.run([pd, "-version"], capture_output=True, text=True)
    text = (r.stdout + r.stderr).strip()
    m = re.match(r"(Pd-\S+)", text)
    return m.group(1) if m else (text.splitlines()[0] if text else "pd")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true",
                    help="fewer K, shorter T, fewer rounds (about a minute on two cores)")
    ap.add_argument("--k", type=lambda s: [int(x) for x in s.split(",")], help="instance counts, e.g. 50,200")
    ap.add_argument("--seconds", type=float, help="logical seconds per run")
    ap.add_argument("--repeats", type=int, help="interleaved rounds")
    ap.add_argument("--block-k", type=int, help="K for the block 1024 variant (0: skip it)")
    ap.add_argument("--callgrind-k", type=lambda s: [int(x) for x in s.split(",")],
                    help="instance counts under callgrind")
    ap.add_argument("--callgrind-seconds", type=float, help="logical seconds per callgrind run")
    ap.add_argument("--no-callgrind", action="store_true", help="wall time only")
    ap.add_argument("--no-wall", action="store_true", help="instruction counts only (no timed runs)")
    ap.add_argument("--portable", metavar="BUILD",
                    help="a second build folder, made with -DKERF_AVX2=OFF: its kerf workloads run "
                         "beside the main build's, as NAME@portable")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                    help="parallel callgrind runs (wall-time runs are always one at a time)")
    ap.add_argument("--workloads", type=lambda s: s.split(","), help="subset, e.g. voice,tabplay")
    ap.add_argument("--pd", default=shutil.which("pd") or "pd", help="the Pd binary")
    ap.add_argument("--build", default=str(ROOT / "build"), help="build folder (holds kerf/)")
    ap.add_argument("--json", help="report file (default BUILD/bench/report.json)")
    ap.add_argument("--keep", action="store_true", help="keep the generated patches' folder")
    a = ap.parse_args()

    if a.quick:
        ks, seconds, repeats, block_k = [50, 200, 800], 2.0, 3, 200
        cks, cseconds = [50, 200], 0.5
    else:
        ks, seconds, repeats, block_k = [50, 100, 200, 400, 800], 5.0, 5, 200
        cks, cseconds = [50, 100, 200, 400, 800], 1.0
    ks = a.k or ks
    seconds = a.seconds or seconds
    repeats = a.repeats or repeats
    block_k = block_k if a.block_k is None else a.block_k
    cks = a.callgrind_k or cks
    cseconds = a.callgrind_seconds or cseconds
    portable = Path(a.portable).resolve() / "kerf" if a.portable else None
    if a.workloads:
        workloads = a.workloads
    else:
        workloads = [w for w in WORKLOADS if w not in DETECTOR_WORKLOADS]
        if portable:
            workloads += [w + PORTABLE for w in KERF_WORKLOADS if w not in DETECTOR_WORKLOADS]
    for w in workloads:
        if base_workload(w) not in WORKLOADS or build_of(w) not in ("", PORTABLE[1:]):
            ap.error(f"unknown workload {w}; known: {', '.join(WORKLOADS)} (and NAME{PORTABLE})")
        if build_of(w) and not portable:
            ap.error(f"{w}: give the portable build with --portable BUILD")

    build = Path(a.build).resolve()
    package = build / "kerf"
    for folder in [package] + ([portable] if portable else []):
        for f in ("kerfgrab~.pd_linux", "kerfvoice~.pd_linux"):
            if not (folder / f).exists():
                sys.exit(f"{folder / f} is missing: build first (cmake -S . -B build && cmake --build build)")
    use_cg = not a.no_callgrind
    if use_cg and not shutil.which("valgrind"):
        sys.exit("valgrind not found (apt-get install valgrind), or run with --no-callgrind")
    out_json = Path(a.json) if a.json else build / "bench" / "report.json"

    def log(s):
        print(s, file=sys.stderr, flush=True)

    t_all = time.perf_counter()
    load_before = os.getloadavg()
    workdir = Path(tempfile.mkdtemp(prefix="kerf-bench-"))
    try:
        write_ring_wav(workdir / "ring.wav")
        runner = Runner(a.pd, package, workdir, timeout=max(120, seconds * 60),
                        packages={PORTABLE[1:]: portable} if portable else None)
        if not a.workloads:  # the second detector, where the build has it
            for w, det in DETECTOR_WORKLOADS.items():
                if supports_detector(runner, det):
                    workloads += [w] + ([w + PORTABLE] if portable else [])
        log("sanity runs")
        san = sanity(runner, workloads, [64, 1024] if block_k else [64])
        log(f"wall-time runs: {len(workloads) + 1} patches x {len(ks)} K"
            f"{' + block 1024' if block_k else ''}, {repeats} rounds, T = {seconds} s")
        times = {} if a.no_wall else measure_wall(runner, workloads, ks, seconds, repeats, block_k, log)
        irs = None
        if use_cg:
            log(f"callgrind runs: K = {cks}, T = {cseconds} s, {a.jobs} at a time")
            irs = measure_callgrind(runner, workloads, cks, cseconds, block_k, a.jobs, log)
    finally:
        if a.keep:
            log(f"patches kept in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    rep = {
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "machine": dict(machine(), pd=pd_version(a.pd)),
        "params": {"seconds": seconds, "ks": ks, "repeats": repeats, "block_k": block_k,
                   "wall": not a.no_wall, "portable": str(portable.parent) if portable else None,
                   "callgrind_seconds": cseconds if use_cg else None,
                   "callgrind_ks": cks if use_cg else None, "sample_rate": SR,
                   "segment_samples": SEG, "tail_speed": TAIL_SPEED, "retrigger_ms": RETRIG_MS,
                   "gate_cycle_ms": GATE_MS},
        "workloads": workloads,
        "descriptions": {w: workload_info(w)[2] for w in workloads},
        "sanity": san,
        "sanity_expected": {w: expected_sanity()[w] for w in workloads},
        "wall": {"baseline_s": {}},
        "cpu": {},
    }
    for label, index in (("wall", 0), ("cpu", 1)):
        if a.no_wall:  # empty sections, so that the report shows the instruction counts alone
            rep[label]["block64"] = {"per_k": {w: {} for w in workloads}, "per_instance_ns": {},
                                     "fits": {}, "net_ns": {}, "voices_per_core": {},
                                     "net_voices_per_core": {}, "ratios": {}}
            continue
        for block, bks in ((64, ks), (1024, [block_k] if block_k else [])):
            if not bks:
                continue
            costs, bmed = net_costs(times, workloads, bks, block, seconds, index)
            if label == "wall":
                rep["wall"]["baseline_s"][str(block)] = bmed
            sec = {"per_k": {w: {str(k): v for k, v in costs[w].items()} for w in workloads}}
            per, fits = {}, {}
            for w in workloads:
                table = {w: {k: v["ns_per_inst_s"] * k for k, v in costs[w].items()}}
                slope, fit = per_instance(table, w, bks)
                per[w] = slope
                if fit:
                    # slope: ns per instance and second of audio; intercept: ns per second
                    fits[w] = {"slope": fit["slope"], "intercept": fit["intercept"], "r2": fit["r2"]}
            sec["per_instance_ns"] = per
            sec["fits"] = fits
            sec["net_ns"] = net_of_source(per, workloads)
            sec["voices_per_core"] = {w: (1e9 / per[w]) if per[w] and per[w] > 0 else None
                                      for w in workloads}
            sec["net_voices_per_core"] = {w: (1e9 / sec["net_ns"][w]) if sec["net_ns"][w] and
                                          sec["net_ns"][w] > 0 else None for w in workloads}
            sec["ratios"] = ratios_from(per)
            rep[label][f"block{block}"] = sec
    if irs:
        rep["callgrind"] = {"baseline_ir": {}}
        for block, bks in ((64, cks), (1024, [block_k] if block_k else [])):
            if not bks:
                continue
            costs, base = ir_costs(irs, workloads, bks, block, cseconds)
            rep["callgrind"]["baseline_ir"][str(block)] = base
            per = {}
            for w in workloads:
                table = {w: {k: v["ir_per_inst_s"] * k for k, v in costs[w].items()}}
                per[w], _ = per_instance(table, w, bks)
            rep["callgrind"][f"block{block}"] = {
                "per_k": {w: {str(k): v for k, v in costs[w].items()} for w in workloads},
                "per_instance_ir": per,
                "net_ir": net_of_source(per, workloads),
                "ratios": ratios_from(per),
            }
    rep["elapsed_s"] = time.perf_counter() - t_all
    rep["machine"]["loadavg_1min"] = {"start": load_before[0], "end": os.getloadavg()[0]}
    text = format_report(rep)
    rep["report"] = text
    out_json.parent.mkdir(parents=True, exist_ok=True)
    out_json.write_text(json.dumps(rep, indent=1) + "\n")
    print(text)
    print(f"\nJSON: {out_json}")


if __name__ == "__main__":
    main()
