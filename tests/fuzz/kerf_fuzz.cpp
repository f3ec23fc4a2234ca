// A libFuzzer target: kerfgrab~ and kerfvoice~ inside the host double, driven by a decoded stream of
// operations, with the objects' invariants checked after every step and around every block.
//
// Input format (tests/fuzz/make_corpus.py writes the same format): one flags byte, then operations
// until the data ends. Each operation is an opcode byte (taken modulo the number of operations)
// followed by its arguments; a value read past the end is 0, and the run stops there.
//
//   flags        bit 0: IEEE denormals instead of flush-to-zero (Debian's Pd runs with FTZ|DAZ)
//                bit 1: extended operations; bit 2: players of several voices
//                bit 3: the recorders also get the messages of their memory and its takes (get,
//                count, dump, forget, memory, write and read of files in a scratch folder, read of
//                a file made of the input's bytes, set, print)
//   name         one byte, modulo 5: "ring", "ring2", "other", "" (empty symbol), none (no argument)
//   slot         one byte, modulo kSlots: an object slot (an empty slot makes the operation a no-op)
//   float        one byte s: s < 40 a special value (table kSpecial), s < 128 four raw bytes
//                (little-endian IEEE bits), s < 192 a signed 16-bit integer, else that integer / 16
//   position     one byte s: s < 160 an unsigned 16-bit integer (+ 0.5 when s is odd), else a float
//   size         one byte s: s < 32 table kSizes, else an unsigned 16-bit value (x 16 when s & 3 is 0),
//                at most 2^20
//
// Operations (see execOp for the arguments of each):
//   0 new kerfgrab~  1 new kerfvoice~  2 free  3 array new  4 resize  5 rename  6 swap  7 delete
//   8 fill an array  9 dsp on  10 dsp off  11 rebuild  12 auto-rebuild on/off  13 ticks
//   14 message to a recorder  15 message to a player  16 action on a player's report
//   17 action on a recorder's report  18 fail allocations  19 new sample rate  20 drop actions
//   extended inputs (flags bit 1) also: 21 new kerfgrab~ of several channels  22 the same kerfvoice~
//   23 later: operations run from a zero-delay clock of their own, as [delay 0] would run them
//   inputs with voices (flags bit 2) also: 24 new kerfvoice~ -voices N, and the player's messages
//   voices, stop, print, set and a list START END SPEED at its left inlet
//
// Arrays may hold any bits but NaNs of one payload, the host double's mark of an unwritten output
// sample (kUnwrittenOutput): such a value is written with its lowest bit flipped. The mark then
// cannot reach a player's outlet (the recorder never writes a NaN), and a sample that holds it after
// a block was not written.
//
// The float mode is set once per input, as a host runs with one mode throughout: values that a
// setter stored under flush-to-zero (a negative denormal passes as 0) are not checked under IEEE.
//
// Block sizes are powers of two, 1 ... 8192, as Pd makes them; with KERF_FUZZ_ANY_BLOCK=1 in the
// environment any size 1 ... 8192 is used (the host double allows it; Pd does not).
// KERF_FUZZ_VERBOSE=1 prints, per input, what it made the objects do (blocks, starts, attacks,
// ends, ring writes, samples played, end reports): a way to see that a seed does what it says.
//
// What is checked:
// - around every block: each recorder block writes exactly what its state before the block and
//   its input define (the recording pass, the faded-in start and attack block, the window of an
//   attack while recording), each written value passes the flush test, the guard point N equals
//   index 0 after a block that wrote index 0 and keeps its value after any other; a block without
//   a ring changes nothing. Each player block's output equals, bit for bit (any NaN for a NaN),
//   the interpolation of its record before the block; it is finite and within 12 x the largest
//   ring magnitude (gains at most 2, weights at most 1, an extrapolation at most 3 ring values)
//   while the ring is finite; the counters, x_lastindex and x_testvalue move as defined, and the
//   end report goes out once, from the block or from a clock set there, unless an accepted pair
//   supersedes it first. No block allocates, frees or prints.
// - reports: a recorder's come in the order they were decided, each its position and then its
//   state, all of them by the end of the tick; a report that is its object's last act (any of a
//   player's, a recorder's state) may be answered by freeing the object, from a clock or from a
//   message; more than kLivelock report-driven actions at one logical time are a livelock.
// - after every step: every array word equals its shadow (arrays above kFullCheck words: the
//   words a block wrote, and all of them after each run of ticks); the words beyond N, and every
//   word of an array the objects cannot use, are poisoned for AddressSanitizer, and the red zones
//   around each array and signal vector are the host double's; x_fadeleft 0 ... 256,
//   x_remaining >= 0, gains, compensation, interrupt mode and the recorder's state fields in
//   range; console lines only those the objects define, each where it belongs; outlet values.
// - UndefinedBehaviorSanitizer (float-cast-overflow included) and AddressSanitizer throughout.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "hostdouble.h"
#include "player/kerfvoice.h"
#include "recorder/kerfgrab.h"
#include "recorder/spectral.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_ASAN 1
#endif
#endif
#ifdef FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define FUZZ_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define FUZZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#endif
#ifndef FUZZ_POISON
#define FUZZ_POISON(p, n) ((void)(p), (void)(n))
#define FUZZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

using kerf::hostdouble::ArrayKind;
using kerf::hostdouble::Console;
using kerf::hostdouble::FloatMode;
using kerf::hostdouble::Host;
using kerf::hostdouble::OutletEvent;
using kerf::hostdouble::Phase;

// ---- limits of one input ------------------------------------------------------------------------
constexpr int kSlots = 8;
constexpr int kMaxChannels = 64;                // arrays one object takes at most
constexpr int kMaxOps = 400;
constexpr long kSampleBudget = 1L << 21;       // samples processed by all block routines together
constexpr std::size_t kMaxArray = 1u << 20;
constexpr std::size_t kFullCheck = 8193;        // arrays up to this length are compared whole each block
// Report-driven actions at one logical time beyond which time is taken to stand still: far more
// than any chain of reports that ends (each action is one operation, nested at most 9 deep).
constexpr long kLivelock = 20000;
constexpr std::size_t kActionBytes = 24;

const char *const kNames[] = {"ring", "ring2", "other", ""};
constexpr int kArrayNames = 3;  // arrays bear the first three names

[[noreturn]] void fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "\nkerf fuzz: INVARIANT BROKEN: ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
  std::abort();
}

#define CHECK(cond, ...)          \
  do {                            \
    if (!(cond)) fail(__VA_ARGS__); \
  } while (0)

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}
float from_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// The flush test as the objects define it: the two highest exponent bits differ. A value written
// flushed is the value when it passes, else +0.0.
bool passes(float v) {
  const std::uint32_t top = (bits(v) >> 29) & 3u;
  return top == 1u || top == 2u;
}
bool ring_value_ok(float v) { return passes(v) || bits(v) == 0u; }
float flush(float v) { return passes(v) ? v : 0.0f; }

// N for an array of L elements: the largest power of two not above L - 1 (none below 2 elements).
long ring_of(std::size_t length) {
  if (length < 2) return 0;
  long n = 1;
  while (static_cast<std::size_t>(n) * 2 <= length - 1) n *= 2;
  return n;
}

// ---- the decoder --------------------------------------------------------------------------------
struct Bytes {
  const std::uint8_t *p;
  std::size_t n;
  std::size_t at = 0;
  bool done() const { return at >= n; }
  std::uint8_t u8() { return at < n ? p[at++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16); }
};

const float kSpecial[40] = {
    0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f,
    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
    std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
    -std::numeric_limits<float>::denorm_min(), 1e-30f,
    2147483648.0f, -2147483648.0f, 2147483520.0f, 16777216.0f, 16777218.0f, 1e10f, -1e10f,
    60.0f, 20.0f, 70.0f, 0.125f, 1e-6f, 100.0f, 1e20f, 3.0f, 256.0f, 255.0f, 65536.0f, 44100.0f,
    1.5f, 0.7f, 1e38f};

float read_float(Bytes &b) {
  const std::uint8_t s = b.u8();
  if (s < 40) return kSpecial[s];
  if (s < 128) return from_bits(b.u32());
  const auto i = static_cast<std::int16_t>(b.u16());
  return s < 192 ? static_cast<float>(i) : static_cast<float>(i) / 16.0f;
}

float read_position(Bytes &b) {
  const std::uint8_t s = b.u8();
  if (s < 160) return static_cast<float>(b.u16()) + ((s & 1) ? 0.5f : 0.0f);
  return read_float(b);
}

const std::size_t kSizes[32] = {0,    1,    2,    3,    4,    5,    8,     9,     15,     16,   17,
                                31,   32,   33,   63,   64,   65,   100,   128,   129,    256,  257,
                                512,  513,  1024, 1025, 4096, 4097, 8193,  65536, 65537,  1u << 20};

std::size_t read_size(Bytes &b) {
  const std::uint8_t s = b.u8();
  if (s < 32) return kSizes[s];
  std::size_t v = b.u16();
  if ((s & 3) == 0) v *= 16;
  return std::min(v, kMaxArray);
}

const float kRates[16] = {44100, 48000, 96000, 8000, 22050, 11025, 192000, 384000,
                          1,     2,     3,     63,   64,   1000,  32000, 88200};

float read_rate(Bytes &b) {
  const std::uint8_t s = b.u8();
  if (s < 16) return kRates[s];
  float r = static_cast<float>(1 + b.u32() % 384000u);
  if (s >= 200 && r < 384000) r += 0.5f;
  return r;
}

// ---- the run ------------------------------------------------------------------------------------
enum class Kind { None, Grab, Voice };

struct Slot {
  Kind kind = Kind::None;
  void *obj = nullptr;
};

struct ArrayInfo {
  std::string name;
  ArrayKind kind = ArrayKind::Floats;
  std::size_t length = 0;
  std::vector<std::uint64_t> shadow;  // every word as it must be (ring, guard point and beyond)
  bool tainted = false;               // the patch put values there that fail the flush test
  bool maybeNonFinite = false;        // the ring may hold an infinity or a NaN
  double maxAbs = 0;                  // at least the largest magnitude the ring holds
};

struct GrabBefore {
  t_word *vec = nullptr;
  std::vector<ArrayInfo *> arrays;  // per channel (two channels may share one array)
  int n = 0, nchans = 1;
  long ring = 0;
  int writepos = 0, recording = 0, lookpos = 0, startrequest = 0, holdcount = 0, crossing = 0, reportpos = 0;
  int lookslots = 2, lookfresh = 0;
  int recblocks = 0;
  std::uint32_t envelope = 0, lastsample = 0;
  // the detector's settings as the block found them
  float attackthresh = 0, attackstep = 0, silencethresh = 0, fluxgate = 0, decay = 0, invsamples = 0;
  bool spectral = false;  // the spectral detector decides this block
  std::vector<std::vector<float>> in, look;  // per channel (look: the look-back buffer's slots)
  int clocks = 0;
  std::size_t console = 0;
};

struct VoiceBefore {
  t_kerfvoice_tilde rec;
  std::vector<kerf::PlayerVoice> more;  // voices 2 ... of a player of several
  std::vector<t_word *> vecs;  // per channel
  int n = 0;
  int clocks = 0;
  std::size_t events = 0;
  std::size_t console = 0;
  long actions = 0;
};

struct Fuzz {
  Host host;
  Slot slots[kSlots];
  std::vector<std::unique_ptr<ArrayInfo>> arrays;
  std::vector<std::uint8_t> actions[kSlots][3];  // report actions per slot and outlet (players: [0])
  int actionWhen[kSlots] = {};                    // players: 0 = on 0, 1 = on 1, 2 = on either
  bool anyBlock = false;
  bool dspOn = false;
  bool extended = false;  // flags bit 1: several channels, the detector
  bool voicesMode = false;  // flags bit 2: players of several voices and their messages
  bool memory = false;    // flags bit 3: the memory's messages and the takes
  int blocksize = 64;
  bool autoRebuild = true;
  long samples = 0;
  long tickNo = 0;
  long actionsRun = 0;
  double actionTime = -1;  // the logical time of the latest report-driven action
  long actionsNow = 0;     // report-driven actions at that time
  int depth = 0;  // nesting of report actions
  // A report running an action: the reporting slot; whether the report is its object's last act
  // (then the action may free the object); whether it is a player's start report.
  struct Report {
    int slot;
    bool last;
    bool start;
  };
  std::vector<Report> reporting;  // outermost first
  // One [delay 0] per slot (op 23): operations that its clock runs, up to `runs` times in a row.
  struct Later {
    Fuzz *fuzz = nullptr;
    t_clock *clock = nullptr;
    std::vector<std::uint8_t> code;
    int runs = 0;
  };
  Later later[kSlots];
  bool inBlock = false;  // a block routine is running (its end report may run actions)
  std::size_t consoleChecked = 0;
  std::size_t eventsChecked = 0;
  std::size_t consoleFromActions = 0;  // lines printed by actions that ran inside a block
  struct Counts {
    long blocks = 0, starts = 0, attacks = 0, ends = 0, written = 0, voiceBlocks = 0, sounding = 0, reports = 0;
  } counts;
  std::unordered_map<const void *, int> endsDue;  // end reports a player's clock still owes
  // Blocks that made a player owe its end report, each with the number of outlet events before it:
  // counted into endsDue in event order, so that a later start report supersedes them.
  std::vector<std::pair<std::size_t, const void *>> endsOwed;
  // Each recorder's reports still due, in order: (outlet, value), the position and then the state.
  std::unordered_map<const void *, std::deque<std::pair<int, float>>> grabDue;
  // Each recorder: its latest crossing was found after its latest reported start.
  std::unordered_map<const void *, bool> crossingFresh;
  std::unordered_map<const void *, GrabBefore> grabBefore;
  std::unordered_map<const void *, VoiceBefore> voiceBefore;

  // ---- arrays
  ArrayInfo *findArray(const std::string &name) {
    for (auto &a : arrays)
      if (a->name == name) return a.get();
    return nullptr;
  }
  ArrayInfo *arrayOfWords(const t_word *vec) {
    for (auto &a : arrays)
      if (host.hasArray(a->name) && host.arrayWords(a->name) == vec) return a.get();
    return nullptr;
  }
  // The words the objects must never touch: beyond the guard point, or all of an array they
  // cannot use. Poisoned, so that AddressSanitizer stops at the first access.
  std::size_t firstForbidden(const ArrayInfo &a) const {
    if (a.kind != ArrayKind::Floats || a.length < 2) return 0;
    return static_cast<std::size_t>(ring_of(a.length)) + 1;
  }
  void poison(ArrayInfo &a, bool on) {
    const std::size_t from = firstForbidden(a);
    if (from >= a.length) return;
    t_word *w = host.arrayWords(a.name) + from;
    const std::size_t bytes = (a.length - from) * sizeof(t_word);
    if (on)
      FUZZ_POISON(w, bytes);
    else
      FUZZ_UNPOISON(w, bytes);
  }
  // Recomputes what the ring holds after the patch has written it.
  void survey(ArrayInfo &a) {
    a.tainted = false;
    a.maybeNonFinite = false;
    a.maxAbs = 0;
    const long n = a.kind == ArrayKind::Floats ? ring_of(a.length) : 0;
    if (n == 0) return;
    for (long i = 0; i <= n; ++i) {
      float v;
      std::memcpy(&v, &a.shadow[static_cast<std::size_t>(i)], sizeof v);
      if (!ring_value_ok(v)) a.tainted = true;
      if (!std::isfinite(v))
        a.maybeNonFinite = true;
      else
        a.maxAbs = std::max(a.maxAbs, std::fabs(static_cast<double>(v)));
    }
  }
  // Fills the words beyond N with a pattern (float and padding) that must survive.
  void patternBeyond(ArrayInfo &a) {
    t_word *w = host.arrayWords(a.name);
    for (std::size_t i = firstForbidden(a); i < a.length; ++i) {
      const std::uint64_t v = (0xA5C3A5C3ull << 32) | bits(static_cast<float>(1 + i % 1000));
      std::memcpy(&w[i], &v, sizeof v);
      a.shadow[i] = v;
    }
  }
  void compareWords(const ArrayInfo &a, std::size_t from, std::size_t to, const char *when) {
    if (!host.hasArray(a.name)) return;
    const t_word *w = host.arrayWords(a.name);
    const std::size_t stop = std::min(to, firstForbidden(a) ? std::min(a.length, firstForbidden(a)) : 0);
    for (std::size_t i = from; i < stop; ++i) {
      std::uint64_t v;
      std::memcpy(&v, &w[i], sizeof v);
      if (v != a.shadow[i]) {
        float got, want;
        std::memcpy(&got, &v, sizeof got);
        std::memcpy(&want, &a.shadow[i], sizeof want);
        fail("%s: array '%s' (length %zu, N %ld) word %zu is %08x:%08x (%g), expected %08x:%08x (%g)", when,
             a.name.c_str(), a.length, ring_of(a.length), i, static_cast<unsigned>(v >> 32),
             static_cast<unsigned>(v), static_cast<double>(got), static_cast<unsigned>(a.shadow[i] >> 32),
             static_cast<unsigned>(a.shadow[i]), static_cast<double>(want));
      }
    }
  }
  // Every word the objects may touch equals the shadow; the words beyond are checked by value
  // only where they are not poisoned.
  void compareArray(ArrayInfo &a, const char *when) {
    compareWords(a, 0, a.length, when);
#ifndef FUZZ_ASAN
    checkBeyond(a, when);
#endif
  }
  void checkBeyond(ArrayInfo &a, const char *when) {
    if (!host.hasArray(a.name)) return;
    poison(a, false);
    const t_word *w = host.arrayWords(a.name);
    for (std::size_t i = firstForbidden(a); i < a.length; ++i)
      CHECK(std::memcmp(&w[i], &a.shadow[i], sizeof(t_word)) == 0,
            "%s: array '%s' word %zu beyond the guard point was changed", when, a.name.c_str(), i);
    poison(a, true);
  }
  void compareAll(bool big, const char *when) {
    for (auto &a : arrays)
      if (big || a->length <= kFullCheck) compareArray(*a, when);
  }

  void newArray(const std::string &name, std::size_t length, ArrayKind kind, std::uint8_t content) {
    if (findArray(name)) return;
    host.createArray(name, length, kind);
    auto a = std::make_unique<ArrayInfo>();
    a->name = name;
    a->kind = kind;
    a->length = length;
    a->shadow.assign(length, 0);
    ArrayInfo &ref = *a;
    arrays.push_back(std::move(a));
    patternBeyond(ref);
    if (content) fillRing(ref, content, static_cast<std::uint8_t>(content * 7 + 1), 0.5f);
    survey(ref);
    poison(ref, true);
    afterEdit();
  }
  void resize(ArrayInfo &a, std::size_t length) {
    poison(a, false);
    host.resizeArray(a.name, length);  // rebuilds the chain when the array is used in DSP
    a.shadow.resize(length, 0);
    a.length = length;
    patternBeyond(a);
    survey(a);
    poison(a, true);
    afterEdit();
  }
  void remove(ArrayInfo &a) {
    poison(a, false);
    const std::string name = a.name;
    arrays.erase(std::find_if(arrays.begin(), arrays.end(), [&](const auto &p) { return p.get() == &a; }));
    host.deleteArray(name);
    afterEdit();
  }
  void rename(ArrayInfo &a, const std::string &to) {
    if (findArray(to)) return;
    host.renameArray(a.name, to);
    a.name = to;
    afterEdit();
  }
  // With auto-rebuild off, an edit that frees storage (resize, delete) is still followed by a
  // rebuild, as Pd does for an array used in DSP; a rename or a new array waits.
  // Console lines of the rebuild are checked at once, against the arrays as they are now.
  void afterEdit() {
    if (dspOn && !autoRebuild && host.rebuildPending()) host.rebuild();
    checkConsole("after an edit");
  }

  // Values a patch may put in an array (soundfiler, tabwrite~, array set): what the ring starts from.
  void fillRing(ArrayInfo &a, std::uint8_t mode, std::uint8_t seed, float scale) {
    if (a.kind != ArrayKind::Floats) return;
    const long n = ring_of(a.length);
    if (n == 0) return;
    t_word *w = host.arrayWords(a.name);
    std::uint32_t lcg = seed * 2654435761u + 1;
    for (long i = 0; i <= n; ++i) {
      float v = 0;
      lcg = lcg * 1664525u + 1013904223u;
      switch (mode % 6) {
        case 0: v = 0; break;
        case 1: v = static_cast<float>(std::sin(0.05 * static_cast<double>(i) + seed)) * scale; break;
        case 2: v = static_cast<float>(i % 64) / 64.0f; break;
        case 3: v = scale; break;
        case 4: v = from_bits(lcg); break;                          // anything, NaN and denormals included
        default: v = kSpecial[lcg % 40]; break;
      }
      // Every NaN payload but one: the host double's mark of an output sample left unwritten,
      // which a player would otherwise pass on to its outlet.
      if (kerf::hostdouble::hasUnwrittenPayload(v)) v = from_bits(bits(v) ^ 1u);
      w[i].w_float = v;
      std::memcpy(&a.shadow[static_cast<std::size_t>(i)], &w[i], sizeof(t_word));
    }
    survey(a);
  }

  // ---- objects
  int freeSlot() const {
    for (int i = 0; i < kSlots; ++i)
      if (slots[i].kind == Kind::None) return i;
    return -1;
  }
  int slotOf(const void *obj) const {
    for (int i = 0; i < kSlots; ++i)
      if (slots[i].obj == obj) return i;
    return -1;
  }
  void newObject(Kind kind, std::uint8_t name) {
    const int k = name % 5;
    newObject(kind, k < 4 ? std::vector<std::string>{kNames[k]} : std::vector<std::string>{});
  }
  // An object with the creation arguments given: "-m" (a multichannel inlet or outlet) first, if
  // at all, then the array names, one per channel. It is refused, with its line, only for more than
  // kMaxChannels names, for "-m" in a host without multichannel signals (the double is Pd 0.53), or
  // when its channel lists cannot be allocated.
  void newObject(Kind kind, std::vector<std::string> args) {
    const int s = freeSlot();
    if (s < 0) return;
    const char *cls = kind == Kind::Grab ? "kerfgrab~" : "kerfvoice~";
    // A class that takes one array name gets the first.
    const std::vector<t_atomtype> types = host.classInfo(cls).creationArgs;
    if (!(types.size() == 1 && types[0] == A_GIMME) && args.size() > 1)
      args = {args[0] == "-m" ? args[1] : args[0]};
    // the flags: "-m", "-voices N"
    bool multi = false;
    int voices = 0;
    std::size_t flags = 0;
    while (flags < args.size()) {
      if (args[flags] == "-m") {
        multi = true;
        ++flags;
      } else if (args[flags] == "-voices" && flags + 1 < args.size()) {
        voices = std::stoi(args[flags + 1]);
        flags += 2;
      } else {
        break;
      }
    }
    const bool hasVoices = flags > (multi ? 1u : 0u);
    const std::size_t names = args.size() - flags;
    const bool failing = host.allocationFailuresPending() > 0;
    const std::size_t before = host.console().size();
    void *obj = host.createObject(cls, args);
    const std::string prefix = std::string(cls) + ": ";
    if (!obj) {
      const auto &lines = host.console();
      CHECK(lines.size() == before + 2 && lines.back().text == std::string(cls) + " ... couldn't create",
            "%s refused without its line (%zu lines, the last '%s')", cls, lines.size() - before,
            lines.size() > before + 1 ? lines[lines.size() - 2].text.c_str() : "");
      const std::string why = lines[before].text;
      const bool justified =
          (names > static_cast<std::size_t>(kMaxChannels) && why == prefix + "at most " + std::to_string(kMaxChannels) + " arrays, " +
                                             std::to_string(names) + " given") ||
          (multi && why == prefix + "-m needs a Pd with multichannel signals (0.54 or later)") ||
          (failing && why == prefix + "no memory for " + std::to_string(names) + " channels") ||
          (hasVoices && (voices < 1 || voices > 64) && why == prefix + "-voices takes a whole number from 1 to 64") ||
          (hasVoices && failing && why == prefix + "no memory for " + std::to_string(voices) + " voices");
      CHECK(justified, "%s refused with %zu arrays%s: '%s'", cls, names, multi ? " and -m" : "", why.c_str());
      consoleChecked = lines.size();
      return;
    }
    slots[s] = {kind, obj};
    CHECK(channelsOf(s) == static_cast<int>(std::max<std::size_t>(names, 1)), "%s made with %zu arrays has %d channels",
          cls, names, channelsOf(s));
    for (int c = 0; c < static_cast<int>(names); ++c)
      CHECK(arrayNameOf(s, c) == args[static_cast<std::size_t>(c) + flags],
            "%s: channel %d bound to '%s'", cls, c, arrayNameOf(s, c).c_str());
    if (const t_kerfvoice_tilde *x = voice(s))
      CHECK(x->x_voices == std::max(voices, 1) && x->x_voicecap == std::max(voices, 1) && !x->x_voiceout == !hasVoices,
            "kerfvoice~ made with -voices %d has %d voices (%d allocated)", voices, x->x_voices, x->x_voicecap);
    for (auto &a : actions[s]) a.clear();
    installCallbacks(s);
    checkConsole("after a new object");
  }
  // Events and lines are checked before an object goes: a new one may get its address.
  void freeObject(int s) {
    if (slots[s].kind == Kind::None) return;
    checkEvents("before freeing");
    checkConsole("before freeing");
    void *obj = slots[s].obj;
    slots[s] = {};
    for (auto &a : actions[s]) a.clear();
    endsDue.erase(obj);  // a report still due goes with its object
    grabDue.erase(obj);
    crossingFresh.erase(obj);
    host.destroy(obj);
    checkConsole("after freeing");
  }
  t_kerfgrab_tilde *grab(int s) const {
    return slots[s].kind == Kind::Grab ? static_cast<t_kerfgrab_tilde *>(slots[s].obj) : nullptr;
  }
  t_kerfvoice_tilde *voice(int s) const {
    return slots[s].kind == Kind::Voice ? static_cast<t_kerfvoice_tilde *>(slots[s].obj) : nullptr;
  }
  // Channels of the object in a slot (one array each), the name each is bound by, and its rings.
  int channelsOf(int s) const {
    if (const t_kerfgrab_tilde *x = grab(s)) return x->x_nchans;
    if (const t_kerfvoice_tilde *x = voice(s)) return x->x_nchans;
    return 0;
  }
  std::string arrayNameOf(int s, int c) const {
    if (const t_kerfgrab_tilde *x = grab(s)) return x->x_arraynames[c]->s_name;
    if (const t_kerfvoice_tilde *x = voice(s)) return x->x_arraynames[c]->s_name;
    return "";
  }

  // Report actions: a player's state outlet (also inside its block routine), a recorder's three
  // outlets (inside the notifier, after the tick). Each runs a stored operation.
  void installCallbacks(int s) {
    void *obj = slots[s].obj;
    if (slots[s].kind == Kind::Voice) {
      // Every report of a player is the last thing its method or clock does.
      host.onOutlet(obj, channelsOf(s), [this, s, obj](t_float f) {
        if (slots[s].obj != obj || actions[s][0].empty()) return;
        const int when = actionWhen[s];
        if (!(when == 2 || (when == 0 && f == 0) || (when == 1 && f == 1))) return;
        runAction({s, true, f == 1}, actions[s][0]);
      });
    } else {
      // A recorder's notifier sends a position, then the state as its last act.
      for (int o = 0; o < 3; ++o)
        host.onOutlet(obj, o, [this, s, o, obj](t_float) {
          if (slots[s].obj != obj || actions[s][o].empty()) return;
          runAction({s, o == 2, false}, actions[s][o]);
        });
    }
  }
  // Time must move on: a run of report-driven actions at one logical time has an end.
  void countAction() {
    if (host.now() != actionTime) {
      actionTime = host.now();
      actionsNow = 0;
    }
    ++actionsRun;
    CHECK(++actionsNow <= kLivelock, "livelock: %ld report-driven actions at logical time %g ms", actionsNow,
          host.now());
  }
  // Inside a block routine an action may only send messages; elsewhere it may also edit the patch
  // (objects, arrays, DSP), and free any object but one whose report below it is not its last act
  // (Pd gives no object that guarantee).
  void runAction(Report report, std::vector<std::uint8_t> code) {
    if (depth > 8) return;
    countAction();
    // Lines a rebuild printed (at a tick's start, before its clocks) against the arrays they
    // were printed for, before the answer edits them.
    if (!inBlock) checkConsole("before a report's answer");
    ++depth;
    const std::size_t before = host.console().size();
    Bytes b{code.data(), code.size()};
    reporting.push_back(report);
    execOp(b, inBlock ? 1 : 2);
    reporting.pop_back();
    if (inBlock && depth == 1) consoleFromActions += host.console().size() - before;
    --depth;
  }
  // A [delay 0] of the patch fires: its operations, as the patch's answer to whatever set it.
  static void laterFired(Later *l) { l->fuzz->runLater(*l); }
  void runLater(Later &l) {
    const std::vector<std::uint8_t> code = l.code;  // an operation may set this delay again
    checkConsole("before a delay's operations");
    for (int r = 0; r < l.runs; ++r) {
      countAction();
      Bytes b{code.data(), code.size()};
      execOp(b, 2);
    }
  }
  void makeLaters() {
    for (Later &l : later) {
      l.fuzz = this;
      l.clock = clock_new(&l, reinterpret_cast<t_method>(laterFired));
    }
  }
  void freeLaters() {
    for (Later &l : later)
      if (l.clock) clock_free(l.clock);
  }

  // ---- messages
  // A message as a patch would send it: selector, float arguments, inlet.
  struct Message {
    std::string selector;
    std::vector<t_float> args;
    int inlet = 0;
    bool hasSymbol = false;  // a symbol argument first, then the numbers
    std::string symbol{};
    std::string last{};      // a symbol after the numbers, when not empty
  };
  static Message symbolMessage(const char *selector, const char *symbol) { return {selector, {}, 0, true, symbol}; }
  // With the extended operations, also the detector's messages.
  // With the memory's messages (flags bit 3), also those: files in the scratch folder.
  static Message grabMessage(Bytes &b, bool extended, bool memory) {
    switch (b.u8() % (memory ? 27 : extended ? 17 : 12)) {
      case 0: return {"attackstep", {read_float(b)}};
      case 1: return {"attackthresh", {read_float(b)}};
      case 2: return {"silencethresh", {read_float(b)}};
      case 3: return {"timeconstant", {read_float(b)}};
      case 4: return {"start", {}};
      case 5: return {"reset", {}};
      case 6: return {"draw", {}};
      case 7: return {"float", {read_float(b)}};  // the signal inlet's scalar
      case 8: return {"attackstep", {}};          // a missing argument
      case 9: return {"bang", {}};
      case 10: {
        const float a = read_float(b), c = read_float(b);
        return {"list", {a, c}};
      }
      case 11: return {"set", {read_float(b)}};
      case 12: return symbolMessage("detector", "level");
      case 13: return symbolMessage("detector", "spectral");
      case 14: {  // names it does not know, none at all, a number
        static const char *const kOther[] = {"", "Level", "spectrum", "bonk"};
        const std::uint8_t w = b.u8();
        if (w % 6 == 4) return {"detector", {}};
        if (w % 6 == 5) return {"detector", {read_float(b)}};
        return symbolMessage("detector", kOther[w % 6]);
      }
      case 15: return {"fluxthresh", {read_float(b)}};
      case 16: return {"fluxadapt", {read_float(b)}};
      case 17: return {"get", {read_float(b)}};
      case 18: return {"count", {}};
      case 19: return {"dump", {}};
      case 20: return {"forget", {}};
      case 21: return {"memory", {read_float(b)}};
      case 22: {  // write, the bytes a sample taken as given (2, 3, 4 and others), or no name
        const std::uint8_t w = b.u8();
        const std::string file = scratch_file(w % 4);
        if (w & 4) return {"write", {}, 0, true, file};
        if (w & 8) return {"write", {}, 0, true, "-bytes"};
        return {"write", {static_cast<t_float>((w >> 4) % 6)}, 0, true, "-bytes", file};
      }
      case 23: return symbolMessage("read", scratch_file(b.u8() % 5).c_str());
      case 24: return {"print", {}};
      case 25: {  // one or two names, or a number
        const std::uint8_t w = b.u8();
        if (w % 4 == 3) return {"set", {read_float(b)}};
        Message m = symbolMessage("set", kNames[w % 3]);
        if (w % 4 == 2) m.last = kNames[(w >> 2) % 3];
        return m;
      }
      default: return hostile_read(b);
    }
  }
  // The scratch folder of this process's takes, made at the first use.
  static const std::string &scratch() {
    static std::string folder = [] {
      char name[] = "/tmp/kerf-fuzz-XXXXXX";
      const char *made = mkdtemp(name);
      return std::string(made ? made : "/tmp");
    }();
    return folder;
  }
  // take0 ... take3.wav, and 4: the hostile file; a name in a folder that does not exist as well.
  static std::string scratch_file(int k) {
    if (k == 3) return scratch() + "/none/take.wav";
    if (k == 4) return scratch() + "/hostile.wav";
    return scratch() + "/take" + std::to_string(k) + ".wav";
  }
  // A file made of the input's bytes, behind a WAV header or none, read at once.
  static Message hostile_read(Bytes &b) {
    std::vector<std::uint8_t> bytes;
    const std::uint8_t how = b.u8();
    auto put32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto id = [&](const char *four) { bytes.insert(bytes.end(), four, four + 4); };
    if (how % 3 != 0) {
      id("RIFF");
      put32(b.u8() < 128 ? 0xFFFFFFFFu : 1000u);
      id("WAVE");
      id("fmt ");
      put32(16);
      const std::uint8_t chans = 1 + (b.u8() % 3);
      const std::uint8_t kind = b.u8() % 3;  // float, 16-bit, 24-bit
      const int bits = kind == 0 ? 32 : kind == 1 ? 16 : 24;
      bytes.push_back(kind == 0 ? 3 : 1);
      bytes.push_back(0);
      bytes.push_back(chans);
      bytes.push_back(0);
      put32(static_cast<std::uint32_t>(pd_samplerate()));
      put32(0);
      bytes.push_back(static_cast<std::uint8_t>(chans * bits / 8));
      bytes.push_back(0);
      bytes.push_back(static_cast<std::uint8_t>(bits));
      bytes.push_back(0);
      if (how % 3 == 2) {  // a cue chunk claiming any count
        id("cue ");
        const std::uint32_t len = b.u8();
        put32(len);
        put32(static_cast<std::uint32_t>(b.u8()) << (b.u8() % 25));
      }
      id("data");
      put32(b.u8() < 64 ? 0x7FFFFFF1u : static_cast<std::uint32_t>(b.u8()) * 4 + (how & 1));
    }
    for (int i = 0, n = b.u8(); i < 4 * n; ++i) bytes.push_back(b.u8());
    if (std::FILE *f = std::fopen(scratch_file(4).c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return symbolMessage("read", scratch_file(4).c_str());
  }
  static t_float pd_samplerate() { return sys_getsr(); }
  static Message voiceMessage(Bytes &b, bool voices) {
    switch (b.u8() % (voices ? 19 : 14)) {
      case 0: return {"float", {read_float(b)}};
      case 1: {
        const float s = read_position(b), e = read_position(b);
        return {"cuepoints", {s, e}};
      }
      case 2: {
        const float s = read_position(b), e = read_position(b);
        return {"list", {s, e}, 1};
      }
      case 3: return {"compensation", {read_float(b)}};
      case 4: return {"interrupt", {read_float(b)}};
      case 5: return {"minspeed", {read_float(b)}};
      case 6: return {"test", {}};
      case 7: return {"list", {read_position(b)}, 1};
      case 8: {
        const float s = read_position(b), e = read_position(b), x = read_float(b);
        return {"list", {s, e, x}, 1};
      }
      case 9: return {"cuepoints", {read_position(b)}};
      case 10: return {"bang", {}};
      case 11: return {"speed", {read_float(b)}};
      case 12: {
        const float s = read_float(b), e = read_position(b);
        return {"list", {s, e}};
      }
      case 13: return {"float", {read_position(b)}, 1};
      case 14: return {"voices", {read_float(b)}};
      case 15: return {"stop", {}};
      case 16: return {"print", {}};
      case 17: return symbolMessage("set", kNames[b.u8() % 4]);
      default: {  // a pair and its speed at the left inlet
        const float s = read_position(b), e = read_position(b), x = read_float(b);
        return {"list", {s, e, x}};
      }
    }
  }
  void deliver(int s, const Message &m) {
    if (slots[s].kind == Kind::None) return;
    // "draw" and "reset" end a recording as silence does: its end at the write position, then 0.
    if (const t_kerfgrab_tilde *x = grab(s))
      if (x->x_recording && m.args.empty() && (m.selector == "draw" || m.selector == "reset")) {
        auto &due = grabDue[x];
        due.push_back({1, static_cast<float>(x->x_writepos)});
        due.push_back({2, 0.0f});
      }
    if (!m.hasSymbol) {
      host.send(slots[s].obj, m.selector, m.args, m.inlet);
      return;
    }
    std::vector<t_atom> atoms(1 + m.args.size() + (m.last.empty() ? 0 : 1));
    SETSYMBOL(&atoms[0], gensym(m.symbol.c_str()));
    for (std::size_t i = 0; i < m.args.size(); ++i) SETFLOAT(&atoms[i + 1], m.args[i]);
    if (!m.last.empty()) SETSYMBOL(&atoms.back(), gensym(m.last.c_str()));
    // A read that loads a take ends a recording as silence does: its end at the write position
    // where it stopped, then 0.
    const t_kerfgrab_tilde *x = grab(s);
    const bool recording = x && x->x_recording;
    const float writepos = x ? static_cast<float>(x->x_writepos) : 0;
    host.sendAtoms(slots[s].obj, m.selector, atoms, m.inlet);
    // A player's "set" binds at once, with the lines of a binding: they speak of the arrays as now.
    if (m.selector == "set") checkConsole("after set");
    if (m.selector != "read") return;
    if (recording && grab(s) && !grab(s)->x_recording) {
      auto &due = grabDue[x];
      due.push_back({1, writepos});
      due.push_back({2, 0.0f});
    }
    acceptRead(s);
  }

  // ---- input blocks
  // Channel c > 0 of a recorder, from channel 0's block: the same, negated, its own signal of the same
  // kind, silence, half, or special values.
  std::vector<t_sample> channelBlock(const std::vector<t_sample> &first, int relation, int mode, float amp, int s,
                                     const std::vector<float> &raw, int c) {
    std::vector<t_sample> in = first;
    switch ((relation + c) % 6) {
      case 0: break;
      case 1: for (auto &v : in) v = -v; break;
      case 2: in = inputBlock(mode, amp, s, raw, c); break;
      case 3: std::fill(in.begin(), in.end(), 0.0f); break;
      case 4: for (auto &v : in) v = v * 0.5f; break;
      default: in = inputBlock(7, amp, s, raw, c); break;
    }
    return in;
  }
  std::vector<t_sample> inputBlock(int mode, float amp, int s, const std::vector<float> &raw, int channel = 0) {
    const int n = blocksize;
    std::vector<t_sample> in(static_cast<std::size_t>(n), 0);
    std::uint32_t lcg = static_cast<std::uint32_t>(tickNo * 7919 + s * 104729 + channel * 1299709 + 17);
    for (int k = 0; k < n; ++k) {
      lcg = lcg * 1664525u + 1013904223u;
      const float noise = static_cast<float>(static_cast<double>(lcg >> 8) / 8388608.0 - 1.0);
      float v = 0;
      switch (mode) {
        case 1: v = 0; break;
        case 2: v = noise * amp; break;
        case 3: v = static_cast<float>(std::sin(0.3 * (tickNo * n + k)) * std::exp(-0.002 * k)) * amp; break;
        case 4: v = (k == (tickNo * 13) % n) ? amp : 0; break;
        case 5: v = raw.empty() ? 0 : raw[static_cast<std::size_t>(k) % raw.size()]; break;
        case 6: v = (tickNo % 8 < 2) ? noise * amp : 0; break;
        default: v = kSpecial[lcg % 40] * ((k & 1) ? amp : 1); break;
      }
      in[static_cast<std::size_t>(k)] = v;
    }
    return in;
  }

  // ---- the operations; `mode` 0 for the input's own steps, 1 inside a block routine, 2 in a
  // report outside blocks or from a delay of op 23.
  void execOp(Bytes &b, int mode) {
    const std::uint8_t op = b.u8() % (voicesMode ? 25 : extended ? 24 : 21);
    const bool top = mode == 0;
    switch (op) {
      case 0:
      case 1: {
        const std::uint8_t name = b.u8();
        if (mode != 1) newObject(op == 0 ? Kind::Grab : Kind::Voice, name);
        break;
      }
      case 2: {
        const int s = b.u8() % kSlots;
        if (mode == 1) break;  // no edits inside a block
        if (std::any_of(reporting.begin(), reporting.end(), [&](const Report &r) { return r.slot == s && !r.last; }))
          break;
        freeObject(s);
        break;
      }
      case 3: {
        const int k = b.u8() % kArrayNames;
        const std::size_t length = read_size(b);
        const std::uint8_t kind = b.u8();
        const std::uint8_t content = b.u8();
        if (mode == 1) break;
        newArray(kNames[k], length, (kind & 7) == 7 ? ArrayKind::BadTemplate : ArrayKind::Floats, content % 4);
        break;
      }
      case 4: {
        const int k = b.u8() % kArrayNames;
        const std::size_t length = read_size(b);
        if (mode == 1) break;
        if (ArrayInfo *a = findArray(kNames[k])) resize(*a, length);
        break;
      }
      case 5: {
        const int f = b.u8() % kArrayNames, t = b.u8() % kArrayNames;
        if (mode == 1) break;
        if (ArrayInfo *a = findArray(kNames[f])) rename(*a, kNames[t]);
        break;
      }
      case 6: {
        const int f = b.u8() % kArrayNames, t = b.u8() % kArrayNames;
        if (mode == 1 || f == t) break;
        ArrayInfo *a = findArray(kNames[f]);
        ArrayInfo *c = findArray(kNames[t]);
        if (!a || !c) break;
        rename(*a, "swap-tmp");
        rename(*c, kNames[f]);
        rename(*a, kNames[t]);
        break;
      }
      case 7: {
        const int k = b.u8() % kArrayNames;
        if (mode == 1) break;
        if (ArrayInfo *a = findArray(kNames[k])) remove(*a);
        break;
      }
      case 8: {
        const int k = b.u8() % kArrayNames;
        const std::uint8_t fill = b.u8(), seed = b.u8();
        const float scale = read_float(b);
        if (mode == 1) break;
        if (ArrayInfo *a = findArray(kNames[k])) fillRing(*a, fill, seed, scale);
        break;
      }
      case 9: {
        const std::uint8_t bs = b.u8();
        const std::uint16_t any = b.u16();
        const float sr = read_rate(b);
        if (mode == 1) break;
        blocksize = anyBlock ? 1 + any % 8192 : 1 << (bs % 14);
        host.dspOn(blocksize, sr);
        dspOn = true;
        break;
      }
      case 10:
        if (mode == 1) break;
        host.dspOff();
        dspOn = false;
        break;
      case 11:
        if (mode == 1 || !dspOn) break;
        host.rebuild();
        break;
      case 12: {
        const bool on = b.u8() & 1;
        if (mode == 1) break;
        autoRebuild = on;
        host.setAutoRebuild(on);
        if (on && dspOn && host.rebuildPending()) host.rebuild();
        break;
      }
      case 13: {
        const int count = 1 + b.u8() % 8;
        const int input = b.u8() % 8;
        const float amp = read_float(b);
        std::vector<float> raw;
        if (input == 5) {
          const int m = 1 + b.u8() % 16;
          for (int i = 0; i < m; ++i) raw.push_back(read_float(b));
        }
        const int relation = extended ? b.u8() : 0;  // of the further channels to the first
        if (!top || !dspOn) break;
        for (int t = 0; t < count && samples < kSampleBudget && dspOn; ++t) {
          for (int s = 0; s < kSlots; ++s) {
            if (!grab(s) || input == 0 || !inChain(slots[s].obj)) continue;
            const std::vector<t_sample> first = inputBlock(input, amp, s, raw);
            host.setInput(slots[s].obj, first);
            for (int c = 1; c < channelsOf(s) && !grab(s)->x_multi; ++c)
              host.setInput(slots[s].obj, channelBlock(first, relation, input, amp, s, raw, c), c);
          }
          int channels = 0;
          for (int s = 0; s < kSlots; ++s) channels += channelsOf(s);
          samples += static_cast<long>(blocksize) * std::max(channels, 1);
          host.tick();
          ++tickNo;
          afterStep("after a tick");
          for (const auto &d : grabDue)
            CHECK(d.second.empty(), "kerfgrab~ still owes %zu report value(s) after the tick", d.second.size());
        }
        compareAll(true, "after ticks");
        break;
      }
      case 14: {
        const int s = b.u8() % kSlots;
        const Message m = grabMessage(b, extended, memory);
        if (grab(s)) deliver(s, m);
        break;
      }
      case 15: {
        const int s = b.u8() % kSlots;
        const Message m = voiceMessage(b, voicesMode);
        if (voice(s)) deliver(s, m);
        break;
      }
      case 16:
      case 17: {
        const int s = b.u8() % kSlots;
        const std::uint8_t sel = b.u8();
        const std::size_t len = 1 + b.u8() % kActionBytes;
        std::vector<std::uint8_t> code;
        for (std::size_t i = 0; i < len && !b.done(); ++i) code.push_back(b.u8());
        if (mode != 0) break;
        if (op == 16 && voice(s)) {
          actionWhen[s] = sel % 3;
          actions[s][0] = code;
        } else if (op == 17 && grab(s)) {
          actions[s][sel % 3] = code;
        }
        break;
      }
      case 18: {
        const int count = b.u8() % 4;
        if (mode == 1) break;
        host.failAllocations(count);
        break;
      }
      case 19: {  // DSP restarted at another sample rate, same block size
        const float sr = read_rate(b);
        if (mode == 1 || !dspOn) break;
        host.dspOn(blocksize, sr);
        break;
      }
      case 20: {
        const int s = b.u8() % kSlots;
        if (mode != 0) break;
        for (auto &a : actions[s]) a.clear();
        break;
      }
      case 24: {  // a player of N voices: 1 ... 8, 64, or a count it refuses
        const std::uint8_t count = b.u8(), name = b.u8();
        if (mode == 1) break;
        const int n = count == 255 ? 64 : count == 254 ? 65 : count == 253 ? 0 : 1 + count % 8;
        std::vector<std::string> args{"-voices", std::to_string(n)};
        const int k = (name & 0x7F) % 5;
        if (k < 4) args.push_back(kNames[k]);
        if ((name & 0x80) && k < 3) args.push_back(kNames[(k + 1) % 3]);  // two channels
        newObject(Kind::Voice, args);
        break;
      }
      case 23: {  // [delay 0] -> operations: sets slot s's delay (again) to run them
        const int s = b.u8() % kSlots;
        const int runs = 1 + b.u8() % 4;
        const std::size_t len = 1 + b.u8() % kActionBytes;
        std::vector<std::uint8_t> code;
        for (std::size_t i = 0; i < len && !b.done(); ++i) code.push_back(b.u8());
        // A patch that answers a start report with a deferred new start loops by its own making.
        if (mode == 1 || std::any_of(reporting.begin(), reporting.end(), [](const Report &r) { return r.start; }))
          break;
        later[s].code = code;
        later[s].runs = runs;
        clock_delay(later[s].clock, 0);
        break;
      }
      default: {  // 21, 22: a recorder or a player of several channels
        const std::uint8_t layout = b.u8();
        int count = 1 + layout % 4;
        if ((layout & 0x70) == 0x70) count = (layout & 0x08) ? kMaxChannels + 1 : kMaxChannels;
        std::uint8_t names[4];
        for (auto &n : names) n = b.u8();
        if (mode == 1) break;
        std::vector<std::string> args;
        if (layout & 0x80) args.push_back("-m");
        for (int c = 0; c < count; ++c) args.push_back(kNames[names[c % 4] % 4]);
        newObject(op == 21 ? Kind::Grab : Kind::Voice, args);
        break;
      }
    }
  }
  // ---- checks around every block
  const kerf::hostdouble::DspRoutine *routineOf(const void *obj) const {
    for (const auto &r : host.routines())
      if (r.object == obj) return &r;
    return nullptr;
  }

  // In the chain as it stands, with this tick's block length. (An input set for an object that is
  // not would wait for a later tick, whatever its block length then.)
  bool inChain(const void *obj) const { return routineLength(obj) == blocksize; }

  // The block length an object's routine was added with, or -1 when it is not in the chain. Its
  // words: the recorder (input, record, n), a player of one channel (output, record, n), of more
  // (record, n), the outputs being in its record.
  int routineLength(const void *obj) const {
    const auto *r = routineOf(obj);
    if (!r) return -1;
    const bool channels = slots[slotOf(obj)].kind == Kind::Voice && channelsOf(slotOf(obj)) > 1;
    if (channels) return r->args.size() == 2 ? static_cast<int>(r->args[1]) : -2;
    return r->args.size() == 3 ? static_cast<int>(r->args[2]) : -2;
  }

  void beforeBlock(const void *obj) {
    inBlock = true;
    const int s = slotOf(obj);
    if (s < 0) return;
    const auto *r = routineOf(obj);
    CHECK(r && routineLength(obj) >= 0, "an object in the chain without its routine words");
    if (slots[s].kind == Kind::Grab) {
      const auto *x = static_cast<const t_kerfgrab_tilde *>(obj);
      GrabBefore g;
      g.n = static_cast<int>(r->args[2]);
      g.nchans = x->x_nchans;
      g.vec = x->x_vec;
      g.ring = x->x_ringsize;
      g.writepos = x->x_writepos;
      g.recording = x->x_recording;
      g.lookpos = x->x_lookpos;
      g.lookslots = x->x_lookslots;
      g.lookfresh = x->x_lookfresh;
      g.startrequest = x->x_startrequest;
      g.holdcount = x->x_holdcount;
      g.crossing = x->x_crossing;
      g.reportpos = x->x_reportpos;
      g.recblocks = x->x_recblocks;
      g.envelope = bits(x->x_envelope);
      g.lastsample = bits(x->x_lastsample);
      g.attackthresh = x->x_attackthresh;
      g.attackstep = x->x_attackstep;
      g.silencethresh = x->x_silencethresh;
      g.fluxgate = x->x_fluxgate;
      g.decay = x->x_decay;
      g.invsamples = x->x_invsamples;
      // The inputs as the host hands them: channel c at signal inlet c.
      CHECK(host.signalVector(obj, 0) == reinterpret_cast<const t_sample *>(r->args[0]),
            "kerfgrab~: its block routine is not given its signal inlet's vector");
      for (int c = 0; c < g.nchans; ++c) {
        const t_sample *in = x->x_multi ? host.signalVector(obj, 0) + static_cast<long>(g.n) * c : host.signalVector(obj, c);
        CHECK(in, "kerfgrab~ of %d channels without signal inlet %d", g.nchans, c + 1);
        g.in.emplace_back(in, in + g.n);
      }
      if (x->x_lookback && !x->x_recording) {
        CHECK(x->x_blocksize == g.n, "kerfgrab~: look-back buffer sized for %d samples in a block of %d",
              x->x_blocksize, g.n);
        // two slots, or with the spectral detector room for the blocks a start is placed back over
        const int slots = x->x_spectral ? x->x_spectral->backmax + 2 : 2;
        CHECK(x->x_lookslots == 2 || x->x_lookslots == slots, "kerfgrab~: a look-back buffer of %d slots, %d expected",
              x->x_lookslots, slots);
        CHECK(x->x_lookpos % g.n == 0 && x->x_lookpos >= 0 && x->x_lookpos < x->x_lookslots * g.n,
              "kerfgrab~: x_lookpos %d in %d slots of %d", x->x_lookpos, x->x_lookslots, g.n);
        CHECK(x->x_lookfresh >= 0 && x->x_lookfresh <= x->x_lookslots, "kerfgrab~: x_lookfresh %d of %d slots",
              x->x_lookfresh, x->x_lookslots);
        CHECK(host.allocationSize(x->x_lookback) >=
                  static_cast<std::size_t>(x->x_lookslots) * g.n * g.nchans * sizeof(float),
              "kerfgrab~: a look-back buffer of %zu bytes for %d channels of %d slots of %d samples",
              host.allocationSize(x->x_lookback), g.nchans, x->x_lookslots, g.n);
        const long span = static_cast<long>(x->x_lookslots) * g.n;
        for (int c = 0; c < g.nchans; ++c) g.look.emplace_back(x->x_lookback + span * c, x->x_lookback + span * (c + 1));
      }
      for (int c = 0; c < g.nchans; ++c)
        CHECK(!x->x_vecs[c] == !g.vec, "kerfgrab~: channel %d has %s ring while channel 1 has %s", c + 1,
              x->x_vecs[c] ? "a" : "no", g.vec ? "one" : "none");
      if (g.vec) {
        CHECK(x->x_vecs[0] == g.vec, "kerfgrab~: x_vec is not channel 1's ring");
        long smallest = 0;
        for (int c = 0; c < g.nchans; ++c) {
          ArrayInfo *a = arrayOfWords(x->x_vecs[c]);
          CHECK(a, "kerfgrab~ holds a ring pointer (channel %d) that is no array's storage", c + 1);
          g.arrays.push_back(a);
          const long own = ring_of(a->length);
          smallest = c == 0 ? own : std::min(smallest, own);
          CHECK(x->x_ins[c] == host.signalVector(obj, x->x_multi ? 0 : c) + (x->x_multi ? static_cast<long>(g.n) * c : 0),
                "kerfgrab~: channel %d reads another vector than its inlet's", c + 1);
        }
        CHECK(g.ring == smallest, "kerfgrab~: ring of %ld, the smallest of its %d arrays being %ld", g.ring, g.nchans,
              smallest);
      }
      g.spectral = x->x_detector == kDetectorSpectral && x->x_spectral && x->x_spectral->blocksize == g.n;
      CHECK(bits(g.invsamples) == bits(static_cast<float>(1.0 / (static_cast<double>(g.n) * g.nchans))),
            "kerfgrab~: x_invsamples %g for %d channels of %d samples", static_cast<double>(g.invsamples), g.nchans, g.n);
      if (x->x_detector == kDetectorSpectral && x->x_spectral)
        CHECK(x->x_spectral->blocksize == g.n, "kerfgrab~: the spectral detector is prepared for blocks of %d, not %d",
              x->x_spectral->blocksize, g.n);
      g.clocks = host.pendingClocks();
      g.console = host.console().size();
      consoleFromActions = 0;
      grabBefore[obj] = std::move(g);
    } else {
      VoiceBefore v;
      std::memcpy(&v.rec, obj, sizeof v.rec);
      if (v.rec.x_more) v.more.assign(v.rec.x_more, v.rec.x_more + v.rec.x_voicecap - 1);
      CHECK(v.rec.x_fadeleft >= 0 && v.rec.x_fadeleft <= 256 && v.rec.x_remaining >= 0,
            "kerfvoice~ enters a block with x_fadeleft %d, x_remaining %d", v.rec.x_fadeleft, v.rec.x_remaining);
      v.n = routineLength(obj);
      const int K = v.rec.x_nchans;
      // Each channel writes the output vector the host gave it.
      if (K == 1)
        CHECK(reinterpret_cast<const t_sample *>(r->args[0]) == host.signalVector(obj, 0) &&
                  reinterpret_cast<const void *>(r->args[1]) == obj,
              "kerfvoice~: its block routine is not given its outlet's vector and its record");
      else
        CHECK(reinterpret_cast<const void *>(r->args[0]) == obj, "kerfvoice~: its block routine is not given its record");
      // (-m, refused by the double's Pd 0.53, would put the K channels in one outlet's vector.)
      auto outlet = [&](int c) {
        return v.rec.x_multi ? host.signalVector(obj, 0) + static_cast<long>(v.n) * c : host.signalVector(obj, c);
      };
      for (int c = 1; c < K; ++c)
        CHECK(v.rec.x_outs[c] == outlet(c), "kerfvoice~: channel %d writes another vector than its outlet's", c + 1);
      for (int c = 0; c < K; ++c) {
        v.vecs.push_back(v.rec.x_vecs[c]);
        CHECK(!v.rec.x_vecs[c] == !v.rec.x_vec, "kerfvoice~: channel %d has %s ring while channel 1 has %s", c + 1,
              v.rec.x_vecs[c] ? "a" : "no", v.rec.x_vec ? "one" : "none");
      }
      if (K > 1) CHECK(v.rec.x_outs[0] == outlet(0), "kerfvoice~: channel 1 writes another vector than its outlet's");
      v.events = host.events().size();
      v.clocks = host.pendingClocks();
      v.console = host.console().size();
      v.actions = actionsRun;
      consoleFromActions = 0;
      voiceBefore[obj] = v;
    }
  }

  void afterBlock(const void *obj) {
    inBlock = false;
    const int s = slotOf(obj);
    if (s < 0) return;
    if (slots[s].kind == Kind::Grab)
      afterGrabBlock(obj);
    else
      afterVoiceBlock(obj);
    CHECK(host.allocationsInBlocks().getbytes == 0 && host.allocationsInBlocks().resizebytes == 0 &&
              host.allocationsInBlocks().freebytes == 0,
          "memory allocated or freed inside a block routine");
  }

  void afterGrabBlock(const void *obj) {
    const auto *x = static_cast<const t_kerfgrab_tilde *>(obj);
    GrabBefore &g = grabBefore[obj];
    CHECK(host.console().size() == g.console, "kerfgrab~ printed from its block routine");
    const int n = g.n;
    const bool event = host.pendingClocks() > g.clocks;
    if (!g.vec || !x->x_lookback) {
      // No ring, or no look-back buffer: the block changes nothing at all.
      CHECK(!event && x->x_holdcount == g.holdcount && x->x_startrequest == g.startrequest &&
                bits(x->x_envelope) == g.envelope && bits(x->x_lastsample) == g.lastsample &&
                x->x_writepos == g.writepos && x->x_recording == g.recording && x->x_lookpos == g.lookpos &&
                x->x_crossing == g.crossing && x->x_reportpos == g.reportpos,
            "kerfgrab~: a block without a ring (or look-back buffer) changed the object");
      return;
    }
    const long ring = g.ring;
    const long mask = ring - 1;
    const long wp = g.writepos & mask;
    const int K = g.nchans;
    // What the block writes, channel by channel, in order: (channel, index, value). Later writes to
    // an index of an array win (two channels may share an array: the later one's writes win).
    struct Write {
      int c;
      long i;
      float v;
    };
    std::vector<Write> writes;
    std::unordered_map<const ArrayInfo *, std::unordered_map<long, float>> now;  // where the block wrote
    auto value = [&](int c, long i) {
      const ArrayInfo *a = g.arrays[static_cast<std::size_t>(c)];
      auto &m = now[a];
      auto it = m.find(i);
      if (it != m.end()) return it->second;
      float v;
      std::memcpy(&v, &a->shadow[static_cast<std::size_t>(i)], sizeof v);
      return v;
    };
    auto put = [&](int c, long i, float v) {
      writes.push_back({c, i, v});
      now[g.arrays[static_cast<std::size_t>(c)]][i] = v;
    };
    auto in = [&](int c, int k) { return g.in[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)]; };
    bool attack = false;
    ++counts.blocks;
    if (g.recording) {
      for (int c = 0; c < K; ++c)
        for (int k = 0; k < n; ++k) put(c, (wp + k) & mask, flush(in(c, k)));
      const long after = (wp + n) & mask;
      CHECK(x->x_writepos == after, "kerfgrab~: recording block left x_writepos %d, expected %ld", x->x_writepos, after);
      // The first crossing of channel 1: a sample of the opposite sign to the one before it (the
      // previous block's last for the first), both non-zero.
      long found = -1;
      float prev = from_bits(g.lastsample);
      for (int k = 0; k < n && found < 0; ++k) {
        if (static_cast<double>(prev) * static_cast<double>(in(0, k)) < 0) found = (wp + k) & mask;
        prev = in(0, k);
      }
      CHECK(x->x_crossing == (found >= 0 ? found : g.crossing), "kerfgrab~: x_crossing %d after a block, expected %ld",
            x->x_crossing, found >= 0 ? found : static_cast<long>(g.crossing));
      const int recblocks = g.recblocks < 2147483647 ? g.recblocks + 1 : g.recblocks;
      CHECK(x->x_recblocks == recblocks, "kerfgrab~: a recording block left x_recblocks %d, expected %d",
            x->x_recblocks, recblocks);
      bool &fresh = crossingFresh[obj];
      if (event && x->x_recording) {
        attack = true;
        ++counts.attacks;
        // The crossing before the block, if found since the latest start and inside the ring;
        // else the block's first index.
        const bool usable = fresh && g.crossing < ring;
        long start = usable ? g.crossing : wp;
        // An onset the spectral detector found some blocks late goes back to the first zero
        // crossing of the first channel's ring from the block where it began up to this block,
        // within the blocks recorded since the start (and the ring); the window goes back as far.
        long back = g.spectral ? x->x_spectral->back : 0;
        back = std::min<long>(back, recblocks - 1);
        while (back > 0 && (back + 1) * n >= ring) back--;
        bool placed = false;
        if (back > 0) {
          long i = (after - (back + 1) * n) & mask;
          float before = value(0, (i - 1) & mask);
          for (long k = 0; k < back * n && !placed; ++k, i = (i + 1) & mask) {
            const float v = value(0, i);
            if (static_cast<double>(before) * static_cast<double>(v) < 0) {
              start = i;
              placed = true;
            }
            before = v;
          }
        }
        if (!placed) back = 0;
        CHECK(x->x_reportpos == start, "kerfgrab~: an attack while recording reported %d, expected %ld (%s)",
              x->x_reportpos, start, placed ? "the crossing where the onset began" :
              usable ? "the crossing found since the latest start" : "the block's first index");
        fresh = found >= 0 && found != start;
        // The window: weights 0.5 - 0.5 cos_table[k], k = min(n, 512) ... 1, from 256 behind.
        const int len = std::min(n, 512);
        for (int c = 0; c < K; ++c) {
          long i = (ring + after - back * n - 256) & mask;
          for (int k = len; k >= 1; --k) {
            const double w = 0.5 - 0.5 * static_cast<double>(host.cosTable()[k]);
            put(c, i, flush(static_cast<float>(w * static_cast<double>(value(c, i)))));
            i = (i + 1) & mask;
          }
        }
      } else if (event) {
        ++counts.ends;
        CHECK(x->x_reportpos == after, "kerfgrab~: an end reported %d, expected the write position %ld",
              x->x_reportpos, after);
        fresh = fresh || found >= 0;
      } else {
        CHECK(x->x_recording == 1, "kerfgrab~: a recording ended without a report");
        fresh = fresh || found >= 0;
      }
    } else if (event) {
      attack = true;
      ++counts.starts;
      CHECK(x->x_recording == 1, "kerfgrab~: a report from an idle block that did not start a recording");
      // a start reports the end before it, which is where it fades in; one left beyond a ring
      // that has shrunk since gives way to the write position
      const long reported = g.reportpos < ring ? g.reportpos : wp;
      CHECK(x->x_reportpos == reported, "kerfgrab~: a start reported %d, expected %ld", x->x_reportpos, reported);
      crossingFresh[obj] = false;
      CHECK(g.look.size() == static_cast<std::size_t>(K), "kerfgrab~: start without a look-back block");
      // The idle pass put this block into slot lookpos; the start goes back over the blocks before it
      // that the spectral detector found the note in, as far as the buffer holds blocks taken since
      // the latest start and the ring holds them all: the block before those faded in, then those
      // blocks and this one.
      const long span = static_cast<long>(g.lookslots) * n;
      for (int c = 0; c < K; ++c)
        for (int j = 0; j < n; ++j)
          g.look[static_cast<std::size_t>(c)][static_cast<std::size_t>(g.lookpos + j)] = in(c, j);
      const int taken = std::min(g.lookfresh + 1, g.lookslots);
      long back = g.spectral ? x->x_spectral->back : 0;
      back = std::min<long>({back, g.lookslots - 2L, taken - 2L});
      while (back > 0 && (back + 2) * n > ring) back--;
      back = std::max<long>(back, 0);
      const long faded = (g.lookpos + span - (back + 1) * n) % span;
      const float step = static_cast<float>(3.14159265 / n);
      for (int c = 0; c < K; ++c) {
        const auto &look = g.look[static_cast<std::size_t>(c)];
        for (int j = 0; j < n; ++j) {
          const float gain = static_cast<float>(0.5 + 0.5 * std::cos(static_cast<double>(n - j) * static_cast<double>(step)));
          const float before = look[static_cast<std::size_t>(faded + j)];
          put(c, (wp + j) & mask, flush(static_cast<float>(static_cast<double>(gain) * static_cast<double>(before))));
        }
        for (long k = 1; k <= back + 1; ++k)
          for (int j = 0; j < n; ++j)
            put(c, (wp + k * n + j) & mask, flush(look[static_cast<std::size_t>((faded + k * n) % span + j)]));
      }
      const long total = (back + 2) * n;
      CHECK(x->x_writepos == ((wp + total) & mask), "kerfgrab~: a start left x_writepos %d, expected %ld (%ld back)",
            x->x_writepos, (wp + total) & mask, back);
      CHECK(x->x_recblocks == 0, "kerfgrab~: a start left x_recblocks %d", x->x_recblocks);
      CHECK(x->x_lookpos == (g.lookpos + n) % span && x->x_lookfresh == 0,
            "kerfgrab~: a start left x_lookpos %d, x_lookfresh %d, expected %ld, 0", x->x_lookpos, x->x_lookfresh,
            (g.lookpos + n) % span);
    } else {
      CHECK(x->x_recording == 0, "kerfgrab~: an idle block started recording without a report");
      CHECK(x->x_writepos == wp, "kerfgrab~: an idle block moved x_writepos");
      CHECK(x->x_lookpos == (g.lookpos + n) % (static_cast<long>(g.lookslots) * n) &&
                x->x_lookfresh == std::min(g.lookfresh + 1, g.lookslots),
            "kerfgrab~: an idle block left x_lookpos %d, x_lookfresh %d", x->x_lookpos, x->x_lookfresh);
    }
    if (g.startrequest) CHECK(attack && x->x_startrequest == 0, "kerfgrab~: a start request was not acted on");
    if (event) {
      auto &due = grabDue[obj];
      due.push_back({x->x_recording ? 0 : 1, static_cast<float>(x->x_reportpos)});
      due.push_back({2, x->x_recording ? 1.0f : 0.0f});
    }
    checkDetector(g, x, attack, g.recording && event && !x->x_recording);
    if (attack)
      CHECK(x->x_holdcount == x->x_holdblocks, "kerfgrab~: an attack left x_holdcount %d, x_holdblocks %d",
            x->x_holdcount, x->x_holdblocks);
    else
      CHECK(x->x_holdcount == (g.holdcount ? g.holdcount - 1 : 0), "kerfgrab~: the hold counted %d -> %d",
            g.holdcount, x->x_holdcount);
    CHECK(x->x_holdblocks >= 1, "kerfgrab~: x_holdblocks %d below 1", x->x_holdblocks);
    if (n > 0) CHECK(bits(x->x_lastsample) == bits(in(0, n - 1)),
                     "kerfgrab~: x_lastsample is not the block's last input sample of channel 1");
    CHECK(x->x_recording == 0 || x->x_recording == 1, "kerfgrab~: x_recording %d", x->x_recording);

    // Apply to the shadows: each written value passes the flush test; the guard point N of each
    // array mirrors its index 0 when the block wrote index 0 there, and keeps its value otherwise.
    counts.written += static_cast<long>(writes.size());
    std::vector<ArrayInfo *> touched;
    for (ArrayInfo *a : g.arrays)
      if (std::find(touched.begin(), touched.end(), a) == touched.end()) touched.push_back(a);
    for (ArrayInfo *a : touched) {
      const t_word *words = host.arrayWords(a->name);
      bool zero = false;
      for (const Write &w : writes) {
        if (g.arrays[static_cast<std::size_t>(w.c)] != a) continue;
        CHECK(ring_value_ok(words[w.i].w_float),
              "kerfgrab~: ring index %ld of channel %d holds %g (%08x), which fails the flush test", w.i, w.c + 1,
              static_cast<double>(words[w.i].w_float), bits(words[w.i].w_float));
        std::memcpy(&a->shadow[static_cast<std::size_t>(w.i)], &w.v, sizeof(float));
        if (w.i == 0) zero = true;
        a->maxAbs = std::max(a->maxAbs, std::fabs(static_cast<double>(w.v)));
      }
      const float guard = words[ring].w_float, first = words[0].w_float;
      if (zero) {
        CHECK(bits(guard) == bits(first), "kerfgrab~: a block wrote index 0 (%g) of '%s' but its guard point N = %ld holds %g",
              static_cast<double>(first), a->name.c_str(), ring, static_cast<double>(guard));
        std::memcpy(&a->shadow[static_cast<std::size_t>(ring)], &a->shadow[0], sizeof(float));
      } else {
        float want;
        std::memcpy(&want, &a->shadow[static_cast<std::size_t>(ring)], sizeof want);
        CHECK(bits(guard) == bits(want),
              "kerfgrab~: the guard point of '%s' changed (%g -> %g) in a block that did not write index 0",
              a->name.c_str(), static_cast<double>(want), static_cast<double>(guard));
      }
      for (const Write &w : writes)
        if (g.arrays[static_cast<std::size_t>(w.c)] == a)
          compareWords(*a, static_cast<std::size_t>(w.i), static_cast<std::size_t>(w.i) + 1, "after a kerfgrab~ block");
      if (a->length <= kFullCheck) compareArray(*a, "after a kerfgrab~ block");
      if (!a->tainted && a->length <= kFullCheck)
        for (long i = 0; i <= ring; ++i)
          CHECK(ring_value_ok(words[i].w_float), "kerfgrab~: ring index %ld of '%s' fails the flush test", i, a->name.c_str());
    }
  }

  // The level detector, from the block's inputs: the level is powtodb of the mean square over all
  // K x n samples, an attack a level above attackthresh rising more than attackstep over the
  // envelope outside the hold (or a start request), the envelope the decayed one or the level, and
  // an end a recording outside the hold whose envelope fell under silencethresh. The block sums its
  // squares in its own order: decisions within kMargin dB of a threshold are not checked. Under the
  // spectral detector the attack needs the gate and the hold only.
  static constexpr double kMargin = 1e-3;
  void checkDetector(const GrabBefore &g, const t_kerfgrab_tilde *x, bool attack, bool ended) {
    double energy = 0;
    for (const auto &chan : g.in)
      for (const float v : chan) energy += static_cast<double>(v) * static_cast<double>(v);
    const float level = powtodb(static_cast<float>(energy * static_cast<double>(g.invsamples)));
    float envelope;
    std::memcpy(&envelope, &g.envelope, sizeof envelope);
    const double rise = static_cast<double>(level) - static_cast<double>(envelope);
    const int hold = g.holdcount ? g.holdcount - 1 : 0;
    auto near = [](double a, double b) { return std::fabs(a - b) < kMargin; };
    if (!g.spectral) {
      const bool clear = g.startrequest || hold != 0 ||
                         !(near(level, g.attackthresh) || near(rise, g.attackstep));
      const bool want = g.startrequest || (level > g.attackthresh && rise > g.attackstep && hold == 0);
      if (clear)
        CHECK(attack == want, "kerfgrab~: %s at level %.6g dB (envelope %.6g, attackthresh %g, attackstep %g, hold %d)",
              attack ? "an attack" : "no attack", static_cast<double>(level), static_cast<double>(envelope),
              static_cast<double>(g.attackthresh), static_cast<double>(g.attackstep), hold);
    } else if (attack && !g.startrequest) {
      CHECK(hold == 0 && !(static_cast<double>(level) < g.fluxgate - kMargin),
            "kerfgrab~: a spectral attack at level %.6g dB under the gate %g, or in the hold (%d)",
            static_cast<double>(level), static_cast<double>(g.fluxgate), hold);
    }
    float decayed = static_cast<float>(static_cast<double>(envelope) * static_cast<double>(g.decay));
    if (!passes(decayed)) decayed = 0;
    const float want = level > decayed ? level : decayed;
    if (std::isfinite(want) && std::isfinite(x->x_envelope))
      CHECK(std::fabs(static_cast<double>(x->x_envelope) - static_cast<double>(want)) <= kMargin,
            "kerfgrab~: envelope %.6g after the block, expected %.6g", static_cast<double>(x->x_envelope),
            static_cast<double>(want));
    else
      CHECK(bits(x->x_envelope) == bits(want), "kerfgrab~: envelope %g after the block, expected %g",
            static_cast<double>(x->x_envelope), static_cast<double>(want));
    const bool recording = g.recording || attack;
    const int holdAfter = attack ? x->x_holdblocks : hold;
    if (!near(g.silencethresh, want) || !recording || holdAfter != 0) {
      const bool end = recording && holdAfter == 0 && g.silencethresh > want;
      CHECK(ended == end, "kerfgrab~: %s with the envelope at %.6g dB, silencethresh %g", ended ? "an end" : "no end",
            static_cast<double>(want), static_cast<double>(g.silencethresh));
    }
  }

  // The output the player must produce, from its record before the block and the ring, as the
  // block routine is defined: per sample, the segment (position start + count x speed, truncated,
  // masked, interpolated, times the gain) plus the tail weighted by 0.5 - 0.5 cos_table[fadeleft].
  static double interpolate(const t_word *vec, int mask, int ring, double p, int &k) {
    CHECK(std::isfinite(p), "kerfvoice~: a read position is not finite");
    const double t = std::trunc(p);
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) p = std::fmod(p, static_cast<double>(ring));
    const int i = static_cast<int>(p);
    k = i & mask;
    CHECK(k >= 0 && k <= mask, "bad index");
    const double f = p - i;
    const double a = vec[k].w_float;
    const double b = vec[k + 1].w_float;
    return a + f * (b - a);
  }

  void afterVoiceBlock(const void *obj) {
    const auto *x = static_cast<const t_kerfvoice_tilde *>(obj);
    const VoiceBefore &v = voiceBefore[obj];
    const t_kerfvoice_tilde &b = v.rec;
    const int n = v.n;
    CHECK(host.console().size() - v.console == consoleFromActions, "kerfvoice~ printed from its block routine");
    const int K = b.x_nchans;
    std::vector<std::vector<t_sample>> outs;  // per channel
    for (int c = 0; c < K; ++c) {
      outs.push_back(host.lastBlock(obj, c));
      CHECK(outs.back().size() == static_cast<std::size_t>(n), "output block of %zu samples, not %d", outs.back().size(), n);
    }
    // The end report, sent from the block routine itself (nested actions may add their own).
    int reports = 0;
    const auto &ev = host.events();
    for (std::size_t i = v.events; i < ev.size(); ++i)
      if (ev[i].object == obj && ev[i].phase == Phase::Block) {
        CHECK(ev[i].outlet == K && ev[i].value == 0, "kerfvoice~ sent %g on outlet %d from its block routine",
              static_cast<double>(ev[i].value), ev[i].outlet);
        ++reports;
      }
    const bool changedByAction = actionsRun != v.actions;
    if (b.x_more) {
      afterVoicesBlock(x, v, outs, reports, changedByAction);
      return;
    }
    if (!b.x_vec || (b.x_remaining == 0 && b.x_fadeleft == 0)) {
      for (int c = 0; c < K; ++c)
        for (int j = 0; j < n; ++j)
          CHECK(bits(outs[static_cast<std::size_t>(c)][static_cast<std::size_t>(j)]) == 0,
                "kerfvoice~: an idle block (or one without a ring) is not silent (channel %d)", c + 1);
      // A pair that left nothing to play is owed its end report: this block sets the clock for it.
      t_kerfvoice_tilde after = b;
      if (b.x_endpending == kerf::EndReport::after_block) {
        CHECK(reports == 0 && host.pendingClocks() == v.clocks + 1 && x->x_endpending == kerf::EndReport::clock_set,
              "kerfvoice~: the end report owed by a pair with nothing to play was not set on its clock");
        after.x_endpending = kerf::EndReport::clock_set;
        after.x_voiceends = 1;  // the one voice's end too, for a voice outlet
        after.x_voiceafter = 0;
        endsOwed.push_back({host.events().size(), obj});
        counts.reports += 1;
      } else {
        CHECK(reports == 0 && host.pendingClocks() == v.clocks, "kerfvoice~: an idle block reported");
      }
      CHECK(std::memcmp(&after, x, sizeof after) == 0,
            "kerfvoice~: an idle block (or one without a ring) changed the record");
      return;
    }
    std::vector<ArrayInfo *> arrays;
    long smallest = 0;
    for (int c = 0; c < K; ++c) {
      ArrayInfo *a = arrayOfWords(v.vecs[static_cast<std::size_t>(c)]);
      CHECK(a, "kerfvoice~ holds a ring pointer (channel %d) that is no array's storage", c + 1);
      arrays.push_back(a);
      smallest = c == 0 ? ring_of(a->length) : std::min(smallest, ring_of(a->length));
    }
    CHECK(b.x_ringsize == smallest && b.x_mask == b.x_ringsize - 1,
          "kerfvoice~: ring %d, mask %d, the smallest ring of its %d arrays being %ld", b.x_ringsize, b.x_mask, K,
          smallest);
    const int segn = std::min(b.x_remaining, n), tailn = std::min(b.x_fadeleft, n);
    ++counts.voiceBlocks;
    counts.sounding += std::max(segn, tailn);
    int last = 0;
    // Every channel as a player of that one array would play it, from the same record.
    for (int c = 0; c < K; ++c) {
      const ArrayInfo *a = arrays[static_cast<std::size_t>(c)];
      const t_word *vec = v.vecs[static_cast<std::size_t>(c)];
      const std::vector<t_sample> &out = outs[static_cast<std::size_t>(c)];
      const double bound = 12.0 * std::max(a->maxAbs, 0.0) * (1 + 1e-6);
      for (int j = 0; j < n; ++j) {
        double s = 0;
        bool have = false;
        int k = 0;
        if (j < segn) {
          const double p = static_cast<double>(b.x_startpos) + static_cast<double>(b.x_count + j) * static_cast<double>(b.x_segspeed);
          s = interpolate(vec, b.x_mask, b.x_ringsize, p, k) * static_cast<double>(b.x_gain);
          if (c == 0) last = k;
          have = true;
        }
        if (j < tailn) {
          const double q = static_cast<double>(b.x_fadepos) + static_cast<double>(b.x_fadecount + j) * static_cast<double>(b.x_fadespeed);
          const double t = interpolate(vec, b.x_mask, b.x_ringsize, q, k);
          const double w = 0.5 - 0.5 * static_cast<double>(host.cosTable()[b.x_fadeleft - j]);
          s = s + (t * static_cast<double>(b.x_fadegain)) * w;
          have = true;
        }
        const float want = have ? static_cast<float>(s) : 0.0f;
        const float got = out[static_cast<std::size_t>(j)];
        // A NaN matches any NaN: which payload and sign an operation passes on depends on the order
        // of its operands, which the compiler may swap.
        CHECK(bits(got) == bits(want) || (std::isnan(got) && std::isnan(want)),
              "kerfvoice~: output sample %d of %d (channel %d) is %.9g (%08x), expected %.9g (%08x)", j, n, c + 1,
              static_cast<double>(got), bits(got), static_cast<double>(want), bits(want));
        // Gains are at most 2 (compensation is clipped to 0 ... 1), window weights at most 1, and an
        // interpolation (or the extrapolation of a negative position) at most 3 ring values: while
        // the ring is finite and 12 times its largest value fits a float, so does every output.
        if (!a->maybeNonFinite && bound < static_cast<double>(std::numeric_limits<float>::max())) {
          CHECK(std::isfinite(got), "kerfvoice~: output sample %d (channel %d) is %g while the ring holds finite values",
                j, c + 1, static_cast<double>(got));
          CHECK(std::fabs(static_cast<double>(got)) <= bound,
                "kerfvoice~: output sample %d (channel %d) is %g, beyond 12 x the largest ring value %g", j, c + 1,
                static_cast<double>(got), a->maxAbs);
        }
      }
    }
    // The end report goes out from the block routine, or from a zero-delay clock set there (sent
    // after the tick): either way once, and only for the block in which playing ended.
    const bool ended = b.x_remaining - segn == 0 && b.x_fadeleft - tailn == 0;
    const bool deferred = host.pendingClocks() > v.clocks;
    counts.reports += ended;
    if (deferred) endsOwed.push_back({host.events().size(), obj});
    CHECK(reports + (deferred ? 1 : 0) == (ended ? 1 : 0), "kerfvoice~: %d end reports (%s) from a block that %s",
          reports + (deferred ? 1 : 0), deferred ? "one by a clock" : "from the block", ended ? "ended" : "did not end");
    CHECK(bits(x->x_testvalue) == bits(static_cast<float>(0.5 - 0.5 * static_cast<double>(host.cosTable()[128]))),
          "kerfvoice~: x_testvalue after an active block");
    if (!changedByAction) {
      CHECK(x->x_remaining == b.x_remaining - segn && x->x_count == b.x_count + segn &&
                x->x_fadeleft == b.x_fadeleft - tailn && x->x_fadecount == b.x_fadecount + tailn,
            "kerfvoice~: counters after the block: remaining %d count %d fadeleft %d fadecount %d", x->x_remaining,
            x->x_count, x->x_fadeleft, x->x_fadecount);
      CHECK(bits(x->x_lastindex) == bits(static_cast<float>(segn > 0 ? last : 0)),
            "kerfvoice~: x_lastindex %g, expected %d", static_cast<double>(x->x_lastindex), segn > 0 ? last : 0);
    }
  }

  // One voice's sample j of a block (a segment and a tail, as a player of one voice): false where
  // it plays nothing. k: the ring index of its segment's read.
  template <class V>
  bool voiceSample(const V &v, const t_word *vec, const t_kerfvoice_tilde &b, int j, int n, double &s, int &k) const {
    const int segn = std::min(v.x_remaining, n), tailn = std::min(v.x_fadeleft, n);
    bool have = false;
    s = 0;
    if (j < segn) {
      const double p = static_cast<double>(v.x_startpos) + static_cast<double>(v.x_count + j) * static_cast<double>(v.x_segspeed);
      s = interpolate(vec, b.x_mask, b.x_ringsize, p, k) * static_cast<double>(v.x_gain);
      have = true;
    }
    if (j < tailn) {
      int kt = 0;
      const double q = static_cast<double>(v.x_fadepos) + static_cast<double>(v.x_fadecount + j) * static_cast<double>(v.x_fadespeed);
      const double t = interpolate(vec, b.x_mask, b.x_ringsize, q, kt);
      const double w = 0.5 - 0.5 * static_cast<double>(host.cosTable()[v.x_fadeleft - j]);
      s = s + (t * static_cast<double>(v.x_fadegain)) * w;
      have = true;
    }
    return have;
  }

  // A player of several voices: each voice plays as a player of one voice would, and the outputs
  // are their sum in voice order, each voice's sample rounded to a float first, each sum too (the
  // first voice that plays writes the whole block, a later one adds only where it plays). The end report (0) is owed when no voice plays any more.
  void afterVoicesBlock(const t_kerfvoice_tilde *x, const VoiceBefore &v,
                        const std::vector<std::vector<t_sample>> &outs, int reports, bool changedByAction) {
    const t_kerfvoice_tilde &b = v.rec;
    const int n = v.n, K = b.x_nchans, voices = b.x_voicecap;
    auto idleVoice = [](const auto &w) { return w.x_remaining == 0 && w.x_fadeleft == 0; };
    bool active = !idleVoice(b);
    for (const auto &w : v.more) active = active || !idleVoice(w);
    CHECK(reports == 0, "kerfvoice~ of %d voices reported from its block routine", voices);
    CHECK(static_cast<int>(v.more.size()) == voices - 1, "kerfvoice~: %d voices copied of %d", static_cast<int>(v.more.size()) + 1, voices);
    if (!b.x_vec || !active || b.x_scratchsize < n) {
      for (int c = 0; c < K; ++c)
        for (int j = 0; j < n; ++j)
          CHECK(bits(outs[static_cast<std::size_t>(c)][static_cast<std::size_t>(j)]) == 0,
                "kerfvoice~: an idle block of %d voices (or one without a ring) is not silent (channel %d)", voices, c + 1);
      if (!changedByAction && b.x_endpending == kerf::EndReport::after_block) {
        CHECK(x->x_endpending == kerf::EndReport::clock_set, "kerfvoice~: the end report owed was not set on its clock");
        endsOwed.push_back({host.events().size(), x});
        counts.reports += 1;
      }
      return;
    }
    ++counts.voiceBlocks;
    for (int c = 0; c < K; ++c) {
      const t_word *vec = v.vecs[static_cast<std::size_t>(c)];
      CHECK(arrayOfWords(vec), "kerfvoice~ holds a ring pointer (channel %d) that is no array's storage", c + 1);
      const std::vector<t_sample> &out = outs[static_cast<std::size_t>(c)];
      for (int j = 0; j < n; ++j) {
        float sum = 0;
        bool first = true;
        // The first voice that plays writes the whole block (0 where it has ended), each later one
        // adds where it plays.
        auto add = [&](const auto &w) {
          double s;
          int k = 0;
          if (idleVoice(w)) return;
          const bool have = voiceSample(w, vec, b, j, n, s, k);
          if (first) sum = have ? static_cast<float>(s) : 0.0f;
          else if (have) sum = static_cast<float>(sum + static_cast<float>(s));
          first = false;
        };
        add(b);
        for (const auto &w : v.more) add(w);
        const float got = out[static_cast<std::size_t>(j)];
        CHECK(bits(got) == bits(sum) || (std::isnan(got) && std::isnan(sum)),
              "kerfvoice~ of %d voices: output sample %d of %d (channel %d) is %.9g (%08x), expected %.9g (%08x)", voices,
              j, n, c + 1, static_cast<double>(got), bits(got), static_cast<double>(sum), bits(sum));
      }
    }
    CHECK(bits(x->x_testvalue) == bits(static_cast<float>(0.5 - 0.5 * static_cast<double>(host.cosTable()[128]))),
          "kerfvoice~: x_testvalue after an active block");
    // Each voice's counters move as a player's of one voice; the last index is its segment's.
    bool playing = false;
    auto moved = [&](const auto &before, const auto &after, int k) {
      const int segn = std::min(before.x_remaining, n), tailn = std::min(before.x_fadeleft, n);
      if (idleVoice(before)) {
        CHECK(idleVoice(after), "kerfvoice~: idle voice %d started in a block", k + 1);
        return;
      }
      CHECK(after.x_remaining == before.x_remaining - segn && after.x_count == before.x_count + segn &&
                after.x_fadeleft == before.x_fadeleft - tailn && after.x_fadecount == before.x_fadecount + tailn,
            "kerfvoice~: voice %d's counters after the block: remaining %d count %d fadeleft %d fadecount %d", k + 1,
            after.x_remaining, after.x_count, after.x_fadeleft, after.x_fadecount);
      if (segn > 0) {
        double s;
        int last = 0;
        voiceSample(before, v.vecs[0], b, segn - 1, n, s, last);
        CHECK(bits(after.x_lastindex) == bits(static_cast<float>(last)), "kerfvoice~: voice %d's x_lastindex %g, expected %d",
              k + 1, static_cast<double>(after.x_lastindex), last);
      }
      playing = playing || !idleVoice(after);
    };
    if (!changedByAction && x->x_more && x->x_voicecap == voices) {
      moved(b, *x, 0);
      for (int k = 1; k < voices; ++k) moved(v.more[static_cast<std::size_t>(k - 1)], x->x_more[k - 1], k);
      CHECK(playing == (x->x_endpending != kerf::EndReport::clock_set),
            "kerfvoice~ of %d voices: %s, and its end report %s", voices, playing ? "a voice plays on" : "no voice plays",
            x->x_endpending == kerf::EndReport::clock_set ? "owed" : "not owed");
      if (!playing) {
        endsOwed.push_back({host.events().size(), x});
        counts.reports += 1;
      }
    }
  }

  // A read writes the recorder's rings from index 0 up to the guard point of the shortest: what it
  // wrote there becomes the expected content (flushed values only); beyond it nothing may change.
  void acceptRead(int s) {
    const t_kerfgrab_tilde *x = grab(s);
    if (!x) return;
    long ring = -1;
    std::vector<ArrayInfo *> mine;
    for (int c = 0; c < x->x_nchans; ++c) {
      ArrayInfo *a = findArray(x->x_arraynames[c]->s_name);
      if (!a || a->kind != ArrayKind::Floats || a->length < 2 || !host.hasArray(a->name)) return;
      mine.push_back(a);
      const long n = ring_of(a->length);
      ring = ring < 0 || n < ring ? n : ring;
    }
    for (ArrayInfo *a : mine) {
      poison(*a, false);
      const t_word *w = host.arrayWords(a->name);
      for (long i = 0; i <= ring; ++i) {
        // what the take brought is flushed; beyond its frames the ring keeps what it held
        const bool kept = std::memcmp(&a->shadow[static_cast<std::size_t>(i)], &w[i], sizeof(t_word)) == 0;
        CHECK(i == ring || kept || flushed_ok(w[i].w_float), "read left %g in '%s' at %ld",
              static_cast<double>(w[i].w_float), a->name.c_str(), i);
        std::memcpy(&a->shadow[static_cast<std::size_t>(i)], &w[i], sizeof(t_word));
      }
      survey(*a);
      poison(*a, true);
    }
  }
  static bool flushed_ok(float v) { return v == 0.0f || ((std::fabs(v) >= 0x1p-63f) && std::fabs(v) < 0x1p65f); }

  // The memory: within its room, every segment inside the ring it was recorded in and shorter than
  // it, no two of them sharing an index.
  void checkMemory(const t_kerfgrab_tilde *x, const char *when) {
    const kerf::t_memory &m = x->x_memory;
    CHECK(m.count >= 0 && m.count <= m.capacity && m.capacity <= kerf::kMemoryMax, "%s: kerfgrab~ memory %d of %d",
          when, m.count, m.capacity);
    CHECK(m.count == 0 || m.slots, "%s: kerfgrab~ memory without its slots", when);
    const int ring = x->x_memring;
    for (int k = 0; k < m.count && k < 64; ++k) {
      kerf::t_segment a;
      kerf::memory_get(m, k, a);
      CHECK(a.start >= 0 && a.start < ring && a.length > 0 && a.length < ring,
            "%s: kerfgrab~ remembers %d + %d in a ring of %d", when, a.start, a.length, ring);
      for (int j = 0; j < k; ++j) {
        kerf::t_segment c;
        kerf::memory_get(m, j, c);
        CHECK(!kerf::ring_spans_meet(a.start, a.length, c.start, c.length, ring),
              "%s: kerfgrab~ remembers %d + %d and %d + %d, which overlap", when, a.start, a.length, c.start, c.length);
      }
    }
  }

  // ---- checks after every step
  void checkRecords(const char *when) {
    for (int s = 0; s < kSlots; ++s) {
      if (const t_kerfvoice_tilde *x = voice(s)) {
        CHECK(x->x_fadeleft >= 0 && x->x_fadeleft <= 256, "%s: kerfvoice~ x_fadeleft %d", when, x->x_fadeleft);
        CHECK(x->x_remaining >= 0, "%s: kerfvoice~ x_remaining %d", when, x->x_remaining);
        CHECK(x->x_count >= 0 && x->x_fadecount >= 0 && x->x_fadecount <= 256, "%s: kerfvoice~ x_count %d x_fadecount %d",
              when, x->x_count, x->x_fadecount);
        CHECK(x->x_gain >= 0.7f && x->x_gain <= 2.0f, "%s: kerfvoice~ x_gain %g", when, static_cast<double>(x->x_gain));
        CHECK(x->x_fadegain >= 0.0f && x->x_fadegain <= 2.0f, "%s: kerfvoice~ x_fadegain %g", when,
              static_cast<double>(x->x_fadegain));
        CHECK(x->x_compensation >= 0.0f && x->x_compensation <= 1.0f, "%s: kerfvoice~ x_compensation %g", when,
              static_cast<double>(x->x_compensation));
        CHECK(x->x_interrupt >= -1 && x->x_interrupt <= 1, "%s: kerfvoice~ x_interrupt %d", when, x->x_interrupt);
        CHECK(std::isfinite(x->x_startpos) && std::isfinite(x->x_fadepos) && std::isfinite(x->x_segspeed) &&
                  std::isfinite(x->x_fadespeed),
              "%s: kerfvoice~ position or speed not finite", when);
        CHECK(x->x_voices >= 1 && x->x_voices <= x->x_voicecap && x->x_voicecap <= 64 && !x->x_more == (x->x_voicecap == 1),
              "%s: kerfvoice~ %d voices of %d allocated", when, x->x_voices, x->x_voicecap);
        for (int k = 1; k < x->x_voicecap; ++k) {
          const kerf::PlayerVoice &w = x->x_more[k - 1];
          CHECK(w.x_fadeleft >= 0 && w.x_fadeleft <= 256 && w.x_remaining >= 0 && w.x_count >= 0 && w.x_fadecount >= 0 &&
                    w.x_gain >= 0.7f && w.x_gain <= 2.0f && w.x_fadegain >= 0.0f && w.x_fadegain <= 2.0f,
                "%s: kerfvoice~ voice %d: remaining %d fadeleft %d gain %g", when, k + 1, w.x_remaining, w.x_fadeleft,
                static_cast<double>(w.x_gain));
        }
      }
      if (const t_kerfgrab_tilde *x = grab(s)) {
        CHECK(x->x_recording == 0 || x->x_recording == 1, "%s: kerfgrab~ x_recording %d", when, x->x_recording);
        CHECK(x->x_startrequest == 0 || x->x_startrequest == 1, "%s: kerfgrab~ x_startrequest %d", when, x->x_startrequest);
        CHECK(x->x_holdcount >= 0, "%s: kerfgrab~ x_holdcount %d", when, x->x_holdcount);
        CHECK(x->x_writepos >= 0 && x->x_crossing >= 0 && x->x_reportpos >= 0,
              "%s: kerfgrab~ negative position (writepos %d, crossing %d, reportpos %d)", when, x->x_writepos,
              x->x_crossing, x->x_reportpos);
        if (x->x_lookback)
          CHECK(x->x_lookpos >= 0 && x->x_lookpos % x->x_blocksize == 0 && x->x_lookpos < x->x_lookslots * x->x_blocksize,
                "%s: kerfgrab~ x_lookpos %d, x_blocksize %d, x_lookslots %d", when, x->x_lookpos, x->x_blocksize,
                x->x_lookslots);
        checkSpectral(x, when);
        checkMemory(x, when);
      }
    }
  }

  // The spectral detector: its settings at or above their floors; its state, once made, one live
  // allocation of the size it records, sized for the recorder's block length after a dsp call,
  // with finite filters and its counters in range (a NaN or an infinity at the input must not stay).
  void checkSpectral(const t_kerfgrab_tilde *x, const char *when) {
    CHECK(x->x_detector == kDetectorLevel || x->x_detector == kDetectorSpectral, "%s: kerfgrab~ x_detector %d", when,
          x->x_detector);
    CHECK(x->x_fluxthresh >= kerf::kFluxThreshFloor && x->x_fluxadapt >= kerf::kFluxAdaptFloor,
          "%s: kerfgrab~ fluxthresh %g, fluxadapt %g", when, static_cast<double>(x->x_fluxthresh),
          static_cast<double>(x->x_fluxadapt));
    const kerf::t_spectral *sp = x->x_spectral;
    if (!sp) return;
    CHECK(host.allocationSize(sp) == sp->bytes, "%s: kerfgrab~: spectral state of %zu bytes in a block of %zu", when,
          sp->bytes, host.allocationSize(sp));
    const std::size_t need = sizeof(kerf::t_spectral) +
                             static_cast<std::size_t>(sp->lag + 1) * kerf::kSpectralSlot * sizeof(float) +
                             static_cast<std::size_t>(sp->blocksize) * sizeof(t_sample) +
                             static_cast<std::size_t>(sp->backmax) * sizeof(float);
    CHECK(sp->lag >= 0 && sp->bytes == need && reinterpret_cast<const void *>(sp->history) == sp + 1 &&
              sp->mix == reinterpret_cast<const t_sample *>(sp->history + static_cast<std::size_t>(sp->lag + 1) * kerf::kSpectralSlot) &&
              reinterpret_cast<const void *>(sp->recent) == sp->mix + sp->blocksize && sp->backmax >= 0,
          "%s: kerfgrab~: spectral state laid out wrongly (lag %d, block %d, %zu bytes)", when, sp->lag, sp->blocksize,
          sp->bytes);
    CHECK(sp->fresh || (sp->back >= 0 && sp->back <= sp->backmax && sp->recentpos >= 0 &&
                        (sp->recentpos < sp->backmax || sp->recentpos == 0)),
          "%s: kerfgrab~: spectral look-back %d of %d, recent slot %d", when, sp->back, sp->backmax, sp->recentpos);
    // (Prepared afresh, it starts over at its next block: until then the counters are the old ones.)
    CHECK(sp->fresh || (sp->histpos >= 0 && sp->histpos <= sp->lag && sp->warmup >= 0 && sp->warmup <= sp->warmupblocks),
          "%s: kerfgrab~: spectral histpos %d (lag %d), warmup %d of %d", when, sp->histpos, sp->lag, sp->warmup,
          sp->warmupblocks);
    CHECK(std::isfinite(sp->x1) && std::isfinite(sp->x2), "%s: kerfgrab~: spectral input memory %g %g", when,
          static_cast<double>(sp->x1), static_cast<double>(sp->x2));
    for (int k = 0; k < kerf::kSpectralBands; ++k)
      CHECK(std::isfinite(sp->y1[k]) && std::isfinite(sp->y2[k]) && std::isfinite(sp->power[k]) && sp->power[k] >= 0 &&
                std::isfinite(sp->peak[k]) && std::isfinite(sp->level[k]),
            "%s: kerfgrab~: spectral band %d state %g %g power %g peak %g level %g", when, k,
            static_cast<double>(sp->y1[k]), static_cast<double>(sp->y2[k]), static_cast<double>(sp->power[k]),
            static_cast<double>(sp->peak[k]), static_cast<double>(sp->level[k]));
    CHECK(std::isfinite(sp->x1) && std::isfinite(sp->x2), "%s: kerfgrab~: spectral input state %g %g", when,
          static_cast<double>(sp->x1), static_cast<double>(sp->x2));
    CHECK(std::isfinite(sp->average) && std::isfinite(sp->strength) && std::isfinite(sp->fallen) && sp->fallen >= 0,
          "%s: kerfgrab~: spectral average %g, strength %g, falls %g", when, static_cast<double>(sp->average),
          static_cast<double>(sp->strength), static_cast<double>(sp->fallen));
  }

  // Console lines: only the texts the objects define, each where it belongs.
  void checkConsole(const char *when) {
    static const std::regex noArray("^(kerfgrab~|kerfvoice~): (.*): no such array$");
    static const std::regex badTemplate("^(.*): bad template for (kerfgrab~|kerfvoice~)$");
    static const std::regex tooShort("^(kerfgrab~|kerfvoice~): (.*): array needs at least 2 elements$");
    static const std::regex noDetector("^kerfgrab~: no detector called '(.*)': the detector stays (level|spectral)$");
    static const std::regex testLine("^x->testvalue -?[0-9]+\\.[0-9]{6}$");
    static const std::regex voicesLine("^kerfvoice~: (a list plays START END or START END SPEED|set needs [0-9]+ array names?, "
                                       "[0-9]+ given|set: an array name must be a symbol|no memory for [0-9]+ voices)$");
    static const std::regex printLine("^kerfvoice~: (arrays? .*, (ring size [0-9]+|no ring bound)|speed .*, minspeed .*, "
                                      "compensation .*, interrupt -?[01]|voices [0-9]+, (idle|[0-9]+ playing a segment, [0-9]+ only a tail))$");
    static const std::regex memoryLine(
        "^kerfgrab~: (get .*: no such segment \\([0-9]+ remembered\\)|no memory for [0-9]+ segments.*|"
        "(write|read):? .*|set needs [0-9]+ array names?, [0-9]+ given|set: an array name must be a symbol)$");
    static const std::regex hostLine("^(Bad arguments for message '.*' to object '.*'|.*: no method for '.*'|inlet: expected '.*' but got '.*')$");
    const auto &lines = host.console();
    for (std::size_t i = consoleChecked; i < lines.size(); ++i) {
      const auto &l = lines[i];
      std::smatch m;
      if (l.kind == Console::Error && (std::regex_match(l.text, m, noArray) || std::regex_match(l.text, m, tooShort))) {
        CHECK(l.object, "%s: '%s' without its object", when, l.text.c_str());
        const std::string name = m[2];
        CHECK(!name.empty(), "%s: '%s' for the empty name", when, l.text.c_str());
        ArrayInfo *a = findArray(name);
        if (std::regex_match(l.text, noArray))
          CHECK(!a, "%s: '%s' while the array exists", when, l.text.c_str());
        else
          CHECK(a && a->kind == ArrayKind::Floats && a->length < 2, "%s: '%s' for an array that is long enough", when,
                l.text.c_str());
      } else if (l.kind == Console::Error && std::regex_match(l.text, m, badTemplate)) {
        ArrayInfo *a = findArray(m[1]);
        CHECK(a && a->kind == ArrayKind::BadTemplate, "%s: '%s' for an array of floats", when, l.text.c_str());
      } else if (l.kind == Console::Error && (l.text == "kerfvoice~: speed is 0: cue points ignored" ||
                                              l.text == "kerfgrab~: no memory for the look-back buffer" ||
                                              l.text == "kerfgrab~: no memory for the spectral detector")) {
        CHECK(l.object, "%s: '%s' without its object", when, l.text.c_str());
      } else if (l.kind == Console::Error && std::regex_match(l.text, m, noDetector)) {
        CHECK(l.object, "%s: '%s' without its object", when, l.text.c_str());
        CHECK(m[1] != "level" && m[1] != "spectral", "%s: '%s' for a detector it has", when, l.text.c_str());
      } else if (l.kind == Console::Error && (std::regex_match(l.text, voicesLine))) {
        CHECK(l.object, "%s: '%s' without its object", when, l.text.c_str());
      } else if (l.kind == Console::Post && std::regex_match(l.text, printLine)) {
      } else if (l.kind == Console::Error && std::regex_match(l.text, memoryLine)) {
        CHECK(l.object, "%s: '%s' without its object", when, l.text.c_str());
      } else if (l.kind == Console::Post && l.text.rfind("kerfgrab~: ", 0) == 0) {  // print
      } else if (l.kind == Console::Post && std::regex_match(l.text, testLine)) {
      } else if (l.kind == Console::Bug && l.text == "kerfgrab~ redraw") {
      } else if (l.kind == Console::Error && std::regex_match(l.text, hostLine)) {
      } else {
        fail("%s: unexpected console line (kind %d): '%s'", when, static_cast<int>(l.kind), l.text.c_str());
      }
    }
    consoleChecked = lines.size();
  }

  void checkEvents(const char *when) {
    const auto &ev = host.events();
    std::size_t owed = 0;
    auto oweUpTo = [&](std::size_t events) {
      for (; owed < endsOwed.size() && endsOwed[owed].first <= events; ++owed) ++endsDue[endsOwed[owed].second];
    };
    for (std::size_t i = eventsChecked; i < ev.size(); ++i) {
      oweUpTo(i);
      const OutletEvent &e = ev[i];
      const int s = slotOf(e.object);
      if (s < 0) continue;
      if (slots[s].kind == Kind::Voice && e.outlet == channelsOf(s) + 1) {  // VOICE STATE, by its voice
        CHECK(voice(s)->x_voiceout && e.value >= 1 && e.value <= 64 && e.value == std::trunc(e.value) &&
                  e.phase != Phase::Block,
              "%s: kerfvoice~ sent voice %g", when, static_cast<double>(e.value));
      } else if (slots[s].kind == Kind::Voice) {
        CHECK(e.outlet == channelsOf(s) && (e.value == 0 || e.value == 1), "%s: kerfvoice~ sent %g on outlet %d", when,
              static_cast<double>(e.value), e.outlet);
        // A 0 outside the block routine is an end report that a block deferred, sent once by the
        // player's clock, unless a start report (an accepted pair) has superseded it since.
        if (e.value == 1) {
          endsDue[e.object] = 0;
        } else if (e.phase != Phase::Block) {
          CHECK(e.phase == Phase::Clock, "%s: kerfvoice~ sent 0 from outside its clock", when);
          CHECK(endsDue[e.object] > 0, "%s: kerfvoice~ sent 0 with no block having ended", when);
          --endsDue[e.object];
        }
      } else if (e.outlet == 3) {
        // The fourth outlet: a segment's pair (with a report, or asked for) or the count.
        if (e.selector == gensym("count")) {
          CHECK(e.numbers.size() == 1 && e.numbers[0] >= 0, "%s: kerfgrab~ sent a bad count", when);
        } else {
          CHECK(e.selector == &s_list && e.numbers.size() == 2, "%s: kerfgrab~ sent a bad pair", when);
          for (t_float v : e.numbers)
            CHECK(v >= 0 && v < static_cast<float>(kMaxArray) && v == std::trunc(v), "%s: kerfgrab~ pair %g", when,
                  static_cast<double>(v));
        }
      } else {
        CHECK(e.phase == Phase::Clock, "%s: kerfgrab~ sent from outside its notifier", when);
        if (e.outlet == 2)
          CHECK(e.value == 0 || e.value == 1, "%s: kerfgrab~ state %g", when, static_cast<double>(e.value));
        else
          CHECK(e.value >= 0 && e.value < static_cast<float>(kMaxArray) && e.value == std::trunc(e.value),
                "%s: kerfgrab~ position %g", when, static_cast<double>(e.value));
        // Reports in the order they were decided, each whole: its position, then its state.
        auto &due = grabDue[e.object];
        CHECK(!due.empty(), "%s: kerfgrab~ sent %g on outlet %d with no report due", when, static_cast<double>(e.value),
              e.outlet);
        CHECK(due.front().first == e.outlet && due.front().second == e.value,
              "%s: kerfgrab~ sent %g on outlet %d, expected %g on outlet %d", when, static_cast<double>(e.value), e.outlet,
              static_cast<double>(due.front().second), due.front().first);
        due.pop_front();
      }
    }
    oweUpTo(ev.size());
    endsOwed.clear();
    eventsChecked = ev.size();
  }

  void afterStep(const char *when) {
    CHECK(host.faults().empty(), "%s: host fault: %s", when, host.faults().front().c_str());
    checkRecords(when);
    checkConsole(when);
    checkEvents(when);
    for (const auto &d : endsDue)
      CHECK(d.second == 0, "%s: kerfvoice~ owes %d end report(s) after the tick", when, d.second);
    compareAll(false, when);
  }

  void run(const std::uint8_t *data, std::size_t size) {
    Bytes b{data, size};
    const std::uint8_t flags = b.u8();
    extended = flags & 2;
    voicesMode = flags & 4;
    memory = flags & 8;
    // every input starts from an empty scratch folder, so that it runs alone as it ran in a batch
    if (memory)
      for (int k = 0; k < 5; ++k) std::remove(scratch_file(k).c_str());
    host.setFaultHandler([](const std::string &f) { fail("host double: %s", f.c_str()); });
    host.setFloatMode(flags & 1 ? FloatMode::Ieee : FloatMode::FlushToZero);
    host.keepOutput(false);
    host.load();
    makeLaters();
    CHECK(host.console().size() == 2 && host.console()[0].text == "kerfgrab~ version 0.9.11" &&
              host.console()[1].text == "kerfvoice~ version 0.9.12",
          "loading printed something else than the two version lines");
    consoleChecked = 2;
    host.onBlock([this](const void *obj, bool after) {
      if (after)
        afterBlock(obj);
      else
        beforeBlock(obj);
    });
    afterStep("after load");
    for (int ops = 0; ops < kMaxOps && !b.done(); ++ops) {
      execOp(b, 0);
      afterStep("after an operation");
      if (ops % 32 == 31) {
        host.clearEvents();
        host.clearConsole();
        eventsChecked = consoleChecked = 0;
      }
    }
    compareAll(true, "at the end");
    for (auto &a : arrays) {
      checkBeyond(*a, "at the end");
      if (!a->tainted && host.hasArray(a->name)) {
        const long ring = ring_of(a->length);
        const t_word *w = host.arrayWords(a->name);
        for (long i = 0; ring && a->kind == ArrayKind::Floats && i <= ring; ++i)
          CHECK(ring_value_ok(w[i].w_float), "at the end: ring index %ld of '%s' fails the flush test", i, a->name.c_str());
      }
      poison(*a, false);
    }
    host.onBlock({});
    if (const char *e = std::getenv("KERF_FUZZ_VERBOSE"); e && *e == '1')
      std::fprintf(stderr,
                   "kerf fuzz: %ld ticks, %ld samples; kerfgrab~: %ld bound blocks, %ld starts, %ld attacks, "
                   "%ld ends, %ld ring writes; kerfvoice~: %ld active blocks, %ld samples sounding, %ld end reports\n",
                   tickNo, samples, counts.blocks, counts.starts, counts.attacks, counts.ends, counts.written,
                   counts.voiceBlocks, counts.sounding, counts.reports);
    // Free every object before the host goes, so that what they hold is accounted for.
    for (int s = 0; s < kSlots; ++s) {
      freeObject(s);
      CHECK(host.faults().empty(), "freeing: %s", host.faults().empty() ? "" : host.faults().front().c_str());
    }
    freeLaters();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool anyBlock = [] {
    const char *e = std::getenv("KERF_FUZZ_ANY_BLOCK");
    return e && *e == '1';
  }();
  auto fuzz = std::make_unique<Fuzz>();
  fuzz->anyBlock = anyBlock;
  fuzz->run(data, size);
  return 0;
}
