// The block loops of kerfvoice~: what one stretch of linear motion through a ring (a segment, or
// the fading tail of an interrupted one) puts into an output vector. The loops take the motion,
// the gains and the rings as small values (Reader, Motion, Stretch: motion, gain and length in the
// block; the tail's window place), never the object's record, so that whatever plays several
// stretches (channels, and voices that sum into one output) calls the same loops for each.
//
//   voiceloops.h           the values, the scalar loops (also the tails of the vector loops, and
//                          the reducing loops for positions beyond the 32-bit range), the table of
//                          a flavour's runs (Runs, runs_of), a block of one segment and one tail
//                          on every ring (play_rings)
//   voiceloops_portable.cpp  the portable vector loops (vecloops.h: SSE2, NEON)
//   voiceloops_avx2.cpp    the AVX2 loops
//
// Every flavour computes exactly the samples of the scalar loops (tests/simd).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/loops.h"
#include "common/window.h"
#include "m_pd.h"

namespace kerf::voice {

constexpr double kIntLimit = 2147483648.0;  // 2^31: first magnitude a 32-bit int cannot hold

// A read position: the ring index it truncates to (masked) and the fraction towards the next one.
// Positions beyond the 32-bit range are first reduced modulo N, which keeps index and fraction.
struct Reader {
  const t_word *vec;
  int mask;
  double ringsize;

  // The ring index a position truncates to.
  int index(double p) const {
    if (!(p > -kIntLimit && p < kIntLimit)) p = std::fmod(p, ringsize);
    return static_cast<int>(p) & mask;
  }

  template <bool Reduce>
  double read(double p, int &k) const {
    if (Reduce && !(p > -kIntLimit && p < kIntLimit)) p = std::fmod(p, ringsize);
    const int i = static_cast<int>(p);
    k = i & mask;
    const double f = p - i;
    const double a = vec[k].w_float;
    const double b = vec[k + 1].w_float;
    return a + f * (b - a);
  }
};

// True when a finite p is a whole number (without a call to trunc, which costs a library call
// on x86-64 without SSE4.1).
inline bool whole(double p) {
  return std::fabs(p) < 0x1p52 ? static_cast<double>(static_cast<std::int64_t>(p)) == p : std::isfinite(p);
}

// One stretch (segment or tail) of linear motion: position = start + count x speed. unit: 1 or -1
// when the speed is 1 or -1 and the start a whole number (every position whole), else 0.
struct Motion {
  double start, speed;
  int count;
  int unit;
  double at(int j) const { return start + static_cast<double>(count + j) * speed; }
  // True when every position of the next `len` samples truncates within the 32-bit range.
  bool fits(int len) const {
    const double a = at(0), b = at(len - 1);
    return a > -kIntLimit && a < kIntLimit && b > -kIntLimit && b < kIntLimit;
  }
};

// The three kinds of run. Each output sample is computed exactly as the scalar formulas say; the
// vector versions (voiceloops_portable.cpp, voiceloops_avx2.cpp) do four samples at a time with the same operations in the same order.
template <bool Reduce>
void run_both(t_sample *out, int from, int to, const Reader &r, const Motion &seg, double gain,
              const Motion &tail, double tailgain, int fadeleft) {
  int k;
  for (int j = from; j < to; ++j) {
    const double s = r.read<Reduce>(seg.at(j), k) * gain;
    const double t = r.read<Reduce>(tail.at(j), k);
    out[j] = static_cast<t_sample>(static_cast<float>(s + (t * tailgain) * kerf::window_weight(fadeleft - j)));
  }
}

// Add: each sample is added to what `out` holds (a voice after the first in a player of several),
// in the output's precision, after its own rounding to single precision.
template <bool Reduce, bool Add = false>
void run_segment(t_sample *out, int from, int to, const Reader &r, const Motion &seg, double gain) {
  int k;
  for (int j = from; j < to; ++j) {
    const auto v = static_cast<t_sample>(static_cast<float>(r.read<Reduce>(seg.at(j), k) * gain));
    out[j] = Add ? static_cast<t_sample>(out[j] + v) : v;
  }
}

template <bool Reduce>
void run_tail(t_sample *out, int from, int to, const Reader &r, const Motion &tail, double tailgain,
              int fadeleft) {
  int k;
  for (int j = from; j < to; ++j) {
    const double t = r.read<Reduce>(tail.at(j), k);
    out[j] = static_cast<t_sample>(static_cast<float>(0.0 + (t * tailgain) * kerf::window_weight(fadeleft - j)));
  }
}

// Segment and tail of several rings of one size at once (a player of K channels), into one output
// each: r gives the mask and size. A vector version works out what the positions give (indices,
// fractions) once a group for every ring; each ring's samples are those of `both` on that ring.
using BothRings = void (*)(t_sample *const *, t_word *const *, int, int, int, const Reader &, const Motion &,
                           double, const Motion &, double, int);

// The segment alone on `nchans` rings of the reader's size, samples 0 ... n - 1 of each output: the
// block routines' commonest block (the segment fills it, no tail fades). Segment: one flavour's
// segment run.
using SegmentRings = void (*)(t_sample *const *outs, t_word *const *vecs, int nchans, int n, const Reader &r,
                              const Motion &seg, double gain);
template <void (*Segment)(t_sample *, int, int, const Reader &, const Motion &, double)>
__attribute__((always_inline)) inline void segment_rings(t_sample *const *outs, t_word *const *vecs, int nchans,
                                                         int n, const Reader &r, const Motion &seg, double gain) {
  if (nchans == 1) {
    Segment(outs[0], 0, n, Reader{vecs[0], r.mask, r.ringsize}, seg, gain);
  } else {
    for (int c = 0; c < nchans; ++c) Segment(outs[c], 0, n, Reader{vecs[c], r.mask, r.ringsize}, seg, gain);
  }
}

// Several segments, each filling samples 0 ... n - 1, added one after the other into one output
// (the voices after the first of a player of several): segment k moves by segs[k] with gain
// gains[k]. The same samples as `count` calls of segment_add, in one call.
using SegmentsAdd = void (*)(t_sample *out, int n, const Reader &r, const Motion *segs, const double *gains,
                             int count);
template <void (*SegmentAdd)(t_sample *, int, int, const Reader &, const Motion &, double)>
__attribute__((always_inline)) inline void segments_add(t_sample *out, int n, const Reader &r, const Motion *segs,
                                                        const double *gains, int count) {
  for (int k = 0; k < count; ++k) SegmentAdd(out, 0, n, r, segs[k], gains[k]);
}

struct Runs {
  void (*both)(t_sample *, int, int, const Reader &, const Motion &, double, const Motion &, double, int);
  void (*segment)(t_sample *, int, int, const Reader &, const Motion &, double);
  void (*tail)(t_sample *, int, int, const Reader &, const Motion &, double, int);
  BothRings both_rings;
  SegmentRings segment_rings;
  SegmentRings segment_rings_add;  // as segment_rings, each sample added to what the output holds
  void (*segment_add)(t_sample *, int, int, const Reader &, const Motion &, double);  // as segment, adding
  SegmentsAdd segments_add;
};

// both_rings as `both` on one ring after the other.
template <bool Reduce>
void run_both_rings(t_sample *const *outs, t_word *const *vecs, int nchans, int from, int to, const Reader &r,
                    const Motion &seg, double gain, const Motion &tail, double tailgain, int fadeleft) {
  for (int c = 0; c < nchans; ++c)
    run_both<Reduce>(outs[c], from, to, Reader{vecs[c], r.mask, r.ringsize}, seg, gain, tail, tailgain, fadeleft);
}

inline constexpr Runs kScalarRuns{run_both<false>, run_segment<false>, run_tail<false>, run_both_rings<false>,
                                   segment_rings<run_segment<false>>, segment_rings<run_segment<false, true>>,
                                   run_segment<false, true>, segments_add<run_segment<false, true>>};
inline constexpr Runs kReducingRuns{run_both<true>, run_segment<true>, run_tail<true>, run_both_rings<true>,
                                     segment_rings<run_segment<true>>, segment_rings<run_segment<true, true>>,
                                     run_segment<true, true>, segments_add<run_segment<true, true>>};

// One stretch's share of a block: its motion, its gain, and how many of the block's samples it
// plays from the block's start.
struct Stretch {
  Motion motion;
  double gain;
  int len;
};

// A block of n samples of one segment and one tail (its window place fadeleft) on `nchans` rings of
// the size of `first` (which reads vecs[0]), into one output each: the run of both first (for
// several channels, all rings at once), then each channel's rest of whichever lasts longer, then
// silence.
__attribute__((always_inline)) inline void play_rings(const Runs &runs, t_sample *const *outs, t_word *const *vecs,
                                                      int nchans, int n, const Reader &first, const Stretch &segment,
                                                      const Stretch &tailing, int fadeleft) {
  const Motion &seg = segment.motion, &tail = tailing.motion;
  const double gain = segment.gain, tailgain = tailing.gain;
  const int segn = segment.len, tailn = tailing.len;
  const int both = std::min(segn, tailn);
  const int sounding = std::max(segn, tailn);
  const auto rest = [&](int c) {
    t_sample *out = outs[c];
    const Reader r{vecs[c], first.mask, first.ringsize};
    if (segn > both) runs.segment(out, both, segn, r, seg, gain);
    if (tailn > both) runs.tail(out, both, tailn, r, tail, tailgain, fadeleft);
    if (sounding < n) std::fill(out + sounding, out + n, t_sample(0));
  };
  if (nchans == 1) {
    if (both > 0) runs.both(outs[0], 0, both, first, seg, gain, tail, tailgain, fadeleft);
    rest(0);
  } else {
    if (both > 0) runs.both_rings(outs, vecs, nchans, 0, both, first, seg, gain, tail, tailgain, fadeleft);
    for (int c = 0; c < nchans; ++c) rest(c);
  }
}

// A voice's block added to what the voices before it left in `out`, in single precision: as a
// patch adds the outputs of players of one voice each.
inline void add_into(t_sample *out, const t_sample *in, int n) {
  typedef t_sample Four __attribute__((vector_size(4 * sizeof(t_sample))));
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    Four a, b;
    std::memcpy(&a, out + j, sizeof a);
    std::memcpy(&b, in + j, sizeof b);
    a += b;
    std::memcpy(out + j, &a, sizeof a);
  }
  for (; j < n; ++j) out[j] += in[j];
}

// The runs of the vector flavours (voiceloops_portable.cpp, voiceloops_avx2.cpp).
#if KERF_HAVE_VECTOR
extern const Runs kVectorRuns;
#endif
#if KERF_HAVE_AVX2
extern const Runs kAvx2Runs;
#endif

// The runs of the loops that run (kerf::loops()), for positions within the 32-bit range.
inline const Runs &runs_of(Loops loops) {
#if KERF_HAVE_AVX2
  if (loops == Loops::avx2) return kAvx2Runs;
#endif
#if KERF_HAVE_VECTOR
  if (loops != Loops::scalar) return kVectorRuns;
#endif
  return kScalarRuns;
}

}  // namespace kerf::voice
