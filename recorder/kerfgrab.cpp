#include "recorder/kerfgrab.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "common/flush.h"
#include "common/hostapi.h"
#include "common/loops.h"
#include "common/ring.h"
#include "common/ringargs.h"
#include "common/sending.h"
#include "common/window.h"
#include "recorder/grabloops.h"
#include "recorder/takes.h"

namespace {

t_class *kerfgrab_tilde_class;

using kerf::flushed;
using kerf::run_touches_zero;
using kerf::grab::record_block_squares;
using kerf::grab::sample;

constexpr int kDefaultBlock = 64;
using kerf::kWindowOffset;
constexpr int kWindowMax = kerf::kCosTableSize;     // longest window the cosine table can shape

void kerfgrab_tilde_tick(t_kerfgrab_tilde *x);

// exp(-(1000 n / sr) / t): the envelope falls by e in t milliseconds. 0 before the first dsp call.
float decay_factor(float sr, float invblock, float timeconstant) {
  if (invblock == 0.0f) return 0.0f;
  const double blockms = 1000.0 / (static_cast<double>(sr) * static_cast<double>(invblock));
  return static_cast<float>(std::exp(-blockms / static_cast<double>(timeconstant)));
}

// The look-back buffer holds `slots` blocks of every channel, channel c from slots n c on.
size_t lookback_bytes(int blocksize, int slots, int nchans) {
  return static_cast<size_t>(slots) * static_cast<size_t>(blocksize) * static_cast<size_t>(nchans) *
         sizeof(float);
}

// The look-back buffer for blocks of n, `slots` of them per channel, cleared: allocated afresh
// when its size changes (then its first slot is the next one filled). Returns false, with the
// buffer gone, when memory ran out.
bool lookback_size(t_kerfgrab_tilde *x, int n, int slots) {
  const int nchans = x->x_nchans;
  if (x->x_blocksize != n || x->x_lookslots != slots || !x->x_lookback) {
    if (x->x_lookback) freebytes(x->x_lookback, lookback_bytes(x->x_blocksize, x->x_lookslots, nchans));
    x->x_lookback = static_cast<float *>(getbytes(lookback_bytes(n, slots, nchans)));
    x->x_lookpos = 0;
    x->x_blocksize = n;
    x->x_lookslots = slots;
  }
  x->x_lookfresh = 0;
  if (!x->x_lookback) return false;
  for (int i = 0; i < slots * n * nchans; ++i) x->x_lookback[i] = 0;
  return true;
}

void *kerfgrab_tilde_new(t_symbol *, int argc, t_atom *argv) {
  kerf::RingArguments args;
  if (!kerf::ring_arguments("kerfgrab~", argc, argv, args)) return nullptr;
  const bool multi = args.multi;
  const int nchans = args.count;

  kerf::ChannelLists lists{};
  if (nchans > 1 && !kerf::channel_lists_make("kerfgrab~", args, lists)) return nullptr;
  auto *x = reinterpret_cast<t_kerfgrab_tilde *>(pd_new(kerfgrab_tilde_class));
  x->x_nchans = nchans;
  x->x_multi = multi ? 1 : 0;
  if (nchans == 1) {
    x->x_arraynames = &x->x_arrayname;
    x->x_vecs = &x->x_vec;
    x->x_ins = &x->x_in;
  } else {
    x->x_arraynames = lists.names;
    x->x_vecs = lists.vecs;
    x->x_ins = lists.signals;
    if (!multi)
      for (int c = 1; c < nchans; ++c) signalinlet_new(&x->x_obj, 0);
  }
  x->x_attackout = outlet_new(&x->x_obj, &s_float);
  x->x_endout = outlet_new(&x->x_obj, &s_float);
  x->x_stateout = outlet_new(&x->x_obj, &s_float);
  x->x_pairout = outlet_new(&x->x_obj, &s_list);
  x->x_canvas = canvas_getcurrent();
  x->x_pairfrom = -1;
  if (!kerf::memory_reserve(x->x_memory, kerf::kMemoryDefault))
    pd_error(x, "kerfgrab~: no memory for %d segments", kerf::kMemoryDefault);
  x->x_blocksize = kDefaultBlock;
  x->x_lookslots = 2;
  x->x_lookback = static_cast<float *>(getbytes(lookback_bytes(kDefaultBlock, 2, nchans)));
  if (!x->x_lookback) pd_error(x, "kerfgrab~: no memory for the look-back buffer");
  x->x_attackstep = kerf::kAttackStepDefault;
  x->x_sr = 44100;
  x->x_arrayname = kerf::ring_argument_name(args, 0);
  x->x_attackthresh = kerf::kAttackThreshDefault;
  x->x_silencethresh = kerf::kSilenceThreshDefault;
  x->x_timeconstant = kerf::kTimeConstantDefault;
  x->x_writepos = x->x_lookpos = 0;
  x->x_f = 0;
  x->x_lastsample = 0;
  x->x_envelope = 0;
  x->x_holdcount = x->x_startrequest = x->x_recording = 0;
  x->x_decay = decay_factor(x->x_sr, x->x_invblock, x->x_timeconstant);
  x->x_clock = clock_new(x, kerf::as_method(kerfgrab_tilde_tick));
  x->x_detector = kDetectorLevel;
  x->x_fadeinlen = 0;
  x->x_fluxthresh = kerf::kFluxThreshDefault;
  x->x_fluxadapt = kerf::kFluxAdaptDefault;
  x->x_fluxgate = kerf::kFluxGateDefault;
  return x;
}

void kerfgrab_tilde_free(t_kerfgrab_tilde *x) {
  kerf::Sending::ended(x);
  if (x->x_clock) clock_free(x->x_clock);
  if (x->x_lookback) freebytes(x->x_lookback, lookback_bytes(x->x_blocksize, x->x_lookslots, x->x_nchans));
  if (x->x_nchans > 1 && x->x_arraynames) kerf::channel_lists_free(x->x_arraynames, x->x_nchans);
  kerf::spectral_free(x->x_spectral);
  kerf::memory_free(x->x_memory);
}

// Setters clip to their floor silently; a NaN leaves the old value in place.
void set_floored(float &field, t_floatarg f, float floor) {
  if (std::isnan(f)) return;
  field = (f < floor) ? floor : static_cast<float>(f);
}

void kerfgrab_tilde_attackstep(t_kerfgrab_tilde *x, t_floatarg f) { set_floored(x->x_attackstep, f, kerf::kAttackStepFloor); }
// The level a block must exceed, for both detectors from now on.
void kerfgrab_tilde_attackthresh(t_kerfgrab_tilde *x, t_floatarg f) {
  set_floored(x->x_attackthresh, f, kerf::kAttackThreshFloor);
  set_floored(x->x_fluxgate, f, kerf::kAttackThreshFloor);
}
void kerfgrab_tilde_silencethresh(t_kerfgrab_tilde *x, t_floatarg f) { set_floored(x->x_silencethresh, f, kerf::kSilenceThreshFloor); }

void kerfgrab_tilde_timeconstant(t_kerfgrab_tilde *x, t_floatarg t) {
  if (std::isnan(t)) return;
  x->x_timeconstant = static_cast<float>(t);
  x->x_decay = decay_factor(x->x_sr, x->x_invblock, x->x_timeconstant);
}

void kerfgrab_tilde_start(t_kerfgrab_tilde *x) { x->x_startrequest = 1; }

const char *detector_name(int detector) { return detector == kDetectorSpectral ? "spectral" : "level"; }

// The spectral detector's state exists only while that detector is chosen or after it was: sized
// for the block length and rate of the last dsp call and starting afresh.
void prepare_spectral(t_kerfgrab_tilde *x, int n) {
  x->x_spectral = kerf::spectral_prepare(x->x_spectral, x->x_sr, n);
  if (!x->x_spectral) pd_error(x, "kerfgrab~: no memory for the spectral detector");
}

// The blocks the look-back buffer holds for blocks of n and the detector chosen: two, or more for
// the spectral detector's look-back, but two where more would hold more places than the buffer's
// int offsets reach (rates far beyond audio's, as [block~] upsampling makes them).
int lookback_slots(const t_kerfgrab_tilde *x, int n) {
  const bool spectral = x->x_detector == kDetectorSpectral && x->x_spectral;
  const int slots = spectral ? x->x_spectral->backmax + 2 : 2;
  return static_cast<double>(slots) * n * x->x_nchans > 2147483647.0 ? 2 : slots;
}

// The look-back buffer for blocks of n and the detector chosen, cleared (two blocks where memory
// is short for more).
void prepare_lookback(t_kerfgrab_tilde *x, int n) {
  const int slots = lookback_slots(x, n);
  if (!lookback_size(x, n, slots) && !(slots > 2 && lookback_size(x, n, 2)))
    pd_error(x, "kerfgrab~: no memory for the look-back buffer");
}

// The look-back buffer of `slots` blocks between two dsp calls (the detector changed while the
// input runs on): the latest blocks it holds stay, in the order they came, so that the next start
// fades in the block before it as it would have; where memory is short it stays as it is.
void lookback_resize(t_kerfgrab_tilde *x, int slots) {
  const int n = x->x_blocksize, nchans = x->x_nchans, old = x->x_lookslots;
  auto *buffer = static_cast<float *>(getbytes(lookback_bytes(n, slots, nchans)));
  if (!buffer) return;
  const int keep = old < slots ? old : slots;
  const int next = x->x_lookpos / n;  // the slot the next idle block fills: the oldest one
  for (int c = 0; c < nchans; ++c)
    for (int k = 0; k < keep; ++k) {  // the latest `keep` blocks, the oldest of them to slot 0
      const float *from = x->x_lookback + (static_cast<size_t>(old) * c + (next + old - keep + k) % old) * n;
      std::copy(from, from + n, buffer + (static_cast<size_t>(slots) * c + k) * n);
    }
  freebytes(x->x_lookback, lookback_bytes(n, old, nchans));
  x->x_lookback = buffer;
  x->x_lookslots = slots;
  x->x_lookpos = keep < slots ? keep * n : 0;
  if (x->x_lookfresh > keep) x->x_lookfresh = keep;
}

// Chooses the detector from the next block on, also while recording. The spectral detector starts
// afresh whenever it is switched on; the level envelope (and with it the end of a recording) runs
// in both.
void kerfgrab_tilde_detector(t_kerfgrab_tilde *x, t_symbol *name) {
  int detector;
  if (name == gensym("level")) {
    detector = kDetectorLevel;
  } else if (name == gensym("spectral")) {
    detector = kDetectorSpectral;
  } else {
    pd_error(x, "kerfgrab~: no detector called '%s': the detector stays %s", name->s_name,
             detector_name(x->x_detector));
    return;
  }
  if (detector == kDetectorSpectral && x->x_detector != kDetectorSpectral) {
    x->x_detector = detector;
    prepare_spectral(x, x->x_blocksize);
    const int slots = lookback_slots(x, x->x_blocksize);
    if (x->x_spectral && x->x_lookslots != slots) {
      if (x->x_lookback)
        lookback_resize(x, slots);
      else
        prepare_lookback(x, x->x_blocksize);
    }
  }
  x->x_detector = detector;
}

void kerfgrab_tilde_fluxthresh(t_kerfgrab_tilde *x, t_floatarg f) {
  set_floored(x->x_fluxthresh, f, kerf::kFluxThreshFloor);
}
void kerfgrab_tilde_fluxadapt(t_kerfgrab_tilde *x, t_floatarg f) {
  set_floored(x->x_fluxadapt, f, kerf::kFluxAdaptFloor);
}

// ---- the memory of segments ------------------------------------------------------------------

// A segment begins at `start` with `written` ring indices of it written.
void segment_open(t_kerfgrab_tilde *x, int start, int written, bool intact) {
  x->x_segstart = start;
  x->x_segwritten = written;
  x->x_segintact = intact ? 1 : 0;
}

// `count` more indices written from the write position on: what they reach of the remembered
// segments is forgotten, and the segment being recorded that outgrows the ring can no longer be
// remembered.
void segment_grow(t_kerfgrab_tilde *x, int wp, int count, int ringsize) {
  kerf::memory_write_ahead(x->x_memory, wp, count, ringsize);
  if (x->x_segwritten <= ringsize) x->x_segwritten += count < ringsize ? count : ringsize;
}

// The segment being recorded ends at `end`, the next position reported: remembered when it is whole
// and shorter than the ring, and then its pair goes out with that report.
void segment_close(t_kerfgrab_tilde *x, int end, int ringsize) {
  x->x_pairfrom = -1;
  const int length = (end - x->x_segstart) & (ringsize - 1);
  if (!x->x_segintact || length == 0 || length > x->x_segwritten || x->x_segwritten > ringsize)
    return;
  kerf::memory_add(x->x_memory, x->x_segstart, length);
  x->x_pairfrom = x->x_segstart;
}

bool float_out(t_kerfgrab_tilde *x, t_outlet *out, int value) {
  return kerf::sent(x, [&] { outlet_float(out, static_cast<t_float>(value)); });
}

// The pair of a segment as the player's right inlet takes it. Both return false when a receiver
// deleted the object.
bool pair_out(t_kerfgrab_tilde *x, int start, int end) {
  t_atom pair[2];
  SETFLOAT(&pair[0], static_cast<t_float>(start));
  SETFLOAT(&pair[1], static_cast<t_float>(end));
  return kerf::sent(x, [&] { outlet_list(x->x_pairout, &s_list, 2, pair); });
}

int memory_mask(const t_kerfgrab_tilde *x) { return x->x_memring > 0 ? x->x_memring - 1 : 0; }

// "get K": the pair of segment K, 0 the newest, on the fourth outlet.
void kerfgrab_tilde_get(t_kerfgrab_tilde *x, t_floatarg f) {
  kerf::t_segment seg;
  const bool number = f >= 0 && f < static_cast<t_floatarg>(kerf::kMemoryMax);
  if (!number || !kerf::memory_get(x->x_memory, static_cast<int>(f), seg)) {
    pd_error(x, "kerfgrab~: get %g: no such segment (%d remembered)", static_cast<double>(f),
             x->x_memory.count);
    return;
  }
  pair_out(x, seg.start, (seg.start + seg.length) & memory_mask(x));
}

// "count": how many segments are remembered, as "count N" on the fourth outlet.
void kerfgrab_tilde_count(t_kerfgrab_tilde *x) {
  t_atom n;
  SETFLOAT(&n, static_cast<t_float>(x->x_memory.count));
  outlet_anything(x->x_pairout, gensym("count"), 1, &n);
}

// "dump": every remembered pair, newest first (the K-th list is "get K"). A receiver may change
// the memory (forget, read): the dump stops where the memory no longer has a K-th segment, and
// it stops at once when a receiver deletes the recorder.
void kerfgrab_tilde_dump(t_kerfgrab_tilde *x) {
  kerf::t_segment seg;
  for (int k = 0; kerf::memory_get(x->x_memory, k, seg); ++k)
    if (!pair_out(x, seg.start, (seg.start + seg.length) & memory_mask(x))) return;
}

void kerfgrab_tilde_forget(t_kerfgrab_tilde *x) { kerf::memory_clear(x->x_memory); }

// "memory N": room for N segments (0 remembers none), the newest kept.
void kerfgrab_tilde_memory(t_kerfgrab_tilde *x, t_floatarg f) {
  if (std::isnan(f)) return;
  const int capacity = f <= 0 ? 0 : f >= kerf::kMemoryMax ? kerf::kMemoryMax : static_cast<int>(f);
  if (!kerf::memory_reserve(x->x_memory, capacity))
    pd_error(x, "kerfgrab~: no memory for %d segments: %d kept", capacity, x->x_memory.capacity);
}

// The ring bound now is `ringsize` long: remembered positions of a ring of another length keep
// what still lies whole in this one, and so does the segment being recorded.
void memory_rebind(t_kerfgrab_tilde *x, int ringsize) {
  const int old = x->x_memring;
  if (old == ringsize) return;
  x->x_memring = ringsize;
  if (old == 0) return;
  kerf::memory_refit(x->x_memory, old, ringsize, x->x_writepos);
  const int fits = old < ringsize ? old : ringsize;
  if (x->x_segstart + x->x_segwritten >= fits) x->x_segintact = 0;
}

// ---- takes: the memory as a WAV file ----------------------------------------------------------

// The rings as the arrays stand now (also before DSP is on), in `rings`; false, with the usual
// console lines of a failed binding, when one is missing. The memory follows a ring of another length.
bool rings_now(t_kerfgrab_tilde *x, t_word **rings, int &ringsize) {
  ringsize = 0;
  kerf::ringtable_bind_all(&x->x_obj, x->x_arraynames, x->x_nchans, "kerfgrab~", rings, &ringsize);
  if (!rings[0]) return false;
  memory_rebind(x, ringsize);
  return true;
}

void stop_recording(t_kerfgrab_tilde *x);

// A file name as Pd's own file objects take it: relative to the patch's folder.
void file_path(const t_kerfgrab_tilde *x, t_symbol *name, char *path) {
  if (x->x_canvas)
    canvas_makefilename(x->x_canvas, name->s_name, path, MAXPDSTRING);
  else
    std::snprintf(path, MAXPDSTRING, "%s", name->s_name);
}

// "write [-bytes 2|3|4] FILE": the remembered segments, oldest first, as one WAV file with a cue
// point at each.
void kerfgrab_tilde_write(t_kerfgrab_tilde *x, t_symbol *, int argc, t_atom *argv) {
  int bytes = kerf::kTakeBytesDefault;
  while (argc >= 1 && argv[0].a_type == A_SYMBOL && !std::strcmp(argv[0].a_w.w_symbol->s_name, "-bytes")) {
    const t_float b = argc >= 2 && argv[1].a_type == A_FLOAT ? argv[1].a_w.w_float : 0;
    if (b != 2 && b != 3 && b != 4) {
      pd_error(x, "kerfgrab~: write: -bytes takes 2, 3 or 4");
      return;
    }
    bytes = static_cast<int>(b);
    argc -= 2;
    argv += 2;
  }
  if (argc != 1 || argv[0].a_type != A_SYMBOL) {
    pd_error(x, "kerfgrab~: write: usage: write [-bytes 2|3|4] FILE");
    return;
  }
  t_symbol *name = argv[0].a_w.w_symbol;
  t_word *rings[kerf::kMaxRings];
  int ringsize;
  if (!rings_now(x, rings, ringsize)) return;
  char path[MAXPDSTRING], error[MAXPDSTRING];
  file_path(x, name, path);
  if (!kerf::take_write(path, rings, x->x_nchans, ringsize, x->x_memory, bytes,
                        static_cast<int>(sys_getsr()), error, MAXPDSTRING))
    pd_error(x, "kerfgrab~: write %s: %s", name->s_name, error);
}

// "read FILE": a WAV file into the rings from index 0, its segments (between its cue points, or
// the whole file without any) the memory; the next recording goes on after them.
void kerfgrab_tilde_read(t_kerfgrab_tilde *x, t_symbol *name) {
  if (!*name->s_name) {
    pd_error(x, "kerfgrab~: read: usage: read FILE");
    return;
  }
  t_word *rings[kerf::kMaxRings];
  int ringsize;
  if (!rings_now(x, rings, ringsize)) return;
  kerf::TakeRead take;
  char path[MAXPDSTRING], error[MAXPDSTRING];
  file_path(x, name, path);
  if (!kerf::take_read(path, rings, x->x_nchans, ringsize, static_cast<int>(sys_getsr()), take, error,
                       MAXPDSTRING)) {
    pd_error(x, "kerfgrab~: read %s: %s", name->s_name, error);
    return;
  }
  // A recording in progress ends as silence ends it; the reports owed still go out, but not the
  // pairs of segments that lie under the take now.
  stop_recording(x);
  x->x_startpair = x->x_endpair = -1;
  x->x_segintact = 0;
  kerf::memory_clear(x->x_memory);
  for (int i = 0; i < take.count; ++i)
    kerf::memory_add(x->x_memory, take.segments[i].start, take.segments[i].length);
  x->x_writepos = take.frames & (ringsize - 1);
  x->x_reportpos = x->x_writepos;
  x->x_crossing = 0;
  if (take.dropped)
    pd_error(x, "kerfgrab~: read %s: %d segments beyond the ring of %d samples dropped", name->s_name,
             take.dropped, ringsize);
  kerf::take_read_free(take);
  for (int c = 0; c < x->x_nchans; ++c) {
    t_garray *array = reinterpret_cast<t_garray *>(pd_findbyclass(x->x_arraynames[c], garray_class));
    if (array) garray_redraw(array);
  }
}

// Reports for the notifier, in the order they were decided: a start, then an end. Each notifier
// call sends one of them, its state last.
// A report that ends a segment carries the segment's pair.
void report_start(t_kerfgrab_tilde *x, int pos) {
  x->x_startdue = 1;
  x->x_startduepos = pos;
  x->x_startpair = x->x_pairfrom;
  x->x_pairfrom = -1;
  clock_delay(x->x_clock, 0);
}

void report_end(t_kerfgrab_tilde *x, int pos) {
  x->x_enddue = 1;
  x->x_endduepos = pos;
  x->x_endpair = x->x_pairfrom;
  x->x_pairfrom = -1;
  clock_delay(x->x_clock, 0);
}

// Ends a recording in progress as silence does: the end at the write position where it stopped,
// reported after a start that is still to be reported.
void stop_recording(t_kerfgrab_tilde *x) {
  if (!x->x_recording) return;
  x->x_recording = 0;
  if (x->x_vec)
    segment_close(x, x->x_writepos, x->x_ringsize);
  else
    x->x_pairfrom = -1;
  report_end(x, x->x_writepos);
}

// Other arrays, one name per channel, bound at once as the dsp method binds them: the block routine
// writes them from its next block on. Arrays of other names hold other sound: the memory is
// forgotten, and so is the segment being recorded.
void kerfgrab_tilde_set(t_kerfgrab_tilde *x, t_symbol *, int argc, t_atom *argv) {
  const int nchans = x->x_nchans;
  for (int i = 0; i < argc; ++i) {
    if (argv[i].a_type != A_SYMBOL) {
      pd_error(x, "kerfgrab~: set: an array name must be a symbol");
      return;
    }
  }
  if (argc != nchans) {
    pd_error(x, "kerfgrab~: set needs %d array name%s, %d given", nchans, nchans == 1 ? "" : "s", argc);
    return;
  }
  bool same = true;
  for (int c = 0; c < nchans; ++c) {
    same = same && x->x_arraynames[c] == argv[c].a_w.w_symbol;
    x->x_arraynames[c] = argv[c].a_w.w_symbol;
  }
  if (!same) {
    kerf::memory_clear(x->x_memory);
    x->x_segintact = 0;
  }
  kerf::ringtable_bind_all(&x->x_obj, x->x_arraynames, nchans, "kerfgrab~", x->x_vecs, &x->x_ringsize);
  if (!x->x_insok)
    for (int c = 0; c < nchans; ++c) x->x_vecs[c] = nullptr;
  x->x_vec = x->x_vecs[0];
  if (x->x_vec) memory_rebind(x, x->x_ringsize);
}

// One console block: the arrays and the ring, the detector and its settings, the state, the memory.
void kerfgrab_tilde_print(t_kerfgrab_tilde *x) {
  char names[MAXPDSTRING];
  size_t used = 0;
  names[0] = 0;
  for (int c = 0; c < x->x_nchans && used < sizeof names; ++c) {
    const char *name = x->x_arraynames[c]->s_name;
    const int w = std::snprintf(names + used, sizeof names - used, "%s%s", c ? " " : "", *name ? name : "(none)");
    if (w < 0) break;
    used += static_cast<size_t>(w);
  }
  const char *plural = x->x_nchans > 1 ? "s" : "";
  if (x->x_vec)
    post("kerfgrab~: array%s %s, ring size %d", plural, names, x->x_ringsize);
  else
    post("kerfgrab~: array%s %s, no ring bound", plural, names);
  if (x->x_detector == kDetectorSpectral)
    post("kerfgrab~: detector spectral, fluxthresh %g, fluxadapt %g, attackthresh %g",
         static_cast<double>(x->x_fluxthresh), static_cast<double>(x->x_fluxadapt),
         static_cast<double>(x->x_fluxgate));
  else
    post("kerfgrab~: detector level, attackthresh %g, attackstep %g", static_cast<double>(x->x_attackthresh),
         static_cast<double>(x->x_attackstep));
  post("kerfgrab~: silencethresh %g, timeconstant %g", static_cast<double>(x->x_silencethresh),
       static_cast<double>(x->x_timeconstant));
  if (x->x_recording)
    post("kerfgrab~: recording, at %d", x->x_writepos);
  else
    post("kerfgrab~: idle, the next recording at %d", x->x_writepos);
  post("kerfgrab~: memory %d of %d segments", x->x_memory.count, x->x_memory.capacity);
}

// Stops a recording (with its end report) and writes the next one from the top of the ring: the
// memory is forgotten (a pair already owed still goes out).
void kerfgrab_tilde_reset(t_kerfgrab_tilde *x) {
  stop_recording(x);
  x->x_writepos = x->x_crossing = x->x_reportpos = x->x_crossingfresh = 0;
  x->x_segintact = 0;
  kerf::memory_clear(x->x_memory);
}

// Stops a recording (with its end report). The next start then reports where its fade-in goes,
// as it does after an end by silence.
void kerfgrab_tilde_draw(t_kerfgrab_tilde *x) {
  stop_recording(x);
  x->x_reportpos = x->x_writepos;
  for (int c = 0; c < x->x_nchans; ++c) {
    t_garray *array = reinterpret_cast<t_garray *>(pd_findbyclass(x->x_arraynames[c], garray_class));
    if (array)
      garray_redraw(array);
    else
      bug("kerfgrab~ redraw");
  }
}

// The notifier, after the tick that decided a report (or after "draw" or "reset"): the oldest
// report still due, its position first, then its state. An end still due after a start gets a
// call of its own, set before the start goes out: the state is always the call's last act, and
// whatever answers a report has the object as it stands after that report.
void kerfgrab_tilde_tick(t_kerfgrab_tilde *x) {
  if (x->x_startdue) {
    x->x_startdue = 0;
    if (x->x_enddue) clock_delay(x->x_clock, 0);
    if (!float_out(x, x->x_attackout, x->x_startduepos)) return;
    if (x->x_startpair >= 0 && !pair_out(x, x->x_startpair, x->x_startduepos)) return;
    outlet_float(x->x_stateout, 1);
  } else if (x->x_enddue) {
    x->x_enddue = 0;
    if (!float_out(x, x->x_endout, x->x_endduepos)) return;
    if (x->x_endpair >= 0 && !pair_out(x, x->x_endpair, x->x_endduepos)) return;
    outlet_float(x->x_stateout, 0);
  }
}

void kerfgrab_tilde_dsp(t_kerfgrab_tilde *x, t_signal **sp);

// ---- block processing ------------------------------------------------------------------------

// The loops that run, set by the setup function.
const kerf::grab::GrabRuns *runs = &kerf::grab::grab_runs(kerf::Loops::scalar);

// The gain of sample j of the faded-in block of n samples.
float fadein_gain(int j, int n) {
  const float step = static_cast<float>(3.14159265 / n);
  const int k = n - j;
  return static_cast<float>(0.5 + 0.5 * std::cos(static_cast<double>(k) * static_cast<double>(step)));
}

// Start of a recording: the block before the attack faded in along a raised cosine, then the
// attack block at full scale, in every channel's ring. A start the spectral detector found some
// blocks after the note began goes back `back` blocks to it: the block before the one where the
// note began faded in, then the blocks from there to the attack block at full scale. It goes back
// no further than the look-back buffer holds blocks taken since the latest start (the older ones
// lie before that start) and than the ring holds them all.
void start_recording(t_kerfgrab_tilde *x, int ringsize, int n, int back) {
  const int mask = ringsize - 1;
  const int nchans = x->x_nchans;
  const int wp = x->x_writepos;
  const int slots = x->x_lookslots;
  const int span = slots * n;
  const int attack = (x->x_lookpos + span - n) % span;  // the slot the attack block went to
  if (back > slots - 2) back = slots - 2;
  if (back > x->x_lookfresh - 2) back = x->x_lookfresh - 2;
  while (back > 0 && static_cast<long>(back + 2) * n > ringsize) back--;
  if (back < 0) back = 0;
  const int faded = (attack + span - (back + 1) * n) % span;
  const int total = (back + 2) * n;
  const bool kept = x->x_fadeinlen == n;
  kerf::memory_write_ahead(x->x_memory, wp, total, ringsize);
  segment_open(x, wp, total < ringsize ? total : ringsize + 1, true);
  for (int j = 0; j < n; ++j) {
    const float g = kept ? x->x_fadein[j] : fadein_gain(j, n);
    for (int c = 0; c < nchans; ++c) {
      const float *before = x->x_lookback + span * c + faded;
      x->x_vecs[c][(wp + j) & mask].w_float =
          flushed(static_cast<float>(static_cast<double>(g) * static_cast<double>(before[j])));
    }
  }
  const bool guard = run_touches_zero(wp, total, ringsize);
  for (int c = 0; c < nchans; ++c) {
    t_word *vec = x->x_vecs[c];
    for (int k = 1; k <= back + 1; ++k) {
      const float *block = x->x_lookback + span * c + (faded + k * n) % span;
      const int to = wp + k * n;
      for (int j = 0; j < n; ++j) vec[(to + j) & mask].w_float = flushed(block[j]);
    }
    if (guard) vec[ringsize].w_float = vec[0].w_float;
  }
  x->x_recording = 1;
  x->x_recblocks = 0;
  x->x_lookpos = (attack + n) % span;
  x->x_lookfresh = 0;
  x->x_writepos = (wp + total) & mask;
}

// Attack while recording: a falling half window over the ring, starting 256 places behind the
// write position. Blocks longer than the table's 512 steps get the full 512-point window.
void window_behind(t_word *vec, int ringsize, int writepos, int n) {
  const int mask = ringsize - 1;
  const int start = (ringsize + writepos - kWindowOffset) & mask;
  const int len = n < kWindowMax ? n : kWindowMax;
  int i = start;
  for (int k = len; k >= 1; --k) {
    const double v = kerf::window_weight(k) * static_cast<double>(vec[i].w_float);
    vec[i].w_float = flushed(static_cast<float>(v));
    i = (i + 1) & mask;
  }
  if (run_touches_zero(start, len, ringsize)) vec[ringsize].w_float = vec[0].w_float;
}

// The window of an attack while recording reaches len indices from 256 behind `at` (the write
// position, or the block the attack was placed back to, `back` blocks before it): remembered
// segments it touches are forgotten, and the segment being recorded, should the window wrap round
// the ring onto its beginning, cannot be remembered.
void window_touches(t_kerfgrab_tilde *x, int ringsize, int n, int at, int back) {
  const int len = n < kWindowMax ? n : kWindowMax;
  const int from = (ringsize + at - kWindowOffset) & (ringsize - 1);
  kerf::memory_write_anywhere(x->x_memory, from, len, ringsize);
  const long reach = kWindowOffset + static_cast<long>(back) * n;   // behind the write position
  const long ahead = len > reach ? len - reach : 0;
  const long behind = x->x_segwritten > reach ? x->x_segwritten : reach;
  if (behind + ahead > ringsize) x->x_segintact = 0;
}

// An attack while recording that the spectral detector found some blocks after the note began
// goes back to the note: the first zero crossing of the first channel's ring (two non-zero
// samples of opposite sign) from the start of the block where the note began, at most `back`
// blocks before the block just recorded and never before the recording's own blocks, and before
// the block just recorded, as every attack's crossing is; the window goes back as far. Returns
// the blocks it went back (0: the attack stays where it is).
int place_back(t_kerfgrab_tilde *x, int back, int ringsize, int n) {
  if (back > x->x_recblocks - 1) back = x->x_recblocks - 1;
  while (back > 0 && static_cast<long>(back + 1) * n >= ringsize) back--;
  if (back <= 0) return 0;
  const int mask = ringsize - 1;
  const t_word *vec = x->x_vec;
  int i = (x->x_writepos - (back + 1) * n) & mask;
  float prev = vec[(i - 1) & mask].w_float;
  for (int k = 0; k < back * n; ++k, i = (i + 1) & mask) {
    const float v = vec[i].w_float;
    if (static_cast<double>(prev) * static_cast<double>(v) < 0) {
      x->x_reportpos = i;
      return back;
    }
    prev = v;
  }
  return 0;
}

// The spectral detector decides when it is chosen and prepared for this block length; it hears
// the mean of the channels (a single channel as it is).
bool spectral_ready(const t_kerfgrab_tilde *x, int n) {
  return x->x_detector == kDetectorSpectral && x->x_spectral && x->x_spectral->blocksize == n;
}

bool spectral_rising(t_kerfgrab_tilde *x, const t_sample *in, int n) {
  if (x->x_nchans == 1) return kerf::spectral_block(x->x_spectral, in, n, x->x_fluxthresh, x->x_fluxadapt);
  return kerf::spectral_block_mix(x->x_spectral, x->x_ins, x->x_nchans, n, x->x_fluxthresh,
                                  x->x_fluxadapt);
}

t_int *kerfgrab_tilde_perform(t_int *w) {
  const t_sample *in = reinterpret_cast<t_sample *>(w[1]);
  auto *x = reinterpret_cast<t_kerfgrab_tilde *>(w[2]);
  const int n = static_cast<int>(w[3]);
  t_word *vec = x->x_vec;
  if (!vec || !x->x_lookback) return w + 4;

  const int nchans = x->x_nchans;
  const int ringsize = x->x_ringsize;
  const int mask = ringsize - 1;
  if (x->x_holdcount) x->x_holdcount--;

  float crossing = static_cast<float>(x->x_crossing);
  bool found = false;   // this block holds a crossing (then it is in crossing)
  int blockstart = 0;   // the ring index of this block's first sample, while recording
  double energy;
  if (x->x_recording) {
    const int wp = x->x_writepos & mask;
    segment_grow(x, wp, n, ringsize);
    blockstart = wp;
    float here = -1.0f;
    energy = record_block_squares(*runs, vec, ringsize, wp, in, n, x->x_lastsample, &here);
    if (here >= 0.0f) {
      crossing = here;
      found = true;
    }
    for (int c = 1; c < nchans; ++c)
      energy += record_block_squares(*runs, x->x_vecs[c], ringsize, wp, x->x_ins[c], n, 0, nullptr);
    if (run_touches_zero(wp, n, ringsize))
      for (int c = 0; c < nchans; ++c) x->x_vecs[c][ringsize].w_float = x->x_vecs[c][0].w_float;
    x->x_writepos = (wp + n) & mask;
    if (x->x_recblocks < 2147483647) x->x_recblocks++;
  } else {
    const int lp = x->x_lookpos;
    const int span = x->x_lookslots * n;
    for (int c = 0; c < nchans; ++c) {
      const t_sample *chan = c ? x->x_ins[c] : in;
      float *slot = x->x_lookback + span * c + lp;
      if constexpr (std::is_same_v<t_sample, float>)
        std::copy(chan, chan + n, slot);
      else
        for (int k = 0; k < n; ++k) slot[k] = sample(chan[k]);
    }
    x->x_writepos &= mask;
    x->x_lookpos = lp + n < span ? lp + n : 0;
    if (x->x_lookfresh < x->x_lookslots) x->x_lookfresh++;
    energy = runs->sum_squares(in, n);
    for (int c = 1; c < nchans; ++c) energy += runs->sum_squares(x->x_ins[c], n);
  }
  if (n > 0) x->x_lastsample = sample(in[n - 1]);

  const float level = powtodb(static_cast<float>(energy * static_cast<double>(x->x_invsamples)));

  const double rise = static_cast<double>(level) - static_cast<double>(x->x_envelope);
  const bool spectral = spectral_ready(x, n);
  const bool rising = spectral ? spectral_rising(x, in, n) : rise > x->x_attackstep;
  const float gate = spectral ? x->x_fluxgate : x->x_attackthresh;
  if ((level > gate && rising && x->x_holdcount == 0) || x->x_startrequest) {
    if (!x->x_recording) {
      // The fade-in begins at the write position; the end reported before it stands for the same
      // index unless the ring has shrunk since, and then lies beyond it.
      if (x->x_reportpos >= ringsize) x->x_reportpos = x->x_writepos;
      start_recording(x, ringsize, n, spectral ? x->x_spectral->back : 0);
    } else {
      // The new segment starts at the latest crossing before this block, if one was found after
      // the latest reported start and lies in this ring; else (a DC step, an offset, zeros between
      // hits) at this block's first index, rather than at a start reported before.
      const bool usable = x->x_crossingfresh && x->x_crossing < ringsize;
      x->x_reportpos = usable ? x->x_crossing : blockstart;
      const int back = spectral ? place_back(x, x->x_spectral->back, ringsize, n) : 0;
      const int at = (x->x_writepos - back * n) & mask;
      for (int c = 0; c < nchans; ++c) window_behind(x->x_vecs[c], ringsize, at, n);
      window_touches(x, ringsize, n, at, back);
      const int from = x->x_segstart;
      const int written = x->x_segwritten;
      segment_close(x, x->x_reportpos, ringsize);
      const int into = (x->x_reportpos - from) & mask;
      const int since = (x->x_writepos - x->x_reportpos) & mask;
      segment_open(x, x->x_reportpos, since, x->x_segintact && into > 0 && into <= written &&
                                                 x->x_reportpos < ringsize);
    }
    // A crossing of this block serves the next attack, unless it is the start just reported.
    x->x_crossingfresh = found && static_cast<int>(crossing) != x->x_reportpos;
    x->x_startrequest = 0;
    x->x_holdcount = x->x_holdblocks;
    report_start(x, x->x_reportpos);
  } else if (found) {
    x->x_crossingfresh = 1;
  }

  float envelope =
      flushed(static_cast<float>(static_cast<double>(x->x_envelope) * static_cast<double>(x->x_decay)));
  if (level > envelope) envelope = level;

  if (x->x_recording && x->x_holdcount == 0 && x->x_silencethresh > envelope) {
    x->x_recording = 0;
    x->x_reportpos = x->x_writepos;
    segment_close(x, x->x_reportpos, ringsize);
    report_end(x, x->x_reportpos);
  }

  x->x_envelope = envelope;
  x->x_crossing = static_cast<int>(crossing);
  return w + 4;
}

// The K input vectors of this chain, or false (with a console line) when the signals do not
// carry one channel per array: then nothing is recorded until a later chain brings them.
bool take_inputs(t_kerfgrab_tilde *x, t_signal **sp, int n) {
  const int nchans = x->x_nchans;
  if (x->x_multi) {
    const int given = kerf::host_nchans(sp[0]);
    if (given != nchans) {
      pd_error(x, "kerfgrab~: %s: %d channels at the inlet for %d arrays: nothing is recorded",
               x->x_arrayname->s_name, given, nchans);
      return false;
    }
    for (int c = 0; c < nchans; ++c) x->x_ins[c] = sp[0]->s_vec + static_cast<size_t>(n) * c;
    return true;
  }
  for (int c = 0; c < nchans; ++c) {
    const int given = kerf::host_nchans(sp[c]);
    if (given != 1) {
      pd_error(x, "kerfgrab~: %s: %d channels at inlet %d: a multichannel signal needs -m: nothing is recorded",
               x->x_arrayname->s_name, given, c + 1);
      return false;
    }
    x->x_ins[c] = sp[c]->s_vec;
  }
  return true;
}

void kerfgrab_tilde_dsp(t_kerfgrab_tilde *x, t_signal **sp) {
  const t_signal *sig = sp[0];
  const int n = sig->s_n;
  const int nchans = x->x_nchans;
  x->x_sr = sig->s_sr;
  const double blocks = (static_cast<double>(sig->s_sr) / n) / kerf::kHoldPerSecond;
  x->x_holdblocks = (blocks >= 1.0 && blocks < 2147483647.0) ? static_cast<int>(blocks) : 1;
  x->x_invblock = static_cast<float>(1.0 / n);
  x->x_invsamples = static_cast<float>(1.0 / (static_cast<double>(n) * nchans));
  x->x_decay = decay_factor(x->x_sr, x->x_invblock, x->x_timeconstant);
  kerf::ringtable_bind_all(&x->x_obj, x->x_arraynames, nchans, "kerfgrab~", x->x_vecs,
                           &x->x_ringsize);
  x->x_insok = take_inputs(x, sp, n) ? 1 : 0;
  if (!x->x_insok)
    for (int c = 0; c < nchans; ++c) x->x_vecs[c] = nullptr;
  x->x_vec = x->x_vecs[0];
  if (x->x_vec) memory_rebind(x, x->x_ringsize);
  // In an overlapped canvas ([block~ 256 4]) every block holds samples of the blocks before it,
  // and the recorder writes every block whole, as [tabwrite~] does: say so.
  const int overlap = kerf::host_overlap(sig);
  if (overlap > 1 && *x->x_arrayname->s_name)
    pd_error(x, "kerfgrab~: %s: blocks overlap %d times: every sample is recorded %d times",
             x->x_arrayname->s_name, overlap, overlap);

  if (x->x_detector == kDetectorSpectral) prepare_spectral(x, n);
  prepare_lookback(x, n);
  x->x_fadeinlen = n <= kerf::kFadeInKept ? n : 0;
  for (int j = 0; j < x->x_fadeinlen; ++j) x->x_fadein[j] = fadein_gain(j, n);

  dsp_add(kerfgrab_tilde_perform, 3, sig->s_vec, x,
          static_cast<t_int>(n));
}

}  // namespace

extern "C" void kerfgrab_tilde_setup(void) {
  kerf::costable_init();
  kerf::host_init();
  runs = &kerf::grab::grab_runs(kerf::loops());
  kerfgrab_tilde_class = class_new(gensym("kerfgrab~"), kerf::as_new(kerfgrab_tilde_new),
                                   kerf::as_method(kerfgrab_tilde_free),
                                   sizeof(t_kerfgrab_tilde),
                                   CLASS_DEFAULT | kerf::host_class_flags(true), A_GIMME, 0);
  // The main signal inlet; a float there sets x_f. (m_pd.h's macro takes the offset through a
  // null pointer, which C++ does not allow.)
  class_domainsignalin(kerfgrab_tilde_class, static_cast<int>(offsetof(t_kerfgrab_tilde, x_f)));
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_dsp), gensym("dsp"),
                  A_CANT, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_draw), gensym("draw"), A_NULL);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_reset), gensym("reset"), A_NULL);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_attackstep),
                  gensym("attackstep"), A_FLOAT, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_attackthresh),
                  gensym("attackthresh"), A_FLOAT, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_silencethresh),
                  gensym("silencethresh"), A_FLOAT, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_timeconstant),
                  gensym("timeconstant"), A_FLOAT, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_start), gensym("start"), A_NULL);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_detector), gensym("detector"),
                  A_DEFSYM, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_fluxthresh),
                  gensym("fluxthresh"), A_FLOAT, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_fluxadapt),
                  gensym("fluxadapt"), A_FLOAT, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_get), gensym("get"), A_FLOAT, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_count), gensym("count"), A_NULL);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_dump), gensym("dump"), A_NULL);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_forget), gensym("forget"), A_NULL);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_memory), gensym("memory"),
                  A_FLOAT, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_write), gensym("write"), A_GIMME, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_read), gensym("read"), A_DEFSYM, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_set), gensym("set"), A_GIMME, 0);
  class_addmethod(kerfgrab_tilde_class, kerf::as_method(kerfgrab_tilde_print), gensym("print"), A_NULL);
  post("kerfgrab~ version 0.9.11");
}
