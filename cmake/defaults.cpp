// Writes every default, floor and limit of kerfgrab~ and kerfvoice~, as the headers define them, as
// one JSON object to the file named (or to the standard output): the build writes
// BUILD/kerf-defaults.json, for the tools and tests that need the objects' numbers without
// retyping them. Floats with 7 significant digits, which give back the decimal each is written as.
#include <cstdio>

#include "common/ringargs.h"
#include "player/kerfvoice.h"
#include "recorder/kerfgrab.h"
#include "recorder/spectral.h"

namespace {

// One setting: its default and, where it has one, its floor (the ceiling too, where one is given).
void setting(const char *name, double value, const double *floor, const double *ceiling, bool last = false) {
  std::printf("    \"%s\": {\"default\": %.7g", name, value);
  if (floor) std::printf(", \"floor\": %.7g", *floor);
  if (ceiling) std::printf(", \"ceiling\": %.7g", *ceiling);
  std::printf("}%s\n", last ? "" : ",");
}

double f(float v) { return static_cast<double>(v); }

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && !std::freopen(argv[1], "w", stdout)) return 1;
  const double attackthresh = f(kerf::kAttackThreshFloor), attackstep = f(kerf::kAttackStepFloor);
  const double silencethresh = f(kerf::kSilenceThreshFloor);
  const double fluxthresh = f(kerf::kFluxThreshFloor), fluxadapt = f(kerf::kFluxAdaptFloor);
  const double zero = 0, one = 1, most = kerf::kMemoryMax;
  std::printf("{\n");
  std::printf("  \"version\": \"%s\",\n", KERF_VERSION);
  std::printf("  \"max_rings\": %d,\n", kerf::kMaxRings);
  std::printf("  \"kerfgrab~\": {\n");
  std::printf("    \"hold_per_second\": %d,\n", kerf::kHoldPerSecond);
  std::printf("    \"window_offset\": %d,\n", kerf::kWindowOffset);
  std::printf("    \"fluxgate\": %.7g,\n", f(kerf::kFluxGateDefault));
  std::printf("    \"spectral_bands\": %d,\n", kerf::kSpectralBands);
  setting("attackthresh", f(kerf::kAttackThreshDefault), &attackthresh, nullptr);
  setting("attackstep", f(kerf::kAttackStepDefault), &attackstep, nullptr);
  setting("silencethresh", f(kerf::kSilenceThreshDefault), &silencethresh, nullptr);
  setting("timeconstant", f(kerf::kTimeConstantDefault), nullptr, nullptr);
  setting("fluxthresh", f(kerf::kFluxThreshDefault), &fluxthresh, nullptr);
  setting("fluxadapt", f(kerf::kFluxAdaptDefault), &fluxadapt, nullptr);
  setting("memory", kerf::kMemoryDefault, &zero, &most, true);
  std::printf("  },\n");
  std::printf("  \"kerfvoice~\": {\n");
  std::printf("    \"gain_floor\": %.7g,\n", f(kerf::kGainFloor));
  std::printf("    \"tail_max\": %d,\n", kerf::kTailMax);
  std::printf("    \"segment_max\": %d,\n", kerf::kSegmentMax);
  std::printf("    \"max_voices\": %d,\n", kerf::kMaxVoices);
  setting("minspeed", f(kerf::kMinSpeedDefault), nullptr, nullptr);
  setting("compensation", f(kerf::kCompensationDefault), &zero, &one);
  setting("interrupt", kerf::kInterruptDefault, nullptr, nullptr, true);
  std::printf("  }\n");
  std::printf("}\n");
  return 0;
}
