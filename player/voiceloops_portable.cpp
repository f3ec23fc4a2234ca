#include "player/voiceblock.h"
#include "player/voiceloops.h"

#if KERF_HAVE_VECTOR
#include <algorithm>
#include <cstring>

#include "common/flush.h"
#include "common/vecloops.h"

// The portable vector runs: four samples a step, two double lanes at a time, with the scalar
// formulas' operations in their order. Ring words are gathered lane by lane.
namespace kerf::voice::portable {
using namespace kerf::vec;

// A Motion in vector form: the counts of the next four samples, exact in double.
struct Track {
  d2 start, speed, c0, c1;
  Track(const Motion &m, int j) : start(splat2(m.start)), speed(splat2(m.speed)) {
    const double c = static_cast<double>(m.count + j);
    c0 = d2{c, c + 1};
    c1 = d2{c + 2, c + 3};
  }
  void next() {
    c0 += splat2(4);
    c1 += splat2(4);
  }
};

// Reader::read for four positions: truncated, masked (Lanes), then interpolated between ring[k]
// and ring[k + 1] of any ring of that size (at).
struct Lanes {
  i4 k;
  d2 f0, f1;
  Lanes(i4 mask, const Track &t) {
    const d2 p0 = t.start + t.c0 * t.speed, p1 = t.start + t.c1 * t.speed;
    i4 i;
    d2 i0, i1;
    truncate4(p0, p1, i, i0, i1);
    f0 = p0 - i0;
    f1 = p1 - i1;
    k = i & mask;
  }
  void at(const t_word *vec, d2 &r0, d2 &r1) const {
    d2 a0, a1, b0, b1;
    gather_wide(vec, k, a0, a1, b0, b1);
    r0 = a0 + f0 * (b0 - a0);
    r1 = a1 + f1 * (b1 - a1);
  }
};

inline void read4(const t_word *vec, i4 mask, const Track &t, d2 &r0, d2 &r1) { Lanes(mask, t).at(vec, r0, r1); }

// Window weights w(fadeleft - j) ... w(fadeleft - j - 3), from the reversed table.
inline void weights4(int fadeleft, int j, d2 &w0, d2 &w1) {
  const double *w = kerf::window_reversed + (kerf::kCosTableSize - fadeleft + j);
  std::memcpy(&w0, w, sizeof w0);
  std::memcpy(&w1, w + 2, sizeof w1);
}

void run_both(t_sample *out, int from, int to, const Reader &r, const Motion &seg, double gain,
              const Motion &tail, double tailgain, int fadeleft) {
  const t_word *vec = r.vec;
  const i4 mask = splat4i(r.mask);
  const d2 g = splat2(gain), tg = splat2(tailgain);
  Track s(seg, from), t(tail, from);
  const int stop = from + ((to - from) & ~3);
  // Two passes over stretches of up to kPart samples: the segment's reads x gain, kept in double,
  // then the tail's added to them. Fewer values are live at a time than in one pass (the 16
  // registers of SSE2 hold them without spilling); the operations are those of one pass.
  constexpr int kPart = 64;
  alignas(16) double part[kPart];
  int j = from;
  while (j < stop) {
    const int end = std::min(stop, j + kPart);
#pragma GCC unroll 2
    for (int i = j; i < end; i += 4, s.next()) {
      d2 s0, s1;
      read4(vec, mask, s, s0, s1);
      const d2 v0 = s0 * g, v1 = s1 * g;
      std::memcpy(part + (i - j), &v0, sizeof v0);
      std::memcpy(part + (i - j) + 2, &v1, sizeof v1);
    }
#pragma GCC unroll 2
    for (int i = j; i < end; i += 4, t.next()) {
      d2 t0, t1, w0, w1, v0, v1;
      read4(vec, mask, t, t0, t1);
      weights4(fadeleft, i, w0, w1);
      std::memcpy(&v0, part + (i - j), sizeof v0);
      std::memcpy(&v1, part + (i - j) + 2, sizeof v1);
      store4(out + i, narrow(v0 + (t0 * tg) * w0, v1 + (t1 * tg) * w1));
    }
    j = end;
  }
  if (j < to) voice::run_both<false>(out, j, to, r, seg, gain, tail, tailgain, fadeleft);
}

void run_both_rings(t_sample *const *outs, t_word *const *vecs, int nchans, int from, int to, const Reader &r,
                    const Motion &seg, double gain, const Motion &tail, double tailgain, int fadeleft) {
  const i4 mask = splat4i(r.mask);
  const d2 g = splat2(gain), tg = splat2(tailgain);
  Track s(seg, from), t(tail, from);
  const int stop = from + ((to - from) & ~3);
  int j = from;
  for (; j < stop; j += 4, s.next(), t.next()) {
    const Lanes sl(mask, s), tl(mask, t);
    d2 w0, w1;
    weights4(fadeleft, j, w0, w1);
    for (int c = 0; c < nchans; ++c) {
      d2 s0, s1, t0, t1;
      sl.at(vecs[c], s0, s1);
      tl.at(vecs[c], t0, t1);
      store4(outs[c] + j, narrow(s0 * g + (t0 * tg) * w0, s1 * g + (t1 * tg) * w1));
    }
  }
  if (j < to) voice::run_both_rings<false>(outs, vecs, nchans, j, to, r, seg, gain, tail, tailgain, fadeleft);
}

void run_tail(t_sample *out, int from, int to, const Reader &r, const Motion &tail, double tailgain,
              int fadeleft) {
  const t_word *vec = r.vec;
  const i4 mask = splat4i(r.mask);
  const d2 tg = splat2(tailgain), zero = splat2(0);
  Track t(tail, from);
  const int stop = from + ((to - from) & ~3);
  int j = from;
  for (; j < stop; j += 4, t.next()) {
    d2 t0, t1, w0, w1;
    read4(vec, mask, t, t0, t1);
    weights4(fadeleft, j, w0, w1);
    store4(out + j, narrow(zero + (t0 * tg) * w0, zero + (t1 * tg) * w1));
  }
  if (j < to) voice::run_tail<false>(out, j, to, r, tail, tailgain, fadeleft);
}

// At speed 1 or -1 from a whole-number position every fraction is +0, so each output sample is
// float(ring[k] x gain), computed here in single precision: the same value as long as ring[k] is +0
// or passes the flush test (no -0, denormal, infinity or NaN; the product of such a value and a
// gain of 0.7 ... 2 is exact in double and rounds to float as the float product does) and
// ring[k + 1] is finite. The run's words are taken in order, four a step, without a check; a check
// accumulated on the way, and the one neighbour outside the run, decide afterwards whether the
// samples stand or are read the general way. Returns where it stopped: the first sample it has not
// written.
template <bool Forward>
int run_unit(t_sample *out, int from, int to, const Reader &r, const Motion &seg, double gain) {
  const int first = static_cast<int>(seg.at(from)) & r.mask;  // exact: the positions are whole
  // Samples up to the ring's end (forward) or its start (backward), in whole steps.
  const int room = Forward ? r.mask + 1 - first : first + 1;
  const int len = std::min(to - from, room) & ~3;
  if (len == 0) return from;
  const t_word *vec = r.vec;
  const f4 g = splat4(static_cast<float>(gain));
  u4 ok = reinterpret_cast<u4>(splat4i(-1));
  const auto step = [&](int s) {
    const f4 a = words4(vec + (Forward ? first + s : first - s - 3));
    ok &= passes_or_zero(reinterpret_cast<u4>(a));
    const f4 v = a * g;
    store4(out + from + s, Forward ? v : __builtin_shufflevector(v, v, 3, 2, 1, 0));
  };
  int s = 0;
  for (; s + 8 <= len; s += 8) {
    step(s);
    step(s + 4);
  }
  if (s < len) step(s);
  std::uint32_t nb;
  std::memcpy(&nb, &vec[Forward ? first + len : first + 1].w_float, sizeof nb);
  if (!passed_all(ok) || (nb & 0x7F800000u) == 0x7F800000u) return from;
  return from + len;
}

// Add: each sample added to what `out` holds (see voice::run_segment). The whole-step run, which may
// write samples that the general way then writes again, is for writing only.
template <bool Add>
void segment_run(t_sample *out, int from, int to, const Reader &r, const Motion &seg, double gain) {
  int j = from;
  if (!Add && seg.unit > 0) j = run_unit<true>(out, j, to, r, seg, gain);
  else if (!Add && seg.unit < 0) j = run_unit<false>(out, j, to, r, seg, gain);
  if (j == to) return;
  const t_word *vec = r.vec;
  const i4 mask = splat4i(r.mask);
  const d2 g = splat2(gain);
  Track s(seg, j);
  const int stop = j + ((to - j) & ~3);
  for (; j < stop; j += 4, s.next()) {
    d2 s0, s1;
    read4(vec, mask, s, s0, s1);
    f4 v = narrow(s0 * g, s1 * g);
    if (Add) {
      f4 held;
      std::memcpy(&held, out + j, sizeof held);
      v = held + v;
    }
    store4(out + j, v);
  }
  if (j < to) voice::run_segment<false, Add>(out, j, to, r, seg, gain);
}

void run_segment(t_sample *out, int from, int to, const Reader &r, const Motion &seg, double gain) {
  segment_run<false>(out, from, to, r, seg, gain);
}

__attribute__((flatten)) void segment_rings(t_sample *const *outs, t_word *const *vecs, int nchans, int n,
                                            const Reader &r, const Motion &seg, double gain) {
  voice::segment_rings<run_segment>(outs, vecs, nchans, n, r, seg, gain);
}

__attribute__((flatten)) void segment_rings_add(t_sample *const *outs, t_word *const *vecs, int nchans, int n,
                                                const Reader &r, const Motion &seg, double gain) {
  voice::segment_rings<segment_run<true>>(outs, vecs, nchans, n, r, seg, gain);
}

__attribute__((flatten)) void segments_add(t_sample *out, int n, const Reader &r, const Motion *segs,
                                           const double *gains, int count) {
  voice::segments_add<segment_run<true>>(out, n, r, segs, gains, count);
}

__attribute__((noinline, flatten)) t_int *perform_segment(t_int *w) {
  return voice::perform_segment<run_segment>(w);
}
__attribute__((noinline, flatten)) t_int *perform_channels_segment(t_int *w) {
  return voice::perform_channels_segment<run_segment>(w);
}

}  // namespace kerf::voice::portable

namespace kerf::voice {
const Runs kVectorRuns{portable::run_both, portable::run_segment, portable::run_tail, portable::run_both_rings,
                       portable::segment_rings, portable::segment_rings_add, portable::segment_run<true>,
                       portable::segments_add};
const SegmentPerforms kVectorSegmentPerforms{portable::perform_segment, portable::perform_channels_segment};
}
#endif
