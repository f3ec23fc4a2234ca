// The ring table shared by kerfgrab~ (its only writer) and kerfvoice~ (its only reader).
//
// A Pd float array of L elements holds a ring of N = 2^k samples, N the largest power of two not
// above L - 1. Indices 0 ... N - 1 are the ring; index N is the guard point, a copy of index 0, so
// that a reader interpolating between N - 1 and the next sample never has to wrap. Elements beyond
// N are never touched.
#pragma once

#include <cstdint>
#include <cstring>

#include "m_pd.h"

// AVX2 versions of the block loops, chosen at load time on processors that have it; they compute
// exactly what the scalar loops compute. Only for single-precision Pd, whose ring words hold floats.
// KERF_NO_AVX2 leaves them out (the portable vector loops of vecloops.h remain), KERF_NO_SIMD
// leaves out every vector loop.
#if defined(__x86_64__) && (!defined(PD_FLOATSIZE) || PD_FLOATSIZE == 32) && !defined(KERF_NO_SIMD) && \
    !defined(KERF_NO_AVX2)
#define KERF_HAVE_AVX2 1
#include <immintrin.h>
#else
#define KERF_HAVE_AVX2 0
#endif

namespace kerf {

#if KERF_HAVE_AVX2
inline bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

// Binds an object to the array named `arrayname`, as every dsp method does before it installs its
// block routine. Sets *vec to the array's words, or to null when there is no usable array (with a
// console line tied to `owner`, except when no name was given), and *ringsize to N only on success.
void ringtable_bind(t_object *owner, t_symbol *arrayname, const char *classname, t_word **vec,
                    int *ringsize);

// Binds an object to `count` arrays at once, one ring per channel, each as ringtable_bind binds
// one: every array that cannot be bound gives its console line, every array found is marked as
// used in DSP. Only when all of them are bound are vecs[0 ... count - 1] set to their words and
// *ringsize to the smallest of their ring lengths, so that every ring runs with the same N; else
// every vecs[c] is null and *ringsize is left as it was. With count 1 it is ringtable_bind.
void ringtable_bind_all(t_object *owner, t_symbol *const *arraynames, int count,
                        const char *classname, t_word **vecs, int *ringsize);

// The most arrays, and so channels, one object takes.
constexpr int kMaxRings = 64;

// What the creation arguments of a recorder or a player say: an optional "-m" first (the channels
// travel as one multichannel signal), then the array names, one per channel. A 0 where the first
// name belongs stands for no name, as Pd hands an abstraction an unfilled $1; arguments from the
// first other number on are ignored, as Pd ignores surplus creation arguments.
struct RingArguments {
  bool multi;            // "-m" was given
  int count;             // channels, 1 ... kMaxRings (1 without a name too)
  const t_atom *names;   // the atoms of the names, `count` of them, or null when none was given
};

// Reads the creation arguments. Refuses, with a console line, what makes no object: a number
// other than 0 where the first name belongs, more than kMaxRings names, "-m" on a Pd without
// multichannel signals.
bool ring_arguments(const char *classname, int argc, const t_atom *argv, RingArguments &args);

// The array name of channel c (the empty symbol for none).
t_symbol *ring_argument_name(const RingArguments &args, int c);

// The per-channel lists of an object of more than one channel, in one allocation: the array names
// of the creation arguments, the bound rings and the signal vectors (both null until a dsp call).
// An object of one channel points them at fields of its own and allocates nothing.
struct ChannelLists {
  t_symbol **names;
  t_word **vecs;
  t_sample **signals;
};

// Makes the lists for args.count (> 1) channels, or says "CLASS: no memory for K channels" and
// returns false. The block begins at `names`; channel_lists_free gives it back.
bool channel_lists_make(const char *classname, const RingArguments &args, ChannelLists &lists);
void channel_lists_free(t_symbol **names, int count);

// The flush test: a single-precision value whose two highest exponent bits are equal (magnitude
// below 2^-63, zeros and denormals included, or 2^65 and above, infinities and NaNs included)
// fails it.
inline bool passes_flush(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::uint32_t top = (bits >> 29) & 3u;
  return top == 1u || top == 2u;
}

// The value itself when it passes the flush test, else +0.0.
inline float flushed(float v) { return passes_flush(v) ? v : 0.0f; }

// True when `count` consecutive ring writes from index `start` (already within 0 ... N - 1) wrap
// through or begin at index 0: such a run must renew the guard point.
inline bool run_touches_zero(int start, int count, int ringsize) {
  return start == 0 || count >= ringsize || start > ringsize - count;
}

// The host's 513-entry cosine table, 512 steps per period: cos_table[k] = cos(2 pi k / 512).
// Resolved once by each plug-in's setup function; valid from then on.
void costable_init();
extern const float *costable;

constexpr int kCosTableSize = 512;

// Pd takes methods as untyped function pointers; void (*)(void) converts to and from any of them.
template <typename F>
t_method as_method(F *fn) {
  return reinterpret_cast<t_method>(reinterpret_cast<void (*)(void)>(fn));
}
template <typename F>
t_newmethod as_new(F *fn) {
  return reinterpret_cast<t_newmethod>(as_method(fn));
}

// The window weights in double precision, w(512 - m) at index m, so that the weights of a falling
// window lie in ascending memory. Built by costable_init.
extern double window_reversed[kCosTableSize + 1];

// Window weight w(k) = 0.5 - 0.5 cos_table[k], in double precision: 0 at k = 0, 1 at k = 256.
inline double window_weight(int k) { return 0.5 - 0.5 * static_cast<double>(costable[k]); }

}  // namespace kerf
