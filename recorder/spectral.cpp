#include "recorder/spectral.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/ringtable.h"

namespace kerf {

namespace {

constexpr double kLowestBandHz = 80.0;   // centre of the lowest band; each next band half an octave up
constexpr double kBandsPerOctave = 2.0;
constexpr double kBandQ = 3.0;           // band-pass quality: about half an octave wide at -3 dB
constexpr double kHighestShare = 0.45;   // bands centred above this share of the rate stay silent
constexpr double kSmoothCycles = 4.0;    // band powers are smoothed over this many periods ...
constexpr double kSmoothMinMs = 1.0;     // ... but never over less than this
constexpr double kPeakDecayDbPerS = 300.0;  // how fast a band's maximum falls
constexpr double kLagMs = 12.0;          // a band level is compared with its maximum this long ago
constexpr double kAverageMs = 100.0;     // time constant of the average onset strength
constexpr double kWarmupMs = 50.0;       // no onset this long (plus the lag) after a reset
constexpr float kFloorDb = 30.0f;        // band levels below this count as this
constexpr float kNoReference = 1.0e4f;   // history before a reset's first blocks: no rise counts
constexpr float kTiny = 1.0e-20f;        // filter state below this is cleared at a block's end
constexpr double kDefaultRate = 44100.0;

// Eight bands side by side: one vector operation filters all of them.
constexpr int kLanes = 8;
constexpr int kVectors = kSpectralBands / kLanes;
typedef float bands __attribute__((vector_size(kLanes * sizeof(float))));

// By reference, so that no vector crosses a function boundary by value.
__attribute__((always_inline)) inline void load(bands &v, const float *p) { std::memcpy(&v, p, sizeof v); }
__attribute__((always_inline)) inline void store(float *p, const bands &v) { std::memcpy(p, &v, sizeof v); }

inline float sample_of(t_sample v) { return static_cast<float>(v); }

// The filter bank over one block: band-pass each sample into every band (direct form I, whose
// input difference x - x2 is shared by all bands) and sum each band's squares over the block.
// The sums are left in `sums`.
__attribute__((always_inline)) inline void filter_bank_body(t_spectral *s, const t_sample *in, int n,
                                                            float *sums) {
  bands b0[kVectors], a1[kVectors], a2[kVectors], y1[kVectors], y2[kVectors], acc[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    load(b0[v], s->b0 + v * kLanes);
    load(a1[v], s->a1 + v * kLanes);
    load(a2[v], s->a2 + v * kLanes);
    load(y1[v], s->y1 + v * kLanes);
    load(y2[v], s->y2 + v * kLanes);
    acc[v] = bands{};
  }
  float x1 = s->x1, x2 = s->x2;
  for (int k = 0; k < n; ++k) {
    const float x = sample_of(in[k]);
    const float d = x - x2;
    x2 = x1;
    x1 = x;
    for (int v = 0; v < kVectors; ++v) {
      const bands y = b0[v] * d - a1[v] * y1[v] - a2[v] * y2[v];
      y2[v] = y1[v];
      y1[v] = y;
      acc[v] = acc[v] + y * y;
    }
  }
  for (int v = 0; v < kVectors; ++v) {
    store(s->y1 + v * kLanes, y1[v]);
    store(s->y2 + v * kLanes, y2[v]);
    store(sums + v * kLanes, acc[v]);
  }
  s->x1 = x1;
  s->x2 = x2;
}

void filter_bank_generic(t_spectral *s, const t_sample *in, int n, float *sums) {
  filter_bank_body(s, in, n, sums);
}

#if KERF_HAVE_AVX2
__attribute__((target("avx2"))) void filter_bank_avx2(t_spectral *s, const t_sample *in, int n, float *sums) {
  filter_bank_body(s, in, n, sums);
}
#endif

// Both run the same operations in the same order on each band, so they agree to the bit.
void (*filter_bank)(t_spectral *, const t_sample *, int, float *) = nullptr;

void choose_filter_bank() {
  if (filter_bank) return;
  filter_bank = filter_bank_generic;
#if KERF_HAVE_AVX2
  if (cpu_has_avx2()) filter_bank = filter_bank_avx2;
#endif
}

int history_slots(const t_spectral *s) { return s->lag + 1; }

void clear_state(t_spectral *s) {
  for (int b = 0; b < kSpectralBands; ++b) {
    s->y1[b] = s->y2[b] = s->power[b] = 0.0f;
    s->peak[b] = kFloorDb;
  }
  s->x1 = s->x2 = 0.0f;
  const int slots = history_slots(s);
  for (int i = 0; i < slots * kSpectralBands; ++i) s->history[i] = kNoReference;
  s->histpos = 0;
  s->average = 0.0f;
  s->strength = 0.0f;
  s->warmup = s->warmupblocks;
  s->fresh = 0;
}

// A filter that met a NaN, an infinity or an overflow starts again from silence; state that has
// decayed to almost nothing becomes exactly 0, so that it never turns denormal.
void tidy_state(t_spectral *s) {
  if (!std::isfinite(s->x1) || !std::isfinite(s->x2)) s->x1 = s->x2 = 0.0f;
  for (int b = 0; b < kSpectralBands; ++b) {
    if (!std::isfinite(s->y1[b]) || !std::isfinite(s->y2[b]) || !std::isfinite(s->power[b])) {
      s->y1[b] = s->y2[b] = s->power[b] = 0.0f;
      continue;
    }
    if (std::fabs(s->y1[b]) < kTiny) s->y1[b] = 0.0f;
    if (std::fabs(s->y2[b]) < kTiny) s->y2[b] = 0.0f;
    if (s->power[b] < kTiny) s->power[b] = 0.0f;
  }
}

// 100 + 10 log10(power), at least kFloorDb: log2 from the exponent and a cubic in the mantissa
// (within 0.01 of log2, 0.03 dB), cheaper than the library's logarithm for every band and block.
inline float band_level(float power) {
  if (!(power > 0.0f)) return kFloorDb;
  std::uint32_t bits;
  std::memcpy(&bits, &power, sizeof bits);
  const int exponent = static_cast<int>((bits >> 23) & 0xFFu) - 127;
  bits = (bits & 0x007FFFFFu) | 0x3F800000u;
  float m;
  std::memcpy(&m, &bits, sizeof m);  // 1 <= m < 2
  const float log2m = ((0.15824871f * m - 1.05187502f) * m + 3.04788566f) * m - 2.15427184f;
  const float db = 100.0f + 3.01029996f * (static_cast<float>(exponent) + log2m);
  return db > kFloorDb ? db : kFloorDb;
}

}  // namespace

t_spectral *spectral_prepare(t_spectral *old, float sr, int n) {
  choose_filter_bank();
  const double rate = (std::isfinite(sr) && sr > 0.0f) ? static_cast<double>(sr) : kDefaultRate;
  if (n < 1) n = 1;
  const double blocks_per_ms = rate / (1000.0 * n);
  const double lagblocks = std::floor(kLagMs * blocks_per_ms + 0.5);
  const int lag = lagblocks < 1.0e6 ? static_cast<int>(lagblocks) : 1000000;
  const std::size_t bytes = sizeof(t_spectral) +
                            static_cast<std::size_t>(lag + 1) * kSpectralBands * sizeof(float) +
                            static_cast<std::size_t>(n) * sizeof(t_sample);
  t_spectral *s = old;
  if (!s || s->bytes != bytes) {
    spectral_free(old);
    s = static_cast<t_spectral *>(getbytes(bytes));
    if (!s) return nullptr;
    s->bytes = bytes;
  }
  s->history = reinterpret_cast<float *>(s + 1);
  s->mix = reinterpret_cast<t_sample *>(s->history + static_cast<std::size_t>(lag + 1) * kSpectralBands);
  s->blocksize = n;
  s->lag = lag;
  s->invblock = static_cast<float>(1.0 / n);
  for (int b = 0; b < kSpectralBands; ++b) {
    const double fc = kLowestBandHz * std::exp2(b / kBandsPerOctave);
    if (fc >= kHighestShare * rate) {
      s->b0[b] = s->a1[b] = s->a2[b] = s->smooth[b] = 0.0f;
      continue;
    }
    const double w = 2.0 * M_PI * fc / rate;
    const double alpha = std::sin(w) / (2.0 * kBandQ);
    const double a0 = 1.0 + alpha;
    s->b0[b] = static_cast<float>(alpha / a0);
    s->a1[b] = static_cast<float>(-2.0 * std::cos(w) / a0);
    s->a2[b] = static_cast<float>((1.0 - alpha) / a0);
    const double tau = std::fmax(kSmoothMinMs / 1000.0, kSmoothCycles / fc);
    s->smooth[b] = static_cast<float>(1.0 - std::exp(-n / (tau * rate)));
  }
  s->decay = static_cast<float>(kPeakDecayDbPerS / 1000.0 / blocks_per_ms);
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
  float sums[kSpectralBands];
  filter_bank(s, in, n, sums);
  for (int b = 0; b < kSpectralBands; ++b)
    s->power[b] = s->power[b] + s->smooth[b] * (sums[b] * s->invblock - s->power[b]);
  tidy_state(s);

  const int slots = history_slots(s);
  float *slot = s->history + static_cast<std::size_t>(s->histpos) * kSpectralBands;
  std::memcpy(slot, s->peak, sizeof s->peak);
  s->histpos = (s->histpos + 1 == slots) ? 0 : s->histpos + 1;
  const float *then = s->history + static_cast<std::size_t>(s->histpos) * kSpectralBands;

  double strength = 0.0;
  for (int b = 0; b < kSpectralBands; ++b) {
    const float level = band_level(s->power[b]);
    const double rise = static_cast<double>(level) - static_cast<double>(then[b]);
    if (rise > 0.0) strength += rise;
    const float fallen = s->peak[b] - s->decay;
    s->peak[b] = level > fallen ? level : fallen;
  }
  const bool onset = s->warmup == 0 &&
                     strength > static_cast<double>(thresh) + static_cast<double>(adapt) * s->average;
  s->average = static_cast<float>(s->average + s->avgcoef * (strength - s->average));
  if (s->warmup > 0) s->warmup--;
  s->strength = static_cast<float>(strength);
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
