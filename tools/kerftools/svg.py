"""kerfslice's picture: the waveform as an SVG drawing with the segments marked."""

import math

from .audio import np
from xml.sax.saxutils import escape


def _nice_step(span, target):
    raw = span / max(1, target)
    mag = 10 ** math.floor(math.log10(raw)) if raw > 0 else 1
    for m in (1, 2, 5, 10):
        if raw <= m * mag:
            return m * mag
    return 10 * mag


_PALETTE = ["#e07a5f", "#3d85c6", "#81b29a", "#f2cc8f", "#9c7cc2", "#56b3b4", "#d4779e", "#8fa14b"]


WIDTH, HEIGHT = 1200, 380
LEFT, RIGHT, TOP, BOTTOM = 56, 20, 58, 50
PLOT_WIDTH = WIDTH - LEFT - RIGHT


class Envelope:
    """The waveform's lowest and highest sample in each pixel column, gathered a piece at a time:
    column c covers the samples c * frames // cols ... (c + 1) * frames // cols - 1. Infinities
    and NaNs (in a float file) count as 0."""

    def __init__(self, frames, cols=PLOT_WIDTH):
        self.frames, self.cols = frames, min(cols, frames)
        self.lo, self.hi = [], []
        self._c, self._end = 0, self.frames // self.cols

    def add(self, first, samples):
        """samples: the frames from `first` on, as floats; pieces come in order."""
        i = 0
        while i < len(samples):
            c = self._c
            take = min(len(samples), self._end - first) - i
            part = np.asarray(samples[i:i + take], dtype=np.float64)
            part = np.where(np.isfinite(part), part, 0.0)
            lo, hi = float(part.min()), float(part.max())
            if len(self.lo) == c:
                self.lo.append(lo)
                self.hi.append(hi)
            else:
                self.lo[c], self.hi[c] = min(self.lo[c], lo), max(self.hi[c], hi)
            i += take
            if first + i == self._end:
                self._c = c + 1
                self._end = (c + 2) * self.frames // self.cols


def render_svg(envelope, frames, rate, segments, title, settings):
    """The waveform as a min/max envelope per pixel column, with the segments marked; settings:
    the recorder's settings as the recorder used them, and the block size, as text."""
    W, H = WIDTH, HEIGHT
    left, top = LEFT, TOP
    pw, ph = PLOT_WIDTH, H - TOP - BOTTOM
    peak = max(max(envelope.hi), -min(envelope.lo))
    scale = peak if peak > 0 else 1.0
    mid = top + ph / 2.0

    def x_of(sample):
        return left + pw * sample / frames

    def y_of(v):
        return mid - (ph / 2.0 - 4) * v / scale

    cols = envelope.cols
    upper, lower = [], []
    for c in range(cols):
        x = left + pw * (c + 0.5) / cols
        upper.append("%.1f,%.1f" % (x, y_of(envelope.hi[c])))
        lower.append("%.1f,%.1f" % (x, y_of(envelope.lo[c])))
    wave = "M" + " L".join(upper) + " L" + " L".join(reversed(lower)) + " Z"

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="Helvetica, Arial, sans-serif">' % (W, H, W, H),
           '<rect width="100%" height="100%" fill="#fbfaf6"/>',
           '<rect x="%d" y="%d" width="%d" height="%d" fill="#ffffff" stroke="#e4e1d8"/>' % (left, top, pw, ph)]
    out.append('<text x="%d" y="24" font-size="17" font-weight="bold" fill="#2b2d42">%s</text>'
               % (left, escape(title)))
    out.append('<text x="%d" y="43" font-size="12" fill="#6c6f7d">%d segment%s · %.3f s at %d Hz · %s</text>'
               % (left, len(segments), "" if len(segments) == 1 else "s", frames / rate, rate, escape(settings)))
    # segments as soft bands behind the waveform
    for i, (start, end, rec, kind) in enumerate(segments):
        colour = _PALETTE[i % len(_PALETTE)]
        x0, x1 = x_of(start), x_of(end)
        out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" fill-opacity="0.16"/>'
                   % (x0, top, max(0.8, x1 - x0), ph, colour))
    out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#d9d6cc" stroke-width="1"/>'
               % (left, mid, left + pw, mid))
    out.append('<path d="%s" fill="#34495e" fill-opacity="0.85" stroke="#34495e" stroke-width="0.6" '
               'stroke-linejoin="round"/>' % wave)
    # boundaries: a solid line at every start, a dashed one where a recording ends
    last_label = -1e9
    for i, (start, end, rec, kind) in enumerate(segments):
        colour = _PALETTE[i % len(_PALETTE)]
        x0 = x_of(start)
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="%s" stroke-width="1.6"/>'
                   % (x0, top, x0, top + ph, colour))
        closes = i + 1 == len(segments) or segments[i + 1][2] != rec
        if closes:
            x1 = x_of(end)
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="%s" stroke-width="1.2" '
                       'stroke-dasharray="4 3"/>' % (x1, top, x1, top + ph, colour))
        if x0 - last_label >= 22:
            label = str(i + 1)
            wbox = 8 + 7 * len(label)
            out.append('<rect x="%.1f" y="%d" width="%d" height="16" rx="4" fill="%s"/>'
                       % (x0 + 2, top + 4, wbox, colour))
            out.append('<text x="%.1f" y="%d" font-size="11" font-weight="bold" fill="#ffffff">%s</text>'
                       % (x0 + 6, top + 16, label))
            last_label = x0
    # time axis
    dur = frames / rate
    step = _nice_step(dur, 10)
    t = 0.0
    while t <= dur + 1e-9:
        x = left + pw * t / dur
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#9a9da8"/>' % (x, top + ph, x, top + ph + 5))
        label = ("%g" % round(t, 6)) + (" s" if t == 0 else "")
        out.append('<text x="%.1f" y="%d" font-size="11" fill="#6c6f7d" text-anchor="middle">%s</text>'
                   % (x, top + ph + 18, label))
        t += step
    out.append('<text x="%d" y="%d" font-size="10" fill="#9a9da8" text-anchor="end">%+.2f</text>'
               % (left - 6, top + 10, scale))
    out.append('<text x="%d" y="%d" font-size="10" fill="#9a9da8" text-anchor="end">0</text>' % (left - 6, mid + 3))
    out.append('<text x="%d" y="%d" font-size="10" fill="#9a9da8" text-anchor="end">%+.2f</text>'
               % (left - 6, top + ph - 2, -scale))
    out.append('<text x="%d" y="%d" font-size="11" fill="#6c6f7d">solid line: segment start · dashed: '
               'recording ends · waveform scaled to its peak</text>' % (left, H - 12))
    out.append("</svg>")
    return "\n".join(out) + "\n"


