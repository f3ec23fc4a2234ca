#!/usr/bin/python3
"""The onset corpus: recorded instruments with exactly known onset times, made from Debian packages.

Every note is a recorded instrument sample from a General MIDI soundfont (MuseScore General Lite,
TimGM6mb) rendered by fluidsynth from a MIDI file written here, or a guitar strum from Hydrogen's
effects kit. Each distinct note is rendered on its own (the notes of one piece stand seconds apart
in the rendering MIDI file) and then mixed into the piece at an exact sample position, so the onset
of every note is known to the sample: its placement plus the sound's own attack delay, measured on
its own rendering (the first sample whose magnitude reaches a tenth of the note's peak). Onsets
closer than 30 ms are merged into the first. Then the room category goes through sox's reverb, each
piece is brought to its peak level and gets background noise between -70 and -50 dBFS.

    corpus.py                 make the corpus if it is missing or stale, print where it is
    corpus.py --force         make it anew
    corpus.py --long          also make long.wav, the 10-minute file for real-time factors

The folder is KERF_ONSET_CACHE, else ~/.cache/kerf-onsets; see README.md for its layout. The
corpus depends only on this file, the packages' sounds and the tools' versions: the same machine
makes the same files, bit for bit.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import soundfile  # noqa: E402

try:
    import numpy as np
except ImportError:     # reading the index and the true onsets needs no numpy; making the corpus does
    np = None

RATE = 44100
MERGE_S = 0.030                 # onsets closer than this are one onset
FADE = RATE // 10               # the fade-out of a note's rendering where it is cut
ATTACK_FRACTION = 0.1           # a note's onset: first sample at a tenth of its peak magnitude
CORPUS_VERSION = 1
MUSESCORE = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3"
TIMGM = "/usr/share/sounds/sf2/TimGM6mb.sf2"
STRUMS = "/usr/share/hydrogen/data/drumkits/belofilms_GuitarStrums"
PACKAGES = ["fluidsynth", "musescore-general-soundfont-small", "timgm6mb-soundfont",
            "hydrogen-drumkits-effects", "sox", "python3-numpy"]
DRUMS = -1                      # the program number of the drum channel
CATEGORIES = ("drums", "plucked", "sustained", "room")


def cache_dir():
    return os.environ.get("KERF_ONSET_CACHE") or os.path.join(os.path.expanduser("~"), ".cache",
                                                              "kerf-onsets")


# ---- MIDI files --------------------------------------------------------------------------------

# 441 ticks per quarter at 640000 us per quarter: one tick is 1.451 ms, exactly 64 samples at 44100 Hz
PPQ, TEMPO_US = 441, 640000
TICK_SAMPLES = 64


def _vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def midi_file(events):
    """A format-0 MIDI file from (tick, status bytes) events."""
    body, last = bytearray(), 0
    for tick, data in [(0, b"\xff\x51\x03" + TEMPO_US.to_bytes(3, "big"))] + sorted(events, key=lambda e: e[0]):
        body += _vlq(tick - last) + data
        last = tick
    body += b"\x00\xff\x2f\x00"
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, PPQ) + b"MTrk" + struct.pack(">I", len(body))
            + bytes(body))


# ---- rendering single notes --------------------------------------------------------------------

def read_audio(path):
    """Any file sox reads, as mono float64 at RATE."""
    raw = subprocess.run(["sox", "-V1", path, "-t", "f32", "-e", "floating-point", "-c", "1", "-r", str(RATE),
                          "-"], check=True, stdout=subprocess.PIPE).stdout
    return np.frombuffer(raw, dtype="<f4").astype(np.float64)


def render_notes(font, notes, workdir):
    """Renders each (program, key, velocity, seconds) alone; returns one array per note, the note-on
    at index 0, holding the note and its release."""
    channels, events, slots, tick = {}, [], [], 8
    for program, key, vel, dur in notes:
        if program == DRUMS:
            ch = 9
        else:
            if program not in channels:
                ch = len(channels) + (1 if len(channels) >= 9 else 0)
                channels[program] = ch
                events.append((0, bytes([0xC0 | ch, program])))
            ch = channels[program]
        length = int(round(dur * RATE / TICK_SAMPLES))
        events.append((tick, bytes([0x90 | ch, key, vel])))
        events.append((tick + max(1, length), bytes([0x80 | ch, key, 0])))
        tail = dur + 1.5
        slots.append((tick * TICK_SAMPLES, int(tail * RATE)))
        tick += max(1, length) + int(round(2.5 * RATE / TICK_SAMPLES))
    mid = os.path.join(workdir, "notes%d.mid" % len(os.listdir(workdir)))
    wav = mid[:-4] + ".wav"
    with open(mid, "wb") as f:
        f.write(midi_file(events))
    subprocess.run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", str(RATE), "-g", "0.5",
                    "-O", "float", "-T", "wav", "-F", wav, font, mid], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    audio = read_audio(wav)
    audio = np.concatenate([audio, np.zeros(max(0, slots[-1][0] + slots[-1][1] - len(audio)))])
    fade = np.linspace(1.0, 0.0, FADE)
    out = []
    for s, n in slots:
        seg = audio[s:s + n].copy()
        seg[-FADE:] *= fade        # the cut ends the note's tail smoothly, not with a click
        out.append(seg)
    return out


def attack_delay(sound):
    """Samples from the start of a sound to its onset: the first sample at a tenth of its peak."""
    a = np.abs(sound)
    peak = a.max()
    if peak == 0:
        return None
    return int(np.argmax(a >= ATTACK_FRACTION * peak))


# ---- the pieces --------------------------------------------------------------------------------

class Piece:
    """A list of notes (seconds, program, key, velocity, duration) or samples to place."""

    def __init__(self, name, category, kind, font, seconds, seed):
        self.name, self.category, self.kind, self.font = name, category, kind, font
        self.seconds, self.rng = seconds, random.Random(seed)
        self.notes, self.samples = [], []

    def note(self, t, program, key, vel, dur):
        if t < self.seconds - 0.8:
            self.notes.append((t, program, int(key), int(max(1, min(127, vel))), dur))


def human(rng, ms=4.0):
    return rng.uniform(-ms, ms) / 1000.0


def drums_sparse(p):
    beat = 60.0 / 84
    t = 0.4
    while t < p.seconds:
        bar = [(0, 36, 110), (1, 38, 100), (2, 36, 100), (3, 38, 105)]
        for b, key, vel in bar:
            if p.rng.random() < 0.8:
                p.note(t + b * beat + human(p.rng), DRUMS, key, vel + p.rng.randint(-15, 10), 0.2)
        if p.rng.random() < 0.5:
            p.note(t + 2.5 * beat + human(p.rng), DRUMS, 42, 70 + p.rng.randint(-10, 10), 0.2)
        if p.rng.random() < 0.3:      # pedal hat: MuseScore's open hat is a loop that ticks as it rings
            p.note(t + 3.5 * beat, DRUMS, 44, 80, 0.2)
        t += 4 * beat + (p.rng.choice([0, beat]) if p.rng.random() < 0.3 else 0)


def sixteenths(p, bpm):
    """(time, place in the bar) of every 16th note from 0.3 s on, a little off the grid."""
    step, i = 60.0 / bpm / 4, 0
    while 0.3 + i * step < p.seconds:
        yield 0.3 + i * step + human(p.rng, 3), i % 16
        i += 1


def drums_16ths(p):
    for t, pos in sixteenths(p, 118):
        p.note(t, DRUMS, 42, (95 if pos % 4 == 0 else 70 if pos % 2 == 0 else 55) + p.rng.randint(-8, 8), 0.1)
        if pos in (0, 10) or (pos == 7 and p.rng.random() < 0.5):
            p.note(t, DRUMS, 36, 110, 0.2)
        if pos in (4, 12):
            p.note(t, DRUMS, 38, 110 + p.rng.randint(-5, 5), 0.2)


def drums_ghost(p):
    for t, pos in sixteenths(p, 96):
        if pos % 2 == 0:
            p.note(t, DRUMS, 42, 75 + p.rng.randint(-8, 8), 0.1)
        if pos in (4, 12):
            p.note(t, DRUMS, 38, 115, 0.2)
        elif pos in (0, 8, 11) and p.rng.random() < 0.8:
            p.note(t, DRUMS, 36, 105, 0.2)
        elif pos % 2 == 1 and p.rng.random() < 0.55:
            p.note(t, DRUMS, 38, p.rng.randint(28, 48), 0.2)


def drums_fills(p):
    beat = 60.0 / 100
    t = 0.3
    toms = [50, 48, 47, 45, 43, 41]
    while t < p.seconds:
        p.note(t, DRUMS, 49, 110, 0.2)
        p.note(t, DRUMS, 36, 110, 0.2)
        for b in range(1, 3):
            p.note(t + b * beat, DRUMS, 51, 80, 0.2)
            if b == 1:
                p.note(t + b * beat, DRUMS, 38, 105, 0.2)
        sub = p.rng.choice([4, 6])
        start = t + 2 * beat
        for j in range(2 * sub):
            key = toms[min(len(toms) - 1, j * len(toms) // (2 * sub))] if p.rng.random() < 0.8 else 38
            p.note(start + j * beat / sub + human(p.rng, 2), DRUMS, key, p.rng.randint(70, 118), 0.2)
        t += 4 * beat


def melodic(p, program, ioi, dur, vel, low, high, chord=0.0, legato=False):
    """A line of notes with inter-onset times drawn from `ioi`, overlapping by `dur`, some chords."""
    t, key = 0.4, (low + high) // 2
    while t < p.seconds:
        step = p.rng.choice([-5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 7, -7])
        key = min(high, max(low, key + step))
        gap = p.rng.uniform(*ioi)
        length = gap + 0.03 if legato else p.rng.uniform(*dur)
        v = p.rng.randint(*vel)
        p.note(t, program, key, v, length)
        if chord and p.rng.random() < chord:
            for extra in p.rng.sample([3, 4, 7, 12], 2):
                if key + extra <= high + 12:
                    p.note(t + p.rng.uniform(0, 0.012), program, key + extra, v - p.rng.randint(0, 20), length)
        t += gap


def strums(p):
    files = sorted(f for f in os.listdir(STRUMS) if f.endswith(".flac"))
    t = 0.4
    while t < p.seconds - 1.0:
        p.samples.append((t, os.path.join(STRUMS, p.rng.choice(files)), p.rng.uniform(0.35, 1.0)))
        t += p.rng.choice([0.35, 0.5, 0.7, 1.0, 1.4])


def synth_voice(rng, key, seconds, kind, level):
    """One bowed or blown note of the benchmark's own additive synthesis: harmonics under a slow
    attack, vibrato that sets in after the attack, a release of 80 ms. bowed: every harmonic at
    1/k, a little bow noise; blown: mostly odd harmonics and breath noise."""
    f0 = 440.0 * 2 ** ((key - 69) / 12.0)
    attack = rng.uniform(0.04, 0.11) if kind == "bowed" else rng.uniform(0.03, 0.07)
    release = 0.08
    n = int((seconds + release) * RATE)
    t = np.arange(n) / RATE
    depth = rng.uniform(15, 35) / 1200.0                     # vibrato depth, octaves
    rate_hz = rng.uniform(4.8, 6.2)
    onset_of_vibrato = np.clip((t - attack) / 0.25, 0.0, 1.0)
    pitch = f0 * 2 ** (depth * onset_of_vibrato * np.sin(2 * np.pi * rate_hz * t + rng.uniform(0, 6.28)))
    phase = 2 * np.pi * np.cumsum(pitch) / RATE
    out = np.zeros(n)
    for k in range(1, 30):
        if k * f0 * 1.03 > 0.45 * RATE:
            break
        if kind == "bowed":
            amp = 1.0 / k
        else:
            amp = (1.0 if k % 2 else 0.25) / k ** 1.3
        out += amp * np.sin(k * phase + rng.uniform(0, 6.28))
    noise = np.convolve(np.random.RandomState(rng.randrange(2 ** 31)).standard_normal(n), np.ones(8) / 8,
                        mode="same")
    out += (0.03 if kind == "bowed" else 0.06) * noise * np.abs(out).max()
    env = np.minimum(1.0, t / attack) ** 2
    env *= np.clip((seconds + release - t) / release, 0.0, 1.0)
    return out * env * level


def synth_line(p, kind, low, high, ioi):
    """A legato line of synth_voice notes, each starting as the one before ends (overlap 80 ms)."""
    t, key = 0.4, (low + high) // 2
    while t < p.seconds - 0.8:
        key = min(high, max(low, key + p.rng.choice([-5, -4, -3, -2, -1, 1, 2, 3, 4, 5, -7, 7])))
        gap = p.rng.uniform(*ioi)
        level = 10 ** (p.rng.uniform(-9, 0) / 20)
        p.samples.append((t, synth_voice(p.rng, key, gap, kind, level), 1.0))
        t += gap


def pieces():
    """The corpus: (name, category, composer, font, seconds, room, extra arguments)."""
    M, T = MUSESCORE, TIMGM
    return [
        ("drums_sparse", "drums", drums_sparse, M, 14, False, ()),
        ("drums_16ths", "drums", drums_16ths, T, 12, False, ()),
        ("drums_ghost", "drums", drums_ghost, M, 12, False, ()),
        ("drums_fills", "drums", drums_fills, T, 14, False, ()),
        ("drums_busy_ms", "drums", drums_16ths, M, 10, False, ()),
        ("piano_run", "plucked", melodic, M, 14, False, (0, (0.12, 0.45), (0.4, 1.6), (40, 120), 48, 84, 0.2)),
        ("piano_chords", "plucked", melodic, T, 14, False, (0, (0.25, 0.7), (0.6, 2.0), (45, 115), 43, 79, 0.5)),
        ("marimba", "plucked", melodic, M, 12, False, (12, (0.1, 0.3), (0.3, 0.8), (45, 120), 55, 86, 0.1)),
        ("vibraphone", "plucked", melodic, T, 12, False, (11, (0.15, 0.5), (0.5, 1.5), (50, 120), 53, 84, 0.2)),
        ("xylophone", "plucked", melodic, M, 10, False, (13, (0.1, 0.3), (0.2, 0.5), (50, 120), 60, 96, 0.0)),
        ("guitar_nylon", "plucked", melodic, M, 14, False, (24, (0.15, 0.45), (0.8, 2.0), (45, 115), 45, 76, 0.15)),
        ("pizzicato", "plucked", melodic, T, 12, False, (45, (0.15, 0.5), (0.3, 0.8), (55, 120), 43, 79, 0.1)),
        ("guitar_strums", "plucked", strums, None, 14, False, ()),
        ("flute", "sustained", melodic, M, 14, False, (73, (0.3, 0.8), None, (60, 110), 67, 91, 0.0, True)),
        ("clarinet", "sustained", melodic, T, 14, False, (71, (0.3, 0.8), None, (60, 110), 55, 79, 0.0, True)),
        ("violin", "sustained", melodic, M, 14, False, (40, (0.35, 0.9), None, (60, 110), 60, 88, 0.0, True)),
        ("cello", "sustained", melodic, T, 16, False, (42, (0.4, 1.0), None, (60, 110), 40, 64, 0.0, True)),
        ("horn", "sustained", melodic, M, 14, False, (60, (0.35, 0.9), None, (60, 110), 48, 72, 0.0, True)),
        ("room_drums", "room", drums_ghost, T, 12, True, ()),
        ("room_piano", "room", melodic, M, 14, True, (0, (0.15, 0.5), (0.4, 1.6), (40, 120), 48, 84, 0.2)),
        ("room_marimba", "room", melodic, T, 12, True, (12, (0.12, 0.35), (0.3, 0.8), (45, 120), 55, 86, 0.1)),
        ("room_guitar", "room", melodic, M, 14, True, (24, (0.15, 0.5), (0.8, 2.0), (45, 115), 45, 76, 0.15)),
        ("room_violin", "room", melodic, M, 14, True, (40, (0.35, 0.9), None, (60, 110), 60, 88, 0.0, True)),
        # legato lines of the benchmark's own synthesis, bowed and blown, with vibrato
        ("synth_bowed", "sustained", synth_line, None, 14, False, ("bowed", 55, 81, (0.3, 0.8))),
        ("synth_bowed_low", "sustained", synth_line, None, 16, False, ("bowed", 36, 60, (0.4, 1.0))),
        ("synth_blown", "sustained", synth_line, None, 14, False, ("blown", 62, 86, (0.25, 0.7))),
        ("synth_blown_slow", "sustained", synth_line, None, 16, False, ("blown", 55, 79, (0.5, 1.2))),
    ]


# ---- making a file -----------------------------------------------------------------------------

def make_piece(index, plan, workdir):
    name, category, composer, font, seconds, room, extra = plan
    seed = int(hashlib.sha256(name.encode()).hexdigest()[:8], 16)
    p = Piece(name, category, composer.__name__, font, seconds, seed)
    composer(p, *extra)
    total = int(seconds * RATE)
    mix = np.zeros(total + RATE * 4)
    onsets = []
    if p.notes:
        distinct = sorted(set((prog, key, vel, round(dur, 2)) for _, prog, key, vel, dur in p.notes))
        rendered = dict(zip(distinct, render_notes(font, distinct, workdir)))
        for t, prog, key, vel, dur in p.notes:
            sound = rendered[(prog, key, vel, round(dur, 2))]
            place = int(round(t * RATE))
            delay = attack_delay(sound)
            if delay is None:
                continue
            mix[place:place + len(sound)] += sound[:len(mix) - place]
            onsets.append(place + delay)
    for t, path, gain in p.samples:        # a file's sound, or a sound made here
        sound = (read_audio(path) if isinstance(path, str) else path) * gain
        place = int(round(t * RATE))
        delay = attack_delay(sound)
        if delay is None:
            continue
        mix[place:place + len(sound)] += sound[:len(mix) - place]
        onsets.append(place + delay)
    mix = mix[:total]
    if room:
        dry = os.path.join(workdir, name + "_dry.wav")
        wet = os.path.join(workdir, name + "_wet.wav")
        write_wav(dry, mix / max(1e-9, np.abs(mix).max()) * 0.5)
        subprocess.run(["sox", "-V1", dry, wet, "reverb", "80", "40", "100", "50", "0", "0"], check=True)
        mix = read_audio(wet)[:total]
    rng = np.random.RandomState(seed % (2 ** 31))
    peak_db = -1.0 - 5.0 * rng.random_sample()
    noise_db = -70.0 + 20.0 * (index % 5) / 4.0
    mix = mix / max(1e-9, np.abs(mix).max()) * 10 ** (peak_db / 20)
    noise = rng.standard_normal(total)
    noise = np.convolve(noise, [0.6, 0.3, 0.1], mode="same")      # a little darker than white
    noise *= 10 ** (noise_db / 20) / np.sqrt(np.mean(noise ** 2))
    mix = (mix + noise).astype(np.float32)
    truth = merge([o for o in sorted(onsets) if o < total - RATE // 10])
    return {"name": name, "category": category, "seconds": total / RATE, "font": "synthesis" if composer is synth_line else os.path.basename(font or STRUMS),
            "room": room, "peak_dbfs": round(peak_db, 2), "noise_dbfs": round(noise_db, 2),
            "notes": len(p.notes) + len(p.samples), "onsets": len(truth)}, mix, truth


def merge(onsets):
    """Onsets (samples, sorted) with those closer than MERGE_S to the last kept one dropped."""
    out = []
    for o in onsets:
        if not out or o - out[-1] > MERGE_S * RATE:
            out.append(o)
    return out


def write_wav(path, samples):
    """A mono 32-bit float WAV, through libsndfile."""
    soundfile.write(path, np.asarray(samples, dtype=np.float32), RATE, subtype="FLOAT", format="WAV")


def read_wav(path):
    """The samples of a mono 32-bit float WAV (as write_wav writes them), as float32."""
    with soundfile.SoundFile(path) as w:
        if (w.format, w.subtype, w.channels) != ("WAV", "FLOAT", 1):
            raise ValueError(path + ": not a mono 32-bit float WAV")
        return w.read(dtype="float32")


def stamp():
    """What the corpus depends on: this file, the tools' versions and the sound files' sizes."""
    h = hashlib.sha256()
    with open(os.path.abspath(__file__), "rb") as f:
        h.update(f.read())
    for pkg in PACKAGES:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
        h.update(pkg.encode() + b"=" + out + b";")
    return "%d-%s" % (CORPUS_VERSION, h.hexdigest()[:16])


def truth_path(folder, name):
    return os.path.join(folder, name + ".onsets.txt")


def load(folder=None):
    """The corpus index: a list of dicts (name, category, seconds, wav, truth in seconds, ...)."""
    folder = folder or cache_dir()
    with open(os.path.join(folder, "corpus.json")) as f:
        index = json.load(f)
    for entry in index["files"]:
        entry["wav"] = os.path.join(folder, entry["name"] + ".wav")
        entry["truth"] = read_times(truth_path(folder, entry["name"]))
    return index["files"]


def read_times(path):
    """Times in seconds, one per line (the first field of a line; '#' starts a comment)."""
    out = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                out.append(float(line.split()[0]))
    return out


def make(folder=None, force=False, jobs=4, log=sys.stderr):
    """Makes the corpus in `folder` unless it is there and current; returns the folder."""
    folder = folder or cache_dir()
    st = stamp()
    index_path = os.path.join(folder, "corpus.json")
    if not force and os.path.exists(index_path):
        with open(index_path) as f:
            if json.load(f).get("stamp") == st:
                return folder
    os.makedirs(folder, exist_ok=True)
    plans = pieces()
    print("onsets: making the corpus (%d files) in %s" % (len(plans), folder), file=log)

    def one(i):
        with tempfile.TemporaryDirectory(prefix="kerf-onsets-") as work:
            info, mix, truth = make_piece(i, plans[i], work)
        write_wav(os.path.join(folder, info["name"] + ".wav"), mix)
        with open(truth_path(folder, info["name"]), "w") as f:
            f.write("".join("%.6f\n" % (o / RATE) for o in truth))
        return info

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        files = list(pool.map(one, range(len(plans))))
    with open(index_path, "w") as f:
        json.dump({"stamp": st, "rate": RATE, "files": files}, f, indent=1)
    return folder


def make_long(folder, seconds=600.0):
    """long.wav: the corpus files one after another, repeated to `seconds`."""
    path = os.path.join(folder, "long.wav")
    if os.path.exists(path) and len(read_wav(path)) == int(seconds * RATE):
        return path
    parts, total = [], 0
    files = load(folder)
    while total < seconds * RATE:
        for entry in files:
            x = read_wav(entry["wav"])
            parts.append(x)
            total += len(x)
    write_wav(path, np.concatenate(parts)[:int(seconds * RATE)])
    return path


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cache", help="corpus folder (default KERF_ONSET_CACHE or ~/.cache/kerf-onsets)")
    ap.add_argument("--force", action="store_true", help="make the corpus anew")
    ap.add_argument("--long", action="store_true", help="also make long.wav (10 minutes)")
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args(argv)
    for tool in ("fluidsynth", "sox"):
        if not shutil.which(tool):
            sys.exit("onsets: %s not found (scripts/bench --onsets installs it)" % tool)
    folder = make(args.cache, args.force, args.jobs)
    if args.long:
        make_long(folder)
    for e in load(folder):
        print("%-16s %-10s %5.1f s %4d onsets" % (e["name"], e["category"], e["seconds"], len(e["truth"])))
    print(folder)


if __name__ == "__main__":
    main()
