#include "common/ringtable.h"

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

void ringtable_bind(t_object *owner, t_symbol *arrayname, const char *classname, t_word **vec,
                    int *ringsize) {
  t_garray *array = reinterpret_cast<t_garray *>(pd_findbyclass(arrayname, garray_class));
  if (!array) {
    if (*arrayname->s_name) pd_error(owner, "%s: %s: no such array", classname, arrayname->s_name);
    *vec = nullptr;
    return;
  }
  int length = 0;
  if (!garray_getfloatwords(array, &length, vec)) {
    pd_error(owner, "%s: bad template for %s", arrayname->s_name, classname);
    *vec = nullptr;
    return;
  }
  if (length < 2) {
    // No room for the guard point. Still marked, so that growing the array rebinds it at once.
    pd_error(owner, "%s: %s: array needs at least 2 elements", classname, arrayname->s_name);
    *vec = nullptr;
    garray_usedindsp(array);
    return;
  }
  *ringsize = 1 << ilog2(length - 1);
  garray_usedindsp(array);
}

void ringtable_bind_all(t_object *owner, t_symbol *const *arraynames, int count,
                        const char *classname, t_word **vecs, int *ringsize) {
  bool bound = true;
  int smallest = 0;
  for (int c = 0; c < count; ++c) {
    int size = 0;
    ringtable_bind(owner, arraynames[c], classname, &vecs[c], &size);
    if (!vecs[c]) {
      bound = false;
    } else if (c == 0 || size < smallest) {
      smallest = size;
    }
  }
  if (!bound) {
    for (int c = 0; c < count; ++c) vecs[c] = nullptr;
    return;
  }
  *ringsize = smallest;
}

bool ring_arguments(const char *classname, int argc, const t_atom *argv, RingArguments &args) {
  args.multi = argc > 0 && argv[0].a_type == A_SYMBOL && !std::strcmp(argv[0].a_w.w_symbol->s_name, "-m");
  const int first = args.multi ? 1 : 0;
  int names = 0;
  while (first + names < argc && argv[first + names].a_type == A_SYMBOL) ++names;
  if (names == 0 && first < argc &&
      !(argv[first].a_type == A_FLOAT && argv[first].a_w.w_float == 0)) {
    pd_error(nullptr, "%s: bad arguments: an array name must be a symbol", classname);
    return false;
  }
  if (names > kMaxRings) {
    pd_error(nullptr, "%s: at most %d arrays, %d given", classname, kMaxRings, names);
    return false;
  }
  if (args.multi && !host_multichannel()) {
    pd_error(nullptr, "%s: -m needs a Pd with multichannel signals (0.54 or later)", classname);
    return false;
  }
  args.count = names > 0 ? names : 1;
  args.names = names > 0 ? argv + first : nullptr;
  return true;
}

t_symbol *ring_argument_name(const RingArguments &args, int c) {
  return args.names ? args.names[c].a_w.w_symbol : &s_;
}

namespace {
std::size_t channel_bytes(int count) {
  return static_cast<std::size_t>(count) * (sizeof(t_symbol *) + sizeof(t_word *) + sizeof(t_sample *));
}
}  // namespace

bool channel_lists_make(const char *classname, const RingArguments &args, ChannelLists &lists) {
  const int count = args.count;
  char *block = static_cast<char *>(getbytes(channel_bytes(count)));
  if (!block) {
    pd_error(nullptr, "%s: no memory for %d channels", classname, count);
    return false;
  }
  lists.names = reinterpret_cast<t_symbol **>(block);
  lists.vecs = reinterpret_cast<t_word **>(block + count * sizeof(t_symbol *));
  lists.signals = reinterpret_cast<t_sample **>(block + count * (sizeof(t_symbol *) + sizeof(t_word *)));
  for (int c = 0; c < count; ++c) {
    lists.names[c] = ring_argument_name(args, c);
    lists.vecs[c] = nullptr;
    lists.signals[c] = nullptr;
  }
  return true;
}

void channel_lists_free(t_symbol **names, int count) { freebytes(names, channel_bytes(count)); }

}  // namespace kerf
