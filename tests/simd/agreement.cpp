// Drives both objects through many seeded random scenarios (speeds, cue points, tails, block sizes,
// ring contents with -0, denormals, infinities and huge values; recorder input with NaN, infinities
// and bursts) and prints a hash of every output sample, report and ring word. Built twice, with the
// AVX2 loops and with the scalar loops only: the two programs must print the same line.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "hostdouble.h"
#include "player/kerfvoice.h"
#include "recorder/kerfgrab.h"

using namespace kerf::hostdouble;

namespace {

struct Hash {
  std::uint64_t h = 1469598103934665603ull;
  long values = 0;
  void add(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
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

float odd_value(Rng &rng) {
  switch (rng.integer(0, 40)) {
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

void player_scenario(unsigned seed, bool ieee, Hash &hash) {
  Rng rng(seed);
  Host host;
  const int ringsize = start_host(host, rng, ieee, 3);
  std::vector<float> ring(static_cast<std::size_t>(ringsize) + 1);
  for (float &x : ring) x = odd_value(rng);
  ring[static_cast<std::size_t>(ringsize)] = ring[0];
  host.setArrayValues("ring", ring);
  auto *voice = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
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
}

void recorder_scenario(unsigned seed, bool ieee, Hash &hash) {
  Rng rng(seed);
  Host host;
  start_host(host, rng, ieee, 2);
  auto *grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  const int n = 1 << rng.integer(0, 10);
  host.dspOn(n, rng.integer(0, 3) ? 44100 : 8000);
  double amp = 0;
  std::vector<t_sample> in(static_cast<std::size_t>(n));
  for (int t = 0; t < 400; ++t) {
    if (rng.integer(0, 30) == 0) amp = rng.real(0, 1);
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
  for (int outlet = 0; outlet < 3; ++outlet)
    for (const OutletEvent &e : host.events(grab, outlet)) {
      hash.add(static_cast<float>(e.value));
      hash.add(static_cast<float>(e.tick));
    }
  const t_word *words = host.arrayWords("ring");
  for (std::size_t i = 0; i < host.arrayLength("ring"); ++i) hash.add(words[i].w_float);
}

}  // namespace

int main(int argc, char **argv) {
  const unsigned scenarios = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 150;
  Hash hash;
  for (bool ieee : {false, true})
    for (unsigned seed = 0; seed < scenarios; ++seed) {
      player_scenario(seed, ieee, hash);
      recorder_scenario(seed, ieee, hash);
    }
  std::printf("%016llx over %ld values\n", static_cast<unsigned long long>(hash.h), hash.values);
  return 0;
}
