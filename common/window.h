// The raised-cosine window of the recorder's fades and the player's tails, on the host's cosine
// table.
#pragma once

namespace kerf {

// The host's 513-entry cosine table, 512 steps per period: cos_table[k] = cos(2 pi k / 512).
// Resolved once by each plug-in's setup function; valid from then on.
void costable_init();
extern const float *costable;

constexpr int kCosTableSize = 512;

// The window weights in double precision, w(512 - m) at index m, so that the weights of a falling
// window lie in ascending memory. Built by costable_init.
extern double window_reversed[kCosTableSize + 1];

// Window weight w(k) = 0.5 - 0.5 cos_table[k], in double precision: 0 at k = 0, 1 at k = 256.
inline double window_weight(int k) { return 0.5 - 0.5 * static_cast<double>(costable[k]); }

}  // namespace kerf
