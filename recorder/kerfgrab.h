// kerfgrab~: the onset recorder. Listens to one signal, records each sound event into a ring table
// with a faded-in pre-roll, and reports segment starts and ends as ring positions. Given K arrays
// it records K channels in lock-step, one ring per channel, cut by one detector.
#pragma once

#include <type_traits>

#include "m_pd.h"
#include "recorder/memory.h"
#include "recorder/spectral.h"

namespace kerf {

// The level detector's and the recorder's defaults, floors and limits (the spectral detector's are
// in spectral.h).
constexpr float kAttackThreshDefault = 70.0f;   // dB
constexpr float kAttackThreshFloor = 60.0f;
constexpr float kAttackStepDefault = 6.0f;      // dB
constexpr float kAttackStepFloor = 1.0f;
constexpr float kSilenceThreshDefault = 50.0f;  // dB
constexpr float kSilenceThreshFloor = 20.0f;
constexpr float kTimeConstantDefault = 150.0f;  // ms
constexpr int kHoldPerSecond = 14;              // the hold after an attack: 1/14 s in whole blocks,
                                                // at least one
constexpr int kWindowOffset = 256;              // an attack while recording fades the ring from
                                                // this far behind the write position
constexpr int kFadeInKept = 64;                 // blocks up to this long keep their fade-in's gains

}  // namespace kerf

// The recorder takes its input as 32-bit floats, in a Pd of either precision, so that it records
// and detects the same in both.
struct t_kerfgrab_tilde {
  t_object x_obj;
  t_float x_f;             // main signal inlet's value when no signal is connected
  int x_ringsize;          // N of the last successful binding
  int x_writepos;          // ring index of the next recorded sample
  int x_recording;         // 1 while a segment is being recorded
  int x_startrequest;      // 1 from "start" until a block acts on it
  int x_blocksize;         // n for which the look-back buffer is sized
  int x_lookslots;         // blocks the look-back buffer holds per channel: 2, or with the spectral
                           // detector enough for the blocks a start from idle is placed back over
  int x_lookpos;           // offset of the slot the next idle block fills: a multiple of x_blocksize
  int x_lookfresh;         // idle blocks the buffer has taken since it was cleared or since the
                           // latest start (kept at most x_lookslots)
  float *x_lookback;       // x_lookslots blocks per channel, a ring: the most recent input blocks
                           // while idle, channel c from x_lookslots x_blocksize c on
  t_word *x_vec;           // the bound ring table, or null
  t_symbol *x_arrayname;
  float x_attackstep;      // dB above the envelope that makes an attack
  float x_attackthresh;    // dB a block must exceed to be an attack
  float x_silencethresh;   // dB the envelope must fall under to end a recording
  float x_timeconstant;    // ms, envelope decay
  float x_lastsample;      // last input sample of the previous block, as it arrived
  float x_envelope;        // dB, slowly decaying envelope of block levels
  float x_decay;           // envelope factor per block
  float x_sr;
  float x_invblock;        // 1 / n
  int x_reportpos;         // what the notifier sends
  int x_crossing;          // first zero crossing of the latest recording block that had one
  int x_recblocks;         // blocks recorded since the latest start
  int x_holdblocks;        // blocks of hold after an attack
  int x_holdcount;         // blocks left in the current hold
  t_outlet *x_attackout;
  t_outlet *x_endout;
  t_outlet *x_stateout;
  t_clock *x_clock;
  // Channels: one array and one input per channel. With one channel the lists are the fields
  // above (x_arraynames points at x_arrayname, x_vecs at x_vec); with more they are allocated.
  int x_nchans;            // K, 1 ... kerf::kMaxRings
  int x_multi;             // 1 with -m: the K channels come through one multichannel inlet
  t_symbol **x_arraynames; // K array names, x_arraynames[0] being x_arrayname
  t_word **x_vecs;         // K bound rings (x_vecs[0] being x_vec), all null unless all are bound
  t_sample **x_ins;        // K input vectors of the current chain
  t_sample *x_in;          // the one input vector of a single channel (x_ins points here)
  float x_invsamples;      // 1 / (K n): the level is the mean square over every channel's block
  int x_detector;          // which detector decides attacks: kDetectorLevel or kDetectorSpectral
  float x_fluxthresh;      // spectral detector: dB of summed band rise that makes an attack
  float x_fluxadapt;       // spectral detector: how much the recent average raises that
  float x_fluxgate;        // spectral detector: level a block must exceed, attackthresh once sent
  kerf::t_spectral *x_spectral;  // spectral detector state: null until the detector is first chosen
  int x_crossingfresh;     // 1 when x_crossing was found after the latest reported start
  // Reports the notifier still owes, sent in this order: a segment start, then an end.
  int x_startdue;          // 1 while a start is due, at x_startduepos
  int x_startduepos;
  int x_enddue;            // 1 while an end is due, at x_endduepos
  int x_endduepos;
  int x_fadeinlen;         // n whose fade-in gains x_fadein holds (worked out by the dsp method), or 0
  float x_fadein[kerf::kFadeInKept];
  // The memory of the segments recorded (recorder/memory.h) and the segment being recorded.
  kerf::t_memory x_memory;
  int x_memring;           // N of the ring the remembered positions lie in, 0 before a binding
  int x_segstart;          // ring index where the segment being recorded began
  int x_segwritten;        // indices written from x_segstart on (kept at most N + 1)
  int x_segintact;         // 0 once the segment being recorded cannot be remembered whole
  t_outlet *x_pairout;     // fourth outlet: the pair "START END" of a segment
  int x_pairfrom;          // start of the segment the next report completes, -1 if none
  int x_startpair;         // start of the segment the start due completes, -1 if none
  int x_endpair;           // start of the segment the end due completes, -1 if none
  int x_insok;             // 1 when the last dsp call found one input channel per array
  t_glist *x_canvas;       // the patch the recorder is in: relative file names start from its folder
};

constexpr int kDetectorLevel = 0;
constexpr int kDetectorSpectral = 1;

static_assert(std::is_standard_layout_v<t_kerfgrab_tilde>, "Pd allocates the record as plain memory");

extern "C" {
__attribute__((visibility("default"))) void kerfgrab_tilde_setup(void);
}
