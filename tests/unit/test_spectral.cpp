// The spectral detector's band levels (recorder/spectral.h) on their own: a steady tone at a band's
// centre reads as its own level in that band, whatever the block size; and what its onset strength
// leaves out. Runs in the host double, which provides getbytes and counts the allocations of the
// block routine.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hostdouble.h"
#include "recorder/spectral.h"

namespace {

constexpr double kRate = 44100.0;

// The centre of band b: 80 Hz and a third of an octave up for every band.
double centre(int b) { return 80.0 * std::exp2(b / 3.0); }

// A sine of amplitude a has the mean power a^2 / 2; the band-pass filters pass their centre
// frequency at unit gain, and a band level is 100 + 10 log10(power) dB.
double tone_level(double a) { return 100.0 + 10.0 * std::log10(a * a / 2.0); }

// The levels of band `band` at the end of every block of n samples, for 0.6 s of a sine of
// amplitude a at its centre frequency.
std::vector<float> levels(int band, int n, double a) {
  kerf::hostdouble::Host host;
  kerf::t_spectral *s = kerf::spectral_prepare(nullptr, static_cast<float>(kRate), n);
  EXPECT_NE(s, nullptr);
  std::vector<float> out;
  if (!s) return out;
  const long blocks = static_cast<long>(0.6 * kRate) / n;
  std::vector<t_sample> in(static_cast<std::size_t>(n));
  const double w = 2.0 * M_PI * centre(band) / kRate;
  const kerf::hostdouble::Allocations before = host.allocations();
  for (long k = 0; k < blocks; ++k) {
    for (int i = 0; i < n; ++i) in[i] = static_cast<t_sample>(a * std::sin(w * static_cast<double>(k * n + i)));
    kerf::spectral_block(s, in.data(), n, 8.0f, 3.5f);
    out.push_back(s->level[band]);
  }
  const kerf::hostdouble::Allocations after = host.allocations();
  EXPECT_EQ(after.getbytes, before.getbytes);
  EXPECT_EQ(after.resizebytes, before.resizebytes);
  kerf::spectral_free(s);
  EXPECT_EQ(host.liveBytes(), 0u);
  return out;
}

// The band powers are sums of the squares of every second output (of the only one in a block of
// one). Within a block of 64 the squares of a tone at the centre of band 21 (10.16 kHz, near a
// quarter of the rate, where squares taken every second sample beat with the tone) sum to within
// 12.7 % of the mean (a sum of 32 cosines of the beat, at most 1 / sin(pi 0.0785) = 4.07 of them
// out of 32); in blocks of two the smoothing over 1 ms leaves 9.2 % of the beat; everywhere else
// less: 0.6 dB covers every case (10 log10(1 - 0.127) = -0.59 dB). The filters have settled after
// 0.6 s (the slowest, at 80 Hz, 5.3 Hz wide, within 60 ms a time constant); the last 0.1 s counts.
TEST(SpectralBands, ASteadyToneReadsAsItsLevelInItsBandAtEveryBlockSize) {
  const double a = 0.1;
  const double expected = tone_level(a);  // 76.99 dB
  for (int band : {0, 9, 15, 21, 22}) {
    for (int n : {1, 2, 8, 64, 1024}) {
      SCOPED_TRACE("band " + std::to_string(band) + ", block " + std::to_string(n));
      const std::vector<float> got = levels(band, n, a);
      const std::size_t last = static_cast<std::size_t>(0.1 * kRate / n + 1);
      ASSERT_GT(got.size(), last);
      for (std::size_t k = got.size() - last; k < got.size(); ++k)
        ASSERT_NEAR(got[k], expected, 0.6) << "block " << k;
    }
  }
}

// A tone an octave away from a band stays far below its level there (quality 15: a fifteenth of
// the centre wide at -3 dB, an octave off about 27 dB down), so that a band hears the partial it
// is tuned to rather than its neighbours.
TEST(SpectralBands, AToneAnOctaveAwayIsFarBelowItsLevelThere) {
  const double a = 0.1;
  for (int n : {2, 64}) {
    SCOPED_TRACE("block " + std::to_string(n));
    kerf::hostdouble::Host host;
    kerf::t_spectral *s = kerf::spectral_prepare(nullptr, static_cast<float>(kRate), n);
    ASSERT_NE(s, nullptr);
    std::vector<t_sample> in(static_cast<std::size_t>(n));
    const double w = 2.0 * M_PI * centre(12) / kRate;  // 1280 Hz; band 9 is 640 Hz, band 15 2560 Hz
    const long blocks = static_cast<long>(0.3 * kRate) / n;
    for (long k = 0; k < blocks; ++k) {
      for (int i = 0; i < n; ++i) in[i] = static_cast<t_sample>(a * std::sin(w * static_cast<double>(k * n + i)));
      kerf::spectral_block(s, in.data(), n, 8.0f, 3.5f);
    }
    EXPECT_NEAR(s->level[12], tone_level(a), 0.6);
    EXPECT_LT(s->level[9], tone_level(a) - 20.0);
    EXPECT_LT(s->level[15], tone_level(a) - 20.0);
    kerf::spectral_free(s);
  }
}

// A tone that wavers by +-0.5 dB at 6 Hz (a singer's or a bow's vibrato in its loudness) changes
// every band level by at most 0.5 dB * 2 pi * 6 Hz * 12 ms = 0.23 dB from one comparison to the
// next (the bands are linear: each passes the tone at a gain of its own, so each level moves by as
// many dB as the tone's), below the 1 dB a band must rise and the 0.5 dB it must fall by to count:
// the strength is 0 in every block, and even at the lowest bar (fluxthresh 1, fluxadapt 0) no block
// is an onset. A tone at 1378.125 Hz has two periods in each block of 64 (sixteen of the squares
// summed to a period), so that a steady tone's band powers are the same in every block; after
// 0.5 s the filters and the smoothing have settled (the slowest within 60 ms a time constant). A
// second tone an octave up (2756.25 Hz, 1.3 semitones above the band at 2560 Hz, 8 dB down there,
// where the first tone is 26 dB down) is an onset within 10 ms of its start.
TEST(SpectralStrength, AWaverBelowABandsMarginIsNoOnsetANewNoteIs) {
  const int n = 64;
  const double a = 0.25;
  kerf::hostdouble::Host host;
  kerf::t_spectral *s = kerf::spectral_prepare(nullptr, static_cast<float>(kRate), n);
  ASSERT_NE(s, nullptr);
  std::vector<t_sample> in(static_cast<std::size_t>(n));
  const double w = 2.0 * M_PI * (2.0 * kRate / n) / kRate;
  const long settled = static_cast<long>(0.5 * kRate) / n, changed = static_cast<long>(1.5 * kRate) / n;
  long found = -1;
  for (long k = 0; k < changed + static_cast<long>(0.1 * kRate) / n; ++k) {
    for (int i = 0; i < n; ++i) {
      const double t = static_cast<double>(k * n + i);
      const double waver = k < settled ? 0.0 : 0.5 * std::sin(2.0 * M_PI * 6.0 * (t / kRate - 0.5));
      double v = a * std::pow(10.0, waver / 20.0) * std::sin(w * t);
      if (k >= changed) v += a * std::sin(2.0 * w * t);
      in[i] = static_cast<t_sample>(v);
    }
    const bool onset = kerf::spectral_block(s, in.data(), n, 1.0f, 0.0f);
    if (k >= settled && k < changed) {
      ASSERT_EQ(s->strength, 0.0f) << "block " << k;
      ASSERT_FALSE(onset) << "block " << k;
    }
    if (k >= changed && onset && found < 0) found = k;
  }
  EXPECT_GE(found, changed);
  EXPECT_LE(found, changed + static_cast<long>(0.01 * kRate) / n);
  kerf::spectral_free(s);
}

}  // namespace
