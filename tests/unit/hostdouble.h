// An in-process stand-in for the Pd host, for exact arithmetic, sanitizers, fuzzing and
// micro-benchmarks. It defines, with C linkage, the part of Pd's API that kerfgrab~ and kerfvoice~
// use (classes, objects, inlets and outlets, symbols, clocks, the DSP chain, arrays, memory,
// console, ilog2, powtodb, cos_table), and gives tests a C++ handle on it: the Host.
//
// One Host is alive at a time; it owns every class, object, array, clock and console line made
// while it lives and frees them when it goes, so each test starts from a fresh host. Symbols are
// shared between hosts (like Pd's, they are never freed); cos_table's storage is too, refilled by
// each new host. The plug-ins' own statics (their class handles, their pointer to cos_table) are
// set again by load().
//
//   kerf::hostdouble::Host host;               // FTZ|DAZ on, as in Debian's Pd
//   host.load();                               // both setup functions, once
//   host.createArray("ring", 65537);
//   auto *grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
//   auto *voice = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
//   host.send(grab, "timeconstant", {300});
//   host.sendFloat(voice, 1);                  // left inlet: the speed
//   host.sendList(voice, {100, 200}, 1);       // right inlet: arrives as "cuepoints 100 200"
//   host.dspOn(64, 44100);                     // every dsp method, in creation order
//   host.setInput(grab, block);                // the next tick's input block (else x_f)
//   host.tick();                               // clocks due, the block routines, clocks due
//   host.events(grab, 0);                      // floats on the left outlet, with tick and phase
//   host.output(voice);                        // every sample of its signal outlet so far
//   host.onOutlet(voice, 1, [&](t_float f) { if (f == 0) host.sendList(voice, {300, 400}, 1); });
//   EXPECT_EQ(host.allocationsInBlocks().getbytes, 0);
//   EXPECT_TRUE(host.faults().empty());        // red zones, unwritten outputs, bad frees, ...
//
// Misuse by a test (an unknown class or array, a block of the wrong length) throws
// std::logic_error. Faults of the code under test that the host can see are collected in faults()
// and, if a handler is set, passed to it at once (a fuzz target can abort there).
//
// Differences from Pd worth knowing:
// - powtodb computes 100 + 10 log10(power) in double precision and rounds once; Pd's own version
//   may differ in the last bit near a rounding boundary. Levels exactly at a threshold are for the
//   real host to settle.
// - cos_table is built with Pd's recipe (a single-precision phase stepping by
//   float(2 x 3.14159 / 512), each entry the double cosine of the phase, rounded to float). Debian's
//   Pd computes its table in single precision, so a few entries differ by one unit in the last
//   place; setCosTable/loadCosTable (or the KERF_COS_TABLE environment variable, naming a file that
//   loadCosTable reads) install the real host's entries.
// - Pd's own console lines (for example those its array code may add for a bad template) are not
//   reproduced; only what the plug-ins print, plus the dispatch errors below.
// - The DSP chain runs the objects in creation order, one block of n samples per tick; time per
//   tick is 1000 n / sr ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "m_pd.h"

// Pd 0.55 and later no longer declare the table they still export; the double defines it as Pd does.
#if !(PD_MAJOR_VERSION == 0 && PD_MINOR_VERSION < 55)
extern "C" float *cos_table;
#endif

namespace kerf::hostdouble {

// What the host is doing when a plug-in calls it.
enum class Phase { Idle, Setup, Create, Message, Dsp, Block, Clock, Free };

enum class Console { Post, Error, Bug };

struct ConsoleLine {
  Console kind;
  const void *object;  // pd_error's object; null otherwise
  std::string text;    // as formatted, without Pd's "error: " prefix
};

struct OutletEvent {
  long tick;  // the DSP tick that ran last or is running (-1 before the first)
  Phase phase;  // innermost: Message, Block (from a block routine) or Clock
  const void *object;
  int outlet;  // 0-based, in creation order, signal outlets counted
  t_float value;  // a float; for a list or a message, its first number (0 if none)
  t_symbol *selector = nullptr;  // null for a float, else "list" or the message's selector
  std::vector<t_float> numbers = {};  // a list's or a message's numbers (symbols count as 0)
};

// One dsp_add call: the routine and its argument words (w[1] ... w[n]).
struct DspRoutine {
  const void *object;
  t_perfroutine routine;
  std::vector<t_int> args;
};

struct Allocations {
  long getbytes = 0;
  long resizebytes = 0;
  long freebytes = 0;
};

// Before each tick every signal output sample holds this NaN; one that still holds it after the
// tick was not written by its block routine. A routine's NaN outputs carry the payload (the low 22
// bits) of one of the NaNs it read, or none: the check cannot be fooled as long as no array and no
// input holds a NaN of this payload, of either sign, quiet or signalling. Code that fills arrays
// with arbitrary bits (the fuzz target) keeps that one payload out.
constexpr std::uint32_t kUnwrittenOutput = 0x7fc0feedu;
inline bool hasUnwrittenPayload(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b & 0x7f800000u) == 0x7f800000u && (b & 0x003fffffu) == (kUnwrittenOutput & 0x003fffffu);
}

// The array's template as garray_getfloatwords sees it.
enum class ArrayKind { Floats, BadTemplate };

// Flush-to-zero and denormals-are-zero (MXCSR FTZ|DAZ, as Debian's Pd runs), or IEEE denormals.
enum class FloatMode { FlushToZero, Ieee };

// What a class registered, in registration order.
struct ClassInfo {
  std::string name;
  std::size_t size = 0;
  bool hasFree = false;
  std::vector<t_atomtype> creationArgs;
  std::vector<std::string> selectors;            // class_addmethod order
  std::vector<std::vector<t_atomtype>> argTypes;  // per selector
  bool hasFloatMethod = false;
  long signalInletOnset = -1;  // CLASS_MAINSIGNALIN field offset, or -1
  std::string help;            // class_sethelpsymbol, or empty
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // Frees everything and starts again, as a new Host would (classes must be loaded again).
  void reset();

  // ---- classes and objects
  void load();  // kerfgrab_tilde_setup, then kerfvoice_tilde_setup
  ClassInfo classInfo(const std::string &name) const;

  // A new object of the class, with one symbol creation argument, or none when arg is null.
  // Null when the constructor returned null.
  t_pd *createObject(const std::string &cls, const char *arg = nullptr);
  // Any number of creation arguments, for a class that takes a list (A_GIMME): each a number where
  // the whole text is one, else a symbol.
  t_pd *createObject(const std::string &cls, const std::vector<std::string> &args);
  template <class T = t_pd>
  T *create(const std::string &cls, const char *arg = nullptr) {
    return reinterpret_cast<T *>(createObject(cls, arg));
  }
  // The class's destructor, then the record and its inlets and outlets; a clock or a block of
  // memory the object still holds is a fault.
  void destroy(const void *object);

  // ---- messages; each returns true when a method (or the float field) took it
  bool send(const void *object, const std::string &selector, const std::vector<t_float> &args = {},
            int inlet = 0);
  // Any atoms, symbols too (SETSYMBOL(&atom, gensym("name"))); a method's symbol and float
  // arguments are checked against its argument types as Pd checks them.
  bool sendAtoms(const void *object, const std::string &selector, const std::vector<t_atom> &args,
                 int inlet = 0);
  bool sendFloat(const void *object, t_float f, int inlet = 0);
  bool sendList(const void *object, const std::vector<t_float> &args, int inlet = 0);

  // ---- arrays (t_word elements, red zones before and after)
  void createArray(const std::string &name, std::size_t length, ArrayKind kind = ArrayKind::Floats);
  void resizeArray(const std::string &name, std::size_t length);  // reallocates
  void renameArray(const std::string &from, const std::string &to);
  void deleteArray(const std::string &name);
  bool hasArray(const std::string &name) const;
  std::size_t arrayLength(const std::string &name) const;
  t_word *arrayWords(const std::string &name);
  std::vector<t_float> arrayValues(const std::string &name) const;
  void setArrayValues(const std::string &name, const std::vector<t_float> &values);  // from 0
  int usedInDspCalls(const std::string &name) const;
  int redrawCalls(const std::string &name) const;
  // Checks every red zone (arrays and signal vectors); each damaged one becomes a fault.
  // Returns the faults found by this call.
  std::vector<std::string> checkGuards();

  // ---- DSP
  void dspOn(int blocksize = 64, t_float samplerate = 44100);  // builds the chain
  void dspOff();
  void rebuild();  // every dsp method again (also what a resize of a used array causes)
  bool rebuildPending() const;
  // On (the default): editing the patch (objects, array resize, rename, delete) rebuilds the
  // chain at once, as Pd does. Off: the rebuild waits for rebuild() or dspOn().
  void setAutoRebuild(bool on);
  int blockSize() const;
  t_float sampleRate() const;
  const std::vector<DspRoutine> &routines() const;
  // Signal vector k of an object in the current chain, as its dsp method received them (signal
  // inlets first, then signal outlets); null when it has none.
  const t_sample *signalVector(const void *object, int k) const;
  int dspCalls(const void *object) const;  // dsp method calls since the object was made

  // The next tick's input (only) at a signal inlet: 0 the main one, then the others in creation
  // order. Without one, the main inlet gets its float, the others 0.
  void setInput(const void *object, const std::vector<t_sample> &block, int inlet = 0);
  void tick(int count = 1);
  // The whole signal, block by block (the last block padded with zeros); returns the ticks run.
  int run(const void *object, const std::vector<t_sample> &signal);
  long ticks() const;  // DSP ticks run since the host was made or reset
  double now() const;  // logical time in ms

  // Samples of a signal outlet (0 = the object's first signal outlet), every block since the
  // last clearOutput, and the latest block alone.
  const std::vector<t_sample> &output(const void *object, int signalOutlet = 0) const;
  std::vector<t_sample> lastBlock(const void *object, int signalOutlet = 0) const;
  void clearOutput();
  void keepOutput(bool on);  // off for long benchmark runs

  // ---- clocks
  void runClocks();  // the clocks due now, in the order they were set
  int pendingClocks() const;

  // ---- outlets
  const std::vector<OutletEvent> &events() const;
  std::vector<OutletEvent> events(const void *object, int outlet = -1) const;
  void clearEvents();
  // Runs inside outlet_float, after the event is recorded; an empty function removes it.
  void onOutlet(const void *object, int outlet, std::function<void(t_float)> callback);
  // The same for lists and messages, which get their numbers.
  void onList(const void *object, int outlet, std::function<void(const std::vector<t_float> &)> callback);
  // Runs just before (after = false) and just after (after = true) each block routine of a tick,
  // outside the routine, for checks that need the state a block started from; empty removes it.
  void onBlock(std::function<void(const void *object, bool after)> observer);

  // ---- console
  const std::vector<ConsoleLine> &console() const;
  std::vector<std::string> lines(Console kind) const;
  std::vector<std::string> lines(Console kind, const void *object) const;
  void clearConsole();
  void setEcho(bool on);  // also print every line on stderr

  // ---- memory (getbytes/resizebytes/freebytes of the plug-ins; pd_new is not counted)
  Allocations allocations() const;
  Allocations allocationsInBlocks() const;  // made while a block routine was running
  std::size_t allocationSize(const void *p) const;  // 0 when p is not a live block
  std::size_t liveBytes() const;
  void failAllocations(int count);  // the next count getbytes/resizebytes calls return null
  int allocationFailuresPending() const;

  // ---- float environment
  void setFloatMode(FloatMode mode);
  FloatMode floatMode() const;

  // ---- the cosine table (513 entries; its storage never moves)
  const float *cosTable() const;
  void setCosTable(const std::vector<float> &entries);
  // A text file of 513 numbers (decimal or hex float), '#' starting a comment.
  bool loadCosTable(const std::string &path, std::string *error = nullptr);
  void resetCosTable();  // Pd's recipe

  // ---- faults of the code under test
  const std::vector<std::string> &faults() const;
  void clearFaults();
  void setFaultHandler(std::function<void(const std::string &)> handler);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kerf::hostdouble
