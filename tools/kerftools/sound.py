"""kerf's own example sound: a few synthetic percussive hits, some far apart and some close together.

As a program (tools/kerfsound.py) it writes the example to a WAV file:

    tools/kerfsound.py example.wav                   mono, 44100 Hz, 32-bit float
    tools/kerfsound.py example.wav --format int16 --rate 48000 --seed 7
    tools/kerfsound.py example.wav --list            also prints when each hit begins

As a module it offers example_hits() and render() for the example itself. Everything is
synthesised here and seeded, so the same arguments always give the same file, bit for bit.
"""

import argparse
import math
import random
import sys

from . import options, output
from . import audio

FORMATS = ("int16", "int24", "int32", "float32")

PROG = "kerfsound.py"


# ---- the example sound ------------------------------------------------------------------------

def _noise_burst(rng, rate, dur, decay, gain):
    """A snare-like hit: white noise under an exponential decay, a touch brighter at first."""
    n = int(dur * rate)
    out, prev = [], 0.0
    for i in range(n):
        t = i / rate
        w = rng.uniform(-1.0, 1.0)
        bright = w - 0.6 * prev * math.exp(-t / 0.02)  # a brief high-pass emphasis on the crack
        prev = w
        out.append(gain * bright * math.exp(-t / decay))
    return out


def _pluck(rng, rate, freq, dur, gain):
    """A plucked string (Karplus-Strong): a noise-filled delay line averaged on each pass."""
    period = max(2, int(round(rate / freq)))
    line = [rng.uniform(-1.0, 1.0) for _ in range(period)]
    out = []
    n = int(dur * rate)
    for i in range(n):
        j = i % period
        v = line[j]
        line[j] = 0.996 * 0.5 * (v + line[(j + 1) % period])
        out.append(gain * v)
    # let the string die away smoothly over the last 40 ms so the sound ends in true silence
    fade = int(0.04 * rate)
    for i in range(max(0, n - fade), n):
        out[i] *= (n - i) / fade
    return out


def _kick(rng, rate, dur, gain):
    """A drum-like hit: a sine whose pitch falls from 160 Hz to 50 Hz, with a sharp click on top."""
    n = int(dur * rate)
    out, phase = [], 0.0
    for i in range(n):
        t = i / rate
        freq = 50.0 + 110.0 * math.exp(-t / 0.03)
        phase += 2 * math.pi * freq / rate
        body = math.sin(phase) * math.exp(-t / 0.12)
        click = rng.uniform(-1.0, 1.0) * math.exp(-t / 0.002)
        out.append(gain * (0.85 * body + 0.5 * click))
    return out


def _tom(rng, rate, dur, gain):
    """A tom: a decaying sine with a slight downward glide and a little noise at the stroke."""
    n = int(dur * rate)
    out, phase = [], 0.0
    for i in range(n):
        t = i / rate
        freq = 120.0 + 40.0 * math.exp(-t / 0.08)
        phase += 2 * math.pi * freq / rate
        out.append(gain * (math.sin(phase) + 0.3 * rng.uniform(-1.0, 1.0) * math.exp(-t / 0.01))
                   * math.exp(-t / 0.09))
    return out


def _hat(rng, rate, dur, gain):
    """A closed hi-hat: noise differentiated twice (very bright), very short."""
    n = int(dur * rate)
    out, a, b = [], 0.0, 0.0
    for i in range(n):
        t = i / rate
        w = rng.uniform(-1.0, 1.0)
        out.append(gain * 0.5 * (w - 2 * a + b) * math.exp(-t / 0.018))
        a, b = w, a
    return out


def _clap(rng, rate, dur, gain):
    """A hand clap: three quick noise flams, then a longer noisy tail."""
    n = int(dur * rate)
    out = []
    for i in range(n):
        t = i / rate
        env = math.exp(-t / 0.06)
        for start in (0.0, 0.011, 0.022):
            if t >= start:
                env = max(env, math.exp(-(t - start) / 0.004))
        out.append(gain * rng.uniform(-1.0, 1.0) * env)
    return out


# When each hit begins (seconds) and what it is. Two groups stand alone with silence after them;
# in the middle a kick is followed closely by a hat and a snare, and a pluck by a tom, so that the
# later hits arrive while the recorder is still recording the first.
_SCORE = [
    (0.20, "snare", lambda r, sr: _noise_burst(r, sr, 0.35, 0.045, 0.7)),
    (0.85, "pluck", lambda r, sr: _pluck(r, sr, 196.0, 0.45, 0.6)),
    (1.65, "kick", lambda r, sr: _kick(r, sr, 0.5, 0.9)),
    (1.90, "hat", lambda r, sr: _hat(r, sr, 0.12, 0.8)),
    (2.10, "snare", lambda r, sr: _noise_burst(r, sr, 0.3, 0.04, 0.8)),
    (3.00, "clap", lambda r, sr: _clap(r, sr, 0.35, 0.7)),
    (3.55, "pluck", lambda r, sr: _pluck(r, sr, 293.66, 0.4, 0.5)),
    (3.80, "tom", lambda r, sr: _tom(r, sr, 0.55, 0.8)),
]
_LENGTH = 4.8  # seconds


def example_hits():
    """The example's hits as (onset in seconds, name)."""
    return [(t, name) for t, name, _ in _SCORE]


def render(rate=44100, seed=2024):
    """The example sound as a list of floats in [-1, 1], mono, at `rate`."""
    rng = random.Random(seed)
    out = [0.0] * int(_LENGTH * rate)
    for onset, _, make in _SCORE:
        start = int(round(onset * rate))
        for i, v in enumerate(make(rng, rate)):
            if start + i < len(out):
                out[start + i] += v
    peak = max(abs(v) for v in out)
    if peak > 0.95:
        out = [v * 0.95 / peak for v in out]
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(
        prog=PROG,
        description="Writes kerf's example sound: synthetic percussive hits, some separated by "
                    "silence, some close together.")
    ap.add_argument("output", help="WAV file to write")
    ap.add_argument("--rate", type=int, default=44100, help="sample rate in Hz (default 44100)")
    ap.add_argument("--format", choices=sorted(FORMATS), default="float32",
                    help="sample format (default float32)")
    ap.add_argument("--seed", type=int, default=2024, help="seed of the noise (default 2024)")
    ap.add_argument("--list", action="store_true", help="print the onset of each hit")
    args = ap.parse_args(argv)
    if args.rate < 1000:
        ap.error("--rate must be at least 1000")

    def work():
        # a safe output as the other tools write theirs (see output.py)
        target = output.check_file(args.output, set(), "output")
        audio.require()
        subtype = audio.TYPE_NAMES[args.format]
        samples = audio.quantise(render(args.rate, args.seed), subtype)[:, None]
        outputs = output.Outputs(PROG)
        try:
            outputs.stage_file(target, lambda f: audio.write_blocks(f, [samples], args.rate, 1, "WAV", subtype))
            outputs.commit()
        finally:
            outputs.discard()
        if args.list:
            options.write_stdout("".join("%6.3f s  %s\n" % (onset, name) for onset, name in example_hits()))
        return 0

    return options.run(PROG, work)


if __name__ == "__main__":
    sys.exit(main())
