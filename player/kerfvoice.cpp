#include "player/kerfvoice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/hostapi.h"
#include "common/ringtable.h"
#include "common/vecloops.h"

namespace {

t_class *kerfvoice_tilde_class;

constexpr int kTailMax = 256;              // longest fading tail, the rising half of the window
constexpr double kIntLimit = 2147483648.0;  // 2^31: first magnitude a 32-bit int cannot hold

void kerfvoice_tilde_tick(t_kerfvoice_tilde *x);

void *kerfvoice_tilde_new(t_symbol *, int argc, t_atom *argv) {
  kerf::RingArguments args;
  if (!kerf::ring_arguments("kerfvoice~", argc, argv, args)) return nullptr;
  const bool multi = args.multi;
  const int nchans = args.count;
  kerf::ChannelLists lists{};
  if (nchans > 1 && !kerf::channel_lists_make("kerfvoice~", args, lists)) return nullptr;
  auto *x = reinterpret_cast<t_kerfvoice_tilde *>(pd_new(kerfvoice_tilde_class));
  x->x_nchans = nchans;
  x->x_multi = multi ? 1 : 0;
  if (nchans == 1) {
    x->x_arraynames = &x->x_arrayname;
    x->x_vecs = &x->x_vec;
  } else {
    x->x_arraynames = lists.names;
    x->x_vecs = lists.vecs;
    x->x_outs = lists.signals;
  }
  inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("list"), gensym("cuepoints"));
  for (int c = 0; c < (multi ? 1 : nchans); ++c) outlet_new(&x->x_obj, &s_signal);
  x->x_stateout = outlet_new(&x->x_obj, &s_float);
  x->x_minspeed = 0.125f;
  x->x_arrayname = kerf::ring_argument_name(args, 0);
  x->x_remaining = 0;
  x->x_speed = 0;
  x->x_gain = 1;
  x->x_compensation = 0;
  x->x_interrupt = 0;
  x->x_clock = clock_new(x, kerf::as_method(kerfvoice_tilde_tick));
  return x;
}

void kerfvoice_tilde_free(t_kerfvoice_tilde *x) {
  if (x->x_clock) clock_free(x->x_clock);
  if (x->x_nchans > 1 && x->x_arraynames) kerf::channel_lists_free(x->x_arraynames, x->x_nchans);
}

// The end report, sent from a zero-delay clock rather than from inside the block routine: a patch
// may answer it with anything, even with what rebuilds the DSP chain or deletes the player, and
// that must never happen while Pd is still running the chain.
void kerfvoice_tilde_tick(t_kerfvoice_tilde *x) {
  x->x_endpending = kerf::EndReport::none;
  outlet_float(x->x_stateout, 0);
}

// The speed for the next segment: its magnitude raised to the floor, its sign kept (0 counts as
// positive). NaN is ignored.
void kerfvoice_tilde_float(t_kerfvoice_tilde *x, t_floatarg f) {
  if (std::isnan(f)) return;
  const float floor = x->x_minspeed;
  if (f >= 0)
    x->x_speed = (f < floor) ? floor : static_cast<float>(f);
  else
    x->x_speed = (f > -floor) ? -floor : static_cast<float>(f);
}

void kerfvoice_tilde_minspeed(t_kerfvoice_tilde *x, t_floatarg f) {
  if (std::isnan(f)) return;
  x->x_minspeed = static_cast<float>(std::fabs(f));
}

void kerfvoice_tilde_compensation(t_kerfvoice_tilde *x, t_floatarg f) {
  if (std::isnan(f)) return;
  x->x_compensation = static_cast<float>(std::clamp<t_floatarg>(f, 0, 1));
}

void kerfvoice_tilde_interrupt(t_kerfvoice_tilde *x, t_floatarg f) {
  x->x_interrupt = (f == 1) ? 1 : (f == -1) ? -1 : 0;
}

void kerfvoice_tilde_test(t_kerfvoice_tilde *x) {
  post("x->testvalue %f", static_cast<double>(x->x_testvalue));
}

bool usable_cuepoint(t_floatarg p) { return p >= 0 && p < kIntLimit; }  // false for NaN too

void prepare_segment(t_kerfvoice_tilde *x);
void prepare_tail(t_kerfvoice_tilde *x);

// Starts the segment from start towards end around the ring at the requested speed. A segment in
// progress, if the interrupt mode lets the pair through, becomes the fading tail.
void kerfvoice_tilde_cuepoints(t_kerfvoice_tilde *x, t_floatarg start, t_floatarg end) {
  if (!usable_cuepoint(start) || !usable_cuepoint(end)) return;
  const bool playing = x->x_remaining != 0;
  if (playing && !(x->x_interrupt == 1 || (x->x_interrupt == -1 && x->x_segspeed < 0))) return;
  const float speed = x->x_speed;
  if (speed == 0 || !std::isfinite(speed)) {
    pd_error(x, "kerfvoice~: speed is 0: cue points ignored");
    return;
  }
  const int ringsize = x->x_ringsize;

  // The pair is taken. An end report still owed (its clock set, or due after the next block) is
  // dropped: the 0 means that nothing plays any more, and from here something does, or this pair
  // owes its own 0. The report of the pair below stays the method's only outlet call, its last
  // step, so that whatever answers it may even delete the player.
  if (x->x_endpending != kerf::EndReport::none) {
    clock_unset(x->x_clock);
    x->x_endpending = kerf::EndReport::none;
  }

  // Hand-over. A segment that has not sounded yet has nothing to fade out; a running tail plays on.
  if (playing && x->x_count != 0) {
    x->x_fadeleft = std::min(x->x_remaining, kTailMax);
    x->x_fadecount = 0;
    x->x_fadepos = static_cast<float>(static_cast<double>(ringsize) + static_cast<double>(x->x_lastindex));
    x->x_fadespeed = x->x_segspeed;
    x->x_fadegain = x->x_gain;
    prepare_tail(x);
  }

  if (speed > 0)
    x->x_startpos = static_cast<float>(static_cast<double>(ringsize) + start);
  else
    x->x_startpos = static_cast<float>(static_cast<double>(ringsize) + end - 1);
  x->x_count = 0;

  // Distance from start forward to end around the ring, less one; the wrap is taken in unsigned
  // arithmetic, which keeps the low bits of the 32-bit sum.
  const auto ts = static_cast<unsigned>(static_cast<int>(start));
  const auto te = static_cast<unsigned>(static_cast<int>(end));
  const int d = static_cast<int>((static_cast<unsigned>(ringsize) + te - ts) & static_cast<unsigned>(x->x_mask)) - 1;
  const double samples = std::fabs(std::trunc(static_cast<double>(d) / static_cast<double>(speed)));
  x->x_remaining = samples < 2147483647.0 ? static_cast<int>(samples) : 2147483647;
  x->x_segspeed = speed;

  // Slower than 1 gets up to 1 + compensation, each further whole step of speed a compensation less.
  const double whole = std::trunc(std::fabs(static_cast<double>(speed)));
  const auto g = static_cast<float>((1.0 - whole) * static_cast<double>(x->x_compensation) + 1.0);
  x->x_gain = (g < 0.7f) ? 0.7f : g;
  prepare_segment(x);

  // A pair that leaves nothing to play, with no tail fading, still gets its end report: after the
  // next block, from the same clock as every end report. Owed before the start report goes out, so
  // that a pair sent in answer to it supersedes this 0.
  if (x->x_remaining == 0 && x->x_fadeleft == 0) x->x_endpending = kerf::EndReport::after_block;
  outlet_float(x->x_stateout, 1);
}

// ---- block processing ------------------------------------------------------------------------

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

// What the block routine would otherwise work out in every block, worked out once for a segment or
// a tail when it starts. The positions start + c x speed of c = 0 ... len - 1 rise or fall with c
// (both operations round monotonically), so when the first and the last truncate within the 32-bit
// range every block's do; when not, each block checks its own. The segment also keeps whether it
// moves by whole samples (Motion::unit).
void prepare_segment(t_kerfvoice_tilde *x) {
  const Motion m{x->x_startpos, x->x_segspeed, 0, 0};
  x->x_segfits = (x->x_remaining > 0 && m.fits(x->x_remaining)) ? 1 : 0;
  x->x_segunit = !whole(m.start) ? 0 : m.speed == 1.0 ? 1 : m.speed == -1.0 ? -1 : 0;
}

void prepare_tail(t_kerfvoice_tilde *x) {
  const Motion m{x->x_fadepos, x->x_fadespeed, 0, 0};
  x->x_tailfits = (x->x_fadeleft > 0 && m.fits(x->x_fadeleft)) ? 1 : 0;
}

// The three kinds of run. Each output sample is computed exactly as the scalar formulas say; the
// AVX2 versions below do four samples at a time with the same operations in the same order.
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

template <bool Reduce>
void run_segment(t_sample *out, int from, int to, const Reader &r, const Motion &seg, double gain) {
  int k;
  for (int j = from; j < to; ++j)
    out[j] = static_cast<t_sample>(static_cast<float>(r.read<Reduce>(seg.at(j), k) * gain));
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

struct Runs {
  void (*both)(t_sample *, int, int, const Reader &, const Motion &, double, const Motion &, double, int);
  void (*segment)(t_sample *, int, int, const Reader &, const Motion &, double);
  void (*tail)(t_sample *, int, int, const Reader &, const Motion &, double, int);
  BothRings both_rings;
};

// both_rings as `both` on one ring after the other.
template <bool Reduce>
void run_both_rings(t_sample *const *outs, t_word *const *vecs, int nchans, int from, int to, const Reader &r,
                    const Motion &seg, double gain, const Motion &tail, double tailgain, int fadeleft) {
  for (int c = 0; c < nchans; ++c)
    run_both<Reduce>(outs[c], from, to, Reader{vecs[c], r.mask, r.ringsize}, seg, gain, tail, tailgain, fadeleft);
}

[[maybe_unused]] constexpr Runs kScalarRuns{run_both<false>, run_segment<false>, run_tail<false>,
                                            run_both_rings<false>};
constexpr Runs kReducingRuns{run_both<true>, run_segment<true>, run_tail<true>, run_both_rings<true>};

#if KERF_HAVE_VECTOR
// The portable vector runs: four samples a step, two double lanes at a time, with the scalar
// formulas' operations in their order. Ring words are gathered lane by lane.
namespace portable {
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
    for (int i = j; i < end; i += 4, s.next()) {
      d2 s0, s1;
      read4(vec, mask, s, s0, s1);
      const d2 v0 = s0 * g, v1 = s1 * g;
      std::memcpy(part + (i - j), &v0, sizeof v0);
      std::memcpy(part + (i - j) + 2, &v1, sizeof v1);
    }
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
  if (j < to) ::run_both<false>(out, j, to, r, seg, gain, tail, tailgain, fadeleft);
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
  if (j < to) ::run_both_rings<false>(outs, vecs, nchans, j, to, r, seg, gain, tail, tailgain, fadeleft);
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
  if (j < to) ::run_tail<false>(out, j, to, r, tail, tailgain, fadeleft);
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

void run_segment(t_sample *out, int from, int to, const Reader &r, const Motion &seg, double gain) {
  int j = from;
  if (seg.unit > 0) j = run_unit<true>(out, j, to, r, seg, gain);
  else if (seg.unit < 0) j = run_unit<false>(out, j, to, r, seg, gain);
  if (j == to) return;
  const t_word *vec = r.vec;
  const i4 mask = splat4i(r.mask);
  const d2 g = splat2(gain);
  Track s(seg, j);
  const int stop = j + ((to - j) & ~3);
  for (; j < stop; j += 4, s.next()) {
    d2 s0, s1;
    read4(vec, mask, s, s0, s1);
    store4(out + j, narrow(s0 * g, s1 * g));
  }
  if (j < to) ::run_segment<false>(out, j, to, r, seg, gain);
}

}  // namespace portable

constexpr Runs kVectorRuns{portable::run_both, portable::run_segment, portable::run_tail, portable::run_both_rings};
#endif

#if KERF_HAVE_AVX2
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
    const float *w = &vec[l.first].w_float;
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

__attribute__((target("avx2"))) void run_both_rings_avx2(t_sample *const *outs, t_word *const *vecs, int nchans,
                                                          int from, int to, const Reader &r, const Motion &seg,
                                                          double gain, const Motion &tail, double tailgain,
                                                          int fadeleft) {
  const int stop = from + ((to - from) & ~3);
  const int which = (all_near(r, seg, from, stop) ? 8 : 0) | (all_near(r, tail, from, stop) ? 4 : 0) |
                    (seg.speed >= 0 ? 2 : 0) | (tail.speed >= 0 ? 1 : 0);
  both_rings_loops[which](outs, vecs, nchans, from, stop, r, seg, gain, tail, tailgain, fadeleft);
  if (stop < to) run_both_rings<false>(outs, vecs, nchans, stop, to, r, seg, gain, tail, tailgain, fadeleft);
}

__attribute__((target("avx2"))) void run_both_avx2(t_sample *out, int from, int to, const Reader &r,
                                                    const Motion &seg, double gain, const Motion &tail,
                                                    double tailgain, int fadeleft) {
  const int stop = from + ((to - from) & ~3);
  const int which = (all_near(r, seg, from, stop) ? 8 : 0) | (all_near(r, tail, from, stop) ? 4 : 0) |
                    (seg.speed >= 0 ? 2 : 0) | (tail.speed >= 0 ? 1 : 0);
  both_loops[which](out, from, stop, r, seg, gain, tail, tailgain, fadeleft);
  if (stop < to) run_both<false>(out, stop, to, r, seg, gain, tail, tailgain, fadeleft);
}

// At speed 1 or -1 from a whole-number position: as portable::run_unit (see there for why the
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

// The segment alone in groups of four, from ... stop - 1.
template <bool Near, bool Forward>
__attribute__((target("avx2"))) void segment_groups(t_sample *out, int from, int stop, const Reader &r,
                                                     const Motion &seg, double gain) {
  const Reader4 r4(r);
  const Motion4 seg4(seg);
  const __m256d g = _mm256_set1_pd(gain), four = _mm256_set1_pd(4);
  __m256d counts = seg4.counts(from);
  for (int j = from; j < stop; j += 4, counts = _mm256_add_pd(counts, four))
    _mm_storeu_ps(out + j, _mm256_cvtpd_ps(_mm256_mul_pd(read4<!Near, Forward>(r4, seg4, counts), g)));
}

__attribute__((target("avx2"))) void run_segment_avx2(t_sample *out, int from, int to, const Reader &r,
                                                       const Motion &seg, double gain) {
  int j = from;
  if (seg.unit > 0) j = run_unit<true>(out, j, to, r, seg, gain);
  else if (seg.unit < 0) j = run_unit<false>(out, j, to, r, seg, gain);
  if (j == to) return;
  const int stop = j + ((to - j) & ~3);
  const bool near = all_near(r, seg, j, stop);
  const auto loop = seg.speed >= 0 ? (near ? segment_groups<true, true> : segment_groups<false, true>)
                                   : (near ? segment_groups<true, false> : segment_groups<false, false>);
  loop(out, j, stop, r, seg, gain);
  if (stop < to) run_segment<false>(out, stop, to, r, seg, gain);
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

__attribute__((target("avx2"))) void run_tail_avx2(t_sample *out, int from, int to, const Reader &r,
                                                    const Motion &tail, double tailgain, int fadeleft) {
  const int stop = from + ((to - from) & ~3);
  const bool near = all_near(r, tail, from, stop);
  const auto loop = tail.speed >= 0 ? (near ? tail_groups<true, true> : tail_groups<false, true>)
                                    : (near ? tail_groups<true, false> : tail_groups<false, false>);
  loop(out, from, stop, r, tail, tailgain, fadeleft);
  if (stop < to) run_tail<false>(out, stop, to, r, tail, tailgain, fadeleft);
}

constexpr Runs kAvx2Runs{run_both_avx2, run_segment_avx2, run_tail_avx2, run_both_rings_avx2};
#endif

// Chosen once at load: the AVX2 runs where the processor has them, else the portable vector runs
// where they are built.
#if KERF_HAVE_VECTOR
Runs fast_runs = kVectorRuns;
#else
Runs fast_runs = kScalarRuns;
#endif

// One block of every channel. Which runs the block holds, and the counters, are worked out once;
// then the same runs read each channel's ring into its own output.
__attribute__((always_inline)) inline void play(t_kerfvoice_tilde *x, t_sample *const *outs, int nchans, int n) {
  const int remaining = x->x_remaining;
  const int fadeleft = x->x_fadeleft;
  if (!x->x_vec || (remaining == 0 && fadeleft == 0)) {
    for (int c = 0; c < nchans; ++c) std::fill(outs[c], outs[c] + n, t_sample(0));
    if (x->x_endpending == kerf::EndReport::after_block) {
      x->x_endpending = kerf::EndReport::clock_set;
      clock_delay(x->x_clock, 0);
    }
    return;
  }

  const int mask = x->x_mask;
  const double ringsize = static_cast<double>(x->x_ringsize);
  const Motion seg{x->x_startpos, x->x_segspeed, x->x_count, x->x_segunit};
  const Motion tail{x->x_fadepos, x->x_fadespeed, x->x_fadecount, 0};
  const double gain = x->x_gain;
  const double tailgain = x->x_fadegain;

  // The block in runs: segment and tail, then whichever of the two lasts longer, then silence.
  const int segn = std::min(remaining, n);
  const int tailn = std::min(fadeleft, n);
  const int both = std::min(segn, tailn);
  const int sounding = std::max(segn, tailn);
  const bool fit = (segn == 0 || x->x_segfits || seg.fits(segn)) &&
                   (tailn == 0 || x->x_tailfits || tail.fits(tailn));
  const Runs &runs = fit ? fast_runs : kReducingRuns;
  // The run of both first (for several channels, all rings at once), then each channel's rest.
  const auto rest = [&](int c) {
    t_sample *out = outs[c];
    const Reader r{x->x_vecs[c], mask, ringsize};
    if (segn > both) runs.segment(out, both, segn, r, seg, gain);
    if (tailn > both) runs.tail(out, both, tailn, r, tail, tailgain, fadeleft);
    std::fill(out + sounding, out + n, t_sample(0));
  };
  const Reader first{x->x_vec, mask, ringsize};
  if (nchans == 1) {
    if (both > 0) runs.both(outs[0], 0, both, first, seg, gain, tail, tailgain, fadeleft);
    rest(0);
  } else {
    if (both > 0) runs.both_rings(outs, x->x_vecs, nchans, 0, both, first, seg, gain, tail, tailgain, fadeleft);
    for (int c = 0; c < nchans; ++c) rest(c);
  }

  // Within the 32-bit range (fit) the index needs no reduction.
  const int last = segn == 0 ? 0 : fit ? static_cast<int>(seg.at(segn - 1)) & mask : first.index(seg.at(segn - 1));
  x->x_lastindex = static_cast<float>(last);
  x->x_count += segn;
  x->x_remaining = remaining - segn;
  x->x_fadeleft = fadeleft - tailn;
  x->x_fadecount += tailn;
  x->x_testvalue = static_cast<float>(kerf::window_weight(128));
  if (x->x_remaining == 0 && x->x_fadeleft == 0) {
    x->x_endpending = kerf::EndReport::clock_set;
    clock_delay(x->x_clock, 0);
  }
}

// One channel, any block.
__attribute__((noinline)) t_int *perform_any(t_int *w) {
  t_sample *out = reinterpret_cast<t_sample *>(w[1]);
  play(reinterpret_cast<t_kerfvoice_tilde *>(w[2]), &out, 1, static_cast<int>(w[3]));
  return w + 4;
}

// More than one channel, any block: the output vectors of the chain are in x_outs.
__attribute__((noinline)) t_int *perform_channels_any(t_int *w) {
  auto *x = reinterpret_cast<t_kerfvoice_tilde *>(w[1]);
  play(x, x->x_outs, x->x_nchans, static_cast<int>(w[2]));
  return w + 3;
}

// The commonest block: the segment plays through the whole block, every position within the
// 32-bit range, and no tail fades (segment_only). What play does then, with the segment's run
// called directly (Segment: the build's fast run), on each channel's ring.
inline bool segment_only(const t_kerfvoice_tilde *x, int n) {
  return x->x_fadeleft == 0 && x->x_remaining >= n && x->x_segfits && x->x_vec;
}

template <void (*Segment)(t_sample *, int, int, const Reader &, const Motion &, double)>
__attribute__((always_inline)) inline void segment_block(t_kerfvoice_tilde *x, t_sample *const *outs, int nchans,
                                                         int n) {
  const int remaining = x->x_remaining;
  const int mask = x->x_mask;
  const double ringsize = static_cast<double>(x->x_ringsize);
  const double gain = x->x_gain;
  const Motion seg{x->x_startpos, x->x_segspeed, x->x_count, x->x_segunit};
  if (nchans == 1) {
    Segment(outs[0], 0, n, Reader{x->x_vec, mask, ringsize}, seg, gain);
  } else {
    for (int c = 0; c < nchans; ++c) Segment(outs[c], 0, n, Reader{x->x_vecs[c], mask, ringsize}, seg, gain);
  }
  x->x_lastindex = static_cast<float>(static_cast<int>(seg.at(n - 1)) & mask);
  x->x_count += n;
  x->x_remaining = remaining - n;
  x->x_testvalue = static_cast<float>(kerf::window_weight(128));
  if (remaining == n) {
    x->x_endpending = kerf::EndReport::clock_set;
    clock_delay(x->x_clock, 0);
  }
}

template <void (*Segment)(t_sample *, int, int, const Reader &, const Motion &, double)>
__attribute__((always_inline)) inline t_int *perform_segment(t_int *w) {
  t_sample *out = reinterpret_cast<t_sample *>(w[1]);
  segment_block<Segment>(reinterpret_cast<t_kerfvoice_tilde *>(w[2]), &out, 1, static_cast<int>(w[3]));
  return w + 4;
}

template <void (*Segment)(t_sample *, int, int, const Reader &, const Motion &, double)>
__attribute__((always_inline)) inline t_int *perform_channels_segment(t_int *w) {
  auto *x = reinterpret_cast<t_kerfvoice_tilde *>(w[1]);
  segment_block<Segment>(x, x->x_outs, x->x_nchans, static_cast<int>(w[2]));
  return w + 3;
}

#if KERF_HAVE_VECTOR
constexpr auto fast_segment = portable::run_segment;
#else
constexpr auto fast_segment = run_segment<false>;
#endif
__attribute__((noinline)) t_int *perform_segment_fast(t_int *w) { return perform_segment<fast_segment>(w); }
__attribute__((noinline)) t_int *perform_channels_segment_fast(t_int *w) {
  return perform_channels_segment<fast_segment>(w);
}
t_int *kerfvoice_tilde_perform(t_int *w) {
  return segment_only(reinterpret_cast<t_kerfvoice_tilde *>(w[2]), static_cast<int>(w[3])) ? perform_segment_fast(w)
                                                                                            : perform_any(w);
}
t_int *kerfvoice_tilde_perform_channels(t_int *w) {
  return segment_only(reinterpret_cast<t_kerfvoice_tilde *>(w[1]), static_cast<int>(w[2]))
             ? perform_channels_segment_fast(w)
             : perform_channels_any(w);
}
#if KERF_HAVE_AVX2
__attribute__((target("avx2"), noinline, flatten)) t_int *perform_segment_avx2(t_int *w) {
  return perform_segment<run_segment_avx2>(w);
}
__attribute__((target("avx2"), noinline, flatten)) t_int *perform_channels_segment_avx2(t_int *w) {
  return perform_channels_segment<run_segment_avx2>(w);
}
t_int *kerfvoice_tilde_perform_avx2(t_int *w) {
  return segment_only(reinterpret_cast<t_kerfvoice_tilde *>(w[2]), static_cast<int>(w[3])) ? perform_segment_avx2(w)
                                                                                            : perform_any(w);
}
t_int *kerfvoice_tilde_perform_channels_avx2(t_int *w) {
  return segment_only(reinterpret_cast<t_kerfvoice_tilde *>(w[1]), static_cast<int>(w[2]))
             ? perform_channels_segment_avx2(w)
             : perform_channels_any(w);
}
#endif
// Chosen at load with the runs: one channel, and more than one.
t_perfroutine mono_perform = kerfvoice_tilde_perform;
t_perfroutine channels_perform = kerfvoice_tilde_perform_channels;

// A multichannel host hands a multichannel class its signal outlets without vectors: each gets its
// channel count here (on an older host this does nothing). With -m the K channels lie one after
// the other in the one outlet's vector.
void kerfvoice_tilde_dsp(t_kerfvoice_tilde *x, t_signal **sp) {
  const int nchans = x->x_nchans;
  kerf::ringtable_bind_all(&x->x_obj, x->x_arraynames, nchans, "kerfvoice~", x->x_vecs, &x->x_ringsize);
  x->x_vec = x->x_vecs[0];
  if (x->x_vec) x->x_mask = x->x_ringsize - 1;
  if (x->x_multi) {
    kerf::host_setmultiout(&sp[0], nchans);
  } else {
    for (int c = 0; c < nchans; ++c) kerf::host_setmultiout(&sp[c], 1);
  }
  const int n = sp[0]->s_n;
  if (nchans == 1) {
    dsp_add(mono_perform, 3, sp[0]->s_vec, x, static_cast<t_int>(n));
  } else {
    for (int c = 0; c < nchans; ++c) x->x_outs[c] = x->x_multi ? sp[0]->s_vec + c * n : sp[c]->s_vec;
    dsp_add(channels_perform, 2, x, static_cast<t_int>(n));
  }
}

}  // namespace

extern "C" void kerfvoice_tilde_setup(void) {
  kerf::costable_init();
#if KERF_HAVE_AVX2
  if (kerf::cpu_has_avx2()) {
    fast_runs = kAvx2Runs;
    mono_perform = kerfvoice_tilde_perform_avx2;
    channels_perform = kerfvoice_tilde_perform_channels_avx2;
  }
#endif
  kerf::host_init();
  kerfvoice_tilde_class = class_new(gensym("kerfvoice~"), kerf::as_new(kerfvoice_tilde_new),
                                    kerf::as_method(kerfvoice_tilde_free), sizeof(t_kerfvoice_tilde),
                                    CLASS_DEFAULT | kerf::host_class_flags(true), A_GIMME, 0);
  class_addfloat(kerfvoice_tilde_class, kerfvoice_tilde_float);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_dsp), gensym("dsp"), A_CANT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_cuepoints), gensym("cuepoints"),
                  A_FLOAT, A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_compensation),
                  gensym("compensation"), A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_interrupt), gensym("interrupt"),
                  A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_minspeed), gensym("minspeed"),
                  A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_test), gensym("test"), A_NULL);
  // Shares the recorder's help patch, kerfgrab~-help.pd: Pd adds "-help.pd" to the name itself.
  class_sethelpsymbol(kerfvoice_tilde_class, gensym("kerfgrab~"));
  post("kerfvoice~ version 0.9.12");
}
