/*
 * Turns array names into sample storage for a dsp method. The single bind looks up, checks and
 * sizes one array; the multi bind repeats it per channel, then keeps all of the results or none.
 */
#include "common/ring.h"

namespace kerf {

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
  // The last usable element is kept for the guard point, so 65537 elements give a ring of 65536,
  // but 65536 give only 32768.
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
      // If channel 0 fails, smallest stays 0, but bound is then false and the size is never
      // stored.
      smallest = size;
    }
  }
  if (!bound) {
    for (int c = 0; c < count; ++c) vecs[c] = nullptr;
    return;
  }
  *ringsize = smallest;
}

}  // namespace kerf
