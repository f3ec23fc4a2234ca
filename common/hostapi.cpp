#include "common/hostapi.h"

#include <cstddef>

// Pd 0.54 and later export signal_setmultiout; an older host has no such symbol. The reference is
// weak, so that the plug-in still loads there, and reads as null. Windows has no weak imports: there
// it is looked up by name in the running Pd.
#ifdef _WIN32
#include "common/hostsymbol.h"
#else
extern "C" {
void signal_setmultiout(t_signal **sig, int nchans) __attribute__((weak));
}
#endif

namespace kerf {

namespace {

// The class flag of Pd 0.54 and later (CLASS_MULTICHANNEL), which an older header does not define.
constexpr int kClassMultichannel = 0x10;

// The leading fields of a t_signal in Pd 0.54 and later: the per-channel length (0.53's s_n), the
// samples, the sample rate, then the channel count and the overlap, where 0.53 keeps other fields.
struct SignalSince054 {
  int length;
  t_sample *vec;
  t_float sr;
  int nchans;
  int overlap;
};

#ifdef CLASS_MULTICHANNEL
// Built against a header that has them: the fields must be where that header puts them.
static_assert(kClassMultichannel == CLASS_MULTICHANNEL, "CLASS_MULTICHANNEL");
static_assert(offsetof(t_signal, s_vec) == offsetof(SignalSince054, vec), "t_signal layout");
static_assert(offsetof(t_signal, s_sr) == offsetof(SignalSince054, sr), "t_signal layout");
static_assert(offsetof(t_signal, s_nchans) == offsetof(SignalSince054, nchans), "t_signal layout");
static_assert(offsetof(t_signal, s_overlap) == offsetof(SignalSince054, overlap), "t_signal layout");
#else
static_assert(offsetof(t_signal, s_vec) == offsetof(SignalSince054, vec), "t_signal layout");
static_assert(offsetof(t_signal, s_sr) == offsetof(SignalSince054, sr), "t_signal layout");
#endif

bool initialised = false;
bool multichannel = false;
HostVersion version = {0, 0, 0};
void (*setmultiout)(t_signal **, int) = nullptr;

// The host's signal_setmultiout, or null where it has none.
void (*find_setmultiout())(t_signal **, int) {
#ifdef _WIN32
  return reinterpret_cast<void (*)(t_signal **, int)>(host_symbol("signal_setmultiout"));
#else
  return &signal_setmultiout != nullptr ? &signal_setmultiout : nullptr;
#endif
}

const SignalSince054 *since054(const t_signal *sig) {
  return reinterpret_cast<const SignalSince054 *>(sig);
}

}  // namespace

void host_init() {
  if (initialised) return;
  initialised = true;
  sys_getversion(&version.major, &version.minor, &version.bugfix);
  setmultiout = find_setmultiout();
  // The version tells the layout of t_signal; the symbol, that the host really has multichannel
  // signals (a build of Pd that lacks them lacks the symbol too).
  const bool since54 = version.major > 0 || version.minor >= 54;
  multichannel = since54 && setmultiout != nullptr;
  if (!multichannel) setmultiout = nullptr;
}

bool host_multichannel() { return multichannel; }

int host_class_flags(bool want) { return (want && multichannel) ? kClassMultichannel : 0; }

int host_nchans(const t_signal *sig) { return multichannel ? since054(sig)->nchans : 1; }

int host_overlap(const t_signal *sig) {
  if (!multichannel) return 1;
  const int overlap = since054(sig)->overlap;
  return overlap > 1 ? overlap : 1;
}

void host_setmultiout(t_signal **sig, int nchans) {
  if (setmultiout) setmultiout(sig, nchans);
}

HostVersion host_version() { return version; }

}  // namespace kerf
