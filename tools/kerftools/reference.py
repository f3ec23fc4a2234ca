"""The reference onsets of kerfslice tune when none are given: where the notes of a take begin, as
well as the machine can tell without a person marking them.

The reference is kerfgrab~'s own spectral detector at its defaults, run on the take in the same
headless Pd as the search: on the onset benchmark (bench/onsets) its onsets come nearer the true
ones than aubio's (F 0.92 against 0.86 for aubio's spectral flux, 0.84 for its hfc), and nearer
than any agreement between them tried there (kerf's onsets with those both aubio methods find and
it misses: 0.92; onsets that two of the three find: 0.89). Tuning to it therefore never recommends
settings that cut worse than the spectral detector's defaults by more than the reference's own
errors, and where the reference is right the defaults already score 1. A take on which the
spectral detector finds nothing (a build without it, or no onset above its gate) falls back to
aubio's onsets, as before.
"""

KERF_LABEL = "kerfgrab~ detector spectral"


def automatic(spectral_onsets, aubio_onsets, aubio_label):
    """(onset times in seconds, what they came from). spectral_onsets() gives the spectral
    detector's onsets at its defaults (none where the plug-in has no such detector),
    aubio_onsets() aubio's, asked for only when the first gives none."""
    onsets = spectral_onsets()
    if onsets:
        return onsets, KERF_LABEL
    return aubio_onsets(), aubio_label
