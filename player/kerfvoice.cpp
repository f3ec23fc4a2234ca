#include "player/kerfvoice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/hostapi.h"
#include "common/loops.h"
#include "common/ring.h"
#include "common/ringargs.h"
#include "common/sending.h"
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

// The flags before the array names: "-voices N" and "-m", in either order. Sets `names` to the
// index of the first atom after them and `multi` when "-m" is among them. 0: no "-voices";
// -1: refused, with a console line.
int voices_argument(int argc, const t_atom *argv, int &names, bool &multi) {
  int voices = 0;
  names = 0;
  multi = false;
  while (names < argc && argv[names].a_type == A_SYMBOL) {
    const char *flag = argv[names].a_w.w_symbol->s_name;
    if (!std::strcmp(flag, "-m")) {
      multi = true;
      ++names;
    } else if (!std::strcmp(flag, "-voices")) {
      const bool number = names + 1 < argc && argv[names + 1].a_type == A_FLOAT;
      const t_float n = number ? argv[names + 1].a_w.w_float : 0;
      if (!(n >= 1 && n <= kerf::kMaxVoices && n == std::trunc(n))) {
        pd_error(nullptr, "kerfvoice~: -voices takes a whole number from 1 to %d", kerf::kMaxVoices);
        return -1;
      }
      voices = static_cast<int>(n);
      names += 2;
    } else {
      break;
    }
  }
  return voices;
}

// The ring arguments. With "-voices" they are read from the names on, "-m" taken from the flags.
bool player_arguments(int argc, t_atom *argv, int &voices, kerf::RingArguments &args) {
  int names = 0;
  bool multi = false;
  voices = voices_argument(argc, argv, names, multi);
  if (voices < 0) return false;
  if (voices == 0) return kerf::ring_arguments("kerfvoice~", argc, argv, args);
  // "-m" right before the names is read with them, as without "-voices".
  const bool adjacent = multi && argv[names - 1].a_type == A_SYMBOL && !std::strcmp(argv[names - 1].a_w.w_symbol->s_name, "-m");
  if (adjacent) return kerf::ring_arguments("kerfvoice~", argc - names + 1, argv + names - 1, args);
  if (!kerf::ring_arguments("kerfvoice~", argc - names, argv + names, args)) return false;
  if (multi && !kerf::host_multichannel()) {
    pd_error(nullptr, "kerfvoice~: -m needs a Pd with multichannel signals (0.54 or later)");
    return false;
  }
  args.multi = multi;
  return true;
}

void *kerfvoice_tilde_new(t_symbol *, int argc, t_atom *argv) {
  kerf::RingArguments args;
  int voices = 0;
  if (!player_arguments(argc, argv, voices, args)) return nullptr;
  const bool multi = args.multi;
  const int nchans = args.count;
  kerf::ChannelLists lists{};
  if (nchans > 1 && !kerf::channel_lists_make("kerfvoice~", args, lists)) return nullptr;
  // The voices beyond the first, zero-filled as Pd fills the record.
  const std::size_t morebytes = static_cast<std::size_t>(voices > 1 ? voices - 1 : 0) * sizeof(kerf::PlayerVoice);
  void *more = morebytes ? getbytes(morebytes) : nullptr;
  if (morebytes && !more) {
    pd_error(nullptr, "kerfvoice~: no memory for %d voices", voices);
    if (nchans > 1) kerf::channel_lists_free(lists.names, nchans);
    return nullptr;
  }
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
  if (voices > 0) x->x_voiceout = outlet_new(&x->x_obj, &s_list);
  x->x_minspeed = kerf::kMinSpeedDefault;
  x->x_arrayname = kerf::ring_argument_name(args, 0);
  x->x_remaining = 0;
  x->x_speed = 0;
  x->x_gain = 1;
  x->x_compensation = kerf::kCompensationDefault;
  x->x_interrupt = kerf::kInterruptDefault;
  x->x_clock = clock_new(x, kerf::as_method(kerfvoice_tilde_tick));
  x->x_voices = voices > 1 ? voices : 1;
  x->x_voicecap = x->x_voices;
  if (more) {
    std::memset(more, 0, morebytes);
    x->x_more = static_cast<kerf::PlayerVoice *>(more);
    for (int v = 1; v < voices; ++v) x->x_more[v - 1].x_gain = 1;
  }
  return x;
}

// ---- voices -----------------------------------------------------------------------------------

// Voice v (0 ... count - 1; 0 is the record's own) given to f(voice, v): the record itself for
// voice 0, so that one generic function serves each.
template <class F>
__attribute__((always_inline)) inline void each_voice(t_kerfvoice_tilde *x, int count, F &&f) {
  f(*x, 0);
  for (int v = 1; v < count; ++v) f(x->x_more[v - 1], v);
}

template <class F>
inline void with_voice(t_kerfvoice_tilde *x, int v, F &&f) {
  if (v == 0)
    f(*x);
  else
    f(x->x_more[v - 1]);
}

template <class V>
inline bool idle(const V &v) {
  return v.x_remaining == 0 && v.x_fadeleft == 0;
}

inline std::uint64_t voice_bit(int v) { return std::uint64_t{1} << v; }

std::uint64_t playing_voices(t_kerfvoice_tilde *x) {
  std::uint64_t playing = 0;
  each_voice(x, x->x_voicecap, [&](auto &v, int k) {
    if (!idle(v)) playing |= voice_bit(k);
  });
  return playing;
}

std::size_t scratch_bytes(int nchans, int size) {
  return static_cast<std::size_t>(nchans) * (static_cast<std::size_t>(size) * sizeof(t_sample) + sizeof(t_sample *));
}

void free_scratch(t_kerfvoice_tilde *x) {
  if (x->x_scratch) freebytes(x->x_scratchouts, scratch_bytes(x->x_nchans, x->x_scratchsize));
  x->x_scratch = nullptr;
  x->x_scratchouts = nullptr;
  x->x_scratchsize = 0;
}

// A scratch block of the last dsp call's block length for every channel, which each voice after
// the first is rendered into before it is added to the outlets, once there are voices to render.
// False, with a console line, when it cannot be had.
bool size_scratch(t_kerfvoice_tilde *x) {
  const int size = x->x_blocksize;
  if (!x->x_more || size == 0 || size == x->x_scratchsize) return true;
  free_scratch(x);
  const int nchans = x->x_nchans;
  auto *block = static_cast<char *>(getbytes(scratch_bytes(nchans, size)));
  if (!block) {
    pd_error(x, "kerfvoice~: no memory for %d voices", x->x_voicecap);
    return false;
  }
  x->x_scratchouts = reinterpret_cast<t_sample **>(block);
  x->x_scratch = reinterpret_cast<t_sample *>(block + nchans * sizeof(t_sample *));
  for (int c = 0; c < nchans; ++c) x->x_scratchouts[c] = x->x_scratch + static_cast<std::size_t>(c) * size;
  x->x_scratchsize = size;
  return true;
}

void free_voices(t_kerfvoice_tilde *x) {
  free_scratch(x);
  if (x->x_more) freebytes(x->x_more, static_cast<std::size_t>(x->x_voicecap - 1) * sizeof(kerf::PlayerVoice));
  x->x_more = nullptr;
  x->x_voicecap = 1;
  x->x_voices = 1;
}

// The voices beyond the first, allocated by messages and creation, never by the block routine.
bool grow_voices(t_kerfvoice_tilde *x, int voices) {
  const std::size_t had = static_cast<std::size_t>(x->x_voicecap - 1) * sizeof(kerf::PlayerVoice);
  const std::size_t want = static_cast<std::size_t>(voices - 1) * sizeof(kerf::PlayerVoice);
  void *more = x->x_more ? resizebytes(x->x_more, had, want) : getbytes(want);
  if (!more) {
    pd_error(x, "kerfvoice~: no memory for %d voices", voices);
    return false;
  }
  std::memset(static_cast<char *>(more) + had, 0, want - had);
  x->x_more = static_cast<kerf::PlayerVoice *>(more);
  for (int v = x->x_voicecap; v < voices; ++v) x->x_more[v - 1].x_gain = 1;
  x->x_voicecap = voices;
  if (size_scratch(x)) return true;
  if (had == 0) free_voices(x);
  return false;
}

// ---- reports ----------------------------------------------------------------------------------

bool report_state(t_kerfvoice_tilde *x, t_float state) {
  return kerf::sent(x, [&] { outlet_float(x->x_stateout, state); });
}

// "VOICE STATE" on the voice outlet, voices counted from 1.
bool report_voice(t_kerfvoice_tilde *x, int v, t_float state) {
  t_atom at[2];
  SETFLOAT(&at[0], static_cast<t_float>(v + 1));
  SETFLOAT(&at[1], state);
  return kerf::sent(x, [&] { outlet_list(x->x_voiceout, &s_list, 2, at); });
}

void kerfvoice_tilde_free(t_kerfvoice_tilde *x) {
  kerf::Sending::ended(x);
  if (x->x_clock) clock_free(x->x_clock);
  if (x->x_nchans > 1 && x->x_arraynames) kerf::channel_lists_free(x->x_arraynames, x->x_nchans);
  free_voices(x);
}

// The end reports owed: each voice's "VOICE 0" in voice order, then 0 on the state outlet if it is
// still owed (a pair sent in answer to a voice's end may have taken it). False when an answer
// deleted the object.
bool send_ends(t_kerfvoice_tilde *x) {
  while (x->x_voiceends) {
    const int v = __builtin_ctzll(x->x_voiceends);
    x->x_voiceends &= ~voice_bit(v);
    if (x->x_voiceout && !report_voice(x, v, 0)) return false;
  }
  if (x->x_endpending == kerf::EndReport::none) return true;
  x->x_endpending = kerf::EndReport::none;
  return report_state(x, 0);
}

// The end reports, sent from a zero-delay clock rather than from inside the block routine: a patch
// may answer them with anything, even with what rebuilds the DSP chain or deletes the player, and
// that must never happen while Pd is still running the chain.
void kerfvoice_tilde_tick(t_kerfvoice_tilde *x) { send_ends(x); }

// ---- messages ---------------------------------------------------------------------------------

// A speed raised to the floor in magnitude, its sign kept (0 counts as positive).
float floored_speed(const t_kerfvoice_tilde *x, t_floatarg f) {
  const float floor = x->x_minspeed;
  if (f >= 0) return (f < floor) ? floor : static_cast<float>(f);
  return (f > -floor) ? -floor : static_cast<float>(f);
}

// The speed for the next segment. NaN is ignored.
void kerfvoice_tilde_float(t_kerfvoice_tilde *x, t_floatarg f) {
  if (std::isnan(f)) return;
  x->x_speed = floored_speed(x, f);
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

// What the block routine would otherwise work out in every block, worked out once for a segment or
// a tail when it starts. The positions start + c x speed of c = 0 ... len - 1 rise or fall with c
// (both operations round monotonically), so when the first and the last truncate within the 32-bit
// range every block's do; when not, each block checks its own. The segment also keeps whether it
// moves by whole samples (Motion::unit).
template <class V>
void prepare_segment(V &v) {
  const Motion m{v.x_startpos, v.x_segspeed, 0, 0};
  v.x_segfits = (v.x_remaining > 0 && m.fits(v.x_remaining)) ? 1 : 0;
  v.x_segunit = !whole(m.start) ? 0 : m.speed == 1.0 ? 1 : m.speed == -1.0 ? -1 : 0;
}

template <class V>
void prepare_tail(V &v) {
  const Motion m{v.x_fadepos, v.x_fadespeed, 0, 0};
  v.x_tailfits = (v.x_fadeleft > 0 && m.fits(v.x_fadeleft)) ? 1 : 0;
}

// Hand-over: the segment in progress becomes the voice's tail. A segment that has not sounded yet
// has nothing to fade out; a running tail then plays on.
template <class V>
void hand_over(V &v, int ringsize) {
  if (v.x_remaining == 0 || v.x_count == 0) return;
  v.x_fadeleft = std::min(v.x_remaining, kTailMax);
  v.x_fadecount = 0;
  v.x_fadepos = static_cast<float>(static_cast<double>(ringsize) + static_cast<double>(v.x_lastindex));
  v.x_fadespeed = v.x_segspeed;
  v.x_fadegain = v.x_gain;
  prepare_tail(v);
}

// The segment from start towards end around the ring at `speed`, in voice v.
template <class V>
void start_segment(V &v, const t_kerfvoice_tilde *x, t_floatarg start, t_floatarg end, float speed) {
  const int ringsize = x->x_ringsize;
  if (speed > 0)
    v.x_startpos = static_cast<float>(static_cast<double>(ringsize) + start);
  else
    v.x_startpos = static_cast<float>(static_cast<double>(ringsize) + end - 1);
  v.x_count = 0;

  // Distance from start forward to end around the ring, less one; the wrap is taken in unsigned
  // arithmetic, which keeps the low bits of the 32-bit sum.
  const auto ts = static_cast<unsigned>(static_cast<int>(start));
  const auto te = static_cast<unsigned>(static_cast<int>(end));
  const int d = static_cast<int>((static_cast<unsigned>(ringsize) + te - ts) & static_cast<unsigned>(x->x_mask)) - 1;
  const double samples = std::fabs(std::trunc(static_cast<double>(d) / static_cast<double>(speed)));
  v.x_remaining = samples < kerf::kSegmentMax ? static_cast<int>(samples) : kerf::kSegmentMax;
  v.x_segspeed = speed;

  // Slower than 1 gets up to 1 + compensation, each further whole step of speed a compensation less.
  const double whole = std::trunc(std::fabs(static_cast<double>(speed)));
  const auto g = static_cast<float>((1.0 - whole) * static_cast<double>(x->x_compensation) + 1.0);
  v.x_gain = (g < kerf::kGainFloor) ? kerf::kGainFloor : g;
  prepare_segment(v);
}

// The voice a new pair goes to, or -1 when it is ignored: a free voice (segment and tail ended),
// the lowest first; else a voice whose segment has ended while its tail fades (the tail plays on
// under the new segment), the one whose segment started earliest; else, by the interrupt mode,
// the voice whose segment started earliest (1), the earliest of those playing backwards (-1), or
// none (0). With one voice this is the interrupt rule of a single segment.
int choose_voice(t_kerfvoice_tilde *x) {
  int free_voice = -1, tailing = -1, earliest = -1, backwards = -1;
  std::uint64_t tailing_at = 0, earliest_at = 0, backwards_at = 0;
  each_voice(x, x->x_voices, [&](auto &v, int k) {
    if (free_voice >= 0) return;
    if (idle(v)) {
      free_voice = k;
    } else if (v.x_remaining == 0) {
      if (tailing < 0 || v.x_started < tailing_at) tailing = k, tailing_at = v.x_started;
    } else {
      if (earliest < 0 || v.x_started < earliest_at) earliest = k, earliest_at = v.x_started;
      if (v.x_segspeed < 0 && (backwards < 0 || v.x_started < backwards_at)) backwards = k, backwards_at = v.x_started;
    }
  });
  if (free_voice >= 0) return free_voice;
  if (tailing >= 0) return tailing;
  return x->x_interrupt == 1 ? earliest : x->x_interrupt == -1 ? backwards : -1;
}

// Starts the segment from start towards end around the ring, at `speed` when that is not 0, else
// at the requested speed, in the voice that choose_voice names. A segment in progress there becomes
// its fading tail.
void play_pair(t_kerfvoice_tilde *x, t_floatarg start, t_floatarg end, t_floatarg speed) {
  if (!usable_cuepoint(start) || !usable_cuepoint(end) || std::isnan(speed)) return;
  const int v = choose_voice(x);
  if (v < 0) return;
  const float segspeed = speed != 0 ? floored_speed(x, speed) : x->x_speed;
  if (segspeed == 0 || !std::isfinite(segspeed)) {
    pd_error(x, "kerfvoice~: speed is 0: cue points ignored");
    return;
  }

  // The pair is taken. An end report still owed (its clock set, or due after the next block) is
  // dropped: the 0 means that nothing plays any more, and from here something does, or this pair
  // owes its own 0; so is the end still owed of the voice that takes the pair. The other voices'
  // ends still go out from the clock. The reports of the pair below are the method's only outlet
  // calls, its last steps, so that whatever answers them may even delete the player.
  x->x_endpending = kerf::EndReport::none;
  x->x_voiceends &= ~voice_bit(v);
  x->x_voiceafter &= ~voice_bit(v);
  if (!x->x_voiceends) clock_unset(x->x_clock);
  bool silent = false;
  with_voice(x, v, [&](auto &voice) {
    hand_over(voice, x->x_ringsize);
    start_segment(voice, x, start, end, segspeed);
    voice.x_started = ++x->x_pairs;
    silent = idle(voice);
  });
  // A pair that leaves nothing to play still gets its end report: after the next block, from the
  // same clock as every end report. Owed before the start report goes out, so that a pair sent in
  // answer to it supersedes this 0.
  if (silent) x->x_voiceafter |= voice_bit(v);
  if (silent && playing_voices(x) == 0) x->x_endpending = kerf::EndReport::after_block;
  if (x->x_voiceout && !report_voice(x, v, 1)) return;
  report_state(x, 1);
}

void kerfvoice_tilde_cuepoints(t_kerfvoice_tilde *x, t_floatarg start, t_floatarg end, t_floatarg speed) {
  play_pair(x, start, end, speed);
}

// A list at the left inlet: one number is a speed, two or three are a pair (and its speed), as at
// the right inlet; Pd would otherwise spread it over the inlets.
void kerfvoice_tilde_list(t_kerfvoice_tilde *x, t_symbol *, int argc, t_atom *argv) {
  bool numbers = true;
  for (int i = 0; i < argc; ++i) numbers = numbers && argv[i].a_type == A_FLOAT;
  if (numbers && argc == 1) {
    kerfvoice_tilde_float(x, argv[0].a_w.w_float);
  } else if (numbers && (argc == 2 || argc == 3)) {
    play_pair(x, argv[0].a_w.w_float, argv[1].a_w.w_float, argc == 3 ? argv[2].a_w.w_float : 0);
  } else {
    pd_error(x, "kerfvoice~: a list plays START END or START END SPEED");
  }
}

// Voices `from` and above fade out through their tails. Each voice left with nothing to play (a
// segment that had not sounded yet) owes its end after the next block, and so does the object when
// nothing plays any more.
void fade_out(t_kerfvoice_tilde *x, int from) {
  const std::uint64_t before = playing_voices(x);
  each_voice(x, x->x_voicecap, [&](auto &v, int k) {
    if (k < from || v.x_remaining == 0) return;
    hand_over(v, x->x_ringsize);
    v.x_remaining = 0;
  });
  const std::uint64_t after = playing_voices(x);
  x->x_voiceafter |= before & ~after;
  if (before && !after && x->x_endpending == kerf::EndReport::none) x->x_endpending = kerf::EndReport::after_block;
}

void kerfvoice_tilde_stop(t_kerfvoice_tilde *x) { fade_out(x, 0); }

// New segments go to voices 1 ... N (N clipped to 1 ... 64); voices above N fade out.
void kerfvoice_tilde_voices(t_kerfvoice_tilde *x, t_floatarg f) {
  if (std::isnan(f)) return;
  const int voices = static_cast<int>(std::clamp<t_floatarg>(f, 1, kerf::kMaxVoices));
  if (voices > x->x_voicecap && !grow_voices(x, voices)) return;
  x->x_voices = voices;
  fade_out(x, voices);
}

// Other arrays, one name per channel, bound at once as the dsp method binds them: the block routine
// reads them from its next block on.
void kerfvoice_tilde_set(t_kerfvoice_tilde *x, t_symbol *, int argc, t_atom *argv) {
  const int nchans = x->x_nchans;
  for (int i = 0; i < argc; ++i) {
    if (argv[i].a_type != A_SYMBOL) {
      pd_error(x, "kerfvoice~: set: an array name must be a symbol");
      return;
    }
  }
  if (argc != nchans) {
    pd_error(x, "kerfvoice~: set needs %d array name%s, %d given", nchans, nchans == 1 ? "" : "s", argc);
    return;
  }
  for (int c = 0; c < nchans; ++c) x->x_arraynames[c] = argv[c].a_w.w_symbol;
  kerf::ringtable_bind_all(&x->x_obj, x->x_arraynames, nchans, "kerfvoice~", x->x_vecs, &x->x_ringsize);
  x->x_vec = x->x_vecs[0];
  if (x->x_vec) x->x_mask = x->x_ringsize - 1;
}

// One console block: the arrays and the ring, the settings, the voices and what they play.
void kerfvoice_tilde_print(t_kerfvoice_tilde *x) {
  char names[MAXPDSTRING];
  std::size_t used = 0;
  names[0] = 0;
  for (int c = 0; c < x->x_nchans && used < sizeof names; ++c) {
    const char *name = x->x_arraynames[c]->s_name;
    const int w = std::snprintf(names + used, sizeof names - used, "%s%s", c ? " " : "", *name ? name : "(none)");
    if (w < 0) break;
    used += static_cast<std::size_t>(w);
  }
  const char *plural = x->x_nchans > 1 ? "s" : "";
  if (x->x_vec)
    post("kerfvoice~: array%s %s, ring size %d", plural, names, x->x_ringsize);
  else
    post("kerfvoice~: array%s %s, no ring bound", plural, names);
  post("kerfvoice~: speed %g, minspeed %g, compensation %g, interrupt %d", static_cast<double>(x->x_speed),
       static_cast<double>(x->x_minspeed), static_cast<double>(x->x_compensation), x->x_interrupt);
  int segments = 0, tails = 0;
  each_voice(x, x->x_voicecap, [&](auto &v, int) {
    if (v.x_remaining != 0)
      ++segments;
    else if (v.x_fadeleft != 0)
      ++tails;
  });
  if (segments + tails == 0)
    post("kerfvoice~: voices %d, idle", x->x_voices);
  else
    post("kerfvoice~: voices %d, %d playing a segment, %d only a tail", x->x_voices, segments, tails);
}

// ---- block processing ------------------------------------------------------------------------

// The runs of the loops that run (kerf::loops()), set by the setup function.
const Runs *fast_runs = &kerf::voice::kScalarRuns;

// A voice's block when its segment plays through the whole block, every position within the 32-bit
// range, and no tail fades: the commonest block, the segment's run on each channel's ring called at
// once (for the record's one voice, voiceblock.h's segment_block).
template <class V>
inline bool fills_block(const V &v, int n) {
  return v.x_fadeleft == 0 && v.x_remaining >= n && v.x_segfits;
}

// Add: the samples are added to what the outputs hold (a voice after the first).
template <class V>
inline Motion segment_motion(const V &v) {
  return Motion{v.x_startpos, v.x_segspeed, v.x_count, v.x_segunit};
}

// The counters of a voice whose segment has played n samples by `seg` (its motion at the block's
// start).
template <class V>
__attribute__((always_inline)) inline void segment_played(V &v, const Motion &seg, int n, int mask) {
  v.x_lastindex = static_cast<float>(static_cast<int>(seg.at(n - 1)) & mask);
  v.x_count += n;
  v.x_remaining -= n;
}

template <bool Add = false, class V>
__attribute__((always_inline)) inline void segment_voice(const Runs &runs, V &v, t_sample *const *outs,
                                                         t_word *const *vecs, int nchans, int n, const Reader &first) {
  const double gain = v.x_gain;
  const Motion seg = segment_motion(v);
  if (nchans == 1)
    (Add ? runs.segment_add : runs.segment)(outs[0], 0, n, first, seg, gain);
  else
    (Add ? runs.segment_rings_add : runs.segment_rings)(outs, vecs, nchans, n, first, seg, gain);
  segment_played(v, seg, n, first.mask);
}

// A voice's block of any kind, segment or tail or both: which runs the block holds, and the
// counters, are worked out once; then the same runs read each channel's ring into its own output.
// The outputs are written up to `upto` (n, or only as far as the voice sounds: 0 for upto 0), and
// the samples the voice sounds are returned.
template <class V>
__attribute__((always_inline)) inline int stretch_voice(V &v, t_sample *const *outs, t_word *const *vecs,
                                                        int nchans, int n, int upto, const Reader &first) {
  const int remaining = v.x_remaining;
  const int fadeleft = v.x_fadeleft;
  const int mask = first.mask;
  const Motion seg{v.x_startpos, v.x_segspeed, v.x_count, v.x_segunit};
  const Motion tail{v.x_fadepos, v.x_fadespeed, v.x_fadecount, 0};

  // This block's share of the segment and of the tail.
  const int segn = std::min(remaining, n);
  const int tailn = std::min(fadeleft, n);
  const int sounding = std::max(segn, tailn);
  const bool fit = (segn == 0 || v.x_segfits || seg.fits(segn)) && (tailn == 0 || v.x_tailfits || tail.fits(tailn));
  kerf::voice::play_rings(fit ? *fast_runs : kerf::voice::kReducingRuns, outs, vecs, nchans, upto ? upto : sounding,
                          first, kerf::voice::Stretch{seg, v.x_gain, segn},
                          kerf::voice::Stretch{tail, v.x_fadegain, tailn}, fadeleft);

  // Within the 32-bit range (fit) the index needs no reduction.
  const int last = segn == 0 ? 0 : fit ? static_cast<int>(seg.at(segn - 1)) & mask : first.index(seg.at(segn - 1));
  v.x_lastindex = static_cast<float>(last);
  v.x_count += segn;
  v.x_remaining = remaining - segn;
  v.x_fadeleft = fadeleft - tailn;
  v.x_fadecount += tailn;
  return sounding;
}

inline Reader reader_of(const t_kerfvoice_tilde *x) {
  return Reader{x->x_vec, x->x_mask, static_cast<double>(x->x_ringsize)};
}

void silence(t_sample *const *outs, int nchans, int n) {
  for (int c = 0; c < nchans; ++c) std::fill(outs[c], outs[c] + n, t_sample(0));
}

// The end of a block that leaves nothing to play, and reports still owed: the clock is set. The
// one voice has ended too, for a voice outlet ("-voices 1").
inline void owe_end(t_kerfvoice_tilde *x) {
  x->x_voiceends = 1;
  x->x_voiceafter = 0;
  x->x_endpending = kerf::EndReport::clock_set;
  clock_delay(x->x_clock, 0);
}

// One block of the one voice, every channel.
__attribute__((always_inline)) inline void play(t_kerfvoice_tilde *x, t_sample *const *outs, int nchans, int n) {
  if (!x->x_vec || idle(*x)) {
    silence(outs, nchans, n);
    if (x->x_endpending == kerf::EndReport::after_block) owe_end(x);
    return;
  }
  stretch_voice(*x, outs, x->x_vecs, nchans, n, n, reader_of(x));
  x->x_testvalue = kerf::voice::played_testvalue;
  if (idle(*x)) owe_end(x);
}

// A block of several voices in progress: what play_voices has summed into the outputs so far.
// With one channel, the segments that fill the block after the first voice's are gathered and
// added in one call of the loops (add_gathered), in voice order, before any other voice is added.
struct VoicesBlock {
  const Runs &runs;
  const Reader first;
  t_word *const *vecs;
  t_sample *const *outs;
  t_sample *const *scratch;
  int nchans, n;
  bool active = false, playing = false;
  std::uint64_t ended = 0;
  int gathered = 0;
  Motion segs[kerf::kMaxVoices];  // written as they are gathered, never read beyond `gathered`
  double gains[kerf::kMaxVoices];

  VoicesBlock(const Runs &r, const Reader &f, t_word *const *v, t_sample *const *o, t_sample *const *s, int c,
              int len)
      : runs(r), first(f), vecs(v), outs(o), scratch(s), nchans(c), n(len) {}

  void add_gathered() {
    if (gathered) runs.segments_add(outs[0], n, first, segs, gains, gathered);
    gathered = 0;
  }

  // Voice k's block when it is not gathered. Out of line, so that the loop over the gathered ones
  // stays small.
  template <class V>
  __attribute__((noinline)) void play(V &v, int k) {
    if (fills_block(v, n)) {  // the segment plays on through the block
      if (active)
        segment_voice<true>(runs, v, outs, vecs, nchans, n, first);
      else
        segment_voice(runs, v, outs, vecs, nchans, n, first);
    } else if (idle(v)) {
      return;
    } else if (!active) {
      stretch_voice(v, outs, vecs, nchans, n, n, first);
    } else {
      add_gathered();
      const int sounding = stretch_voice(v, scratch, vecs, nchans, n, 0, first);
      for (int c = 0; c < nchans; ++c) kerf::voice::add_into(outs[c], scratch[c], sounding);
    }
    active = true;
    if (idle(v))
      ended |= voice_bit(k);
    else
      playing = true;
  }
};

// One block of several voices, every channel. The voices are summed in their order: the first
// voice that plays is written into the outputs, each later one added, sample by sample in single
// precision, to what the voices before it left there (through the scratch block, unless its
// segment alone fills the block, whose runs add in place); so the
// outputs are the sum, in voice order, of what each voice alone would play, as a patch adding the
// outputs of players of one voice each in that order gets it. An idle voice costs its test.
__attribute__((noinline)) void play_voices(t_kerfvoice_tilde *x, t_sample *const *outs, int nchans, int n) {
  bool active = false, playing = false;
  if (x->x_vec && x->x_scratchsize >= n) {
    VoicesBlock b(*fast_runs, reader_of(x), x->x_vecs, outs, x->x_scratchouts, nchans, n);
    if (nchans == 1 && fills_block(*x, n)) {  // the commonest first voice, without the call
      segment_voice(b.runs, *x, outs, b.vecs, 1, n, b.first);
      b.active = true;
      if (idle(*x))
        b.ended = voice_bit(0);
      else
        b.playing = true;
    } else {
      b.play(*x, 0);
    }
    kerf::PlayerVoice *more = x->x_more;
    const int mask = b.first.mask, voices = x->x_voicecap;
    // The gathering's counters in locals (the voices' stores cannot touch them), handed to b
    // around each voice played out of line.
    const bool one = nchans == 1;
    bool gather = one && b.active, playing_more = false;
    int gathered = 0;
    std::uint64_t ended = 0;
    for (int k = 1; k < voices; ++k) {
      kerf::PlayerVoice &v = more[k - 1];
      if (gather && fills_block(v, n)) {  // the commonest
        Motion &seg = b.segs[gathered];
        seg = segment_motion(v);
        b.gains[gathered++] = v.x_gain;
        segment_played(v, seg, n, mask);
        if (v.x_remaining == 0)
          ended |= voice_bit(k);
        else
          playing_more = true;
      } else if (!idle(v)) {
        b.gathered = gathered;
        b.play(v, k);
        gathered = b.gathered;
        gather = one && b.active;
      }
    }
    b.gathered = gathered;
    b.add_gathered();
    b.ended |= ended;
    b.playing |= playing_more;
    x->x_voiceends |= b.ended;
    active = b.active;
    playing = b.playing;
  }
  if (!active) silence(outs, nchans, n);
  x->x_voiceends |= x->x_voiceafter;
  x->x_voiceafter = 0;
  if (active) {
    x->x_testvalue = kerf::voice::played_testvalue;
    if (!playing) x->x_endpending = kerf::EndReport::clock_set;
  } else if (x->x_endpending == kerf::EndReport::after_block) {
    x->x_endpending = kerf::EndReport::clock_set;
  }
  if (x->x_voiceends || x->x_endpending == kerf::EndReport::clock_set) clock_delay(x->x_clock, 0);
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

// The block routines the dsp method installs: one channel, and more than one. An object that has
// had more than one voice plays its voices (play_voices).
t_int *kerfvoice_tilde_perform(t_int *w) {
  auto *x = reinterpret_cast<t_kerfvoice_tilde *>(w[2]);
  if (x->x_more) {
    t_sample *out = reinterpret_cast<t_sample *>(w[1]);
    play_voices(x, &out, 1, static_cast<int>(w[3]));
    return w + 4;
  }
  return segment_only(x, static_cast<int>(w[3])) ? segment_performs->mono(w) : perform_any(w);
}
t_int *kerfvoice_tilde_perform_channels(t_int *w) {
  auto *x = reinterpret_cast<t_kerfvoice_tilde *>(w[1]);
  if (x->x_more) {
    play_voices(x, x->x_outs, x->x_nchans, static_cast<int>(w[2]));
    return w + 3;
  }
  return segment_only(x, static_cast<int>(w[2])) ? segment_performs->channels(w) : perform_channels_any(w);
}

// A multichannel host hands a multichannel class its signal outlets without vectors: each gets its
// channel count here (on an older host this does nothing). With -m the K channels lie one after
// the other in the one outlet's vector.
void kerfvoice_tilde_dsp(t_kerfvoice_tilde *x, t_signal **sp) {
  const int nchans = x->x_nchans;
  kerf::voice::played_testvalue = static_cast<float>(kerf::window_weight(128));
  kerf::ringtable_bind_all(&x->x_obj, x->x_arraynames, nchans, "kerfvoice~", x->x_vecs, &x->x_ringsize);
  x->x_vec = x->x_vecs[0];
  if (x->x_vec) x->x_mask = x->x_ringsize - 1;
  if (x->x_multi) {
    kerf::host_setmultiout(&sp[0], nchans);
  } else {
    for (int c = 0; c < nchans; ++c) kerf::host_setmultiout(&sp[c], 1);
  }
  const int n = sp[0]->s_n;
  x->x_blocksize = n;
  if (!size_scratch(x)) free_voices(x);  // one voice plays on
  if (nchans == 1) {
    dsp_add(kerfvoice_tilde_perform, 3, sp[0]->s_vec, x, static_cast<t_int>(n));
  } else {
    for (int c = 0; c < nchans; ++c) x->x_outs[c] = x->x_multi ? sp[0]->s_vec + c * n : sp[c]->s_vec;
    dsp_add(kerfvoice_tilde_perform_channels, 2, x, static_cast<t_int>(n));
  }
}

}  // namespace

float kerf::voice::played_testvalue = 0;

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
  // A third number, the speed of that segment, is optional: 0 (or none) is the speed set by a float.
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_cuepoints), gensym("cuepoints"),
                  A_FLOAT, A_FLOAT, A_DEFFLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_compensation),
                  gensym("compensation"), A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_interrupt), gensym("interrupt"),
                  A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_minspeed), gensym("minspeed"),
                  A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_test), gensym("test"), A_NULL);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_list), &s_list, A_GIMME, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_voices), gensym("voices"), A_FLOAT, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_stop), gensym("stop"), A_NULL);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_set), gensym("set"), A_GIMME, 0);
  class_addmethod(kerfvoice_tilde_class, kerf::as_method(kerfvoice_tilde_print), gensym("print"), A_NULL);
  // Shares the recorder's help patch, kerfgrab~-help.pd: Pd adds "-help.pd" to the name itself.
  class_sethelpsymbol(kerfvoice_tilde_class, gensym("kerfgrab~"));
  post("kerfvoice~ version 0.9.12");
}
