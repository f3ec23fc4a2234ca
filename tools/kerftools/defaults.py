"""kerfgrab~'s and kerfvoice~'s defaults, floors and limits, as their C++ headers define them.

defaults.json beside this module is the file the build writes as kerf-defaults.json (from
cmake/defaults.cpp), kept here so that the tools have it when run from a clone without a build and
when installed by pip or by `cmake --install`; the build's tests check that the two are the same.
"""

import json
import os

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "defaults.json"), encoding="utf-8") as _f:
    ALL = json.load(_f)

RECORDER = ALL["kerfgrab~"]
PLAYER = ALL["kerfvoice~"]

MAX_RINGS = ALL["max_rings"]                       # arrays (rings) one object takes
HOLD_PER_SECOND = RECORDER["hold_per_second"]      # the hold after an attack: 1/14 s in whole blocks
SPECTRAL_GATE = float(RECORDER["fluxgate"])        # the spectral detector's level gate, dB
LOOK_BACK_MS = float(RECORDER["lookback_ms"])      # how far the spectral detector places a start back
TAIL_MAX = PLAYER["tail_max"]                      # longest fading tail of an interrupted segment


def default(name):
    """The recorder setting's default, as a float."""
    return float(RECORDER[name]["default"])


def floor(name):
    """The recorder setting's floor as a float, or None where it has none."""
    v = RECORDER[name].get("floor")
    return None if v is None else float(v)
