// The player's commonest block, compiled with each flavour's loops: the segment plays through the
// whole block, every position within the 32-bit range, and no tail fades. kerfvoice.cpp's block
// routines take it when segment_only holds; everything else goes through play there.
//
// The routine is a template on the segment run, so that each loop file (voiceloops_portable.cpp,
// voiceloops_avx2.cpp) compiles it with its own run inlined, the AVX2 one as AVX2 code throughout,
// and the block costs one call, not a call into the loops besides.
#pragma once

#include "common/window.h"
#include "m_pd.h"
#include "player/kerfvoice.h"
#include "player/voiceloops.h"

namespace kerf::voice {

using SegmentRun = void (*)(t_sample *, int, int, const Reader &, const Motion &, double);

// What x_testvalue becomes at the end of a block that plays: w(128) of the host's table, a constant
// worked out by the dsp method rather than in every block.
extern float played_testvalue;

template <SegmentRun Segment>
__attribute__((always_inline)) inline void segment_block(t_kerfvoice_tilde *x, t_sample *const *outs, int nchans,
                                                         int n) {
  const int remaining = x->x_remaining;
  const int mask = x->x_mask;
  const double ringsize = static_cast<double>(x->x_ringsize);
  const double gain = x->x_gain;
  const Motion seg{x->x_startpos, x->x_segspeed, x->x_count, x->x_segunit};
  segment_rings<Segment>(outs, x->x_vecs, nchans, n, Reader{x->x_vec, mask, ringsize}, seg, gain);
  x->x_lastindex = static_cast<float>(static_cast<int>(seg.at(n - 1)) & mask);
  x->x_count += n;
  x->x_remaining = remaining - n;
  x->x_testvalue = played_testvalue;
  if (remaining == n) {  // the one voice has ended, for a voice outlet too ("-voices 1")
    x->x_voiceends = 1;
    x->x_endpending = kerf::EndReport::clock_set;
    clock_delay(x->x_clock, 0);
  }
}

// The block routines of that block: one channel (output, record, n) and more than one (record, n;
// the outputs in x_outs), as the dsp method installs them.
template <SegmentRun Segment>
__attribute__((always_inline)) inline t_int *perform_segment(t_int *w) {
  t_sample *out = reinterpret_cast<t_sample *>(w[1]);
  segment_block<Segment>(reinterpret_cast<t_kerfvoice_tilde *>(w[2]), &out, 1, static_cast<int>(w[3]));
  return w + 4;
}

template <SegmentRun Segment>
__attribute__((always_inline)) inline t_int *perform_channels_segment(t_int *w) {
  auto *x = reinterpret_cast<t_kerfvoice_tilde *>(w[1]);
  segment_block<Segment>(x, x->x_outs, x->x_nchans, static_cast<int>(w[2]));
  return w + 3;
}

struct SegmentPerforms {
  t_perfroutine mono, channels;
};

#if KERF_HAVE_VECTOR
extern const SegmentPerforms kVectorSegmentPerforms;
#endif
#if KERF_HAVE_AVX2
extern const SegmentPerforms kAvx2SegmentPerforms;
#endif

}  // namespace kerf::voice
