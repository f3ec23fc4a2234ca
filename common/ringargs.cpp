/*
 * Parses creation arguments into a checked run of array names, then gives an object its
 * per-channel lists in one allocation. The parsed result only points into argv, so the lists,
 * which copy the symbol pointers out, must be made while argv is still valid.
 */
#include "common/ringargs.h"

#include <cstddef>
#include <cstring>

#include "common/hostapi.h"

namespace kerf {

bool ring_arguments(const char *classname, int argc, const t_atom *argv, RingArguments &args) {
  args.multi = argc > 0 && argv[0].a_type == A_SYMBOL && !std::strcmp(argv[0].a_w.w_symbol->s_name, "-m");
  const int first = args.multi ? 1 : 0;
  // Counting stops at the first atom that is not a symbol; whatever follows the names is ignored.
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
  // This also refuses -m if host_init has not run yet.
  if (args.multi && !host_multichannel()) {
    pd_error(nullptr, "%s: -m needs a Pd with multichannel signals (0.54 or later)", classname);
    return false;
  }
  // Without a name there is still one channel, and ring_argument_name gives it &s_.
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
  // With 8-byte pointers and 3 channels, the block is 72 bytes: names at 0, vecs at 24, signals at
  // 48.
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

// names is the start of the block, so this releases all three lists; count must equal the one
// allocated with.
void channel_lists_free(t_symbol **names, int count) { freebytes(names, channel_bytes(count)); }

}  // namespace kerf
