#include "recorder/spectral.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/loops.h"

namespace kerf {

namespace {

constexpr double kLowestBandHz = 80.0;   // centre of the lowest band; each next band a third of an
constexpr double kBandsPerOctave = 3.0;  // octave up
constexpr double kBandQ = 15.0;          // band-pass quality: a fifteenth of the centre wide at
                                         // -3 dB, so that a band hears the partial it is tuned to
                                         // rather than the neighbours that already sound
constexpr double kHighestShare = 0.45;   // bands centred above this share of the rate stay silent
constexpr double kSmoothCycles = 4.0;    // band powers are smoothed over this many periods ...
constexpr double kSmoothMinMs = 1.0;     // ... but never over less than this
constexpr double kPeakDecayDbPerS = 300.0;  // how fast a band's maximum falls
constexpr double kLagMs = 12.0;          // a band level is compared with its maximum this long ago
constexpr double kAverageMs = 100.0;     // time constant of the average onset strength
constexpr double kWarmupMs = 50.0;       // no onset this long (plus the lag) after a reset
constexpr float kFloorDb = 30.0f;        // band levels below this count as this
constexpr double kFallWeight = 0.3;      // a band's fall counts this much of a rise as large: a note
                                         // that takes over from a sounding one shows as much in
                                         // the bands it leaves as in those it enters ...
constexpr double kFallsPerRise = 3.0;    // ... but the falls of a block count for no more than this
                                         // many times its rises: a sound that only dies away is
                                         // no onset
constexpr double kAverageCap = 0.7;      // a block enters the average onset strength with at most
                                         // this share of the bar it was measured against, so that
                                         // an onset's own strength does not raise the next one's
constexpr float kRiseDeadDb = 1.0f;      // a band's rise counts only by what it exceeds this, its
constexpr float kFallDeadDb = 0.5f;      // fall by what it exceeds this: the few dB by which bowed
                                         // and blown notes waver in every band (vibrato, bow
                                         // noise) add up over 24 bands to as much as a note
                                         // change in a few of them
// an onset found late (kSpectralLookBackMs) is placed back ...
constexpr double kBackShare = 0.15;      // ... over the blocks before it whose strength was above
                                         // this share of the bar the onset crossed ...
constexpr double kBackFallShare = 0.7;   // ... or whose bands fell by more than this share of it:
                                         // a note that takes over from a sounding one (legato)
                                         // shows in the bands the old one leaves before its own
                                         // bands rise above it
constexpr double kLeastFeedback = 1.0e-3;  // the smallest magnitude of a band's feedback a1
constexpr float kNoReference = 1.0e4f;   // history before a reset's first blocks: no rise counts
constexpr float kTiny = 1.0e-20f;        // filter state below this is cleared at a block's end
constexpr float kHuge = 1.0e18f;         // ... and above this (no audio is that loud; its square
                                         // would overflow) starts again from silence
constexpr double kDefaultRate = 44100.0;

// Bands side by side, one vector operation for several bands: eight a vector where the processor
// has 256-bit registers (AVX2), four where it has 128-bit ones (SSE2, NEON), whose registers could
// not hold the state of all the bands as vectors of eight. Each lane of a vector does what the
// scalar code does for its band, so the result is the same whatever the width.
typedef float bands8 __attribute__((vector_size(8 * sizeof(float))));
typedef float bands4 __attribute__((vector_size(4 * sizeof(float))));
typedef std::int32_t lanes4 __attribute__((vector_size(4 * sizeof(std::int32_t))));

// The sums of the band rises and falls are each taken over eight accumulators: band b's goes to
// accumulator b % 8, the lower bands first, whatever the width of the vectors.
constexpr int kRiseSums = 8;
static_assert(kSpectralBands % kRiseSums == 0, "each rise accumulator sums the same number of bands");

template <typename V>
constexpr int lanes_of = static_cast<int>(sizeof(V) / sizeof(float));

#define KERF_INLINE __attribute__((always_inline)) inline

// By reference, so that no vector crosses a function boundary by value.
template <typename V>
KERF_INLINE void load(V &v, const float *p) { std::memcpy(&v, p, sizeof v); }
template <typename V>
KERF_INLINE void store(float *p, const V &v) { std::memcpy(p, &v, sizeof v); }

inline float sample_of(t_sample v) { return static_cast<float>(v); }

// a where the mask is set, else b.
template <typename V, typename M>
KERF_INLINE void select(V &out, const M &mask, const V &a, const V &b) {
  out = (V)((mask & (M)a) | (~mask & (M)b));  // vector casts keep the bits
}

// a where a > b, else b (also where either is a NaN), as SSE2's and AVX2's maximum has it.
template <typename V>
KERF_INLINE void larger(V &out, const V &a, const V &b) {
  out = a > b ? a : b;
}

// One vector of the bank: band-pass filters in direct form I (b1 = 0, b2 = -b0, so the input
// enters as the difference d = x - x2, shared by all bands), each run without its gain b0 (its
// output is y / b0), and the sums of the squares of every second output: a band's power follows
// its envelope, which changes far more slowly than every other sample, and a square costs as much
// as the filter's own step.
//
// The feedback runs on the negated coefficients, y = (d + (-a2) y2) + (-a1) y1: negation is exact
// and u - v is u + (-v) to the bit, so the outputs are those of d - a2 y2 - a1 y1; but a sum can
// take d straight from memory where a difference would need it copied into a register first
// (two-operand instruction sets). The square taken is that of the product (-a1) y1 the step has
// just added, which needs no copy of its own: the sum of the squares of the outputs that end the
// pairs, one step late and times a1^2 (scaled back, with b0^2, at the block's end; in a block of
// one, that of the output before).
template <typename V>
struct Filters {
  V a1, a2, y1, y2, acc;  // a1 and a2 negated

  KERF_INLINE void begin(const t_spectral *s, int first) {
    load(a1, s->a1 + first);
    load(a2, s->a2 + first);
    load(y1, s->y1 + first);
    load(y2, s->y2 + first);
    acc = V{};
  }
  // Two samples with the outputs written in place: the first into y2, the second into y1, which
  // leaves y1 the newest and y2 the one before, as they must be. The newest output comes in last,
  // so that each sample waits for the one before only through a multiply and an addition.
  template <typename D>  // float, or the same float in every lane
  KERF_INLINE void first_of_pair(const D &d0) {
    const V p = a1 * y1;
    y2 = (a2 * y2 + d0) + p;
    acc = acc + p * p;
  }
  template <typename D>
  KERF_INLINE void second_of_pair(const D &d1) {
    y1 = (a2 * y1 + d1) + a1 * y2;
  }
  template <typename D>
  KERF_INLINE void one(const D &d) {
    const V p = a1 * y1;
    const V y = (a2 * y2 + d) + p;
    y2 = y1;
    y1 = y;
    acc = acc + p * p;
  }
  KERF_INLINE void end(t_spectral *s, int first) {
    store(s->y1 + first, y1);
    store(s->y2 + first, y2);
  }
};

// G vectors of filters side by side, bands first ... first + G L - 1, as named members rather than
// an array, so that the compiler keeps them all in registers.
template <typename V, int G>
struct Group {
  static constexpr int L = lanes_of<V>;
  Filters<V> head;
  Group<V, G - 1> rest;

  KERF_INLINE void begin(const t_spectral *s, int first) {
    head.begin(s, first);
    rest.begin(s, first + L);
  }
  // Two samples, each through every vector before the next: one input difference in a register
  // at a time.
  template <typename D>
  KERF_INLINE void pair(const D &d0, const D &d1) {
    first_of_pair(d0);
    second_of_pair(d1);
  }
  template <typename D>
  KERF_INLINE void first_of_pair(const D &d0) {
    head.first_of_pair(d0);
    rest.first_of_pair(d0);
  }
  template <typename D>
  KERF_INLINE void second_of_pair(const D &d1) {
    head.second_of_pair(d1);
    rest.second_of_pair(d1);
  }
  template <typename D>
  KERF_INLINE void one(const D &d) {
    head.one(d);
    rest.one(d);
  }
  KERF_INLINE void load_acc(const V *acc) {
    head.acc = acc[0];
    rest.load_acc(acc + 1);
  }
  KERF_INLINE void store_acc(V *acc) const {
    acc[0] = head.acc;
    rest.store_acc(acc + 1);
  }
  KERF_INLINE void end(t_spectral *s, int first) {
    head.end(s, first);
    rest.end(s, first + L);
  }
  template <typename F>
  KERF_INLINE void each(F &&f, int first) {
    f(head, first);
    rest.each(f, first + L);
  }
};
template <typename V>
struct Group<V, 0> {
  KERF_INLINE void begin(const t_spectral *, int) {}
  template <typename D>
  KERF_INLINE void first_of_pair(const D &) {}
  template <typename D>
  KERF_INLINE void second_of_pair(const D &) {}
  template <typename D>
  KERF_INLINE void one(const D &) {}
  KERF_INLINE void load_acc(const V *) {}
  KERF_INLINE void store_acc(V *) const {}
  KERF_INLINE void end(t_spectral *, int) {}
  template <typename F>
  KERF_INLINE void each(F &&, int) {}
};

// x in every lane.
template <typename V>
KERF_INLINE V splat(float x) {
  V v;
  for (int i = 0; i < lanes_of<V>; ++i) v[i] = x;
  return v;
}

// The input differences of up to kChunk samples are worked out once, before the bank runs through
// them (in several passes where its state does not fit in the registers at once).
constexpr int kChunk = 64;

// Each of the four differences in x in every lane of a vector, d[0] ... d[3] (moved as integers,
// which SSE2 shuffles into another register without a copy first; the bits stay as they are).
KERF_INLINE void spread(const bands4 &x, bands4 *d) {
  const lanes4 i = (lanes4)x;
  d[0] = (bands4)__builtin_shufflevector(i, i, 0, 0, 0, 0);
  d[1] = (bands4)__builtin_shufflevector(i, i, 1, 1, 1, 1);
  d[2] = (bands4)__builtin_shufflevector(i, i, 2, 2, 2, 2);
  d[3] = (bands4)__builtin_shufflevector(i, i, 3, 3, 3, 3);
}

// The input differences x[k] - x[k - 2] of m samples, each in every lane of d[k]; x1 and x2 hold
// the input history, before the samples and after them.
KERF_INLINE void differences(const t_sample *in, int m, float &x1, float &x2, bands4 *d) {
  int k = 0;
  if constexpr (sizeof(t_sample) == sizeof(float)) {  // four at a time
    if (m >= 4) {
      bands4 now;
      std::memcpy(&now, in, sizeof now);
      const bands4 past = {x2, x1, 0.0f, 0.0f};
      spread(now - __builtin_shufflevector(past, now, 0, 1, 4, 5), d);
#pragma GCC unroll 4
      for (k = 4; k + 4 <= m; k += 4) {
        bands4 before;
        std::memcpy(&now, in + k, sizeof now);
        std::memcpy(&before, in + k - 2, sizeof before);
        spread(now - before, d + k);
      }
    }
  }
  for (; k < m; ++k)
    d[k] = splat<bands4>(sample_of(in[k]) - (k >= 2 ? sample_of(in[k - 2]) : k == 1 ? x1 : x2));
  if (m >= 2) {
    x1 = sample_of(in[m - 1]);
    x2 = sample_of(in[m - 2]);
  } else if (m == 1) {
    x2 = x1;
    x1 = sample_of(in[0]);
  }
}

#if KERF_HAVE_AVX2
// The same as plain floats, for vectors wide enough to take each from memory into every lane in
// one instruction (AVX2): eight at a time where the block has them.
KERF_INLINE void differences(const t_sample *in, int m, float &x1, float &x2, float *d) {
  int k = 0;
  if (m >= 2) {
    d[0] = sample_of(in[0]) - x2;
    d[1] = sample_of(in[1]) - x1;
    k = 2;
    if constexpr (sizeof(t_sample) == sizeof(float)) {
      const auto eight = [&](int at) {
        bands8 now, before;
        std::memcpy(&now, in + at, sizeof now);
        std::memcpy(&before, in + at - 2, sizeof before);
        now = now - before;
        std::memcpy(d + at, &now, sizeof now);
      };
      for (; k + 8 <= m; k += 8) eight(k);
      if (k < m && m >= 10) {  // the last eight, over some already done (to the same values)
        eight(m - 8);
        k = m;
      }
    }
    for (; k < m; ++k) d[k] = sample_of(in[k]) - sample_of(in[k - 2]);
    x1 = sample_of(in[m - 1]);
    x2 = sample_of(in[m - 2]);
  } else if (m == 1) {
    d[0] = sample_of(in[0]) - x2;
    x2 = x1;
    x1 = sample_of(in[0]);
  }
}
#endif

// Runs m samples of input differences d through a group of filters, two a step.
template <typename V, int G, typename D>
KERF_INLINE void filter_chunk(Group<V, G> &f, const D *d, int m) {
  const D *end = d + m / 2 * 2;
#pragma GCC unroll 8
  for (; d != end; d += 2) f.pair(d[0], d[1]);
  if (m % 2) f.one(d[0]);
}

// Smoothed power, level, rise and fall of the bands of one vector at the end of a block: the level
// at least `floor`; adds the larger of each rise and `risedead` to `rises`, and of each fall and
// `falldead` to `falls` (the caller takes the margins of all the bands off the sums). `then` holds
// the maxima of `lag` blocks before the previous one, then the levels of that block; the block's
// own maxima and levels take their place.
template <typename V>
KERF_INLINE void band_stage(t_spectral *s, int first, const V &acc, float *then, const V &floor,
                            const V &risedead, const V &falldead, V &rises, V &falls) {
  typedef decltype(V{} < V{}) M;  // the lanes of a comparison: all bits set where true
  V power, smooth, scale, peak, old;
  load(power, s->power + first);
  load(scale, s->scale + first);
  load(smooth, s->smooth + first);
  load(peak, s->peak + first);
  load(old, then + first);
  power = power + smooth * (acc * scale - power);
  const V zero = V{};
  // below kTiny, beyond the float range, or NaN (which compares false): 0
  select(power, (power >= kTiny) & (power <= kHuge), power, zero);
  // 100 + 10 log10(power), at least kFloorDb: log2 from the exponent and a cubic in the mantissa
  // (within 0.0013 of log2, 0.004 dB), cheaper than the library's logarithm
  const M bits = (M)power;
  const M exponent = (bits >> 23) - 127;  // no sign bit: power is 0 or positive
  const M mbits = (bits & 0x007FFFFF) | 0x3F800000;
  const V m = (V)mbits;  // 1 <= m < 2
  const V log2m = ((0.15824871f * m - 1.05187502f) * m + 3.04788566f) * m - 2.15427184f;
  V level = 100.0f + 3.01029996f * (__builtin_convertvector(exponent, V) + log2m);
  larger(level, level, floor);
  const V rise = level - old;
  V positive;
  larger(positive, rise, risedead);
  rises = rises + positive;
  V was;
  load(was, then + kSpectralBands + first);
  store(then + kSpectralBands + first, level);
  const V fall = was - level;
  V down;
  larger(down, fall, falldead);
  falls = falls + down;
  const V fallen = peak - s->decay;
  larger(peak, level, fallen);
  store(s->power + first, power);
  store(then + first, peak);
}

// The sum of the lanes of a vector of four or eight doubles, halves first.
typedef double doubles2 __attribute__((vector_size(2 * sizeof(double))));
typedef double doubles4 __attribute__((vector_size(4 * sizeof(double))));
typedef double doubles8 __attribute__((vector_size(8 * sizeof(double))));
template <typename W>
KERF_INLINE double lane_sum(const W &v) {
  if constexpr (sizeof(W) == sizeof(doubles8)) {
    const doubles4 h = __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7);
    return lane_sum(h);
  } else {
    static_assert(sizeof(W) == sizeof(doubles4), "four or eight lanes");
    const doubles2 h = __builtin_shufflevector(v, v, 0, 1) + __builtin_shufflevector(v, v, 2, 3);
    return h[0] + h[1];
  }
}

// The whole analysis of one block but the bookkeeping: the filter bank, then the band stage.
// Returns the onset strength, the sum of the band rises (beyond kRiseDeadDb), and leaves the sum of
// the falls (beyond kFallDeadDb) in s->fallen. `then` is the history slot of `lag` blocks before
// the previous one, which the block's own maxima and levels replace.
//
// The bank is N vectors of L bands; the block runs through G of them at a time (G = N: all at
// once), as many as the registers hold with their state, in pieces of kChunk samples whose input
// differences are worked out first and then read from memory (D: each in every lane of a vector,
// or as a float where one instruction puts it in every lane). Each band sees the same operations
// in the same order whatever V and G.
template <typename V, int G, typename D>
KERF_INLINE double analyse_passes(t_spectral *s, const t_sample *in, int n, float *then) {
  constexpr int L = lanes_of<V>;
  constexpr int N = kSpectralBands / L;
  constexpr int R = kRiseSums / L;
  static_assert(N * L == kSpectralBands && R * L == kRiseSums && N % G == 0, "passes");
  V acc[N];
  for (int g = 0; g < N; ++g) acc[g] = V{};
  D d[kChunk];
  float x1 = s->x1, x2 = s->x2;
  for (int k0 = 0; k0 < n; k0 += kChunk) {
    const int m = n - k0 < kChunk ? n - k0 : kChunk;
    differences(in + k0, m, x1, x2, d);
    for (int g = 0; g < N; g += G) {
      Group<V, G> f;
      f.begin(s, g * L);
      f.load_acc(acc + g);
      filter_chunk(f, d, m);
      f.end(s, g * L);
      f.store_acc(acc + g);
    }
  }
  s->x1 = x1;
  s->x2 = x2;

  V rises[R], falls[R];
  for (int r = 0; r < R; ++r) rises[r] = falls[r] = V{};
  const V floor = V{} + s->least[0], risedead = V{} + s->least[1], falldead = V{} + s->least[2];
#pragma GCC unroll 8  // the sums stay in registers
  for (int g = 0; g < N; ++g)
    band_stage(s, g * L, acc[g], then, floor, risedead, falldead, rises[g % R], falls[g % R]);
  // The eight sums in double precision, where their sum is exact and so the same in any order:
  // band levels are floats of at least kFloorDb (30 dB, 2^-19 apart) and at most about 280 dB, the
  // maxima no lower than the levels; a rise or a fall (or a dead zone, a multiple of 2^-19 as
  // well), and a sum of three of them in float, is a multiple of 2^-19 below 2^10, and eight of
  // those add up to fewer than 2^33 steps of 2^-19. Each dead zone taken off for every band leaves
  // the sum of what the rises exceed it by (max(r, d) - d = max(r - d, 0)), also exactly.
  typedef std::conditional_t<L == 4, doubles4, doubles8> doubles;
  static_assert(L == 4 || L == 8, "four or eight lanes");
  doubles up = __builtin_convertvector(rises[0], doubles);
  doubles down = __builtin_convertvector(falls[0], doubles);
  for (int r = 1; r < R; ++r) {
    up += __builtin_convertvector(rises[r], doubles);
    down += __builtin_convertvector(falls[r], doubles);
  }
  s->fallen = static_cast<float>(lane_sum(down) - kSpectralBands * static_cast<double>(kFallDeadDb));
  return lane_sum(up) - kSpectralBands * static_cast<double>(kRiseDeadDb);
}

// Six vectors of four: three at a time (fifteen registers of state, of the sixteen SSE2 has; the
// input differences come from memory).
double analyse_generic(t_spectral *s, const t_sample *in, int n, float *then) {
  return analyse_passes<bands4, 3, bands4>(s, in, n, then);
}

#if KERF_HAVE_AVX2
// Three vectors of eight, all at once: fifteen registers of state and the input difference.
__attribute__((target("avx2"))) double analyse_avx2(t_spectral *s, const t_sample *in, int n,
                                                    float *then) {
  return analyse_passes<bands8, 3, float>(s, in, n, then);
}
#endif

// Both run the same operations in the same order on each band, so they agree to the bit. Each
// returns the sum of the rises and leaves the sum of the falls in s->fallen.
double (*analyse)(t_spectral *, const t_sample *, int, float *) = nullptr;

void choose_analyse() {
  if (analyse) return;
  analyse = analyse_generic;
#if KERF_HAVE_AVX2
  if (loops() == Loops::avx2) analyse = analyse_avx2;
#endif
}

int history_slots(const t_spectral *s) { return s->lag + 1; }

void clear_state(t_spectral *s) {
  for (int b = 0; b < kSpectralBands; ++b) s->y1[b] = s->y2[b] = s->power[b] = 0.0f;
  s->x1 = s->x2 = 0.0f;
  const int slots = history_slots(s);
  for (int i = 0; i < slots * kSpectralSlot; ++i)
    s->history[i] = i % kSpectralSlot >= kSpectralBands ? kFloorDb : kNoReference;  // maxima, then levels
  // the latest slot is the state before the first block: every maximum at the floor; the others,
  // `lag` blocks ago and earlier, count no rise
  s->peak = s->history + static_cast<std::size_t>(slots - 1) * kSpectralSlot;
  s->level = s->peak + kSpectralBands;
  for (int b = 0; b < kSpectralBands; ++b) s->peak[b] = kFloorDb;
  s->histpos = 0;
  for (int i = 0; i < s->backmax; ++i) s->recent[i] = 0.0f;
  s->recentpos = 0;
  s->back = 0;
  s->average = 0.0f;
  s->strength = 0.0f;
  s->warmup = s->warmupblocks;
  s->fresh = 0;
}

// Filter state that met a NaN, an infinity or a value too large to square starts again from
// silence; state that has decayed to almost nothing becomes exactly 0, so that it never turns
// denormal.
void tidy_filters(t_spectral *s) {
  // Most blocks leave the state far inside both bounds, which a sum of the magnitudes in another
  // order shows at less cost: sums of fifty of them in any two orders are within a few millionths
  // of each other, and a NaN or an infinity makes the quick sum fail both tests as well.
  const lanes4 magnitude = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  bands4 quick = {s->x1, s->x2, 0.0f, 0.0f};
  quick = (bands4)((lanes4)quick & magnitude);
#pragma GCC unroll 8
  for (int b = 0; b < kSpectralBands; b += 4) {
    bands4 y1, y2;
    load(y1, s->y1 + b);
    load(y2, s->y2 + b);
    quick = quick + ((bands4)((lanes4)y1 & magnitude) + (bands4)((lanes4)y2 & magnitude));
  }
  const float total = (quick[0] + quick[1]) + (quick[2] + quick[3]);
  if (total >= 2.0f * kTiny && total <= 0.5f * kHuge) return;
  float sum = std::fabs(s->x1) + std::fabs(s->x2);
  for (int b = 0; b < kSpectralBands; ++b) sum += std::fabs(s->y1[b]) + std::fabs(s->y2[b]);
  if (!(sum <= kHuge)) {
    s->x1 = s->x2 = 0.0f;
    for (int b = 0; b < kSpectralBands; ++b) s->y1[b] = s->y2[b] = s->power[b] = 0.0f;
    return;
  }
  if (sum < kTiny) {
    s->x1 = s->x2 = 0.0f;
    for (int b = 0; b < kSpectralBands; ++b) s->y1[b] = s->y2[b] = 0.0f;
  }
}

}  // namespace

int spectral_lookback_blocks(float sr, int n) {
  const double rate = (std::isfinite(sr) && sr > 0.0f) ? static_cast<double>(sr) : kDefaultRate;
  if (n < 1) n = 1;
  const double blocks = std::floor(kSpectralLookBackMs * rate / (1000.0 * n));
  return blocks < 1.0e6 ? static_cast<int>(blocks) : 1000000;
}

t_spectral *spectral_prepare(t_spectral *old, float sr, int n) {
  choose_analyse();
  const double rate = (std::isfinite(sr) && sr > 0.0f) ? static_cast<double>(sr) : kDefaultRate;
  if (n < 1) n = 1;
  const double blocks_per_ms = rate / (1000.0 * n);
  const double lagblocks = std::floor(kLagMs * blocks_per_ms + 0.5);
  const int lag = lagblocks < 1.0e6 ? static_cast<int>(lagblocks) : 1000000;
  const int backmax = spectral_lookback_blocks(sr, n);
  const std::size_t bytes = sizeof(t_spectral) +
                            static_cast<std::size_t>(lag + 1) * kSpectralSlot * sizeof(float) +
                            static_cast<std::size_t>(n) * sizeof(t_sample) +
                            static_cast<std::size_t>(backmax) * sizeof(float);
  t_spectral *s = old;
  if (!s || s->bytes != bytes) {
    spectral_free(old);
    s = static_cast<t_spectral *>(getbytes(bytes));
    if (!s) return nullptr;
    s->bytes = bytes;
  }
  s->history = reinterpret_cast<float *>(s + 1);
  s->mix = reinterpret_cast<t_sample *>(s->history + static_cast<std::size_t>(lag + 1) * kSpectralSlot);
  s->recent = reinterpret_cast<float *>(s->mix + n);
  s->backmax = backmax;
  s->blocksize = n;
  s->lag = lag;
  // until the first block starts the state over: the latest maxima and levels at the floor
  s->peak = s->history + static_cast<std::size_t>(lag) * kSpectralSlot;
  s->level = s->peak + kSpectralBands;
  for (int b = 0; b < kSpectralBands; ++b) s->peak[b] = s->level[b] = kFloorDb;
  const int squared = n >= 2 ? n / 2 : 1;  // the samples of a block whose squares are summed
  for (int b = 0; b < kSpectralBands; ++b) {
    const double fc = kLowestBandHz * std::exp2(b / kBandsPerOctave);
    if (fc >= kHighestShare * rate) {
      s->scale[b] = s->a1[b] = s->a2[b] = s->smooth[b] = 0.0f;
      continue;
    }
    const double w = 2.0 * M_PI * fc / rate;
    const double alpha = std::sin(w) / (2.0 * kBandQ);
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0;
    double a1 = -2.0 * std::cos(w) / a0;
    // the squares are taken times a1^2: a band centred at a quarter of the rate, where a1 would
    // vanish, moves by at most a twelve-thousandth of the rate
    if (std::fabs(a1) < kLeastFeedback) a1 = a1 < 0.0 ? -kLeastFeedback : kLeastFeedback;
    const float na1 = static_cast<float>(-a1);
    s->a1[b] = na1;
    s->a2[b] = static_cast<float>(-(1.0 - alpha) / a0);
    s->scale[b] = static_cast<float>(b0 * b0 / (static_cast<double>(na1) * na1 * squared));
    const double tau = std::fmax(kSmoothMinMs / 1000.0, kSmoothCycles / fc);
    s->smooth[b] = static_cast<float>(1.0 - std::exp(-n / (tau * rate)));
  }
  s->decay = static_cast<float>(kPeakDecayDbPerS / 1000.0 / blocks_per_ms);
  s->least[0] = kFloorDb;
  s->least[1] = kRiseDeadDb;
  s->least[2] = kFallDeadDb;
  s->avgcoef = static_cast<float>(1.0 - std::exp(-1.0 / (kAverageMs * blocks_per_ms)));
  const double warm = std::ceil(kWarmupMs * blocks_per_ms);
  s->warmupblocks = lag + (warm < 1.0e6 ? static_cast<int>(warm) : 1000000);
  s->fresh = 1;
  return s;
}

void spectral_free(t_spectral *s) {
  if (s) freebytes(s, s->bytes);
}

bool spectral_block(t_spectral *s, const t_sample *in, int n, float thresh, float adapt) {
  if (s->fresh) clear_state(s);
  // the oldest slot, `lag` blocks before the previous one, becomes this block's
  float *then = s->history + static_cast<std::size_t>(s->histpos) * kSpectralSlot;
  s->histpos = (s->histpos + 1 == history_slots(s)) ? 0 : s->histpos + 1;

  const double rises = analyse(s, in, n, then);
  s->peak = then;
  s->level = then + kSpectralBands;
  const double falls = static_cast<double>(s->fallen);
  const double strength =
      rises + kFallWeight * (falls < kFallsPerRise * rises ? falls : kFallsPerRise * rises);
  tidy_filters(s);
  const double bar = static_cast<double>(thresh) + static_cast<double>(adapt) * s->average;
  const bool onset = s->warmup == 0 && strength > bar;
  const double cap = kAverageCap * bar;  // NaN with an infinite fluxadapt: then no cap
  const double into = cap < strength ? cap : strength;
  s->average = static_cast<float>(s->average + s->avgcoef * (into - s->average));
  if (s->warmup > 0) s->warmup--;
  s->strength = static_cast<float>(strength);
  // where the onset began: back over the blocks before this one while their strength was above a
  // share of the bar or their bands fell by more than another share of it (each block's change
  // is kept as the larger of the two in units of the bar: strength / kBackShare, falls /
  // kBackFallShare)
  s->back = 0;
  if (onset) {
    int i = s->recentpos;
    while (s->back < s->backmax) {
      i = (i == 0 ? s->backmax : i) - 1;
      if (!(static_cast<double>(s->recent[i]) > bar)) break;
      s->back++;
    }
  }
  if (s->backmax > 0) {
    const double rose = strength / kBackShare, fell = falls / kBackFallShare;
    s->recent[s->recentpos] = static_cast<float>(rose > fell ? rose : fell);
    s->recentpos = (s->recentpos + 1 == s->backmax) ? 0 : s->recentpos + 1;
  }
  return onset;
}

bool spectral_block_mix(t_spectral *s, const t_sample *const *ins, int count, int n, float thresh,
                        float adapt) {
  if (count == 1) return spectral_block(s, ins[0], n, thresh, adapt);
  const double scale = count > 0 ? 1.0 / count : 0.0;
  for (int k = 0; k < n; ++k) {
    double sum = 0.0;
    for (int c = 0; c < count; ++c) sum += static_cast<double>(sample_of(ins[c][k]));
    s->mix[k] = static_cast<t_sample>(static_cast<float>(sum * scale));
  }
  return spectral_block(s, s->mix, n, thresh, adapt);
}

}  // namespace kerf
