#!/usr/bin/env python3
"""Writes the seed corpus of the kerf fuzz target (tests/fuzz/corpus/seed-*), one small scenario
per file, in the input format described at the top of kerf_fuzz.cpp. Files this script did not
write (reproducers of findings) are left alone.

    python3 tests/fuzz/make_corpus.py [FOLDER]
"""
import math
import os
import struct
import sys

# ---- values, as kerf_fuzz.cpp decodes them -------------------------------------------------------
NAN = float("nan")
INF = float("inf")
FLT_MAX = struct.unpack("<f", struct.pack("<I", 0x7F7FFFFF))[0]
FLT_MIN = struct.unpack("<f", struct.pack("<I", 0x00800000))[0]
DENORM = struct.unpack("<f", struct.pack("<I", 0x00000001))[0]

SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0, NAN, -NAN, INF, -INF, FLT_MAX, -FLT_MAX,
           FLT_MIN, DENORM, -DENORM, "1e-30", 2147483648.0, -2147483648.0, 2147483520.0, 16777216.0,
           16777218.0, "1e10", "-1e10", 60.0, 20.0, 70.0, 0.125, "1e-6", 100.0, "1e20", 3.0, 256.0,
           255.0, 65536.0, 44100.0, 1.5, "0.7", "1e38"]


def f32(v):
    return struct.unpack("<f", struct.pack("<f", float(v)))[0]


def same(a, b):
    if isinstance(b, str):
        b = f32(float(b))
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b) and math.copysign(1, a) == math.copysign(1, b)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


def F(v):
    """A float argument."""
    v = f32(v) if not (isinstance(v, float) and math.isnan(v)) else v
    for i, s in enumerate(SPECIAL):
        if same(v, s):
            return [i]
    if not math.isfinite(v):
        return [40] + list(struct.pack("<f", v))
    if v == int(v) and -32768 <= v <= 32767 and not (v == 0 and math.copysign(1, v) < 0):
        return [128] + list(struct.pack("<h", int(v)))
    if v * 16 == int(v * 16) and -32768 <= v * 16 <= 32767:
        return [192] + list(struct.pack("<h", int(v * 16)))
    return [40] + list(struct.pack("<f", v))


def POS(v):
    """A cue point."""
    if isinstance(v, str) or not math.isfinite(v):
        return [160] + F(v)
    if v >= 0 and v == int(v) and v <= 65535:
        return [0] + list(struct.pack("<H", int(v)))
    if v >= 0 and v - 0.5 == int(v - 0.5) and v <= 65535.5:
        return [1] + list(struct.pack("<H", int(v - 0.5)))
    return [160] + F(v)


SIZES = [0, 1, 2, 3, 4, 5, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 128, 129, 256, 257, 512,
         513, 1024, 1025, 4096, 4097, 8193, 65536, 65537, 1 << 20]


def SIZE(n):
    if n in SIZES:
        return [SIZES.index(n)]
    if n <= 65535:
        return [33] + list(struct.pack("<H", n))
    assert n % 16 == 0 and n // 16 <= 65535
    return [32] + list(struct.pack("<H", n // 16))


RATES = [44100, 48000, 96000, 8000, 22050, 11025, 192000, 384000, 1, 2, 3, 63, 64, 1000, 32000, 88200]


def RATE(r):
    if r in RATES:
        return [RATES.index(r)]
    if r != int(r):
        return [200] + list(struct.pack("<I", int(r) - 1))
    return [16] + list(struct.pack("<I", int(r) - 1))


RING, RING2, OTHER, EMPTY, NONE = range(5)

# ---- operations ----------------------------------------------------------------------------------
def new_grab(name=RING): return [0, name]
def new_voice(name=RING): return [1, name]
def free(slot): return [2, slot]
def array_new(name, size, bad=False, content=0): return [3, name] + SIZE(size) + [7 if bad else 0, content]
def resize(name, size): return [4, name] + SIZE(size)
def rename(a, b): return [5, a, b]
def swap(a, b): return [6, a, b]
def delete(name): return [7, name]
def fill(name, mode, seed=1, scale=0.5): return [8, name, mode, seed] + F(scale)
def dsp_on(block=64, sr=44100):
    return [9, block.bit_length() - 1] + list(struct.pack("<H", block - 1)) + RATE(sr)
def dsp_off(): return [10]
def rebuild(): return [11]
def auto_rebuild(on): return [12, 1 if on else 0]

# inputs: 0 the inlet's float, 1 silence, 2 noise, 3 decaying sine, 4 impulse, 5 raw values,
# 6 bursts every 8 ticks, 7 special values
SCALAR, SILENCE, NOISE, SINE, IMPULSE, RAW, BURSTS, SPECIALS = range(8)


# the further channels of a recorder (extended inputs only), from the first: the same, negated, their
# own signal of the same kind, silence, half, special values (channel c takes relation + c - 1)
SAME, NEGATED, OWN, QUIET, HALF, ODD = range(6)


def ticks(count, inp=SILENCE, amp=0.5, raw=None, rel=None):
    """Ticks; `rel` is given in extended inputs (and only there)."""
    out = []
    while count > 0:
        k = min(count, 8)
        out += [13, k - 1, inp] + F(amp)
        if inp == RAW:
            out += [len(raw) - 1] + sum((F(v) for v in raw), [])
        if rel is not None:
            out += [(rel - 1) % 6]
        count -= k
    return out


GRAB_MSG = {"attackstep": 0, "attackthresh": 1, "silencethresh": 2, "timeconstant": 3, "start": 4,
            "reset": 5, "draw": 6, "float": 7, "attackstep-missing": 8, "bang": 9, "list": 10, "set": 11,
            "fluxthresh": 15, "fluxadapt": 16}  # the last two in extended inputs only


def grab_msg(slot, sel, *args):
    return [14, slot] + grab_body(sel, *args)


def grab_body(sel, *args):
    return [GRAB_MSG[sel]] + sum((F(a) for a in args), [])


VOICE_MSG = {"float": 0, "cuepoints": 1, "list-right": 2, "compensation": 3, "interrupt": 4,
             "minspeed": 5, "test": 6, "list1-right": 7, "list3-right": 8, "cuepoints1": 9,
             "bang": 10, "speed": 11, "list-left": 12, "float-right": 13,
             "voices": 14, "stop": 15, "print": 16, "set": 17, "list3-left": 18}  # the last five with voices


def voice_msg(slot, sel, *args):
    return [15, slot] + voice_body(sel, *args)


def voice_body(sel, *args):
    m = VOICE_MSG[sel]
    enc = {1: [POS, POS], 2: [POS, POS], 7: [POS], 8: [POS, POS, F], 9: [POS], 12: [F, POS], 13: [POS],
           17: [lambda name: [name]], 18: [POS, POS, F]}
    kinds = enc.get(m, [F] * len(args))
    return [m] + sum((k(a) for k, a in zip(kinds, args)), [])


ON_END, ON_START, ON_EITHER = 0, 1, 2


def voice_action(slot, when, code): return [16, slot, when, len(code) - 1] + code
def grab_action(slot, outlet, code): return [17, slot, outlet, len(code) - 1] + code
def fail_alloc(n): return [18, n]
def new_rate(sr): return [19] + RATE(sr)
def drop_actions(slot): return [20, slot]


# extended inputs only: objects of several channels ("-m" first with multi), arrays by name index
def channels(op, names, multi=False, count=None):
    count = len(names) if count is None else count
    layout = (0x80 if multi else 0) | (count - 1 if count <= 4 else (0x70 if count == 64 else 0x78))
    return [op, layout] + [names[i % len(names)] for i in range(4)]


def new_grabs(*names, multi=False, count=None): return channels(21, names, multi, count)
def new_voices(*names, multi=False, count=None): return channels(22, names, multi, count)
def later(slot, code, runs=1): return [23, slot, runs - 1, len(code) - 1] + code  # [delay 0] -> code


DETECTOR = {"level": 12, "spectral": 13}


def detector(slot, name):
    """"detector NAME"; other names: "" (the empty symbol), "Level", "spectrum", "bonk", None
    (no argument) or a number."""
    if name in DETECTOR:
        return [14, slot, DETECTOR[name]]
    other = {"": 0, "Level": 1, "spectrum": 2, "bonk": 3, None: 4}
    if name in other:
        return [14, slot, 14, other[name]]
    return [14, slot, 14, 5] + F(name)


def cue(slot, a, b): return voice_msg(slot, "cuepoints", a, b)
def speed(slot, v): return voice_msg(slot, "float", v)


# A recording: silence to settle, a loud stretch, then silence until the end.
def hit(n_quiet=4, n_loud=6, n_after=60, amp=0.5, rel=None):
    return (ticks(n_quiet, SILENCE, rel=rel) + ticks(n_loud, NOISE, amp, rel=rel)
            + ticks(n_after, SILENCE, rel=rel))


# Scenarios run with IEEE denormals; the others with flush-to-zero, as Debian's Pd.
IEEE = {"denormals-ieee"}


# ---- the scenarios -------------------------------------------------------------------------------
def seeds():
    s = {}
    base = array_new(RING, 65537) + new_grab() + new_voice()
    s["cycle"] = base + dsp_on() + hit() + speed(1, 1) + cue(1, 0, 2000) + ticks(40)
    s["cycle-8000"] = base + dsp_on(64, 8000) + hit(2, 3, 20) + speed(1, -1) + cue(1, 0, 704) + ticks(16)
    s["sine-ring-play"] = (array_new(RING, 4097, content=1) + new_voice() + dsp_on()
                           + speed(0, 0.5) + cue(0, 10, 3000) + ticks(8) + speed(0, -2.5) + cue(0, 4000, 100)
                           + voice_msg(0, "interrupt", 1) + ticks(4) + cue(0, 5, 6) + ticks(8))
    s["ring-shorter-than-block"] = (array_new(RING, 9) + new_grab() + new_voice() + dsp_on(64)
                                    + grab_msg(0, "start") + ticks(4, NOISE, 0.5) + speed(1, 1) + cue(1, 0, 7)
                                    + ticks(4, NOISE))
    s["block-8192"] = (array_new(RING, 4097) + new_grab() + new_voice() + dsp_on(8192, 48000)
                       + ticks(2, SILENCE) + ticks(2, NOISE, 0.8) + grab_msg(0, "start") + ticks(3, BURSTS, 0.8)
                       + speed(1, 1.5) + cue(1, 100, 4000) + ticks(2))
    s["block-1-rate-1"] = (array_new(RING, 17) + new_grab() + new_voice() + dsp_on(1, 1) + grab_msg(0, "start")
                           + ticks(24, NOISE) + speed(1, 1) + cue(1, 3, 2) + ticks(24))
    s["rate-384000"] = (array_new(RING, 65536) + new_grab() + dsp_on(4096, 384000) + hit(2, 2, 6)
                        + grab_msg(0, "timeconstant", -5) + ticks(4, NOISE))
    s["resize-while-recording"] = (base + dsp_on() + grab_msg(0, "start") + ticks(8, NOISE) + resize(RING, 100)
                                   + ticks(8, NOISE) + resize(RING, 1025) + ticks(8, NOISE) + resize(RING, 2)
                                   + ticks(2, NOISE) + resize(RING, 1) + ticks(2) + resize(RING, 65537) + ticks(4))
    s["rename-swap-delete"] = (array_new(RING, 1025) + array_new(RING2, 257, content=2) + new_grab() + new_voice(RING2)
                               + dsp_on() + grab_msg(0, "start") + ticks(4, NOISE) + swap(RING, RING2)
                               + ticks(4, NOISE) + rename(RING, OTHER) + ticks(2) + delete(RING2) + ticks(2)
                               + array_new(RING, 33) + ticks(4, NOISE) + speed(1, 1) + cue(1, 0, 30) + ticks(2))
    s["bad-template"] = (array_new(RING, 1025, bad=True) + new_grab() + new_voice() + dsp_on() + grab_msg(0, "start")
                         + ticks(4, NOISE) + speed(1, 1) + cue(1, 0, 100) + ticks(2) + delete(RING)
                         + array_new(RING, 1025) + ticks(4, NOISE))
    s["tiny-arrays"] = (array_new(RING, 0) + array_new(RING2, 1) + array_new(OTHER, 2) + new_grab(RING) + new_grab(RING2)
                        + new_grab(OTHER) + new_voice(OTHER) + new_voice(EMPTY) + new_voice(NONE) + dsp_on(64)
                        + grab_msg(2, "start") + ticks(4, NOISE) + speed(3, 1) + cue(3, 0, 1) + ticks(2)
                        + resize(RING, 3) + resize(RING2, 2) + ticks(4, NOISE))
    s["guard-wrap"] = (array_new(RING, 1025) + new_grab() + dsp_on(64) + grab_msg(0, "start")
                       + ticks(14, NOISE) + grab_msg(0, "draw") + ticks(1, SILENCE) + grab_msg(0, "start")
                       + ticks(4, NOISE) + grab_msg(0, "attackstep", 1) + grab_msg(0, "attackthresh", 60)
                       + ticks(60, BURSTS, 0.9))
    s["nan-inf-input"] = (array_new(RING, 513) + new_grab() + new_voice() + dsp_on(64) + grab_msg(0, "start")
                          + ticks(2, SPECIALS, 1) + ticks(2, RAW, 1, [NAN, INF, -INF, DENORM, "1e-30", "1e20", -0.0, 0.25])
                          + speed(1, 1) + cue(1, 0, 500) + ticks(8, SPECIALS, 1e10))
    s["denormals-ieee"] = (array_new(RING, 257) + new_grab() + new_voice() + dsp_on(16) + grab_msg(0, "start")
                           + ticks(4, RAW, 1, [DENORM, -DENORM, FLT_MIN, "1e-30"]) + voice_msg(1, "minspeed", 0)
                           + speed(1, DENORM) + cue(1, 1, 2) + speed(1, "1e-30") + cue(1, 3, 200) + ticks(4))
    for n in (64, 256, 512, 1024):
        s["window-%d" % n] = (array_new(RING, 65537) + new_grab() + dsp_on(n) + grab_msg(0, "attackstep", 1)
                              + grab_msg(0, "attackthresh", 60) + ticks(2, SILENCE) + ticks(2, NOISE, 0.1)
                              + ticks(4, SILENCE) + ticks(3, NOISE, 0.9) + ticks(8, BURSTS, 1)
                              + grab_msg(0, "start") + ticks(2, NOISE) + grab_msg(0, "start") + ticks(1, SINE))
    s["speeds"] = (array_new(RING, 1025, content=1) + new_voice() + dsp_on()
                   + sum((speed(0, v) + cue(0, 10, 900) + ticks(1) for v in
                          [NAN, INF, -INF, 0, -0.0, FLT_MAX, "1e20", 3, -1, 0.125, -0.125, 1e-6]), [])
                   + voice_msg(0, "minspeed", 0) + speed(0, 0) + cue(0, 1, 2)
                   + voice_msg(0, "minspeed", INF) + speed(0, 1) + cue(0, 1, 100) + voice_msg(0, "minspeed", NAN)
                   + ticks(2))
    s["cuepoints-extreme"] = (array_new(RING, 65537, content=1) + new_voice() + dsp_on() + speed(0, 1)
                              + sum((cue(0, a, b) + ticks(1) for a, b in
                                     [(2147483520.0, 2147483648.0), (2147483520.0, 1), (-1, 5), (5, -0.5),
                                      (NAN, 3), (3, INF), (16777216.0, 16777218.0), (1e10, 3), (65535, 0),
                                      (0, 65535), (7.5, 7.25)]), [])
                              + voice_msg(0, "interrupt", 1) + speed(0, 1024) + cue(0, 2147483520.0, 5) + ticks(4))
    s["interrupt-tails"] = (array_new(RING, 4097, content=2) + new_voice() + dsp_on()
                            + voice_msg(0, "compensation", 1) + speed(0, 0.125) + cue(0, 0, 4000) + ticks(2)
                            + voice_msg(0, "interrupt", 1) + speed(0, -3) + cue(0, 100, 3000) + ticks(1)
                            + voice_msg(0, "interrupt", -1) + cue(0, 7, 9) + speed(0, 2) + cue(0, 10, 20)
                            + voice_msg(0, "compensation", 5) + voice_msg(0, "interrupt", 0.5) + cue(0, 1, 3000)
                            + cue(0, 5, 5) + ticks(8))
    s["retrigger-on-end"] = (array_new(RING, 1025, content=1) + new_voice() + new_voice() + dsp_on()
                             + speed(0, 1) + speed(1, -1) + voice_action(0, ON_END, [15, 0] + voice_body("cuepoints", 0, 70))
                             + voice_action(1, ON_END, [15, 0] + voice_body("cuepoints", 500, 400))
                             + cue(0, 0, 10) + cue(1, 30, 90) + ticks(12))
    s["retrigger-loop"] = (array_new(RING, 1025, content=1) + new_voice() + dsp_on() + speed(0, 1)
                           + voice_action(0, ON_EITHER, [15, 0] + voice_body("list-right", 3, 3)) + cue(0, 0, 10)
                           + ticks(4))
    s["free-with-report-pending"] = (array_new(RING, 4097) + new_grab() + new_grab() + new_voice() + dsp_on()
                                     + grab_action(0, 0, free(1)) + grab_action(0, 2, free(2))
                                     + grab_msg(0, "start") + grab_msg(1, "start") + ticks(2, NOISE) + ticks(2))
    s["edit-from-notifier"] = (array_new(RING, 4097) + new_grab() + dsp_on()
                               + grab_action(0, 0, new_voice() ) + grab_action(0, 2, resize(RING, 513))
                               + grab_action(0, 1, array_new(RING2, 65) ) + grab_msg(0, "start")
                               + ticks(3, NOISE) + ticks(70, SILENCE))
    s["fail-allocations"] = (fail_alloc(1) + array_new(RING, 1025) + new_grab() + dsp_on(64) + grab_msg(0, "start")
                             + ticks(2, NOISE) + fail_alloc(1) + dsp_on(128) + ticks(2, NOISE) + dsp_on(256)
                             + ticks(4, NOISE))
    s["dsp-off-on-autorebuild"] = (array_new(RING, 1025) + new_grab() + new_voice() + dsp_on() + grab_msg(0, "start")
                                   + ticks(2, NOISE) + dsp_off() + resize(RING, 65) + dsp_on(32, 22050)
                                   + auto_rebuild(False) + rename(RING, RING2) + new_voice(RING2) + ticks(2, NOISE)
                                   + resize(RING2, 129) + rebuild() + auto_rebuild(True) + ticks(2, NOISE))
    s["setters"] = (array_new(RING, 1025) + new_grab() + dsp_on()
                    + sum((grab_msg(0, m, v) for m in ("attackstep", "attackthresh", "silencethresh", "timeconstant")
                           for v in (NAN, INF, -INF, -1, 0, 0.5, 1e20, DENORM)), [])
                    + hit(2, 2, 10))
    s["bad-messages"] = (array_new(RING, 257) + new_grab() + new_voice() + dsp_on()
                         + grab_msg(0, "attackstep-missing") + grab_msg(0, "bang") + grab_msg(0, "list", 0.5, 2)
                         + grab_msg(0, "set", 1) + grab_msg(0, "float", NAN) + ticks(2, SCALAR)
                         + voice_msg(1, "list1-right", 3) + voice_msg(1, "list3-right", 1, 9, 4) + voice_msg(1, "cuepoints1", 2)
                         + voice_msg(1, "bang") + voice_msg(1, "speed", 2) + voice_msg(1, "list-left", 1, 20)
                         + voice_msg(1, "float-right", 5) + voice_msg(1, "test") + ticks(2) + voice_msg(1, "test"))
    s["negative-positions"] = (array_new(RING, 65, content=2) + new_voice() + dsp_on(64) + speed(0, 1)
                               + cue(0, 0, 63) + ticks(1) + voice_msg(0, "interrupt", 1) + speed(0, -1)
                               + cue(0, 0, 3) + ticks(1) + speed(0, 1) + cue(0, 0, 63) + ticks(1)
                               + cue(0, 0.5, 10) + ticks(6))
    s["shared-arrays"] = (array_new(RING, 2049) + new_grab() + new_grab() + new_voice() + new_voice() + dsp_on(128)
                          + grab_msg(0, "start") + ticks(2, NOISE) + grab_msg(1, "start") + ticks(4, NOISE)
                          + speed(2, 1) + speed(3, -0.5) + cue(2, 0, 500) + cue(3, 100, 300) + ticks(8, SINE))
    s["large-array"] = (array_new(RING, 1 << 20) + new_grab() + new_voice() + dsp_on(1024)
                        + grab_msg(0, "start") + ticks(4, NOISE) + speed(1, 1) + cue(1, 0, 3000) + ticks(4))
    s["hostile-ring"] = (array_new(RING, 1025) + new_voice() + new_grab() + dsp_on() + fill(RING, 4, 9)
                         + speed(0, 1) + cue(0, 0, 900) + ticks(2) + fill(RING, 5, 3) + speed(0, -1.5)
                         + voice_msg(0, "interrupt", 1) + cue(0, 10, 1000) + grab_msg(1, "start") + ticks(4, NOISE))
    s["unit-speed"] = (array_new(RING, 4097) + new_voice() + new_voice() + dsp_on(256) + fill(RING, 2)
                       + speed(0, 1) + speed(1, -1) + cue(0, 3, 2000) + cue(1, 100, 4000) + ticks(3)
                       + fill(RING, 5, 11) + cue(0, 4090, 300) + ticks(3))
    s["fractional-rate"] = (array_new(RING, 8193) + new_grab() + dsp_on(32, 44100.5) + hit(2, 3, 12))
    s["draw-reset"] = (array_new(RING, 1025) + new_grab() + new_grab(NONE) + dsp_on() + grab_msg(0, "start")
                       + ticks(3, NOISE) + grab_msg(0, "draw") + grab_msg(1, "draw") + ticks(2, NOISE)
                       + grab_msg(0, "start") + ticks(2, NOISE) + grab_msg(0, "reset") + ticks(3, NOISE))
    s["new-rate"] = (array_new(RING, 513) + new_grab() + new_voice() + dsp_on() + grab_msg(0, "start")
                     + ticks(2, RAW, 1, [DENORM, 0.5, -DENORM]) + new_rate(1) + ticks(2, NOISE)
                     + new_rate(384000) + speed(1, 1) + cue(1, 0, 500) + ticks(2))
    s["cue-from-notifier"] = (array_new(RING, 1025, content=1) + new_grab() + new_voice() + dsp_on()
                              + speed(1, 1) + grab_action(0, 0, [15, 1] + voice_body("cuepoints", 100, 300))
                              + voice_action(1, ON_EITHER, [14, 0] + grab_body("attackthresh", 90))
                              + cue(1, 0, 65) + grab_msg(0, "start") + ticks(3, NOISE) + ticks(6))
    s["free-on-end"] = (array_new(RING, 257, content=2) + new_voice() + new_voice() + dsp_on(32)
                        + speed(0, 1) + speed(1, -1) + voice_action(0, ON_END, free(0))
                        + voice_action(1, ON_END, free(0)) + cue(0, 0, 40) + cue(1, 10, 100) + ticks(6))
    # A pair that plays nothing owes a 0; the next pair supersedes it: the 0 that deletes the
    # player is the second segment's, from the player's clock.
    s["free-on-owed-end"] = (array_new(RING, 4097, content=1) + new_voice() + dsp_on() + speed(0, 1)
                             + voice_action(0, ON_END, free(0)) + cue(0, 1000, 1001) + cue(0, 0, 300) + ticks(8))
    s["free-on-start"] = (array_new(RING, 1025, content=1) + new_voice() + new_voice() + dsp_on() + speed(0, 1)
                          + speed(1, 1) + voice_action(0, ON_START, free(0))
                          + voice_action(1, ON_EITHER, [15, 0] + voice_body("cuepoints", 5, 50))
                          + cue(1, 0, 1) + ticks(2) + cue(0, 3, 30) + ticks(2))
    # A noise burst recorded and ended, then a DC offset (the inlet's float) that starts a second
    # recording, and its step: an attack with no crossing since that start.
    s["dc-step-attack"] = (array_new(RING, 16385) + new_grab() + dsp_on() + grab_msg(0, "timeconstant", 0)
                           + ticks(2, SILENCE) + ticks(8, NOISE, 0.5) + ticks(56, SILENCE) + grab_msg(0, "float", 0.1)
                           + ticks(56, SCALAR) + grab_msg(0, "float", 0.9) + ticks(4, SCALAR))
    # One block of hold: DC steps 7 dB apart make an attack in every block, none with a crossing.
    s["block-2048-starts"] = (array_new(RING, 65537) + new_grab() + dsp_on(2048) + grab_msg(0, "timeconstant", 0)
                              + grab_msg(0, "start") + ticks(1, NOISE, 0.05)
                              + sum((grab_msg(0, "float", v) + ticks(1, SCALAR) for v in (0.1, 0.25, 0.6)), [])
                              + ticks(3, SILENCE))
    s["shrink-before-attack"] = (array_new(RING, 4097) + new_grab() + dsp_on() + grab_msg(0, "start")
                                 + ticks(40, NOISE, 0.1) + resize(RING, 1025) + grab_msg(0, "start")
                                 + ticks(4, NOISE, 0.1))
    # The first recorder's reports (its notifier runs first) stop the second one between its
    # attack block and its report; the third stops itself in answer to its start, and the fourth
    # is freed by its start's state while its end is still due.
    s["draw-reset-pending"] = (array_new(RING, 1025) + new_grab() + new_grab() + new_grab() + new_grab() + dsp_on()
                               + grab_action(0, 2, [14, 1] + grab_body("draw"))
                               + grab_action(0, 0, [14, 3] + grab_body("reset"))
                               + grab_action(2, 0, [14, 2] + grab_body("draw")) + grab_action(3, 2, free(3))
                               + sum((grab_msg(k, "start") for k in range(4)), []) + ticks(3, NOISE)
                               + grab_msg(0, "start") + grab_msg(1, "start") + ticks(2, NOISE) + grab_msg(1, "reset")
                               + grab_msg(1, "draw") + ticks(2))
    return s


# Scenarios of the extended operations (flags bit 1): objects of several channels, the detector.
def extended_seeds():
    s = {}
    two = array_new(RING, 65537) + array_new(RING2, 4097)
    s["stereo-cycle"] = (two + new_grabs(RING, RING2) + new_voices(RING, RING2) + dsp_on()
                         + hit(rel=NEGATED) + speed(1, 1) + cue(1, 0, 2000) + ticks(40, rel=SAME))
    s["stereo-window"] = (two + new_grabs(RING2, RING) + dsp_on(256) + grab_msg(0, "attackstep", 1)
                          + grab_msg(0, "attackthresh", 60) + ticks(2, SILENCE, rel=OWN) + ticks(3, NOISE, 0.9, rel=OWN)
                          + ticks(8, BURSTS, 1, rel=HALF) + grab_msg(0, "start") + ticks(2, NOISE, rel=ODD))
    s["channels-one-missing"] = (array_new(RING, 1025) + new_grabs(RING, OTHER) + new_voices(OTHER, RING) + dsp_on()
                                 + grab_msg(0, "start") + ticks(4, NOISE, rel=OWN) + array_new(OTHER, 257) + rebuild()
                                 + grab_msg(0, "start") + ticks(4, NOISE, rel=OWN) + speed(1, 1) + cue(1, 0, 200)
                                 + ticks(2, rel=SAME) + delete(OTHER) + ticks(2, NOISE, rel=OWN)
                                 + array_new(OTHER, 4097, bad=True) + rebuild() + ticks(2, NOISE, rel=SAME))
    s["channels-resized-during-dsp"] = (two + array_new(OTHER, 8193) + new_grabs(RING, RING2, OTHER)
                                        + new_voices(OTHER, RING2, RING) + dsp_on(128) + grab_msg(0, "start")
                                        + ticks(4, NOISE, rel=OWN) + resize(RING2, 100) + ticks(4, NOISE, rel=NEGATED)
                                        + speed(1, -1) + cue(1, 10, 60) + resize(OTHER, 1025) + ticks(4, NOISE, rel=OWN)
                                        + resize(RING2, 2) + ticks(2, NOISE, rel=OWN) + resize(RING2, 1)
                                        + ticks(2, rel=SAME) + resize(RING2, 65537) + grab_msg(0, "start")
                                        + ticks(4, NOISE, rel=HALF) + rename(RING2, RING) + swap(RING, OTHER)
                                        + rebuild() + ticks(4, NOISE, rel=OWN))
    s["channels-shared-array"] = (array_new(RING, 2049) + array_new(RING2, 33) + new_grabs(RING, RING)
                                  + new_grabs(RING2, RING, RING2) + new_voices(RING, RING) + dsp_on(64)
                                  + grab_msg(0, "start") + grab_msg(1, "start") + ticks(3, NOISE, rel=NEGATED)
                                  + grab_msg(0, "attackstep", 1) + grab_msg(0, "attackthresh", 60)
                                  + ticks(8, BURSTS, 1, rel=OWN) + speed(2, 1) + cue(2, 0, 500) + ticks(4, rel=SAME))
    s["channels-64-and-65"] = (two + new_grabs(RING, RING2, count=64) + new_voices(RING2, RING, count=64)
                               + new_grabs(RING, count=65) + new_voices(RING, count=65) + dsp_on(32)
                               + grab_msg(0, "start") + ticks(3, NOISE, rel=OWN) + speed(1, 1) + cue(1, 0, 100)
                               + ticks(2, rel=SAME))
    s["channels-refused"] = (two + new_grabs(RING, RING2, multi=True) + new_voices(RING, RING2, multi=True)
                             + fail_alloc(1) + new_grabs(RING, RING2) + fail_alloc(1) + new_voices(RING, RING2)
                             + fail_alloc(2) + new_grabs(RING, RING2, OTHER) + new_grabs(RING, RING2) + dsp_on()
                             + grab_msg(0, "start") + ticks(3, NOISE, rel=OWN))
    s["channels-ring-shorter-than-block"] = (array_new(RING, 9) + array_new(RING2, 17) + new_grabs(RING2, RING)
                                             + new_voices(RING, RING2) + dsp_on(64) + grab_msg(0, "start")
                                             + ticks(4, NOISE, rel=NEGATED) + speed(1, 1) + cue(1, 0, 7)
                                             + ticks(4, NOISE, rel=OWN))
    s["channels-free-on-report"] = (two + new_grabs(RING, RING2) + new_grabs(RING2, RING) + new_voices(RING, RING2)
                                    + dsp_on() + grab_action(0, 0, free(1)) + grab_action(0, 2, resize(RING2, 65))
                                    + grab_msg(0, "start") + grab_msg(1, "start") + ticks(2, NOISE, rel=OWN)
                                    + ticks(70, rel=SAME))
    # The spectral detector hears onsets once its warm-up (about 60 ms) has passed.
    s["detector-switch"] = (two + new_grab() + new_grabs(RING2, RING) + dsp_on() + detector(0, "spectral")
                            + detector(1, "spectral") + hit(48, 4, 8, rel=OWN) + detector(0, "level")
                            + ticks(4, NOISE, rel=OWN) + grab_msg(1, "start") + ticks(2, NOISE, rel=OWN)
                            + detector(1, "level") + ticks(2, NOISE, rel=OWN) + detector(1, "spectral")
                            + ticks(6, BURSTS, 0.8, rel=HALF) + ticks(48, BURSTS, 0.8, rel=NEGATED)
                            + detector(0, "spectral") + grab_msg(0, "reset") + ticks(50, SINE, rel=SAME))
    s["detector-while-recording"] = (array_new(RING, 4097) + new_grab() + dsp_on(128) + detector(0, "spectral")
                                     + grab_msg(0, "attackthresh", 60) + ticks(24, SILENCE, rel=SAME)
                                     + ticks(2, NOISE, 0.9, rel=SAME) + ticks(8, BURSTS, 0.9, rel=SAME)
                                     + sum((detector(0, d) + ticks(1, BURSTS, 0.9, rel=SAME)
                                            for d in ("level", "spectral", "level", "spectral")), [])
                                     + ticks(24, BURSTS, 0.9, rel=SAME)
                                     + grab_action(0, 2, [14, 0, 12]) + grab_action(0, 0, [14, 0, 13])
                                     + hit(24, 3, 20, rel=SAME) + dsp_on(1024) + ticks(8, NOISE, rel=SAME))
    s["detector-bad-names"] = (array_new(RING, 1025) + new_grab() + dsp_on()
                               + sum((detector(0, d) for d in ("", "Level", "spectrum", "bonk", None, 1, NAN)), [])
                               + hit(2, 2, 10, rel=SAME))
    s["detector-settings"] = (array_new(RING, 4097) + new_grabs(RING, RING) + dsp_on(256) + detector(0, "spectral")
                              + sum((grab_msg(0, m, v) for m in ("fluxthresh", "fluxadapt")
                                     for v in (NAN, INF, -INF, -1, 0, 0.5, 1e20, DENORM)), [])
                              + grab_msg(0, "fluxthresh", 1) + grab_msg(0, "fluxadapt", 0)
                              + hit(16, 3, 12, rel=OWN) + grab_msg(0, "fluxthresh", 3e38)
                              + ticks(6, BURSTS, 1, rel=OWN) + fail_alloc(1) + detector(0, "level")
                              + detector(0, "spectral") + dsp_on(512) + ticks(4, NOISE, rel=OWN)
                              + fail_alloc(1) + dsp_on(128) + ticks(4, NOISE, rel=SAME))
    s["detector-gate"] = (array_new(RING, 4097) + new_grab() + dsp_on() + detector(0, "spectral")
                          + ticks(48, SILENCE, rel=SAME) + ticks(4, NOISE, 0.001, rel=SAME)
                          + ticks(48, SILENCE, rel=SAME) + ticks(4, SINE, 0.01, rel=SAME)
                          + grab_msg(0, "attackthresh", 60) + ticks(48, SILENCE, rel=SAME)
                          + ticks(4, NOISE, 0.001, rel=SAME))
    s["detector-blocks"] = (array_new(RING, 65537) + new_grab() + detector(0, "spectral") + dsp_on(1)
                            + ticks(16, NOISE, rel=SAME) + dsp_on(8192) + ticks(2, NOISE, rel=SAME)
                            + ticks(2, SILENCE, rel=SAME) + ticks(2, NOISE, rel=SAME) + dsp_on(16)
                            + hit(200, 8, 40, rel=SAME) + new_rate(8000) + hit(40, 8, 20, rel=SAME)
                            + ticks(4, SPECIALS, 1e10, rel=SAME) + ticks(40, SILENCE, rel=SAME)
                            + ticks(8, NOISE, rel=SAME))
    # Every 0 answered through [delay 0] with a pair that plays nothing, started by two such pairs
    # at one logical time: a 0 once per block, and DSP goes on.
    s["retrigger-through-delay"] = (array_new(RING, 4097, content=1) + new_voice() + dsp_on() + speed(0, 100)
                                    + voice_action(0, ON_END, later(0, [15, 0] + voice_body("cuepoints", 1000, 1010)))
                                    + cue(0, 1000, 1010) + cue(0, 2000, 2010) + ticks(8))
    s["retrigger-through-delay-twice"] = (array_new(RING, 4097, content=1) + new_voice() + dsp_on() + speed(0, 100)
                                          + voice_action(0, ON_EITHER,
                                                         later(0, [15, 0] + voice_body("cuepoints", 1000, 1010), runs=2))
                                          + cue(0, 1000, 1010) + cue(0, 2000, 2010) + ticks(8))
    return s


def new_poly(voices, name=RING, second=None):
    """kerfvoice~ -voices N (inputs with voices only): voices 1 ... 8 as given, 64, or the refused
    counts 0 and 65; a second array name for two channels."""
    count = {64: 255, 65: 254, 0: 253}.get(voices, voices - 1)
    code = name if second is None else 0x80 | name
    assert second is None or (name + 1) % 3 == second
    return [24, count, code]


def pair(slot, a, b, v): return voice_msg(slot, "list3-right", a, b, v)


# Scenarios of players of several voices (flags bit 2): every stealing rule, voices changed while
# playing, stop, set while playing, print, the left inlet's lists, counts refused.
def voices_seeds():
    s = {}
    ring = array_new(RING, 65537)
    three = ring + new_poly(3) + dsp_on()
    busy = pair(0, 100, 30000, 1) + pair(0, 200, 30000, -0.5) + pair(0, 300, 30000, 0.75)
    for mode, name in ((1, "steal-earliest"), (0, "steal-none"), (-1, "steal-backwards")):
        s["voices-" + name] = (three + voice_msg(0, "interrupt", mode) + busy + ticks(3)
                               + pair(0, 5000, 6000, 2) + ticks(2) + pair(0, 7000, 7010, -1) + ticks(6)
                               + pair(0, 8000, 9000, 1.5) + ticks(8))
    s["voices-changed-while-playing"] = (three + voice_msg(0, "interrupt", 1) + busy + ticks(2)
                                         + voice_msg(0, "voices", 1) + ticks(2) + voice_msg(0, "voices", 8)
                                         + pair(0, 1000, 1500, 0.5) + pair(0, 2000, 2100, 1) + ticks(3)
                                         + voice_msg(0, "voices", 2.5) + voice_msg(0, "voices", -3)
                                         + voice_msg(0, "voices", NAN) + ticks(8))
    s["voices-stop-and-set"] = (ring + array_new(OTHER, 4097) + new_poly(4) + dsp_on() + busy + ticks(2)
                                + voice_msg(0, "set", OTHER) + ticks(2) + voice_msg(0, "stop") + ticks(1)
                                + pair(0, 10, 4000, 1) + voice_msg(0, "set", RING2) + ticks(2)
                                + voice_msg(0, "set", RING) + voice_msg(0, "print") + ticks(6)
                                + voice_msg(0, "stop") + voice_msg(0, "stop") + ticks(6))
    s["voices-lists-and-counts"] = (ring + new_poly(0) + new_poly(65) + new_poly(64) + new_poly(1)
                                    + new_poly(2, RING, RING2) + dsp_on(8) + speed(0, 1)
                                    + voice_msg(0, "list3-left", 100, 900, 0.5) + voice_msg(0, "list-left", 2, 300)
                                    + voice_msg(1, "list3-left", 50, 60, 0) + ticks(8) + voice_msg(0, "print")
                                    + voice_msg(2, "voices", 3) + pair(2, 1, 500, NAN) + pair(2, 1, 500, INF)
                                    + ticks(8) + free(0) + ticks(2))
    s["voices-on-a-plain-player"] = (ring + new_voice() + dsp_on(32) + speed(0, 1) + cue(0, 100, 2000)
                                     + ticks(2) + voice_msg(0, "voices", 6) + pair(0, 300, 900, -2)
                                     + voice_action(0, ON_EITHER, voice_msg(0, "stop")) + ticks(4)
                                     + dsp_on(128) + pair(0, 10, 5000, 0.3) + ticks(8))
    return s


# Scenarios of the memory and its takes (flags bit 3): the messages of codes 17 ... 26.
GET, COUNT, DUMP, FORGET, MEMORY, WRITE, READ, PRINT, SETNAMES, HOSTILE = range(17, 27)


def write_take(slot, file, bytes_=4): return [14, slot, WRITE, file | (bytes_ << 4)]
def read_take(slot, file): return [14, slot, READ, file]
def hostile(slot, how, header, count=0, shift=0, datalen=0, words=()):
    """A read of a file of the input's bytes: how % 3 = 0 raw, 1 a WAV header, 2 also a cue chunk."""
    ops = [14, slot, HOSTILE, how]
    if how % 3:
        ops += [header, 1, 0]   # RIFF size, one channel, 32-bit float
        if how % 3 == 2:
            ops += [24 * 3 + 4, count, shift]
        ops += [datalen, datalen]
    return ops + [len(words)] + [b for w in words for b in w.to_bytes(4, "little")]


def memory_seeds():
    s = {}
    ring = array_new(RING, 4097)
    hits = sum((hit(n_quiet=2, n_loud=3, n_after=70) for _ in range(6)), [])
    asks = grab_msg(0, "start") + [14, 0, GET] + F(0) + [14, 0, GET] + F(3) + [14, 0, COUNT, 14, 0, DUMP]
    s["memory-while-the-ring-wraps"] = (ring + new_grab() + dsp_on() + hits + asks + hits + asks
                                        + [14, 0, MEMORY] + F(2) + [14, 0, DUMP] + [14, 0, MEMORY] + F(0)
                                        + hits + [14, 0, MEMORY] + F(1e10) + hits + [14, 0, GET] + F(NAN))
    s["memory-arrays-resized"] = (ring + new_grab() + dsp_on() + hits + resize(RING, 8193) + ticks(4) + [14, 0, DUMP]
                                  + hits + resize(RING, 2049) + ticks(2) + [14, 0, DUMP] + resize(RING, 513)
                                  + ticks(2) + hits + [14, 0, FORGET] + hits + grab_msg(0, "reset") + [14, 0, COUNT])
    s["takes-write-read"] = (array_new(RING, 65537) + array_new(RING2, 4097) + new_grab() + dsp_on() + hits
                             + write_take(0, 0) + write_take(0, 1, 2) + write_take(0, 2, 3) + write_take(0, 3)
                             + write_take(0, 0, 5) + [14, 0, WRITE, 8] + new_grab(RING2) + read_take(1, 0)
                             + read_take(1, 1) + read_take(1, 2) + read_take(1, 3) + ticks(4) + [14, 1, DUMP]
                             + hits + read_take(0, 0) + [14, 0, PRINT] + [14, 0, SETNAMES, 1] + hits
                             + [14, 0, SETNAMES, 2 + 4] + [14, 0, SETNAMES, 3] + F(1) + [14, 1, PRINT])
    s["takes-hostile-files"] = (array_new(RING, 4097) + new_grab() + dsp_on() + hits
                                + hostile(0, 0, 0, words=(0x46464952, 0, 0x45564157))
                                + hostile(0, 1, 0, datalen=0) + hostile(0, 1, 200, datalen=255, words=(1, 2, 3))
                                + hostile(0, 2, 0, count=255, shift=24, datalen=10, words=tuple(range(40)))
                                + hostile(0, 5, 0, count=3, shift=0, datalen=200, words=(0x3F800000,) * 30)
                                + hostile(0, 4, 100, datalen=1, words=(0xFFFFFFFF,) * 9) + ticks(4) + [14, 0, DUMP])
    return s


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for f in os.listdir(folder):
        if f.startswith("seed-"):
            os.remove(os.path.join(folder, f))
    classic, extended, voices, memory = seeds(), extended_seeds(), voices_seeds(), memory_seeds()
    for name, ops in list(classic.items()) + list(extended.items()) + list(voices.items()) + list(memory.items()):
        flags = ((1 if name in IEEE else 0) | (2 if name in extended else 0) | (4 if name in voices else 0)
                 | (8 if name in memory else 0))
        with open(os.path.join(folder, "seed-" + name), "wb") as out:
            out.write(bytes([flags] + ops))
    print("%d seeds in %s" % (len(classic) + len(extended) + len(voices) + len(memory), folder))


if __name__ == "__main__":
    main()
