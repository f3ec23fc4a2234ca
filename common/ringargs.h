// The creation arguments of a recorder or a player, and the per-channel lists they make.
#pragma once

#include "m_pd.h"

namespace kerf {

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

}  // namespace kerf
