#include "common/window.h"

#include <cmath>
#include <cstring>

#include "common/hostapi.h"

#ifdef _WIN32
#include "common/hostsymbol.h"
#else
// Pd up to 0.54 declares the table in m_pd.h; later versions still export it but no longer declare
// it. Either way it is referenced weakly, so that a host without it still loads the plug-in.
#if PD_MAJOR_VERSION == 0 && PD_MINOR_VERSION < 55
#pragma weak cos_table
#else
extern "C" {
extern float *cos_table __attribute__((weak));
}
#endif
#endif

namespace kerf {

const float *costable = nullptr;
double window_reversed[kCosTableSize + 1];

namespace {

// Built only when the host has no table: the recipe Pd itself uses, a single-precision phase
// stepping by (2 x 3.14159) / 512 from 0, the double-precision cosine of each phase stored as float.
float private_costable[kCosTableSize + 1];

void make_private_costable() {
  const float step = static_cast<float>((2.0 * 3.14159) / kCosTableSize);
  float phase = 0.0f;
  for (float &entry : private_costable) {
    entry = static_cast<float>(std::cos(static_cast<double>(phase)));
    phase += step;
  }
}

}  // namespace

void costable_init() {
  if (!costable) {
#ifdef _WIN32
    // Exported by pd.dll as data (its address is what the symbol resolves to), looked up at run
    // time: an import of it would keep the plug-in from loading in a host without it.
    auto *entry = static_cast<float *const *>(host_symbol("cos_table"));
    const float *host = entry ? *entry : nullptr;
#else
    const float *host = (&cos_table != nullptr) ? cos_table : nullptr;
#endif
    if (host) {
      costable = host;
    } else {
      make_private_costable();
      costable = private_costable;
    }
  }
  for (int m = 0; m <= kCosTableSize; ++m) window_reversed[m] = window_weight(kCosTableSize - m);
}

}  // namespace kerf
