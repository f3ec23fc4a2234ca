#include "player/kerfvoice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/hostapi.h"
#include "common/loops.h"
#include "common/ring.h"
#include "common/ringargs.h"
#include "common/window.h"
#include "player/voiceblock.h"
#include "player/voiceloops.h"

namespace {

using kerf::voice::kIntLimit;
using kerf::voice::Motion;
using kerf::voice::Reader;
using kerf::voice::Runs;
using kerf::voice::SegmentPerforms;
using kerf::voice::whole;

t_class *kerfvoice_tilde_class;

using kerf::kTailMax;

void kerfvoice_tilde_tick(t_kerfvoice_tilde *x);

void *kerfvoice_tilde_new(t_symbol *, int argc, t_atom *argv) {
  kerf::RingArguments args;
  if (!kerf::ring_arguments("kerfvoice~", argc, argv, args)) return nullptr;
  const bool multi = args.multi;
  const int nchans = args.count;
  kerf::ChannelLists lists{};
  if (nchans > 1 && !kerf::channel_lists_make("kerfvoice~", args, lists)) return nullptr;
  auto *x = reinterpret_cast<t_kerfvoice_tilde *>(pd_new(kerfvoice_tilde_class));
  x->x_nchans = nchans;
  x->x_multi = multi ? 1 : 0;
  if (nchans == 1) {
    x->x_arraynames = &x->x_arrayname;
    x->x_vecs = &x->x_vec;
  } else {
    x->x_arraynames = lists.names;
    x->x_vecs = lists.vecs;
    x->x_outs = lists.signals;
  }
  inlet_new(&x->x_obj, &x->x_obj.ob_pd, gensym("list"), gensym("cuepoints"));
  for (int c = 0; c < (multi ? 1 : nchans); ++c) outlet_new(&x->x_obj, &s_signal);
  x->x_stateout = outlet_new(&x->x_obj, &s_float);
  x->x_minspeed = kerf::kMinSpeedDefault;
  x->x_arrayname = kerf::ring_argument_name(args, 0);
  x->x_remaining = 0;
  x->x_speed = 0;
  x->x_gain = 1;
  x->x_compensation = kerf::kCompensationDefault;
  x->x_interrupt = kerf::kInterruptDefault;
  x->x_clock = clock_new(x, kerf::as_method(kerfvoice_tilde_tick));
  return x;
}

void kerfvoice_tilde_free(t_kerfvoice_tilde *x) {
  if (x->x_clock) clock_free(x->x_clock);
  if (x->x_nchans > 1 && x->x_arraynames) kerf::channel_lists_free(x->x_arraynames, x->x_nchans);
}

// The end report, sent from a zero-delay clock rather than from inside the block routine: a patch
// may answer it with anything, even with what rebuilds the DSP chain or deletes the player, and
// that must never happen while Pd is still running the chain.
void kerfvoice_tilde_tick(t_kerfvoice_tilde *x) {
  x->x_endpending = kerf::EndReport::none;
  outlet_float(x->x_stateout, 0);
}

// The speed for the next segment: its magnitude raised to the floor, its sign kept (0 counts as
// positive). NaN is ignored.
void kerfvoice_tilde_float(t_kerfvoice_tilde *x, t_floatarg f) {
  if (std::isnan(f)) return;
  const float floor = x->x_minspeed;
  if (f >= 0)
    x->x_speed = (f < floor) ? floor : static_cast<float>(f);
  else
    x->x_speed = (f > -floor) ? -floor : static_cast<float>(f);
}

void kerfvoice_tilde_minspeed(t_kerfvoice_tilde *x, t_floatarg f) {
  if (std::isnan(f)) return;
  x->x_minspeed = static_cast<float>(std::fabs(f));
}

void kerfvoice_tilde_compensation(t_kerfvoice_tilde *x, t_floatarg f) {
  if (std::isnan(f)) return;
  x->x_compensation = static_cast<float>(std::clamp<t_floatarg>(f, 0, 1));
}

void kerfvoice_tilde_interrupt(t_kerfvoice_tilde *x, t_floatarg f) {
  x->x_interrupt = (f == 1) ? 1 : (f == -1) ? -1 : 0;
}

void kerfvoice_tilde_test(t_kerfvoice_tilde *x) {
  post("x->testvalue %f", static_cast<double>(x->x_testvalue));
}

bool usable_cuepoint(t_floatarg p) { return p >= 0 && p < kIntLimit; }  // false for NaN too

void prepare_segment(t_kerfvoice_tilde *x);
void prepare_tail(t_kerfvoice_tilde *x);

// Starts the segment from start towards end around the ring at the requested speed. A segment in
// progress, if the interrupt mode lets the pair through, becomes the fading tail.
void kerfvoice_tilde_cuepoints(t_kerfvoice_tilde *x, t_floatarg start, t_floatarg end) {
  if (!usable_cuepoint(start) || !usable_cuepoint(end)) return;
  const bool playing = x->x_remaining != 0;
  if (playing && !(x->x_interrupt == 1 || (x->x_interrupt == -1 && x->x_segspeed < 0))) return;
  const float speed = x->x_speed;
  if (speed == 0 || !std::isfinite(speed)) {
    pd_error(x, "kerfvoice~: speed is 0: cue points ignored");
    return;
  }
  const int ringsize = x->x_ringsize;

  // The pair is taken. An end report still owed (its clock set, or due after the next block) is
  // dropped: the 0 means that nothing plays any more, and from here something does, or this pair
  // owes its own 0. The report of the pair below stays the method's only outlet call, its last
  // step, so that whatever answers it may even delete the player.
  if (x->x_endpending != kerf::EndReport::none) {
    clock_unset(x->x_clock);
    x->x_endpending = kerf::EndReport::none;
  }

  // Hand-over. A segment that has not sounded yet has nothing to fade out; a running tail plays on.
  if (playing && x->x_count != 0) {
    x->x_fadeleft = std::min(x->x_remaining, kTailMax);
    x->x_fadecount = 0;
    x->x_fadepos = static_cast<float>(static_cast<double>(ringsize) + static_cast<double>(x->x_lastindex));
    x->x_fadespeed = x->x_segspeed;
    x->x_fadegain = x->x_gain;
    prepare_tail(x);
  }

  if (speed > 0)
    x->x_startpos = static_cast<float>(static_cast<double>(ringsize) + start);
  else
    x->x_startpos = static_cast<float>(static_cast<double>(ringsize) + end - 1);
  x->x_count = 0;

  // Distance from start forward to end around the ring, less one; the wrap is taken in unsigned
  // arithmetic, which keeps the low bits of the 32-bit sum.
  const auto ts = static_cast<unsigned>(static_cast<int>(start));
  const auto te = static_cast<unsigned>(static_cast<int>(end));
  const int d = static_cast<int>((static_cast<unsigned>(ringsize) + te - ts) & static_cast<unsigned>(x->x_mask)) - 1;
  const double samples = std::fabs(std::trunc(static_cast<double>(d) / static_cast<double>(speed)));
  x->x_remaining = samples < kerf::kSegmentMax ? static_cast<int>(samples) : kerf::kSegmentMax;
  x->x_segspeed = speed;

  // Slower than 1 gets up to 1 + compensation, each further whole step of speed a compensation less.
  const double whole = std::trunc(std::fabs(static_cast<double>(speed)));
  const auto g = static_cast<float>((1.0 - whole) * static_cast<double>(x->x_compensation) + 1.0);
  x->x_gain = (g < kerf::kGainFloor) ? kerf::kGainFloor : g;
  prepare_segment(x);

  // A pair that leaves nothing to play, with no tail fading, still gets its end report: after the
  // next block, from the same clock as every end report. Owed before the start report goes out, so
  // that a pair sent in answer to it supersedes this 0.
  if (x->x_remaining == 0 && x->x_fadeleft == 0) x->x_endpending = kerf::EndReport::after_block;
  outlet_float(x->x_stateout, 1);
}

// ---- block processing ------------------------------------------------------------------------

// What the block routine would otherwise work out in every block, worked out once for a segment or
// a tail when it starts. The positions start + c x speed of c = 0 ... len - 1 rise or fall with c
// (both operations round monotonically), so when the first and the last truncate within the 32-bit
// range every block's do; when not, each block checks its own. The segment also keeps whether it
// moves by whole samples (Motion::unit).
void prepare_segment(t_kerfvoice_tilde *x) {
  const Motion m{x->x_startpos, x->x_segspeed, 0, 0};
  x->x_segfits = (x->x_remaining > 0 && m.fits(x->x_remaining)) ? 1 : 0;
  x->x_segunit = !whole(m.start) ? 0 : m.speed == 1.0 ? 1 : m.speed == -1.0 ? -1 : 0;
}

void prepare_tail(t_kerfvoice_tilde *x) {
  const Motion m{x->x_fadepos, x->x_fadespeed, 0, 0};
  x->x_tailfits = (x->x_fadeleft > 0 && m.fits(x->x_fadeleft)) ? 1 : 0;
}


// The runs of the loops that run (kerf::loops()), set by the setup function.
const Runs *fast_runs = &kerf::voice::kScalarRuns;

// One block of every channel. Which runs the block holds, and the counters, are worked out once;
// then the same runs read each channel's ring into its own output.
__attribute__((always_inline)) inline void play(t_kerfvoice_tilde *x, t_sample *const *outs, int nchans, int n) {
  const int remaining = x->x_remaining;
  const int fadeleft = x->x_fadeleft;
  if (!x->x_vec || (remaining == 0 && fadeleft == 0)) {
    for (int c = 0; c < nchans; ++c) std::fill(outs[c], outs[c] + n, t_sample(0));
    if (x->x_endpending == kerf::EndReport::after_block) {
      x->x_endpending = kerf::EndReport::clock_set;
      clock_delay(x->x_clock, 0);
    }
    return;
  }

  const int mask = x->x_mask;
  const double ringsize = static_cast<double>(x->x_ringsize);
  const Motion seg{x->x_startpos, x->x_segspeed, x->x_count, x->x_segunit};
  const Motion tail{x->x_fadepos, x->x_fadespeed, x->x_fadecount, 0};

  // This block's share of the segment and of the tail.
  const int segn = std::min(remaining, n);
  const int tailn = std::min(fadeleft, n);
  const bool fit = (segn == 0 || x->x_segfits || seg.fits(segn)) &&
                   (tailn == 0 || x->x_tailfits || tail.fits(tailn));
  const Reader first{x->x_vec, mask, ringsize};
  kerf::voice::play_rings(fit ? *fast_runs : kerf::voice::kReducingRuns, outs, x->x_vecs, nchans, n, first,
                          kerf::voice::Stretch{seg, x->x_gain, segn}, kerf::voice::Stretch{tail, x->x_fadegain, tailn},
                          fadeleft);

  // Within the 32-bit range (fit) the index needs no reduction.
  const int last = segn == 0 ? 0 : fit ? static_cast<int>(seg.at(segn - 1)) & mask : first.index(seg.at(segn - 1));
  x->x_lastindex = static_cast<float>(last);
  x->x_count += segn;
  x->x_remaining = remaining - segn;
  x->x_fadeleft = fadeleft - tailn;
  x->x_fadecount += tailn;
  x->x_testvalue = static_cast<float>(kerf::window_weight(128));
  if (x->x_remaining == 0 && x->x_fadeleft == 0) {
    x->x_endpending = kerf::EndReport::clock_set;
    clock_delay(x->x_clock, 0);
  }
}

// One channel, any block.
__attribute__((noinline)) t_int *perform_any(t_int *w) {
  t_sample *out = reinterpret_cast<t_sample *>(w[1]);
  play(reinterpret_cast<t_kerfvoice_tilde *>(w[2]), &out, 1, static_cast<int>(w[3]));
  return w + 4;
}

// More than one channel, any block: the output vectors of the chain are in x_outs.
__attribute__((noinline)) t_int *perform_channels_any(t_int *w) {
  auto *x = reinterpret_cast<t_kerfvoice_tilde *>(w[1]);
  play(x, x->x_outs, x->x_nchans, static_cast<int>(w[2]));
  return w + 3;
}

// The commonest block: the segment plays through the whole block, every position within the
// 32-bit range, and no tail fades (segment_only). What play does then, with the segment's run on
// each channel's ring called at once: voiceblock.h, compiled with the loops that run.
inline bool segment_only(const t_kerfvoice_tilde *x, int n) {
  return x->x_fadeleft == 0 && x->x_remaining >= n && x->x_segfits && x->x_vec;
}

__attribute__((noinline)) t_int *perform_segment_scalar(t_int *w) {
  return kerf::voice::perform_segment<kerf::voice::run_segment<false>>(w);
}
__attribute__((noinline)) t_int *perform_channels_segment_scalar(t_int *w) {
  return kerf::voice::perform_channels_segment<kerf::voice::run_segment<false>>(w);
}
constexpr SegmentPerforms kScalarSegmentPerforms{perform_segment_scalar, perform_channels_segment_scalar};

const SegmentPerforms &segment_performs_of(kerf::Loops loops) {
#if KERF_HAVE_AVX2
  if (loops == kerf::Loops::avx2) return kerf::voice::kAvx2SegmentPerforms;
#endif
#if KERF_HAVE_VECTOR
  if (loops != kerf::Loops::scalar) return kerf::voice::kVectorSegmentPerforms;
#endif
  return kScalarSegmentPerforms;
}

// The segment blocks of the loops that run, set by the setup function.
const SegmentPerforms *segment_performs = &kScalarSegmentPerforms;

// The block routines the dsp method installs: one channel, and more than one.
t_int *kerfvoice_tilde_perform(t_int *w) {
  return segment_only(reinterpret_cast<t_kerfvoice_tilde *>(w[2]), static_cast<int>(w[3]))
             ? segment_performs->mono(w)
             : perform_any(w);
}
t_int *kerfvoice_tilde_perform_channels(t_int *w) {
  return segment_only(reinterpret_cast<t_kerfvoice_tilde *>(w[1]), static_cast<int>(w[2]))
             ? segment_performs->channels(w)
             : perform_channels_any(w);
}

// A multichannel host hands a multichannel class its signal outlets without vectors: each gets its
// channel count here (on an older host this does nothing). With -m the K channels lie one after
// the other in the one outlet's vector.
void kerfvoice_tilde_dsp(t_kerfvoice_tilde *x, t_signal **sp) {
  const int nchans = x->x_nchans;
  kerf::ringtable_bind_all(&x->x_obj, x->x_arraynames, nchans, "kerfvoice~", x->x_vecs, &x->x_ringsize);
  x->x_vec = x->x_vecs[0];
  if (x->x_vec) x->x_mask = x->x_ringsize - 1;
  if (x->x_multi) {
    kerf::host_setmultiout(&sp[0], nchans);
  } else {
    for (int c = 0; c < nchans; ++c) kerf::host_setmultiout(&sp[c], 1);
  }
  const int n = sp[0]->s_n;
  if (nchans == 1) {
    dsp_add(kerfvoice_tilde_perform, 3, sp[0]->s_vec, x, static_cast<t_int>(n));
  } else {
    for (int c = 0; c < nchans; ++c) x->x_outs[c] = x->x_multi ? sp[0]->s_vec + c * n : sp[c]->s_vec;
    dsp_add(kerfvoice_tilde_perform_channels, 2, x, static_cast<t_int>(n));
  }
}

}  // namespace

extern "C" void kerfvoice_tilde_setup(void) {
  kerf::costable_init();
  fast_runs = &kerf::voice::runs_of(kerf::loops());
  segment_performs = &segment_performs_of(kerf::loops());
  kerf::host_init();
  kerfvoice_tilde_class = class_new(gensym("kerfvoice~"), kerf::as_new(kerfvoice_tilde_new),
                                    kerf::as_method(kerfvoice_tilde_free), sizeof(t_kerfvoice_tilde),
                                    CLASS_DEFAULT | kerf::host_class_flags(true), A_GIMME, 0);
  class_addfloat(kerfvoice_tilde_class, kerfvoice_tilde_float);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_dsp), gensym("dsp"), A_CANT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_cuepoints), gensym("cuepoints"),
                  A_FLOAT, A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_compensation),
                  gensym("compensation"), A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_interrupt), gensym("interrupt"),
                  A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_minspeed), gensym("minspeed"),
                  A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_test), gensym("test"), A_NULL);
  // Shares the recorder's help patch, kerfgrab~-help.pd: Pd adds "-help.pd" to the name itself.
  class_sethelpsymbol(kerfvoice_tilde_class, gensym("kerfgrab~"));
  post("kerfvoice~ version 0.9.12");
}
