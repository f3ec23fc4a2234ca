// The ring table shared by kerfgrab~ (its only writer) and kerfvoice~ (its only reader).
//
// A Pd float array of L elements holds a ring of N = 2^k samples, N the largest power of two not
// above L - 1. Indices 0 ... N - 1 are the ring; index N is the guard point, a copy of index 0, so
// that a reader interpolating between N - 1 and the next sample never has to wrap. Elements beyond
// N are never touched.
#pragma once

#include "m_pd.h"

namespace kerf {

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

// True when `count` consecutive ring writes from index `start` (already within 0 ... N - 1) wrap
// through or begin at index 0: such a run must renew the guard point.
inline bool run_touches_zero(int start, int count, int ringsize) {
  return start == 0 || count >= ringsize || start > ringsize - count;
}

}  // namespace kerf
