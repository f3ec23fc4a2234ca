"""The recorder's reports mapped to segments of the input, in file samples: shared by kerfslice
and kerfslice tune."""

from . import Failure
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


def map_segments(events, frames, block, ringsize, ring, block_samples, snapshots=None):
    """Segments (start, end, recording, kind) in file samples, from the recorder's reports.

    While idle the recorder does not move its write position, so ring positions are not file
    positions. A start (an attack while idle) reported after the recorder's block m wrote the
    faded-in block m-1 and block m from the reported position: the recording's ring origin. The
    ring then advances one place per file sample until the end, so later positions (the zero
    crossing of an attack while recording, the end) map through that origin. An end reported
    after block m lies at (m+1)*n.

    When the recorder's blocks are shorter than a tick, a start reported after a tick could come
    from any of its blocks: the one whose samples (block_samples(m), the first channel's) the
    ring held after the fade-in is the one: snapshots(i), the n samples there when the i-th report
    of the attack outlet came, or else the ring itself as it was left at the end."""
    n, N = block, ringsize
    segments = []
    origin = None          # (file sample, ring position) where the current recording began
    first_block = None
    recording = 0
    attacks = 0            # reports of the attack outlet so far, this one included
    for kind, pos, counter in events:
        attacks += kind == "attack"
        k = counter - 1
        cand = blocks_of_tick(k, n)
        if not cand:
            raise Failure("internal: a report after tick %d, when the recorder did not run" % k)
        if kind == "attack" and origin is None:
            m = cand[0]
            if len(cand) > 1:
                if snapshots is not None:
                    held = snapshots(attacks - 1)
                    matching = [c for c in cand if all(h == _flush(x) for h, x in zip(held, block_samples(c)))]
                else:
                    matching = [c for c in cand if attack_block_matches(ring, N, pos, block_samples(c), n)]
                m = matching[0] if matching else cand[0]
            recording += 1
            first_block = m
            origin = ((m - 1) * n, pos)
            segments.append([max(0, (m - 1) * n), None, recording, "start"])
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
