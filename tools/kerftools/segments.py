"""The recorder's reports mapped to segments of the input, in file samples: shared by kerfslice
and kerfslice tune."""

import math

from . import Failure
from .defaults import LOOK_BACK_MS
from .pd import TICK


def _flush(x):
    """What the recorder stores for a sample: values of magnitude below 2^-63 or from 2^65 become 0."""
    a = abs(x)
    return 0.0 if (a < 2.0 ** -63 or a >= 2.0 ** 65 or a != a) else x


def blocks_of_tick(k, block):
    """The recorder blocks computed in DSP tick k."""
    if block >= TICK:
        per = block // TICK
        return [k // per] if k % per == 0 else []
    per = TICK // block
    return list(range(k * per, (k + 1) * per))


def attack_block_matches(ring, size, pos, samples, n):
    """Does the ring hold the block `samples` right after the fade-in written from `pos`?"""
    for i in range(n):
        if ring[(pos + n + i) % size] != _flush(samples[i]):
            return False
    return True


def lookback_blocks(rate, block):
    """Blocks a start from idle may be placed back over (the spectral detector's look-back)."""
    return int(math.floor(LOOK_BACK_MS * rate / (1000.0 * block)))


def _first_held(events, i, n, N, ring, block_samples, snapshots, attacks, back):
    """The block of the input that the ring holds right after the fade-in of the start events[i]:
    the attack block, or the block where the note began when the start was placed back. From the
    ring content when it is given (the n samples there when the report came, else the ring as it
    was left at the end; of several blocks alike, the one the recording's end fits), else from the
    end of the recording (the ring advanced by every sample it recorded), else the first block the
    report can come from. None when nothing says."""
    kind, pos, counter = events[i]
    cand = blocks_of_tick(counter - 1, n)
    if len(cand) == 1 and back == 0:
        return cand[0]
    if snapshots is not None or ring is not None:
        held = snapshots(attacks - 1) if snapshots is not None else None
        matching = []
        for q in range(max(0, cand[0] - back), cand[-1] + 1):
            samples = block_samples(q)
            if held is not None:
                if all(h == _flush(x) for h, x in zip(held, samples)):
                    matching.append(q)
            elif attack_block_matches(ring, N, pos, samples, n):
                matching.append(q)
        # several blocks of the same samples (silence): the one the recording's end fits
        fitting = [q for q in matching if _end_fits(events, i, q, n, N)]
        return (fitting or matching or [None])[0]
    if back == 0:
        return None
    for kind_e, pos_e, counter_e in events[i + 1:]:
        if kind_e == "end":
            ends = blocks_of_tick(counter_e - 1, n)
            if len(ends) != 1:
                return None
            origin = (ends[0] + 1) * n - (pos_e - pos) % N     # the fade-in's file sample, modulo N
            top = (cand[-1] - 1) * n
            return (origin + (top - origin) // N * N) // n + 1
    return None


def _end_fits(events, i, q, n, N):
    """Does the end of the recording that the start events[i] began (if one is reported) lie where
    the ring would have it, the faded-in block being q - 1?"""
    pos = events[i][1]
    for kind, pos_e, counter_e in events[i + 1:]:
        if kind == "end":
            length = (pos_e - pos) % N
            return any(((c + 1 - (q - 1)) * n - length) % N == 0 for c in blocks_of_tick(counter_e - 1, n))
    return True


def map_segments(events, frames, block, ringsize, ring, block_samples, snapshots=None, back=0):
    """Segments (start, end, recording, kind) in file samples, from the recorder's reports.

    While idle the recorder does not move its write position, so ring positions are not file
    positions. A start (an attack while idle) reported after the recorder's block m wrote, from
    the reported position, the faded-in block m-1 and block m: the recording's ring origin; or,
    placed back (the spectral detector: at most `back` blocks), the faded-in block q-1 and the
    blocks q ... m, q where the note began. The ring then advances one place per file sample
    until the end, so later positions (the zero crossing of an attack while recording, the end)
    map through that origin. An end reported after block m lies at (m+1)*n.

    Which block q the ring holds after the fade-in, when the report alone does not say (the
    recorder's blocks shorter than a tick, or a start placed back), is found by its samples
    (block_samples(q), the first channel's): snapshots(i), the n samples there when the i-th
    report of the attack outlet came, or else the ring itself as it was left at the end; else
    from where the recording ended."""
    n, N = block, ringsize
    segments = []
    origin = None          # (file sample, ring position) where the current recording began
    first_block = None
    recording = 0
    attacks = 0            # reports of the attack outlet so far, this one included
    for i, (kind, pos, counter) in enumerate(events):
        attacks += kind == "attack"
        k = counter - 1
        cand = blocks_of_tick(k, n)
        if not cand:
            raise Failure("internal: a report after tick %d, when the recorder did not run" % k)
        if kind == "attack" and origin is None:
            q = _first_held(events, i, n, N, ring, block_samples, snapshots, attacks, back)
            if q is None:
                q = cand[0]
            recording += 1
            first_block = q
            origin = ((q - 1) * n, pos)
            segments.append([max(0, (q - 1) * n), None, recording, "start"])
        elif kind == "attack":
            # the most recent zero crossing before the attack block, through the recording's origin
            f0, p0 = origin
            f = f0 + (pos - p0) % N
            limit = cand[-1] * n
            while f + N < limit:
                f += N
            if not ((first_block + 1) * n <= f < limit and f > segments[-1][0]):
                f = cand[0] * n    # no crossing seen since this recording began: its attack block
            segments[-1][1] = f
            segments.append([f, None, recording, "attack"])
        elif kind == "end" and origin is not None:
            f0, p0 = origin
            length = (pos - p0) % N
            ends = [(c + 1) * n for c in cand if ((c + 1) * n - f0 - length) % N == 0]
            if not ends:
                raise Failure("internal: an end at ring position %d does not fit its recording" % pos)
            segments[-1][1] = min(frames, ends[0])
            origin = None
    if segments and segments[-1][1] is None:
        segments[-1][1] = frames    # still recording when the file ended
    return [tuple(s) for s in segments if s[0] < frames]
