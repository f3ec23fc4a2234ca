// The spectral onset detector of kerfgrab~ ("detector spectral").
//
// A bank of 24 narrow band-pass filters (quality 15), a third of an octave apart from 80 Hz to
// 16 kHz, splits the input; each band's power is taken over the block (from every second sample),
// smoothed over about four periods of its centre frequency and read at the end of every block as a
// level in dB. The onset strength of a block is the sum over the bands of how far each band level
// has risen above a reference, less 1 dB: the band's maximum (falling by 300 dB a second) as it
// stood 12 ms earlier, so that a note that swells over a few blocks still counts as one rise; plus
// 0.3 times the sum of how far each band has fallen below its own level 12 ms earlier, less 0.5 dB
// (that sum counting for at most three times the rises), so that a note taking over from a
// sounding one at the same loudness (legato) counts by the bands it leaves as well as by those it
// enters, and a sound that only dies away does not. A band's changes smaller than those margins
// count for nothing: the waver of a bowed or blown note (vibrato, bow noise: a few dB in every
// band) would otherwise add up to as much as a note change in a few bands. A block is an onset
// when the strength exceeds `fluxthresh` plus `fluxadapt` times its own recent average, so busy,
// noisy or reverberant passages need a larger rise than quiet ones; a block enters that average
// with at most 0.7 of the bar it was measured against, so that an onset does not raise the bar for
// the notes that follow it. The design and its constants were chosen on the onset benchmark
// (bench/onsets).
//
// Everything the block routine needs is prepared by spectral_prepare (from the dsp method, or
// from the "detector" message between two dsp calls); the block routine allocates nothing.
#pragma once

#include <cstddef>

#include "m_pd.h"

namespace kerf {

constexpr int kSpectralBands = 24;
// Floats in each slot of the history: the bands' decaying maxima, then their levels.
constexpr int kSpectralSlot = 2 * kSpectralBands;

// Defaults and floors of the two settings.
constexpr float kFluxThreshDefault = 8.0f;    // dB, summed over the bands
constexpr float kFluxThreshFloor = 1.0f;
constexpr float kFluxAdaptDefault = 4.5f;     // times the recent average onset strength
constexpr float kFluxAdaptFloor = 0.0f;
// The spectral detector's own level gate until "attackthresh" sets both detectors' gate: quiet
// hits (hi-hats, ghost notes at -40 dBFS) stand out spectrally long before they would by level.
constexpr float kFluxGateDefault = 60.0f;
// An onset found late is placed back at most this far, to where the note began.
constexpr double kSpectralLookBackMs = 50.0;

// The detector's state: plain data, allocated by spectral_prepare with its history behind it.
struct t_spectral {
  float scale[kSpectralBands];  // b0^2 / (a1^2 n / 2): band-pass biquads (direct form I, b1 = 0,
                                // b2 = -b0) run without their gain b0 sum the squares of a1 times
                                // every second output (a1 times the one before, in a block of
                                // one: then n / 2 counts as 1); this turns the sum into the band's
                                // mean power
  float a1[kSpectralBands];     // the feedback coefficients, negated
  float a2[kSpectralBands];
  float y1[kSpectralBands];     // the two latest outputs of each band
  float y2[kSpectralBands];
  float x1, x2;                 // the two latest input samples
  float smooth[kSpectralBands]; // one-pole coefficient of the smoothed band powers, per block
  float power[kSpectralBands];  // smoothed band powers
  float *peak;                  // dB: each band's decaying maximum up to the latest block, and
  float *level;                 // its level at the end of that block: the latest history slot
  float fallen;                 // dB: the sum of the band falls of the latest block
  float decay;                  // dB per block by which the maximum falls
  float least[3];               // dB: the floor of the band levels, and the margins a band's rise
                                // and its fall must exceed to count (held here rather than as
                                // constants of the code, so that the compiler takes the larger of
                                // two with one instruction)
  float avgcoef;                // one-pole coefficient of the average onset strength, per block
  float average;                // recent average onset strength
  float strength;               // onset strength of the latest block (for tests and tools)
  int lag;                      // blocks between a band level and the maximum it is compared with
  int histpos;                  // the slot of the history the next block writes: the oldest
  int warmup;                   // blocks left before an onset may be reported again
  int warmupblocks;             // warm-up after a reset
  int blocksize;                // n the history and the mix buffer are sized for
  int fresh;                    // 1: clear the state at the next block
  std::size_t bytes;            // size of this allocation
  float *history;               // (lag + 1) slots, a ring, of kSpectralBands decaying maxima and
                                // then kSpectralBands levels: those at the end of the latest
                                // blocks
  t_sample *mix;                // n samples: the mean of several channels
  float *recent;                // how much each of the latest backmax blocks changed, a ring: the
                                // larger of its strength / kBackShare and its falls / kBackFallShare
  int recentpos;                // the slot of `recent` the next block writes
  int backmax;                  // the furthest look-back, in blocks
  int back;                     // after an onset: blocks between the block where it began and the
                                // block that found it (0 ... backmax); 0 after other blocks
};

// Blocks of n samples in the look-back of an onset found late: kSpectralLookBackMs at rate sr,
// rounded down.
int spectral_lookback_blocks(float sr, int n);

// Allocates (or reuses, when the size is the same) the state for block length n at sample rate
// sr and marks it fresh. Returns the state, or null when memory ran out (the old state is freed).
t_spectral *spectral_prepare(t_spectral *old, float sr, int n);
void spectral_free(t_spectral *s);

// Analyses one block of n samples (n as prepared) and returns true when it is an onset by the
// thresholds given. Runs in the block routine: no allocation, no console output.
bool spectral_block(t_spectral *s, const t_sample *in, int n, float thresh, float adapt);

// The same for the per-sample mean of `count` channels of n samples each.
bool spectral_block_mix(t_spectral *s, const t_sample *const *ins, int count, int n, float thresh,
                        float adapt);

}  // namespace kerf
