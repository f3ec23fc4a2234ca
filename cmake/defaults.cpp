// Writes every default, floor and limit of kerfgrab~ and kerfvoice~, as the headers define them, as
// one JSON object to the file named (or to the standard output): the build writes
// BUILD/kerf-defaults.json, for the tools and tests that need the objects' numbers without
// retyping them (tools/kerftools/defaults.json is a copy of it, checked against it by the build's
// tests). Floats with 7 significant digits, which give back the decimal each is written as.
// A new number is one line below: number() for a limit, setting() for a message's default.
#include <cstdio>

#include "common/ringargs.h"
#include "player/kerfvoice.h"
#include "recorder/kerfgrab.h"
#include "recorder/spectral.h"

namespace {

double f(float v) { return static_cast<double>(v); }

// Members of the objects being written, one a line, each after a comma but the first.
int depth = 0;
bool first = true;

void member(const char *name) {
  std::printf("%s\n%*s\"%s\": ", first ? "" : ",", 2 * depth, "", name);
  first = false;
}

void open(const char *name) {
  member(name);
  std::printf("{");
  ++depth;
  first = true;
}

void close() {
  --depth;
  std::printf("\n%*s}", 2 * depth, "");
  first = false;
}

void number(const char *name, double value) {
  member(name);
  std::printf("%.7g", value);
}

void number(const char *name, int value) {
  member(name);
  std::printf("%d", value);
}

// One setting: its default and, where it has one, its floor (the ceiling too, where one is given).
void setting(const char *name, double value, const float *floor = nullptr, const float *ceiling = nullptr) {
  member(name);
  std::printf("{\"default\": %.7g", value);
  if (floor) std::printf(", \"floor\": %.7g", f(*floor));
  if (ceiling) std::printf(", \"ceiling\": %.7g", f(*ceiling));
  std::printf("}");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && !std::freopen(argv[1], "w", stdout)) return 1;
  const float zero = 0, one = 1, most = kerf::kMemoryMax;
  std::printf("{");
  depth = 1;
  member("version");
  std::printf("\"%s\"", KERF_VERSION);
  number("max_rings", kerf::kMaxRings);

  open("kerfgrab~");
  number("hold_per_second", kerf::kHoldPerSecond);
  number("window_offset", kerf::kWindowOffset);
  number("fluxgate", f(kerf::kFluxGateDefault));
  number("spectral_bands", kerf::kSpectralBands);
  number("lookback_ms", kerf::kSpectralLookBackMs);
  setting("attackthresh", f(kerf::kAttackThreshDefault), &kerf::kAttackThreshFloor);
  setting("attackstep", f(kerf::kAttackStepDefault), &kerf::kAttackStepFloor);
  setting("silencethresh", f(kerf::kSilenceThreshDefault), &kerf::kSilenceThreshFloor);
  setting("timeconstant", f(kerf::kTimeConstantDefault));
  setting("fluxthresh", f(kerf::kFluxThreshDefault), &kerf::kFluxThreshFloor);
  setting("fluxadapt", f(kerf::kFluxAdaptDefault), &kerf::kFluxAdaptFloor);
  setting("memory", kerf::kMemoryDefault, &zero, &most);
  close();

  open("kerfvoice~");
  number("gain_floor", f(kerf::kGainFloor));
  number("tail_max", kerf::kTailMax);
  number("segment_max", kerf::kSegmentMax);
  number("max_voices", kerf::kMaxVoices);
  setting("minspeed", f(kerf::kMinSpeedDefault));
  setting("compensation", f(kerf::kCompensationDefault), &zero, &one);
  setting("interrupt", kerf::kInterruptDefault);
  close();

  std::printf("\n}\n");
  return 0;
}
