// Drives both objects through many seeded random scenarios (speeds, cue points, tails, block sizes,
// ring contents with -0, denormals, infinities, NaNs with payloads and huge values, now everywhere,
// now rare, now none; recorder input with NaN, infinities, denormals, silence and bursts), in
// flush-to-zero and in IEEE mode, and prints a hash of every output sample, report and ring word.
// Built once per variant of the block loops (scalar only, portable vector, AVX2 where the
// processor has it): every build must print the same line. The variant that ran goes to stderr.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/loops.h"
#include "hostdouble.h"
#include "player/kerfvoice.h"
#include "recorder/kerfgrab.h"

using namespace kerf::hostdouble;

namespace {

// Where two different NaNs meet in one operation (two NaN payloads in the ring, or a NaN and the
// NaN that an infinity minus an infinity makes), which of them comes out is the operand order of the
// instruction, which the compiler chooses for each loop on its own: there `anynan` is set and a NaN
// counts as any NaN. Elsewhere every bit counts, a NaN's sign and payload too.
struct Hash {
  std::uint64_t h = 1469598103934665603ull;
  long values = 0;
  bool anynan = false;
  void add(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    if (anynan && std::isnan(x)) u = 0x7FC00000u;
    h = (h ^ u) * 1099511628211ull;
    ++values;
  }
};

struct Rng {
  std::mt19937 gen;
  explicit Rng(unsigned seed) : gen(seed) {}
  double real(double a, double b) { return std::uniform_real_distribution<double>(a, b)(gen); }
  int integer(int a, int b) { return std::uniform_int_distribution<int>(a, b)(gen); }
};

float from_bits(std::uint32_t u) {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

float odd_value(Rng &rng) {
  switch (rng.integer(0, 44)) {
    case 41: return from_bits(0x7FC00000u | static_cast<std::uint32_t>(rng.integer(1, 0x3FFFFF)));
    case 42: return from_bits(0xFF800000u | static_cast<std::uint32_t>(rng.integer(1, 0x7FFFFF)));
    case 43: return -INFINITY;
    case 44: return 1e20f;
    case 0: return -0.0f;
    case 1: return 1e-40f;
    case 2: return -1e-40f;
    case 3: return 1e-30f;
    case 4: return INFINITY;
    case 5: return 3e38f;
    case 6: return -3e38f;
    case 7: return 0.0f;
    default: return static_cast<float>(rng.real(-1, 1));
  }
}

// A loaded host in the float mode asked for, with a ring array of 2^lowest ... 2^12 samples plus
// the guard point and up to two spare elements; returns the ring length N.
int start_host(Host &host, Rng &rng, bool ieee, int lowest) {
  if (ieee) host.setFloatMode(FloatMode::Ieee);
  host.load();
  const int ringsize = 1 << rng.integer(lowest, 12);
  host.createArray("ring", static_cast<std::size_t>(ringsize + 1 + rng.integer(0, 2)));
  return ringsize;
}

// voices 0: a player without "-voices"; else one of that many voices, whose voices after the first
// add their blocks to the outlet (in place, or through the scratch block)
void player_scenario(unsigned seed, bool ieee, Hash &hash, int voices = 0) {
  Rng rng(seed);
  Host host;
  const int ringsize = start_host(host, rng, ieee, 3);
  std::vector<float> ring(static_cast<std::size_t>(ringsize) + 1);
  // Odd values everywhere, one in a few hundred, or none (a ring as the recorder writes it).
  const int oddness = rng.integer(0, 2);
  for (float &x : ring)
    x = oddness == 0 || (oddness == 1 && rng.integer(0, 300) == 0) ? odd_value(rng)
        : rng.integer(0, 50) == 0 ? 0.0f : static_cast<float>(rng.real(-1, 1));
  ring[static_cast<std::size_t>(ringsize)] = ring[0];
  host.setArrayValues("ring", ring);
  std::uint32_t nan = 0;
  bool nans = false, infinities = false;
  for (float x : ring) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    infinities = infinities || std::isinf(x);
    nans = nans || (std::isnan(x) && nan != 0 && u != nan);
    if (std::isnan(x)) nan = u;
  }
  hash.anynan = nans || (infinities && nan != 0);
  auto *voice = voices ? reinterpret_cast<t_kerfvoice_tilde *>(
                             host.createObject("kerfvoice~", {"-voices", std::to_string(voices), "ring"}))
                       : host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
  host.send(voice, "interrupt", {1});
  host.send(voice, "compensation", {static_cast<t_float>(rng.real(0, 1))});
  host.dspOn(1 << rng.integer(0, 10), 44100);
  const float speeds[] = {1, -1, 1, -1, 0.5f, -0.73f, 2, -2, 1.0001f, 0.125f, 3.3f};
  for (int t = 0; t < 60; ++t) {
    if (rng.integer(0, 2) == 0) {
      host.sendFloat(voice, speeds[rng.integer(0, 10)]);
      const float start = rng.integer(0, 3) ? static_cast<float>(rng.integer(0, ringsize - 1))
                                            : static_cast<float>(rng.real(0, ringsize));
      host.sendList(voice, {start, static_cast<t_float>(rng.integer(0, ringsize - 1))}, 1);
    }
    host.tick();
    for (float x : host.output(voice)) hash.add(x);
  }
  hash.anynan = false;
}

// A recorder's reports (value and tick of each) and every word of its ring.
void hash_recorder(Host &host, const t_kerfgrab_tilde *grab, Hash &hash) {
  for (int outlet = 0; outlet < 3; ++outlet)
    for (const OutletEvent &e : host.events(grab, outlet)) {
      hash.add(static_cast<float>(e.value));
      hash.add(static_cast<float>(e.tick));
    }
  const t_word *words = host.arrayWords("ring");
  for (std::size_t i = 0; i < host.arrayLength("ring"); ++i) hash.add(words[i].w_float);
}

void recorder_scenario(unsigned seed, bool ieee, Hash &hash) {
  Rng rng(seed);
  Host host;
  start_host(host, rng, ieee, 2);
  auto *grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  const int n = 1 << rng.integer(0, 10);
  host.dspOn(n, rng.integer(0, 3) ? 44100 : 8000);
  // the spectral detector in every other scenario, switched on and off while it runs in some:
  // chosen by the seed alone, so that the random draws stay those of the level scenarios
  auto detector = [&](const char *name) {
    t_atom a;
    SETSYMBOL(&a, gensym(name));
    host.sendAtoms(grab, "detector", {a});
  };
  if (seed & 1) detector("spectral");
  double amp = 0;
  std::vector<t_sample> in(static_cast<std::size_t>(n));
  for (int t = 0; t < 400; ++t) {
    if ((seed & 3) == 3 && t % 100 == 50) detector(t % 200 == 50 ? "level" : "spectral");
    if (rng.integer(0, 30) == 0) {
      const int kind = rng.integer(0, 5);
      amp = kind == 0 ? 0.0 : kind == 1 ? 1e-39 : rng.real(0, 1);  // silence, denormals, sound
    }
    if (rng.integer(0, 50) == 0) host.send(grab, "start", {});
    for (t_sample &x : in) {
      amp *= 0.999;
      const int r = rng.integer(0, 2000);
      x = r == 0 ? NAN : r == 1 ? INFINITY : r == 2 ? 1e-40f : r == 3 ? -0.0f : r == 4 ? 1e30f
                                                                  : static_cast<float>(amp * rng.real(-1, 1));
    }
    host.setInput(grab, in);
    host.tick();
  }
  hash_recorder(host, grab, hash);
}

// The spectral detector at one block size and rate: every block's onset strength, sum of falls,
// look-back, band maxima and levels, and the recorder's reports and ring (its starts placed back
// over a look-back buffer that may hold more blocks than the ring). The input runs through
// silence, steady and swelling tones, noise bursts, clicks and odd values (NaN, infinities,
// denormals, 1e30) in stretches of a few blocks.
void spectral_scenario(unsigned seed, int n, float rate, bool ieee, Hash &hash) {
  Rng rng(seed);
  Host host;
  start_host(host, rng, ieee, 2);
  auto *grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  t_atom a;
  SETSYMBOL(&a, gensym("spectral"));
  host.sendAtoms(grab, "detector", {a});
  host.dspOn(n, rate);
  const int blocks = std::max(40, 16384 / n);
  std::vector<t_sample> in(static_cast<std::size_t>(n));
  int kind = 0, left = 0;
  double amp = 0, freq = 0, phase = 0;
  for (int t = 0; t < blocks; ++t) {
    if (left-- <= 0) {
      kind = rng.integer(0, 6);
      left = rng.integer(0, 3) ? rng.integer(1, std::max(1, 4096 / n)) : 0;
      amp = kind == 1 ? 1e-39 : rng.real(0, 1);
      freq = rng.real(0, 0.5);
    }
    for (t_sample &x : in) {
      phase += freq;
      const double tone = std::sin(6.283185307179586 * phase);
      switch (kind) {
        case 0: x = 0.0f; break;                                                          // silence
        case 1: x = static_cast<float>(amp * tone); break;                                // denormals
        case 2: x = static_cast<float>(amp * tone); break;                                // a steady tone
        case 3: amp = std::min(1.0, amp * 1.001 + 1e-6); x = static_cast<float>(amp * tone); break;  // swelling
        case 4: x = static_cast<float>(amp * rng.real(-1, 1)); break;                     // noise
        case 5: x = rng.integer(0, 200) == 0 ? static_cast<float>(amp) : 0.0f; break;      // clicks
        default: x = odd_value(rng); break;                                                // NaN, inf, 1e30 ...
      }
    }
    if (rng.integer(0, 60) == 0) host.send(grab, "start", {});
    host.setInput(grab, in);
    host.tick();
    const kerf::t_spectral *s = grab->x_spectral;
    if (!s) continue;
    hash.add(s->strength);
    hash.add(s->fallen);
    hash.add(static_cast<float>(s->back));
    for (int b = 0; b < kerf::kSpectralBands; ++b) {
      hash.add(s->peak[b]);
      hash.add(s->level[b]);
      hash.add(s->power[b]);
    }
  }
  hash_recorder(host, grab, hash);
}

// Flush-to-zero on ARM for the scope of a scenario run in that mode: the host double switches the
// mode only on x86 (MXCSR), and Pd on ARM runs with it too when built with fast-math (as Debian's
// is). Bit 24 of FPCR (arm64) or FPSCR (armv7) flushes denormal inputs and results to zero.
class ArmFlushToZero {
 public:
  explicit ArmFlushToZero(bool on) {
#if defined(__aarch64__)
    std::uint64_t v;
    __asm__ volatile("mrs %0, fpcr" : "=r"(v));
    saved_ = v;
    v = on ? (v | (1u << 24)) : (v & ~std::uint64_t{1u << 24});
    __asm__ volatile("msr fpcr, %0" : : "r"(v));
#elif defined(__arm__) && defined(__ARM_FP)
    std::uint32_t v;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(v));
    saved_ = v;
    v = on ? (v | (1u << 24)) : (v & ~(1u << 24));
    __asm__ volatile("vmsr fpscr, %0" : : "r"(v));
#else
    (void)on;
#endif
  }
  ~ArmFlushToZero() {
#if defined(__aarch64__)
    __asm__ volatile("msr fpcr, %0" : : "r"(saved_));
#elif defined(__arm__) && defined(__ARM_FP)
    const std::uint32_t v = static_cast<std::uint32_t>(saved_);
    __asm__ volatile("vmsr fpscr, %0" : : "r"(v));
#endif
  }
  ArmFlushToZero(const ArmFlushToZero &) = delete;
  ArmFlushToZero &operator=(const ArmFlushToZero &) = delete;

 private:
  std::uint64_t saved_ = 0;
};

}  // namespace

// agreement [SCENARIOS [-v]]: -v also prints the hash after each scenario, to find the first
// one where two builds part.
int main(int argc, char **argv) {
  const unsigned scenarios = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 150;
  const bool verbose = argc > 2 && std::strcmp(argv[2], "-v") == 0;
  Hash hash;
  for (bool ieee : {false, true})
    for (unsigned seed = 0; seed < scenarios; ++seed) {
      const ArmFlushToZero mode(!ieee);
      player_scenario(seed, ieee, hash);
      if (verbose) std::printf("player %u %s %016llx\n", seed, ieee ? "ieee" : "ftz", static_cast<unsigned long long>(hash.h));
      player_scenario(seed, ieee, hash, 4);
      if (verbose) std::printf("voices %u %s %016llx\n", seed, ieee ? "ieee" : "ftz", static_cast<unsigned long long>(hash.h));
      recorder_scenario(seed, ieee, hash);
      if (verbose) std::printf("recorder %u %s %016llx\n", seed, ieee ? "ieee" : "ftz", static_cast<unsigned long long>(hash.h));
    }
  // the spectral detector at every block size Pd makes up to 4096 and at odd rates
  const float rates[] = {1, 8000, 11025, 22050, 40960, 44100, 96000, 192000, 1.0e6f};
  for (bool ieee : {false, true}) {
    const ArmFlushToZero mode(!ieee);
    unsigned seed = 0;
    for (float rate : rates)
      for (int n = 1; n <= 4096; n *= 2) {
        spectral_scenario(seed++, n, rate, ieee, hash);
        if (verbose)
          std::printf("spectral %d %g %s %016llx\n", n, static_cast<double>(rate), ieee ? "ieee" : "ftz",
                      static_cast<unsigned long long>(hash.h));
      }
  }
  std::printf("%016llx over %ld values\n", static_cast<unsigned long long>(hash.h), hash.values);
  std::fprintf(stderr, "block loops: %s\n", kerf::loops_name());
  return 0;
}
