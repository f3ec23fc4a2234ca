// Micro-benchmarks of the block routines of kerfgrab~ and kerfvoice~, run in the in-process host
// double (tests/unit/hostdouble.h) with Google Benchmark.
//
// Each benchmark makes one host with one ring array of 65537 points (a ring of 65536 samples and
// its guard point, as in the side-by-side patches) and one object, turns DSP on at the block size
// given as the argument (64 or 1024), brings the object into the state under test with ordinary
// messages and blocks, and then calls the block routine the object's dsp method installed, with
// its own argument words, in the timed loop. Between calls only the few fields that the routine
// changes and that would take the next block elsewhere are put back (a handful of stores, inside
// the timed loop), so every call does the same kind of work on fresh ring positions:
//
//   grab_idle           not recording, quiet input: look-back copy, block level, envelope
//   grab_record         recording loud input with no attack: ring writes, zero crossing, level
//   grab_start          an attack while idle: the fade-in of the block before it (n cosines), the
//                       attack block, the report clock
//   grab_window         an attack while recording: the recording pass plus the falling half
//                       window over min(n, 512) ring samples behind the write position
//   voice_silent        nothing playing: a block of zeros
//   voice_segment_S     a segment playing at speed S, walking through the ring
//   voice_seg_tail_S    a segment with the fading tail of an interrupted one (256 samples at
//                       most: the whole block at 64, the first 256 samples at 1024)
//   voice_tail_S        the tail alone after its segment ended (at 1024: 256 tail samples, then
//                       zeros, and the end report)
//
// Figures: items processed = samples (iterations x block size) and "ns/sample", the CPU time per
// sample of the block. Nothing here asserts anything about speed; a benchmark that finds its object
// in a state other than the intended one stops with an error instead of printing a figure.
//
// The same source builds kerf_micro (the loops the plug-ins choose at load: AVX2 where the
// processor has it), kerf_micro_portable (built with KERF_NO_AVX2: the portable vector loops) and
// kerf_micro_scalar (built with KERF_NO_SIMD: scalar loops only); the context field "kerf_loops"
// of each report says which loops ran.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/loops.h"
#include "hostdouble.h"
#include "player/kerfvoice.h"
#include "recorder/kerfgrab.h"

namespace {

using kerf::hostdouble::Host;

constexpr int kRingPoints = 65537;  // a ring of 65536 samples and its guard point
constexpr float kQuiet = 0.001f;    // white noise at about 35 dB: below every threshold
constexpr float kLoud = 0.1f;       // about 75 dB: above the attack threshold (70)
constexpr float kSampleRate = 44100;

// Uniform white noise in [-amplitude, amplitude), from a fixed seed (xorshift32).
std::vector<t_sample> noise(std::size_t count, float amplitude, std::uint32_t seed) {
  std::vector<t_sample> v(count);
  std::uint32_t s = seed;
  for (auto &x : v) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    x = amplitude * (static_cast<float>(s >> 8) * (2.0f / 16777216.0f) - 1.0f);
  }
  return v;
}

// The block routine that the object's dsp method installed, with its argument words as the host's
// chain holds them: w[0] the routine, w[1] the signal vector, w[2] the object, w[3] n.
struct Routine {
  t_perfroutine fn = nullptr;
  std::vector<t_int> w;

  t_int *call() { return fn(w.data()); }
  t_sample *signal() const { return reinterpret_cast<t_sample *>(w[1]); }
};

Routine installed(const Host &host, const void *object) {
  for (const auto &d : host.routines()) {
    if (d.object != object) continue;
    if (d.args.size() != 3) throw std::logic_error("a block routine with other than 3 argument words");
    Routine r;
    r.fn = d.routine;
    r.w.push_back(reinterpret_cast<t_int>(d.routine));
    r.w.insert(r.w.end(), d.args.begin(), d.args.end());
    return r;
  }
  throw std::logic_error("the object installed no block routine");
}

void report(benchmark::State &state, int n) {
  const auto samples = static_cast<double>(state.iterations()) * n;
  state.SetItemsProcessed(state.iterations() * n);
  // A rate over the CPU time, inverted: seconds per (samples / 10^9), that is ns per sample.
  state.counters["ns/sample"] =
      benchmark::Counter(samples / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

bool faulted(benchmark::State &state, const Host &host) {
  if (host.faults().empty()) return false;
  state.SkipWithError(("host double fault: " + host.faults().front()).c_str());
  return true;
}

// ---- kerfgrab~ ------------------------------------------------------------------------------

// A recorder on an empty ring, DSP on at block size n, its input vector holding one fixed block
// of white noise of the given amplitude for every call.
struct Recorder {
  Host host;
  t_kerfgrab_tilde *x = nullptr;
  Routine r;
  int n;

  Recorder(int blocksize, float amplitude) : n(blocksize) {
    host.load();
    host.createArray("ring", kRingPoints);
    x = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
    host.dspOn(n, kSampleRate);
    r = installed(host, x);
    const auto block = noise(static_cast<std::size_t>(n), amplitude, 0x2545F491u);
    std::copy(block.begin(), block.end(), r.signal());
  }
  void blocks(int count) {
    for (int i = 0; i < count; ++i) r.call();
  }
  // Starts a recording (a "start" message and one block), lets the hold after it run out and the
  // envelope settle, and sends the start report, so that no clock is pending.
  void startRecording() {
    host.send(x, "start");
    blocks(x->x_holdblocks + 8);
    host.runClocks();
  }
};

void grab_idle(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Recorder rec(n, kQuiet);
  rec.blocks(64);
  if (rec.x->x_recording || rec.host.pendingClocks() != 0) return state.SkipWithError("quiet input made an attack");
  for (auto _ : state) rec.r.call();
  if (rec.x->x_recording || rec.host.pendingClocks() != 0) return state.SkipWithError("an attack while idle");
  if (faulted(state, rec.host)) return;
  report(state, n);
}

void grab_record(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Recorder rec(n, kLoud);
  rec.startRecording();
  if (!rec.x->x_recording || rec.x->x_holdcount != 0) return state.SkipWithError("not recording after a start");
  for (auto _ : state) rec.r.call();
  // A pending clock means an attack or an end happened during the loop.
  if (!rec.x->x_recording || rec.host.pendingClocks() != 0) return state.SkipWithError("an attack or an end while recording");
  if (faulted(state, rec.host)) return;
  report(state, n);
}

void grab_start(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Recorder rec(n, kLoud);
  rec.blocks(2);  // both halves of the look-back buffer hold input
  rec.x->x_recording = 0;
  rec.x->x_envelope = 0;
  rec.x->x_holdcount = 0;
  const int wp = rec.x->x_writepos;
  rec.r.call();
  if (!rec.x->x_recording || rec.x->x_writepos != ((wp + 2 * n) & (rec.x->x_ringsize - 1)))
    return state.SkipWithError("the loud block did not start a recording");
  for (auto _ : state) {
    // Idle again, the envelope low and no hold: the block is an attack, and it starts a recording.
    rec.x->x_recording = 0;
    rec.x->x_envelope = 0;
    rec.x->x_holdcount = 0;
    rec.r.call();
  }
  if (!rec.x->x_recording || rec.x->x_holdcount != rec.x->x_holdblocks) return state.SkipWithError("no start");
  if (faulted(state, rec.host)) return;
  report(state, n);
}

void grab_window(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Recorder rec(n, kLoud);
  rec.startRecording();
  rec.x->x_envelope = 0;
  rec.r.call();
  if (!rec.x->x_recording || rec.x->x_holdcount != rec.x->x_holdblocks)
    return state.SkipWithError("the block was no attack inside the recording");
  for (auto _ : state) {
    // Still recording, the envelope low and the hold over: the block is a new attack.
    rec.x->x_envelope = 0;
    rec.x->x_holdcount = 0;
    rec.r.call();
  }
  if (!rec.x->x_recording || rec.x->x_holdcount != rec.x->x_holdblocks) return state.SkipWithError("no window");
  if (faulted(state, rec.host)) return;
  report(state, n);
}

// ---- kerfvoice~ -----------------------------------------------------------------------------

// A player on a ring of white noise (guard point included), DSP on at block size n, interrupt
// mode 1, output not kept.
struct Player {
  Host host;
  t_kerfvoice_tilde *x = nullptr;
  Routine r;
  int n;

  explicit Player(int blocksize) : n(blocksize) {
    host.load();
    host.createArray("ring", kRingPoints);
    auto values = noise(kRingPoints, 0.5f, 0x9E3779B9u);
    values[kRingPoints - 1] = values[0];
    host.setArrayValues("ring", values);
    x = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
    host.keepOutput(false);
    host.dspOn(n, kSampleRate);
    host.send(x, "interrupt", {1});
    r = installed(host, x);
  }
  void cue(float speed, float start, float end) {
    host.sendFloat(x, speed);
    host.sendList(x, {start, end}, 1);
  }
  // A segment at the given speed; with a tail, a first one that has played a block hands over to
  // it and becomes its tail.
  void play(float speed, bool tail) {
    if (tail) {
      cue(speed, 40000, 60000);
      r.call();
    }
    cue(speed, 1000, 61000);
  }
  bool silent() const {
    const t_sample *out = r.signal();
    return std::all_of(out, out + n, [](t_sample v) { return v == 0; });
  }
};

void voice_silent(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Player p(n);
  for (auto _ : state) p.r.call();
  if (!p.silent() || p.x->x_remaining != 0) return state.SkipWithError("not silent");
  if (faulted(state, p.host)) return;
  report(state, n);
}

// Segment samples left when a segment is put back to its start, and the tail's length.
struct Cue {
  int remaining;
  int fadeleft;
};

void voice(benchmark::State &state, float speed, bool segment, bool tail) {
  const int n = static_cast<int>(state.range(0));
  Player p(n);
  p.play(speed, tail);
  t_kerfvoice_tilde *x = p.x;
  if (tail && x->x_fadeleft != 256) return state.SkipWithError("no tail");
  if (!segment) x->x_remaining = 0;  // the segment has ended; its tail plays on
  const Cue cue{x->x_remaining, x->x_fadeleft};
  const std::size_t events = p.host.events().size();
  for (auto _ : state) {
    // The segment walks on through the ring and goes back to its start before it would end; the
    // tail starts again each block.
    if (segment && x->x_remaining <= n) {
      x->x_count = 0;
      x->x_remaining = cue.remaining;
    }
    if (tail) {
      x->x_fadeleft = cue.fadeleft;
      x->x_fadecount = 0;
    }
    p.r.call();
    // The tail alone ends inside a 1024-sample block, with an end report: drop it, so that the
    // host's event list does not grow.
    if (!segment) p.host.clearEvents();
  }
  if (p.silent()) return state.SkipWithError("nothing played");
  if (segment && p.host.events().size() != events) return state.SkipWithError("the segment ended");
  if (faulted(state, p.host)) return;
  report(state, n);
}

void register_all() {
  const auto both = [](benchmark::internal::Benchmark *b) { b->Arg(64)->Arg(1024); };
  benchmark::RegisterBenchmark("grab_idle", grab_idle)->Apply(both);
  benchmark::RegisterBenchmark("grab_record", grab_record)->Apply(both);
  benchmark::RegisterBenchmark("grab_start", grab_start)->Apply(both);
  benchmark::RegisterBenchmark("grab_window", grab_window)->Apply(both);
  benchmark::RegisterBenchmark("voice_silent", voice_silent)->Apply(both);
  for (const float speed : {1.0f, 0.73f}) {
    const std::string s = speed == 1.0f ? "1" : "0.73";
    benchmark::RegisterBenchmark(("voice_segment_" + s).c_str(),
                                 [speed](benchmark::State &st) { voice(st, speed, true, false); })
        ->Apply(both);
    benchmark::RegisterBenchmark(("voice_seg_tail_" + s).c_str(),
                                 [speed](benchmark::State &st) { voice(st, speed, true, true); })
        ->Apply(both);
    benchmark::RegisterBenchmark(("voice_tail_" + s).c_str(),
                                 [speed](benchmark::State &st) { voice(st, speed, false, true); })
        ->Apply(both);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("kerf_loops", kerf::loops_name());
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
