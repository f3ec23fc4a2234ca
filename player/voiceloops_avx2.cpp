#include "player/voiceblock.h"
#include "player/voiceloops.h"

#if KERF_HAVE_AVX2
#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace kerf::voice::avx2 {

// Four positions at once: start + (count + j ... j + 3) x speed, truncated, masked, interpolated.
// The ring words are 8 bytes apart. When the four reads lie within eight consecutive words (any
// speed up to 2, away from the ring's end), those words are loaded and the samples picked out with
// permutes; otherwise each lane is read on its own. Both give what the scalar reader gives.
struct Reader4 {
  const t_word *vec;
  __m128i mask;
  int nearlimit;  // the highest first word of eight that still lie within the table
  __attribute__((target("avx2"))) explicit Reader4(const Reader &r)
      : vec(r.vec), mask(_mm_set1_epi32(r.mask)), nearlimit(r.mask - 6) {}
};

struct Motion4 {
  __m256d start, speed;
  int count;
  __attribute__((target("avx2"))) explicit Motion4(const Motion &m)
      : start(_mm256_set1_pd(m.start)), speed(_mm256_set1_pd(m.speed)), count(m.count) {}
  // The counts of samples j ... j + 3, exact in double; a loop adds 4.0 to step on.
  __attribute__((target("avx2"))) __m256d counts(int j) const {
    return _mm256_add_pd(_mm256_set1_pd(static_cast<double>(count + j)), _mm256_setr_pd(0, 1, 2, 3));
  }
};

// True when every group of four in samples from ... to - 1 is near: a speed of at most 2, and
// positions that stay on one lap of the ring (no wrap) below its last eight words.
inline bool all_near(const Reader &r, const Motion &m, int from, int to) {
  if (to <= from || !(std::fabs(m.speed) <= 2.0)) return false;
  const int a = static_cast<int>(m.at(from)), b = static_cast<int>(m.at(to - 1));
  if (a < 0 || b < 0 || (a & ~r.mask) != (b & ~r.mask)) return false;
  return std::max(a & r.mask, b & r.mask) <= r.mask - 6;
}

// What four positions give, for any ring of the reader's size: masked indices, fractions, and for
// reads within eight consecutive words (near) the lowest index and the places of words k and k + 1
// in the window of eight read from there.
struct Lanes4 {
  __m256d f;
  __m128i k;
  __m256i da, db;
  int first;
  bool near;
};

// Checked = false: the caller has made sure that every group of the run is near (see all_near).
// Forward: the motion's speed is not negative, so that lane 0 holds the lowest index (else lane 3).
template <bool Checked, bool Forward>
__attribute__((target("avx2"), always_inline)) inline Lanes4 lanes4(const Reader4 &r, const Motion4 &m, __m256d counts) {
  static_assert(sizeof(t_word) == 8 && sizeof(t_float) == 4, "ring words hold a float in 8 bytes");
  Lanes4 l;
  const __m256d p = _mm256_add_pd(m.start, _mm256_mul_pd(counts, m.speed));
  const __m128i i = _mm256_cvttpd_epi32(p);
  l.k = _mm_and_si128(i, r.mask);
  l.f = _mm256_sub_pd(p, _mm256_cvtepi32_pd(i));
  l.first = Forward ? _mm_cvtsi128_si32(l.k) : _mm_extract_epi32(l.k, 3);
  const __m128i d = _mm_sub_epi32(l.k, _mm_set1_epi32(l.first));
  l.near = !Checked || (l.first <= r.nearlimit &&
                        _mm_test_all_ones(_mm_cmpeq_epi32(_mm_min_epu32(d, _mm_set1_epi32(6)), d)));
  if (l.near) {
    // The window holds the floats of words first ... first + 7 in the order 0, 1, 4, 5 | 2, 3, 6, 7
    // (one shuffle of two 32-byte loads); word d is at place[d], word d + 1 at place[d + 1].
    const __m256i place = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const __m256i next = _mm256_setr_epi32(1, 4, 5, 2, 3, 6, 7, 7);
    const __m256i dd = _mm256_castsi128_si256(d);
    l.da = _mm256_permutevar8x32_epi32(place, dd);
    l.db = _mm256_permutevar8x32_epi32(next, dd);
  }
  return l;
}

// The interpolated reads of ring vec at the four positions.
__attribute__((target("avx2"), always_inline)) inline __m256d read_at(const t_word *vec, const Lanes4 &l) {
  __m256d a, b;
  if (l.near) {
    // first is a masked index, never negative: read as unsigned it needs no widening to address.
    const float *w = &vec[static_cast<unsigned>(l.first)].w_float;
    const __m256 window = _mm256_shuffle_ps(_mm256_loadu_ps(w), _mm256_loadu_ps(w + 8), 0x88);
    a = _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_permutevar8x32_ps(window, l.da)));
    b = _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_permutevar8x32_ps(window, l.db)));
  } else {
    alignas(16) int ks[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(ks), l.k);
    a = _mm256_setr_pd(vec[ks[0]].w_float, vec[ks[1]].w_float, vec[ks[2]].w_float, vec[ks[3]].w_float);
    b = _mm256_setr_pd(vec[ks[0] + 1].w_float, vec[ks[1] + 1].w_float, vec[ks[2] + 1].w_float,
                       vec[ks[3] + 1].w_float);
  }
  return _mm256_add_pd(a, _mm256_mul_pd(l.f, _mm256_sub_pd(b, a)));
}

template <bool Checked, bool Forward>
__attribute__((target("avx2"), always_inline)) inline __m256d read4(const Reader4 &r, const Motion4 &m, __m256d counts) {
  return read_at(r.vec, lanes4<Checked, Forward>(r, m, counts));
}

// Window weights w(k) for k = fadeleft - j down to fadeleft - j - 3, from the reversed table.
__attribute__((target("avx2"), always_inline)) inline __m256d weights4(int fadeleft, int j) {
  return _mm256_loadu_pd(kerf::window_reversed + (kerf::kCosTableSize - fadeleft + j));
}

// Segment plus tail in groups of four, from ... stop - 1 (a multiple of four samples).
template <bool SegNear, bool TailNear, bool SegForward, bool TailForward>
__attribute__((target("avx2"))) void both_groups(t_sample *out, int from, int stop, const Reader &r,
                                                  const Motion &seg, double gain, const Motion &tail,
                                                  double tailgain, int fadeleft) {
  const Reader4 r4(r);
  const Motion4 seg4(seg), tail4(tail);
  const __m256d g = _mm256_set1_pd(gain), tg = _mm256_set1_pd(tailgain);
  const __m256d four = _mm256_set1_pd(4);
  __m256d segcounts = seg4.counts(from), tailcounts = tail4.counts(from);
  int j = from;
  for (; j + 8 <= stop; j += 8) {  // two groups a step
    const __m256d s0 = _mm256_mul_pd(read4<!SegNear, SegForward>(r4, seg4, segcounts), g);
    const __m256d t0 = read4<!TailNear, TailForward>(r4, tail4, tailcounts);
    segcounts = _mm256_add_pd(segcounts, four);
    tailcounts = _mm256_add_pd(tailcounts, four);
    _mm_storeu_ps(out + j, _mm256_cvtpd_ps(_mm256_add_pd(s0, _mm256_mul_pd(_mm256_mul_pd(t0, tg), weights4(fadeleft, j)))));
    const __m256d s1 = _mm256_mul_pd(read4<!SegNear, SegForward>(r4, seg4, segcounts), g);
    const __m256d t1 = read4<!TailNear, TailForward>(r4, tail4, tailcounts);
    segcounts = _mm256_add_pd(segcounts, four);
    tailcounts = _mm256_add_pd(tailcounts, four);
    _mm_storeu_ps(out + j + 4,
                  _mm256_cvtpd_ps(_mm256_add_pd(s1, _mm256_mul_pd(_mm256_mul_pd(t1, tg), weights4(fadeleft, j + 4)))));
  }
  if (j < stop) {
    const __m256d s = _mm256_mul_pd(read4<!SegNear, SegForward>(r4, seg4, segcounts), g);
    const __m256d t = read4<!TailNear, TailForward>(r4, tail4, tailcounts);
    _mm_storeu_ps(out + j, _mm256_cvtpd_ps(_mm256_add_pd(s, _mm256_mul_pd(_mm256_mul_pd(t, tg), weights4(fadeleft, j)))));
  }
}

// The loop for each combination, at 8 x segment near + 4 x tail near + 2 x segment forward + tail
// forward.
using BothLoop = void (*)(t_sample *, int, int, const Reader &, const Motion &, double, const Motion &, double, int);
template <int... I>
struct BothLoops {
  static constexpr BothLoop at[] = {both_groups<(I & 8) != 0, (I & 4) != 0, (I & 2) != 0, (I & 1) != 0>...};
};
constexpr const BothLoop *both_loops = BothLoops<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>::at;

// Segment plus tail of several rings in groups of four (see BothRings).
template <bool SegNear, bool TailNear, bool SegForward, bool TailForward>
__attribute__((target("avx2"))) void both_groups_rings(t_sample *const *outs, t_word *const *vecs, int nchans,
                                                        int from, int stop, const Reader &r, const Motion &seg,
                                                        double gain, const Motion &tail, double tailgain,
                                                        int fadeleft) {
  const Reader4 r4(r);
  const Motion4 seg4(seg), tail4(tail);
  const __m256d g = _mm256_set1_pd(gain), tg = _mm256_set1_pd(tailgain);
  const __m256d four = _mm256_set1_pd(4);
  __m256d segcounts = seg4.counts(from), tailcounts = tail4.counts(from);
  for (int j = from; j < stop; j += 4) {
    const Lanes4 sl = lanes4<!SegNear, SegForward>(r4, seg4, segcounts);
    const Lanes4 tl = lanes4<!TailNear, TailForward>(r4, tail4, tailcounts);
    const __m256d w = weights4(fadeleft, j);
    for (int c = 0; c < nchans; ++c) {
      const __m256d sv = _mm256_mul_pd(read_at(vecs[c], sl), g);
      const __m256d tv = read_at(vecs[c], tl);
      _mm_storeu_ps(outs[c] + j, _mm256_cvtpd_ps(_mm256_add_pd(sv, _mm256_mul_pd(_mm256_mul_pd(tv, tg), w))));
    }
    segcounts = _mm256_add_pd(segcounts, four);
    tailcounts = _mm256_add_pd(tailcounts, four);
  }
}

template <int... I>
struct BothRingsLoops {
  static constexpr BothRings at[] = {both_groups_rings<(I & 8) != 0, (I & 4) != 0, (I & 2) != 0, (I & 1) != 0>...};
};
constexpr const BothRings *both_rings_loops = BothRingsLoops<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>::at;

__attribute__((target("avx2"))) void run_both_rings(t_sample *const *outs, t_word *const *vecs, int nchans,
                                                          int from, int to, const Reader &r, const Motion &seg,
                                                          double gain, const Motion &tail, double tailgain,
                                                          int fadeleft) {
  const int stop = from + ((to - from) & ~3);
  const int which = (all_near(r, seg, from, stop) ? 8 : 0) | (all_near(r, tail, from, stop) ? 4 : 0) |
                    (seg.speed >= 0 ? 2 : 0) | (tail.speed >= 0 ? 1 : 0);
  both_rings_loops[which](outs, vecs, nchans, from, stop, r, seg, gain, tail, tailgain, fadeleft);
  if (stop < to) voice::run_both_rings<false>(outs, vecs, nchans, stop, to, r, seg, gain, tail, tailgain, fadeleft);
}

__attribute__((target("avx2"))) void run_both(t_sample *out, int from, int to, const Reader &r,
                                                    const Motion &seg, double gain, const Motion &tail,
                                                    double tailgain, int fadeleft) {
  const int stop = from + ((to - from) & ~3);
  const int which = (all_near(r, seg, from, stop) ? 8 : 0) | (all_near(r, tail, from, stop) ? 4 : 0) |
                    (seg.speed >= 0 ? 2 : 0) | (tail.speed >= 0 ? 1 : 0);
  both_loops[which](out, from, stop, r, seg, gain, tail, tailgain, fadeleft);
  if (stop < to) voice::run_both<false>(out, stop, to, r, seg, gain, tail, tailgain, fadeleft);
}

// At speed 1 or -1 from a whole-number position: as portable::run_unit (voiceloops_portable.cpp) (see there for why the
// single-precision product gives the interpolation's value), eight samples a step.
template <bool Forward>
__attribute__((target("avx2"), always_inline)) inline int run_unit(t_sample *out, int from, int to, const Reader &r, const Motion &seg,
                                             double gain) {
  const int first = static_cast<int>(seg.at(from)) & r.mask;  // exact: the positions are whole
  const int room = Forward ? r.mask + 1 - first : first + 1;
  const int len = std::min(to - from, room) & ~7;
  if (len == 0) return from;
  const t_word *vec = r.vec;
  const __m256 g = _mm256_set1_ps(static_cast<float>(gain));
  const __m256i bump = _mm256_set1_epi32(0x20000000), zero = _mm256_setzero_si256();
  const __m256i reverse = _mm256_setr_epi32(7, 6, 3, 2, 5, 4, 1, 0);
  __m256i ok = _mm256_set1_epi32(-1);
#pragma GCC unroll 2
  for (int s = 0; s < len; s += 8) {
    const float *w = &vec[Forward ? first + s : first - s - 7].w_float;
    // The floats of words 0, 1, 4, 5 | 2, 3, 6, 7 (the ring words are 8 bytes apart).
    const __m256 a = _mm256_shuffle_ps(_mm256_loadu_ps(w), _mm256_loadu_ps(w + 8), 0x88);
    const __m256i bits = _mm256_castps_si256(a);
    // Bit 30 set where the flush test passes (see vecloops.h) or the value is +0.
    ok = _mm256_and_si256(ok, _mm256_or_si256(_mm256_add_epi32(bits, bump), _mm256_cmpeq_epi32(bits, zero)));
    const __m256 v = _mm256_mul_ps(a, g);
    _mm256_storeu_ps(out + from + s, Forward ? _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8))
                                             : _mm256_permutevar8x32_ps(v, reverse));
  }
  std::uint32_t nb;
  std::memcpy(&nb, &vec[Forward ? first + len : first + 1].w_float, sizeof nb);
  if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(ok, 1))) != 0xFF || (nb & 0x7F800000u) == 0x7F800000u)
    return from;
  return from + len;
}

// The segment alone in groups of four, from ... stop - 1; Add: each sample added to what `out`
// holds (see voice::run_segment).
template <bool Near, bool Forward, bool Add = false>
__attribute__((target("avx2"), always_inline)) inline void segment_groups(t_sample *out, int from, int stop,
                                                                          const Reader &r, const Motion &seg,
                                                                          double gain) {
  const Reader4 r4(r);
  const Motion4 seg4(seg);
  const __m256d g = _mm256_set1_pd(gain), four = _mm256_set1_pd(4);
  __m256d counts = seg4.counts(from);
#pragma GCC unroll 2
  for (int j = from; j < stop; j += 4, counts = _mm256_add_pd(counts, four)) {
    const __m128 v = _mm256_cvtpd_ps(_mm256_mul_pd(read4<!Near, Forward>(r4, seg4, counts), g));
    _mm_storeu_ps(out + j, Add ? _mm_add_ps(_mm_loadu_ps(out + j), v) : v);
  }
}

// The whole-step run, which may write samples that the general way then writes again, is for
// writing only.
template <bool Add>
__attribute__((target("avx2"), always_inline)) inline void segment_run(t_sample *out, int from, int to,
                                                                       const Reader &r, const Motion &seg,
                                                                       double gain) {
  int j = from;
  if (!Add && seg.unit > 0) j = run_unit<true>(out, j, to, r, seg, gain);
  else if (!Add && seg.unit < 0) j = run_unit<false>(out, j, to, r, seg, gain);
  if (j == to) return;
  const int stop = j + ((to - j) & ~3);
  // Each of the four loops inlined here: a voice's block costs one call into the loops.
  if (all_near(r, seg, j, stop)) {
    if (seg.speed >= 0)
      segment_groups<true, true, Add>(out, j, stop, r, seg, gain);
    else
      segment_groups<true, false, Add>(out, j, stop, r, seg, gain);
  } else if (seg.speed >= 0) {
    segment_groups<false, true, Add>(out, j, stop, r, seg, gain);
  } else {
    segment_groups<false, false, Add>(out, j, stop, r, seg, gain);
  }
  if (stop < to) voice::run_segment<false, Add>(out, stop, to, r, seg, gain);
}

__attribute__((target("avx2"))) void run_segment(t_sample *out, int from, int to, const Reader &r,
                                                       const Motion &seg, double gain) {
  segment_run<false>(out, from, to, r, seg, gain);
}

__attribute__((target("avx2"))) void run_segment_add(t_sample *out, int from, int to, const Reader &r,
                                                     const Motion &seg, double gain) {
  segment_run<true>(out, from, to, r, seg, gain);
}

// The tail alone in groups of four, from ... stop - 1.
template <bool Near, bool Forward>
__attribute__((target("avx2"))) void tail_groups(t_sample *out, int from, int stop, const Reader &r,
                                                  const Motion &tail, double tailgain, int fadeleft) {
  const Reader4 r4(r);
  const Motion4 tail4(tail);
  const __m256d tg = _mm256_set1_pd(tailgain), four = _mm256_set1_pd(4);
  __m256d counts = tail4.counts(from);
  for (int j = from; j < stop; j += 4, counts = _mm256_add_pd(counts, four)) {
    const __m256d t = _mm256_mul_pd(read4<!Near, Forward>(r4, tail4, counts), tg);
    const __m256d v = _mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(t, weights4(fadeleft, j)));
    _mm_storeu_ps(out + j, _mm256_cvtpd_ps(v));
  }
}

__attribute__((target("avx2"))) void run_tail(t_sample *out, int from, int to, const Reader &r,
                                                    const Motion &tail, double tailgain, int fadeleft) {
  const int stop = from + ((to - from) & ~3);
  const bool near = all_near(r, tail, from, stop);
  const auto loop = tail.speed >= 0 ? (near ? tail_groups<true, true> : tail_groups<false, true>)
                                    : (near ? tail_groups<true, false> : tail_groups<false, false>);
  loop(out, from, stop, r, tail, tailgain, fadeleft);
  if (stop < to) voice::run_tail<false>(out, stop, to, r, tail, tailgain, fadeleft);
}

__attribute__((target("avx2"), flatten)) void segment_rings(t_sample *const *outs, t_word *const *vecs,
                                                            int nchans, int n, const Reader &r, const Motion &seg,
                                                            double gain) {
  voice::segment_rings<run_segment>(outs, vecs, nchans, n, r, seg, gain);
}

__attribute__((target("avx2"), flatten)) void segment_rings_add(t_sample *const *outs, t_word *const *vecs,
                                                                int nchans, int n, const Reader &r,
                                                                const Motion &seg, double gain) {
  voice::segment_rings<run_segment_add>(outs, vecs, nchans, n, r, seg, gain);
}

__attribute__((target("avx2"), flatten)) void segments_add(t_sample *out, int n, const Reader &r,
                                                           const Motion *segs, const double *gains, int count) {
  for (int k = 0; k < count; ++k) segment_run<true>(out, 0, n, r, segs[k], gains[k]);
}

__attribute__((target("avx2"), noinline, flatten)) t_int *perform_segment(t_int *w) {
  return voice::perform_segment<run_segment>(w);
}
__attribute__((target("avx2"), noinline, flatten)) t_int *perform_channels_segment(t_int *w) {
  return voice::perform_channels_segment<run_segment>(w);
}

}  // namespace kerf::voice::avx2

namespace kerf::voice {
const Runs kAvx2Runs{avx2::run_both, avx2::run_segment, avx2::run_tail, avx2::run_both_rings,
                     avx2::segment_rings, avx2::segment_rings_add, avx2::run_segment_add, avx2::segments_add};
const SegmentPerforms kAvx2SegmentPerforms{avx2::perform_segment, avx2::perform_channels_segment};
}
#endif
