#include "common/loops.h"

namespace kerf {

namespace {

Loops decide() {
#if KERF_HAVE_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Loops::avx2;
#endif
#if KERF_HAVE_VECTOR
  return Loops::portable;
#else
  return Loops::scalar;
#endif
}

// Made when the plug-in (or a test program) is loaded.
const Loops chosen = decide();

}  // namespace

Loops loops() { return chosen; }

const char *loops_name() {
  switch (loops()) {
    case Loops::avx2: return "avx2";
#if KERF_HAVE_VECTOR && defined(__SSE2__)
    case Loops::portable: return "sse2";
#else
    case Loops::portable: return "neon";
#endif
    case Loops::scalar: break;
  }
  return "scalar";
}

}  // namespace kerf
