// The block loops of kerfgrab~: the level of a block, the flushed writes into a ring, the search
// for a zero crossing.
//
//   grabloops.h            the scalar loops, the table of the loops of a flavour (GrabRuns),
//                          record_block, record_block_squares
//   grabloops.cpp          the portable vector loops (vecloops.h: SSE2, NEON), grab_runs
//   grabloops_avx2.cpp     the AVX2 loops
//
// Every flavour computes exactly what the scalar loops compute (tests/simd).
#pragma once

#include "common/flush.h"
#include "common/loops.h"
#include "m_pd.h"

namespace kerf::grab {

// An input sample as the recorder takes it: a 32-bit float, squared exactly in double.
inline float sample(t_sample v) { return static_cast<float>(v); }
inline double square(t_sample v) { return static_cast<double>(sample(v)) * static_cast<double>(sample(v)); }

// Sum of squares of a block, exactly in double: four interleaved partial sums (lane k % 4), added
// pairwise at the end. The scalar and the AVX2 loops keep this order, so they agree to the bit.
inline double sum_squares_scalar(const t_sample *in, int n) {
  double acc[4] = {0, 0, 0, 0};
  int k = 0;
  for (; k + 4 <= n; k += 4)
    for (int lane = 0; lane < 4; ++lane) acc[lane] += square(in[k + lane]);
  for (; k < n; ++k) acc[k & 3] += square(in[k]);
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// Writes count samples, flushed, to the ring words from dst on (no wrap).
inline void store_flushed_scalar(t_word *dst, const t_sample *in, int count) {
  for (int k = 0; k < count; ++k) dst[k].w_float = flushed(sample(in[k]));
}

// The index of the first sample that makes a zero crossing with the one before it (prev before
// the first): two non-zero samples of opposite sign, their product taken in double; n if none does.
inline int first_crossing_scalar(const t_sample *in, int n, float prev) {
  for (int k = 0; k < n; ++k) {
    const float v = sample(in[k]);
    if (static_cast<double>(prev) * static_cast<double>(v) < 0) return k;
    prev = v;
  }
  return n;
}


// store_flushed and sum_squares of the same samples in one pass: the sum of squares of in.
inline double store_squares_scalar(t_word *dst, const t_sample *in, int count) {
  store_flushed_scalar(dst, in, count);
  return sum_squares_scalar(in, count);
}

// The loops of one flavour.
struct GrabRuns {
  double (*sum_squares)(const t_sample *in, int n);
  void (*store_flushed)(t_word *dst, const t_sample *in, int count);
  int (*first_crossing)(const t_sample *in, int n, float prev);
  double (*store_squares)(t_word *dst, const t_sample *in, int count);
};

// The loops that run (kerf::loops()).
const GrabRuns &grab_runs(Loops loops);

// A recording block of one channel's ring from ring index wp on: each sample goes to the ring
// flushed; with `crossing` given, the first zero crossing (two non-zero samples of opposite sign,
// the pair across the block edge, after prev, included) is remembered there as a ring index.
inline void record_block(const GrabRuns &runs, t_word *vec, int ringsize, int wp, const t_sample *in,
                         int n, float prev, float *crossing) {
  const int mask = ringsize - 1;
  if (crossing) {
    const int k = runs.first_crossing(in, n, prev);
    if (k < n) *crossing = static_cast<float>((wp + k) & mask);
  }
  if (wp + n <= ringsize) {
    runs.store_flushed(vec + wp, in, n);
  } else {  // a ring shorter than the block, or a write position left beyond a shrunk ring
    for (int j = 0; j < n; ++j) vec[(wp + j) & mask].w_float = flushed(sample(in[j]));
  }
}

// record_block that also gives the block's sum of squares (what sum_squares gives), taken in the
// same pass as the ring writes. A block whose sum of squares is exactly 0 holds nothing but zeros
// (the square of the smallest denormal float is still far above double's smallest number), so it
// has no zero crossing, not even with the sample before it, and is not searched.
inline double record_block_squares(const GrabRuns &runs, t_word *vec, int ringsize, int wp, const t_sample *in,
                                   int n, float prev, float *crossing) {
  double energy;
  if (wp + n <= ringsize) {
    energy = runs.store_squares(vec + wp, in, n);
  } else {
    energy = runs.sum_squares(in, n);
    record_block(runs, vec, ringsize, wp, in, n, prev, nullptr);
  }
  if (crossing && energy != 0) {
    const int k = runs.first_crossing(in, n, prev);
    if (k < n) *crossing = static_cast<float>((wp + k) & (ringsize - 1));
  }
  return energy;
}

}  // namespace kerf::grab
