"""The reference onsets of kerfslice tune when none are given: where the notes of a take begin, as
well as the machine can tell without a person marking them, and the check that keeps tune from
recommending settings that cut worse than the spectral detector's defaults.

A reference that is one detector at its defaults can only teach tune those defaults: every note
they miss is missing from it too. So the reference is the agreement of eight ears of two kinds,
each with its own blind spots:

- kerfgrab~ itself, in the same headless Pd as the search: the spectral detector at its defaults,
  the spectral detector more sensitive (`SENSITIVE`, a smaller share of the recent average in its
  bar: it hears legato and slow attacks the defaults miss, and also some vibrato and tremolo), and
  the level detector at its defaults;
- aubio's offline detectors at their defaults (`AUBIO_METHODS`): spectral flux, spectral
  difference, energy, high-frequency content, phase deviation; they look at the whole take at
  once, 512-sample frames 256 apart.

An onset is in the reference when at least `AGREE` of the eight place one within `WINDOW_S` of the
first of them; the onset is the middle one of their times (the later of the two middle ones).
Where the defaults hear a note most others hear too, it stays; where only the defaults hear it (a
ringing partial, a tremolo), it goes; where the defaults miss a note the sensitive ear and two of
aubio's hear, it comes in.

The check: agreement can be fooled the same way by all of them (a vibraphone's tremolo, which the
sensitive ear, the level detector and aubio's energy all hear as notes), and then the tuned
settings follow the fault. So the defaults stay unless the evidence is strong: the tuned
settings are recommended only where they match aubio's spectral-flux onsets alone
(`CHECK_METHOD`, the most precise of aubio's methods on the onset benchmark) better than the
spectral detector's defaults by `CHECK_MARGIN` in F at least (about one note in fifty), or where
they cut the reference exactly as well as those defaults and the check no worse (the level
detector's defaults, say, winning a tie as ever), or where they cut the reference better than
those defaults by `REFERENCE_MARGIN` in F at least and match the check no worse than
`CHECK_MARGIN` below them; else the spectral detector's defaults are. The last case is for
takes where aubio's spectral flux is no judge: in a reverberant room it misses the same notes
the defaults miss, so it cannot confirm that they are found, while the reference, where most
ears agree, can (a piano in a room: 0.74 to 0.80 against the true onsets); a gain on the
reference below that margin is too often one the check rightly refuses (a marimba in a room,
a gain of 0.02 on the reference, a loss of 0.02 on the true onsets).
The constants were chosen on half of the onset benchmark's files (every other file of each
category) and checked on the other half. The window is wider than the spread of one ear's
timing: kerfgrab~'s spectral detector places a start back at the note's beginning, aubio's
frames report some ms after it.

Without aubio the reference is the spectral detector at its defaults, as before (tuning to it
reproduces the defaults, and no check is needed); a take on which the spectral detector finds
nothing (a build without it, or no onset above its gate) falls back to aubio's spectral flux.
"""

KERF_LABEL = "kerfgrab~ detector spectral"
AGREEMENT_LABEL = "agreement of kerfgrab~ and aubio"

# The spectral detector's settings for its more sensitive ear (the other settings its defaults).
SENSITIVE = {"fluxadapt": 2.0}
AUBIO_METHODS = ("specflux", "specdiff", "energy", "hfc", "phase")
CHECK_METHOD = "specflux"
CHECK_MARGIN = 0.01
REFERENCE_MARGIN = 0.03
WINDOW_S = 0.040             # the onsets of one note lie within this of the first of them
AGREE = 3                    # of the eight ears


class NoAubio(Exception):
    """aubio is not installed."""


def agreement(sources, window=WINDOW_S, needed=AGREE):
    """The onsets (seconds, in time order) that at least `needed` of `sources` (lists of onset
    times, one per ear) agree on. All times in time order are grouped: a group takes every time
    within `window` of its first one; an ear counts once in a group however many times it has
    there; a group of `needed` ears or more gives the middle one of its times (of an even number,
    the later of the two middle ones)."""
    events = sorted((t, i) for i, times in enumerate(sources) for t in times)
    groups = []
    for t, i in events:
        if groups and t - groups[-1][0][0] <= window:
            groups[-1].append((t, i))
        else:
            groups.append([(t, i)])
    out = []
    for group in groups:
        if len({i for _, i in group}) >= needed:
            times = [t for t, _ in group]
            out.append(times[len(times) // 2])
    return out


def find(kerf_onsets, aubio_onsets):
    """(onset times in seconds, what they came from, the check's onsets or None).

    kerf_onsets() gives the onsets of kerfgrab~'s three ears as [spectral defaults, spectral
    sensitive, level defaults] (the first two empty where the plug-in has no spectral detector);
    aubio_onsets(method) gives aubio's, raising NoAubio where aubio is not installed."""
    spectral, sensitive, level = kerf_onsets()
    if not spectral:
        return aubio_onsets(CHECK_METHOD), "aubio " + CHECK_METHOD, None
    try:
        aubio = {m: aubio_onsets(m) for m in AUBIO_METHODS}
    except NoAubio:
        return spectral, KERF_LABEL, None
    onsets = agreement([spectral, sensitive, level] + [aubio[m] for m in AUBIO_METHODS])
    if not onsets:
        return spectral, KERF_LABEL, None
    return onsets, AGREEMENT_LABEL, aubio[CHECK_METHOD]
