// kerfvoice~: the segment player. Plays a start/end stretch of a ring table at a signed speed with
// linear interpolation; an interrupted segment fades out under the new one as a tail. Given K
// arrays it plays K channels in lock-step, one ring per channel.
#pragma once

#include <cstdint>
#include <type_traits>

#include "m_pd.h"

namespace kerf {

// The player's defaults and limits.
constexpr float kMinSpeedDefault = 0.125f;   // "minspeed": smallest speed magnitude a float sets
constexpr float kCompensationDefault = 0.0f;  // "compensation", 0 ... 1
constexpr int kInterruptDefault = 0;          // "interrupt": -1, 0 or 1
constexpr float kGainFloor = 0.7f;            // a segment's gain never falls below this
constexpr int kTailMax = 256;                 // longest fading tail, the rising half of the window
constexpr int kSegmentMax = 2147483647;       // most samples one segment plays: 2^31 - 1
constexpr int kMaxVoices = 64;                // "-voices" and "voices": 1 ... 64 voices in one player

// The player's end report on its way: none owed; its clock set; or owed after the next block (a
// pair that left nothing to play).
enum class EndReport : int { none, clock_set, after_block };

// One voice of a player of several: a segment and its fading tail, the fields of the record's own
// voice (voice 1, kept in the record), named as there, so that one template plays either. The
// voices of an object all read the object's rings with its ring length and sum into its outlets.
struct PlayerVoice {
  float x_startpos;
  float x_lastindex;
  float x_segspeed;
  float x_fadepos;
  float x_fadespeed;
  float x_gain;
  float x_fadegain;
  int x_remaining;
  int x_count;
  int x_fadeleft;
  int x_fadecount;
  int x_segfits;
  int x_tailfits;
  int x_segunit;
  std::uint64_t x_started;  // the object's count of pairs taken when this voice took its segment
};
}  // namespace kerf

struct t_kerfvoice_tilde {
  t_object x_obj;
  float x_startpos;      // segment position at count 0: ring index + N
  float x_lastindex;     // ring index of the last segment sample read in the last active block
  float x_speed;         // speed for the next segment, signed
  float x_segspeed;      // speed of the current segment
  float x_fadepos;       // tail position at fade count 0
  float x_fadespeed;     // speed of the tail
  float x_compensation;  // 0 ... 1: how much slow segments are boosted
  float x_gain;          // gain of the current segment
  float x_fadegain;      // gain of the tail
  float x_minspeed;      // smallest speed magnitude the float method stores
  int x_interrupt;       // -1, 0 or 1
  int x_ringsize;        // N of the last successful binding
  int x_mask;            // N - 1
  int x_remaining;       // segment samples still to play; 0 when none plays
  int x_count;           // segment samples played since the trigger
  int x_fadeleft;        // tail samples still to play, 0 ... 256; also the window index
  int x_fadecount;       // tail samples played since the hand-over
  t_word *x_vec;         // the bound ring table, or null
  t_symbol *x_arrayname;
  t_outlet *x_stateout;  // 1 at a segment start, 0 when playing has ended
  float x_testvalue;     // diagnostic, posted by "test"
  t_clock *x_clock;      // sends the end report right after the DSP tick that ended playing
  kerf::EndReport x_endpending;  // the end report still owed, if any
  // Channels: one array and one output per channel, all played from the same positions. With one
  // channel the lists are the fields above (x_arraynames points at x_arrayname, x_vecs at x_vec);
  // with more they are allocated.
  int x_nchans;             // K, 1 ... 64
  int x_multi;              // 1 with -m: the K channels go out on one multichannel outlet
  t_symbol **x_arraynames;  // K array names, x_arraynames[0] being x_arrayname
  t_word **x_vecs;          // K bound rings (x_vecs[0] being x_vec), all null unless all are bound
  t_sample **x_outs;        // K output vectors of the current chain (more than one channel only)
  // Worked out with the segment's cue points and at the hand-over, for the block routine: 1 when
  // every position of the segment (of the tail) truncates within the 32-bit range, 0 when not or
  // not known (each block checks then); x_segunit 1 or -1 for speed 1 or -1 from a whole-number
  // position, else 0.
  int x_segfits;
  int x_tailfits;
  int x_segunit;
  // Voices. Voice 1 is the record's own fields above; voices 2 ... x_voicecap are x_more[0 ...].
  // Without "-voices" and without a "voices" message the object has its one voice and nothing
  // below is used but x_voices (1) and x_voicecap (1).
  std::uint64_t x_started;      // voice 1's x_started (kerf::PlayerVoice)
  std::uint64_t x_pairs;        // pairs taken so far: the stamp of the next segment
  int x_voices;                 // N: new segments go to voices 1 ... N
  int x_voicecap;               // voices allocated (N at most), voices above N fade out
  kerf::PlayerVoice *x_more;    // voices 2 ... x_voicecap, or null
  t_outlet *x_voiceout;         // with "-voices": "VOICE 1" when a voice starts, "VOICE 0" when it ends
  std::uint64_t x_voiceends;    // voices whose "VOICE 0" goes out from the clock (bit v - 1)
  std::uint64_t x_voiceafter;   // voices whose "VOICE 0" is owed after the next block
  t_sample *x_scratch;          // a voice's block of every channel before it is added to the outlets
  t_sample **x_scratchouts;     // the channels' places in x_scratch
  int x_scratchsize;            // samples of each channel in x_scratch
  int x_blocksize;              // block length of the last dsp call, 0 before the first
};

static_assert(std::is_standard_layout_v<t_kerfvoice_tilde>, "Pd allocates the record as plain memory");

extern "C" {
__attribute__((visibility("default"))) void kerfvoice_tilde_setup(void);
}
