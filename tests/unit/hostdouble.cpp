// The host double: Pd's API as the two plug-ins use it, written from its documented behaviour.
#include "hostdouble.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define KERF_HAVE_MXCSR 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KERF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERF_ASAN 1
#endif
#endif
#ifdef KERF_ASAN
#include <sanitizer/asan_interface.h>
#define KERF_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KERF_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KERF_POISON(p, n) ((void)(p), (void)(n))
#define KERF_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

extern "C" {
void kerfgrab_tilde_setup(void);
void kerfvoice_tilde_setup(void);
}

namespace kerf::hostdouble {
namespace {

// Storage of `count` elements between two red zones of kGuard elements each. The red zones hold
// a NaN pattern (a stray read yields NaN), are checked on demand, and under AddressSanitizer are
// poisoned, so that any access to them stops the program at once.
template <class T>
class Guarded {
 public:
  static constexpr std::size_t kGuard = 32;

  Guarded() = default;
  Guarded(std::size_t count, std::uint32_t pattern) : count_(count), pattern_(pattern) {
    const std::size_t total = (count + 2 * kGuard) * sizeof(T);
    base_ = static_cast<unsigned char *>(std::malloc(total));
    if (!base_) throw std::bad_alloc();
    for (std::size_t i = 0; i < kGuard; ++i) {
      fill_pattern(base_ + i * sizeof(T));
      fill_pattern(base_ + (kGuard + count + i) * sizeof(T));
    }
    std::memset(data(), 0, count * sizeof(T));
    poison();
  }
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;
  Guarded(Guarded &&o) noexcept { swap(o); }
  Guarded &operator=(Guarded &&o) noexcept {
    if (this != &o) {
      release();
      swap(o);
    }
    return *this;
  }
  ~Guarded() { release(); }

  T *data() const { return reinterpret_cast<T *>(base_ + kGuard * sizeof(T)); }
  std::size_t size() const { return count_; }
  bool allocated() const { return base_ != nullptr; }

  // Empty when both red zones are intact, else where the first damage is.
  std::string damage() const {
    if (!base_) return {};
    unpoison();
    std::string where;
    for (std::size_t i = 0; i < kGuard && where.empty(); ++i) {
      if (!holds_pattern(base_ + (kGuard - 1 - i) * sizeof(T)))
        where = describe("before the start", i + 1, base_ + (kGuard - 1 - i) * sizeof(T));
    }
    for (std::size_t i = 0; i < kGuard && where.empty(); ++i) {
      const unsigned char *p = base_ + (kGuard + count_ + i) * sizeof(T);
      if (!holds_pattern(p)) where = describe("after the end", i, p);
    }
    poison();
    return where;
  }

 private:
  void fill_pattern(unsigned char *p) const {
    for (std::size_t b = 0; b < sizeof(T); b += sizeof pattern_) std::memcpy(p + b, &pattern_, sizeof pattern_);
  }
  bool holds_pattern(const unsigned char *p) const {
    for (std::size_t b = 0; b < sizeof(T); b += sizeof pattern_)
      if (std::memcmp(p + b, &pattern_, sizeof pattern_) != 0) return false;
    return true;
  }
  static std::string describe(const char *side, std::size_t index, const unsigned char *p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    char text[128];
    std::snprintf(text, sizeof text, "%s, element %s%zu, holds %g", side,
                  side[0] == 'b' ? "-" : "+", index, static_cast<double>(v));
    return text;
  }
  void poison() const {
    KERF_POISON(base_, kGuard * sizeof(T));
    KERF_POISON(base_ + (kGuard + count_) * sizeof(T), kGuard * sizeof(T));
  }
  void unpoison() const {
    KERF_UNPOISON(base_, kGuard * sizeof(T));
    KERF_UNPOISON(base_ + (kGuard + count_) * sizeof(T), kGuard * sizeof(T));
  }
  void release() {
    if (!base_) return;
    unpoison();
    std::free(base_);
    base_ = nullptr;
    count_ = 0;
  }
  void swap(Guarded &o) noexcept {
    std::swap(base_, o.base_);
    std::swap(count_, o.count_);
    std::swap(pattern_, o.pattern_);
  }

  unsigned char *base_ = nullptr;
  std::size_t count_ = 0;
  std::uint32_t pattern_ = 0;
};

constexpr std::uint32_t kArrayRedZone = 0x7fa5a5a5u;   // a NaN
constexpr std::uint32_t kSignalRedZone = 0x7fa5c3c3u;  // another
constexpr std::uint32_t kUnwritten = kUnwrittenOutput;  // output sample not written by the block

constexpr int kCosTableEntries = 513;
constexpr int kMaxNesting = 1000;  // outlet calls nested deeper than this are a runaway loop

}  // namespace
}  // namespace kerf::hostdouble

using kerf::hostdouble::ArrayKind;
using kerf::hostdouble::Guarded;
using kerf::hostdouble::Phase;

// ---- the structures m_pd.h leaves opaque ------------------------------------------------------

struct _class {
  struct Method {
    t_symbol *selector;
    t_method fn;
    std::vector<t_atomtype> args;
  };
  t_symbol *name = nullptr;
  t_newmethod newmethod = nullptr;
  t_method freemethod = nullptr;
  std::size_t size = 0;
  int flags = 0;
  std::vector<t_atomtype> newargs;
  std::vector<Method> methods;
  t_method floatmethod = nullptr;
  long signalonset = -1;
  t_symbol *help = nullptr;
};

struct _outlet {
  t_object *owner;
  int index;
  t_symbol *type;
  std::function<void(t_float)> callback;
  std::function<void(const std::vector<t_float> &)> listcallback;
};

struct _inlet {
  t_object *owner;
  t_pd *dest;
  t_symbol *from;
  t_symbol *to;
};

struct _clock {
  void *owner;
  t_method fn;
  bool pending = false;
  double due = 0;
  unsigned long order = 0;
};

struct _garray {
  t_pd pd;  // garray_class, as for every Pd object
  t_symbol *name;
  ArrayKind kind;
  Guarded<t_word> words;
  int usedindsp = 0;
  int redraws = 0;
};

// ---- symbols and globals with C linkage -------------------------------------------------------

extern "C" {
t_symbol s_pointer = {"pointer", nullptr, nullptr};
t_symbol s_float = {"float", nullptr, nullptr};
t_symbol s_symbol = {"symbol", nullptr, nullptr};
t_symbol s_bang = {"bang", nullptr, nullptr};
t_symbol s_list = {"list", nullptr, nullptr};
t_symbol s_anything = {"anything", nullptr, nullptr};
t_symbol s_signal = {"signal", nullptr, nullptr};
t_symbol s__N = {"#N", nullptr, nullptr};
t_symbol s__X = {"#X", nullptr, nullptr};
t_symbol s_x = {"x", nullptr, nullptr};
t_symbol s_y = {"y", nullptr, nullptr};
t_symbol s_ = {"", nullptr, nullptr};
}

namespace {

t_class garray_class_record;
float costable_storage[kerf::hostdouble::kCosTableEntries];

// Symbols live as long as the process, as in Pd.
struct SymbolTable {
  std::unordered_map<std::string, t_symbol *> table;
  std::vector<std::unique_ptr<std::string>> names;
  std::vector<std::unique_ptr<t_symbol>> symbols;
  SymbolTable() {
    for (t_symbol *s : {&s_pointer, &s_float, &s_symbol, &s_bang, &s_list, &s_anything, &s_signal,
                        &s__N, &s__X, &s_x, &s_y, &s_})
      table.emplace(s->s_name, s);
  }
  t_symbol *get(const char *name) {
    auto it = table.find(name);
    if (it != table.end()) return it->second;
    names.push_back(std::make_unique<std::string>(name));
    symbols.push_back(std::make_unique<t_symbol>(t_symbol{names.back()->c_str(), nullptr, nullptr}));
    table.emplace(*names.back(), symbols.back().get());
    return symbols.back().get();
  }
};

SymbolTable &symbols() {
  static SymbolTable table;
  return table;
}

}  // namespace

extern "C" {
t_class *garray_class = &garray_class_record;
float *cos_table = costable_storage;
}

// ---- the host's state -------------------------------------------------------------------------

namespace kerf::hostdouble {
namespace {

using Fn0 = void (*)(void *);
using Fn1 = void (*)(void *, t_floatarg);
using Fn2 = void (*)(void *, t_floatarg, t_floatarg);
using Fn3 = void (*)(void *, t_floatarg, t_floatarg, t_floatarg);
using Fn4 = void (*)(void *, t_floatarg, t_floatarg, t_floatarg, t_floatarg);
using Fn5 = void (*)(void *, t_floatarg, t_floatarg, t_floatarg, t_floatarg, t_floatarg);
using FnGimme = void (*)(void *, t_symbol *, int, t_atom *);
using FnWords = void (*)(t_int, t_int, t_int, t_int, t_int, t_int, t_floatarg, t_floatarg, t_floatarg, t_floatarg,
                         t_floatarg);
using FnDsp = void (*)(void *, t_signal **);
using FnNew0 = void *(*)();
using FnNewSym = void *(*)(t_symbol *);
using FnNewFloat = void *(*)(t_floatarg);
using FnNewGimme = void *(*)(t_symbol *, int, t_atom *);

std::string vformat(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int len = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (len <= 0) return {};
  std::string out(static_cast<std::size_t>(len) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

// Pd's recipe: a single-precision phase from 0, growing by float(2 x 3.14159 / 512) after each
// entry; each entry the double-precision cosine of the phase, stored as float.
void fill_recipe_costable() {
  const float step = static_cast<float>((2.0 * 3.14159) / 512);
  float phase = 0.0f;
  for (float &entry : costable_storage) {
    entry = static_cast<float>(std::cos(static_cast<double>(phase)));
    phase += step;
  }
}

#ifdef KERF_HAVE_MXCSR
constexpr unsigned kFtzDaz = 0x8040u;  // MXCSR flush-to-zero (bit 15) | denormals-are-zero (bit 6)
#endif

}  // namespace

struct ObjectRecord {
  t_object *object = nullptr;
  t_class *cls = nullptr;
  std::vector<std::unique_ptr<_outlet>> outlets;
  std::vector<std::unique_ptr<_inlet>> inlets;
  int dspCalls = 0;
  // the current chain's signals: inlets first, then outlets, as the dsp method receives them
  int signalInlets = 0;
  std::vector<Guarded<t_sample>> buffers;
  std::vector<t_signal> signals;
  std::vector<std::vector<t_sample>> pendingInput;  // per signal inlet; empty: none given
  std::vector<std::vector<t_sample>> inputCopy;
  std::vector<std::vector<t_sample>> history;  // per signal outlet

  int signalOutletCount() const {
    return static_cast<int>(std::count_if(outlets.begin(), outlets.end(),
                                          [](const auto &o) { return o->type == &s_signal; }));
  }
};

struct Host::State {
  struct Frame {
    Phase phase;
    const void *object;
  };
  struct Allocation {
    std::size_t size;
    const void *owner;
  };
  struct ChainEntry {
    std::size_t offset;  // of the routine's word in `chain`
    int nargs;
    const void *object;
  };

  std::vector<std::unique_ptr<_class>> classes;
  std::vector<std::unique_ptr<ObjectRecord>> objects;  // creation order
  std::vector<std::unique_ptr<_garray>> arrays;
  std::vector<std::unique_ptr<_clock>> clocks;
  unsigned long clockOrder = 0;
  bool loaded = false;

  std::vector<Frame> frames;
  int blockDepth = 0;
  int outletDepth = 0;

  bool dspOn = false;
  bool autoRebuild = true;
  bool rebuildPending = false;
  int blocksize = 64;
  t_float samplerate = 44100;
  double tickms = 0;
  double now = 0;
  long currentTick = -1;
  long ticksRun = 0;
  std::vector<DspRoutine> routines;
  std::vector<t_int> chain;
  std::vector<ChainEntry> entries;
  bool keepOutput = true;

  std::vector<OutletEvent> events;
  std::vector<ConsoleLine> console;
  bool echo = false;

  std::unordered_map<const void *, Allocation> live;
  Allocations counts, blockCounts;
  int failAllocations = 0;

  std::vector<std::string> faults;
  std::function<void(const std::string &)> faultHandler;
  std::function<void(const void *, bool)> blockObserver;

#ifdef KERF_HAVE_MXCSR
  unsigned savedCsr = 0;
#endif
  FloatMode floatMode = FloatMode::FlushToZero;

  // ---- helpers
  Phase phase() const { return frames.empty() ? Phase::Idle : frames.back().phase; }
  // The object on whose behalf the plug-in runs. A constructor that allocates before its pd_new
  // does so for the object it is making, not for the object whose callback created it.
  const void *currentObject() const {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (it->object) return it->object;
      if (it->phase == Phase::Create) return &underConstruction;
    }
    return nullptr;
  }
  inline static const char underConstruction = 0;
  bool inBlock() const { return blockDepth > 0; }

  struct Enter {
    State &s;
    Enter(State &st, Phase p, const void *o) : s(st) { s.frames.push_back({p, o}); }
    ~Enter() { s.frames.pop_back(); }
  };

  void fault(const std::string &what) {
    std::string text = ticksRun > 0 || currentTick >= 0 ? format("tick %ld: %s", currentTick, what.c_str()) : what;
    faults.push_back(text);
    if (faultHandler) faultHandler(text);
  }

  void line(Console kind, const void *object, std::string text) {
    if (echo) {
      const char *prefix = kind == Console::Error ? "error: " : kind == Console::Bug ? "bug: " : "";
      std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
    }
    console.push_back({kind, object, std::move(text)});
  }

  void applyFloatMode() {
#ifdef KERF_HAVE_MXCSR
    unsigned csr = _mm_getcsr();
    csr = floatMode == FloatMode::FlushToZero ? (csr | kFtzDaz) : (csr & ~kFtzDaz);
    _mm_setcsr(csr);
#endif
  }

  _class *findClass(const std::string &name) const {
    for (const auto &c : classes)
      if (name == c->name->s_name) return c.get();
    return nullptr;
  }
  ObjectRecord *findObject(const void *object) const {
    for (const auto &r : objects)
      if (r->object == object) return r.get();
    return nullptr;
  }
  ObjectRecord &object(const void *object) const {
    ObjectRecord *r = findObject(object);
    if (!r) throw std::logic_error("not an object of this host");
    return *r;
  }
  _garray *findArray(const std::string &name) const {
    for (const auto &a : arrays)
      if (name == a->name->s_name) return a.get();
    return nullptr;
  }
  _garray &array(const std::string &name) const {
    _garray *a = findArray(name);
    if (!a) throw std::logic_error("no array named '" + name + "'");
    return *a;
  }
  bool knownArray(const t_garray *a) const {
    for (const auto &p : arrays)
      if (p.get() == a) return true;
    return false;
  }
  _clock *knownClock(const t_clock *c) const {
    for (const auto &p : clocks)
      if (p.get() == c) return p.get();
    return nullptr;
  }
  static const _class::Method *findMethod(const t_class *c, const t_symbol *sel) {
    for (const auto &m : c->methods)
      if (m.selector == sel) return &m;
    return nullptr;
  }

  void countAllocation(long Allocations::*which) {
    ++(counts.*which);
    if (inBlock()) ++(blockCounts.*which);
  }

  // ---- messages
  void badArguments(const t_object *x, const t_symbol *sel) {
    line(Console::Error, x, format("Bad arguments for message '%s' to object '%s'", sel->s_name,
                                   x->ob_pd->name->s_name));
  }

  bool callMethod(t_object *x, const _class::Method &m, const std::vector<t_atom> &args) {
    if (m.args.size() == 1 && m.args[0] == A_GIMME) {
      std::vector<t_atom> atoms(args);
      Enter e(*this, Phase::Message, x);
      reinterpret_cast<FnGimme>(m.fn)(x, m.selector, static_cast<int>(atoms.size()), atoms.data());
      return true;
    }
    std::vector<t_floatarg> f;
    std::vector<t_int> words;  // symbol arguments, as Pd passes them
    std::size_t used = 0;
    for (t_atomtype t : m.args) {
      const bool given = used < args.size();
      if (t == A_FLOAT || t == A_DEFFLOAT) {
        if (given ? args[used].a_type != A_FLOAT : t == A_FLOAT) {
          badArguments(x, m.selector);
          return false;
        }
        f.push_back(given ? args[used++].a_w.w_float : 0);
      } else if (t == A_SYMBOL || t == A_DEFSYM) {
        if (given ? args[used].a_type != A_SYMBOL : t == A_SYMBOL) {
          badArguments(x, m.selector);
          return false;
        }
        words.push_back(reinterpret_cast<t_int>(given ? args[used++].a_w.w_symbol : &s_));
      } else if (t == A_CANT) {
        badArguments(x, m.selector);  // a host-only method: no message reaches it
        return false;
      } else {
        fault(format("method '%s' takes an argument type the host double cannot send", m.selector->s_name));
        return false;
      }
    }
    if (f.size() > 5 || words.size() > 5) {
      fault("more than 5 float or 5 symbol arguments");
      return false;
    }
    Enter e(*this, Phase::Message, x);
    if (!words.empty()) {  // Pd's own way: the words in integer registers, the floats in others
      words.insert(words.begin(), reinterpret_cast<t_int>(x));
      words.resize(6, 0);
      f.resize(5, 0);
      reinterpret_cast<FnWords>(m.fn)(words[0], words[1], words[2], words[3], words[4], words[5], f[0], f[1], f[2],
                                      f[3], f[4]);
      return true;
    }
    switch (f.size()) {
      case 0: reinterpret_cast<Fn0>(m.fn)(x); break;
      case 1: reinterpret_cast<Fn1>(m.fn)(x, f[0]); break;
      case 2: reinterpret_cast<Fn2>(m.fn)(x, f[0], f[1]); break;
      case 3: reinterpret_cast<Fn3>(m.fn)(x, f[0], f[1], f[2]); break;
      case 4: reinterpret_cast<Fn4>(m.fn)(x, f[0], f[1], f[2], f[3]); break;
      default: reinterpret_cast<Fn5>(m.fn)(x, f[0], f[1], f[2], f[3], f[4]); break;
    }
    return true;
  }

  bool deliverFloat(t_object *x, t_float value) {
    const t_class *c = x->ob_pd;
    if (c->floatmethod) {
      Enter e(*this, Phase::Message, x);
      reinterpret_cast<Fn1>(c->floatmethod)(x, value);
      return true;
    }
    if (c->signalonset >= 0) {  // a float at a main signal inlet sets the scalar it stands for
      t_float f = value;
      std::memcpy(reinterpret_cast<char *>(x) + c->signalonset, &f, sizeof f);
      return true;
    }
    line(Console::Error, x, format("%s: no method for 'float'", c->name->s_name));
    return false;
  }

  // A message at the left inlet.
  bool deliver(t_object *x, t_symbol *sel, const std::vector<t_atom> &args) {
    const t_class *c = x->ob_pd;
    if (sel == &s_float) {
      if (args.empty() || args[0].a_type != A_FLOAT) {
        badArguments(x, sel);
        return false;
      }
      return deliverFloat(x, args[0].a_w.w_float);
    }
    const _class::Method *m = findMethod(c, sel);
    if (sel == &s_list && !m && std::all_of(args.begin(), args.end(), [](const t_atom &a) { return a.a_type == A_FLOAT; })) {
      if (args.size() == 1) return deliverFloat(x, args[0].a_w.w_float);
      if (args.empty()) {
        line(Console::Error, x, format("%s: no method for 'bang'", c->name->s_name));
        return false;
      }
      // A longer list is spread over the inlets, right to left, the first number last.
      ObjectRecord &r = object(x);
      for (std::size_t i = args.size() - 1; i >= 1; --i)
        if (i - 1 < r.inlets.size()) deliverInlet(*r.inlets[i - 1], &s_float, {args[i]});
      return deliverFloat(x, args[0].a_w.w_float);
    }
    if (!m) {
      line(Console::Error, x, format("%s: no method for '%s'", c->name->s_name, sel->s_name));
      return false;
    }
    return callMethod(x, *m, args);
  }

  // A message at an inlet made with inlet_new: its selector is translated, a float at a "list"
  // inlet being a list of one.
  bool deliverInlet(const _inlet &in, t_symbol *sel, const std::vector<t_atom> &args) {
    ObjectRecord *dest = findObject(in.dest);
    if (!dest) {
      fault("an inlet's destination is not an object of this host");
      return false;
    }
    if (sel == in.from || (in.from == &s_list && sel == &s_float)) return deliver(dest->object, in.to, args);
    line(Console::Error, in.owner, format("inlet: expected '%s' but got '%s'", in.from->s_name, sel->s_name));
    return false;
  }

  // ---- DSP
  void buildChain() {
    if (inBlock()) {  // an edit from inside a block routine takes effect after the tick
      rebuildPending = true;
      return;
    }
    routines.clear();
    chain.clear();
    entries.clear();
    t_symbol *dspsym = symbols().get("dsp");
    for (std::size_t i = 0; i < objects.size(); ++i) {
      ObjectRecord &r = *objects[i];
      r.buffers.clear();
      r.signals.clear();
      r.signalInlets = 0;
      const _class::Method *m = findMethod(r.cls, dspsym);
      if (!m) continue;
      r.signalInlets = (r.cls->signalonset >= 0 ? 1 : 0) +
                       static_cast<int>(std::count_if(r.inlets.begin(), r.inlets.end(),
                                                      [](const auto &in) { return in->from == &s_signal; }));
      const int outs = r.signalOutletCount();
      const int count = r.signalInlets + outs;
      for (int k = 0; k < count; ++k) r.buffers.emplace_back(static_cast<std::size_t>(blocksize), kSignalRedZone);
      r.signals.resize(static_cast<std::size_t>(count));
      std::vector<t_signal *> sp(static_cast<std::size_t>(count) + 1, nullptr);
      for (int k = 0; k < count; ++k) {
        t_signal &s = r.signals[static_cast<std::size_t>(k)];
        std::memset(&s, 0, sizeof s);
        s.s_n = blocksize;
        s.s_vec = r.buffers[static_cast<std::size_t>(k)].data();
        s.s_sr = samplerate;
#if PD_MAJOR_VERSION == 0 && PD_MINOR_VERSION < 54
        s.s_vecsize = blocksize;
#else
        s.s_nchans = 1;  // Pd 0.54 and later: multichannel signals, one channel here
        s.s_nalloc = blocksize;
#endif
        sp[static_cast<std::size_t>(k)] = &s;
      }
      r.history.resize(static_cast<std::size_t>(outs));
      ++r.dspCalls;
      Enter e(*this, Phase::Dsp, r.object);
      reinterpret_cast<FnDsp>(m->fn)(r.object, sp.data());
    }
    for (const DspRoutine &d : routines) {
      entries.push_back({chain.size(), static_cast<int>(d.args.size()), d.object});
      chain.push_back(reinterpret_cast<t_int>(d.routine));
      chain.insert(chain.end(), d.args.begin(), d.args.end());
    }
    rebuildPending = false;
  }

  void requestRebuild() {
    if (!dspOn) return;
    if (autoRebuild && !inBlock())
      buildChain();
    else
      rebuildPending = true;
  }

  void fireClocks(double limit, bool inclusive) {
    for (;;) {
      _clock *next = nullptr;
      for (const auto &c : clocks) {
        if (!c->pending || (inclusive ? c->due > limit : c->due >= limit)) continue;
        if (!next || c->due < next->due || (c->due == next->due && c->order < next->order)) next = c.get();
      }
      if (!next) return;
      next->pending = false;
      Enter e(*this, Phase::Clock, next->owner);
      reinterpret_cast<Fn0>(next->fn)(next->owner);
    }
  }

  void tickOnce() {
    if (!dspOn) throw std::logic_error("tick() with DSP off");
    if (rebuildPending && autoRebuild) buildChain();
    fireClocks(now + tickms, false);  // set since the last tick: due before this one
    now += tickms;
    ++currentTick;
    const std::size_t n = static_cast<std::size_t>(blocksize);
    for (const auto &rp : objects) {
      ObjectRecord &r = *rp;
      if (r.buffers.empty()) continue;
      r.pendingInput.resize(static_cast<std::size_t>(r.signalInlets));
      r.inputCopy.resize(static_cast<std::size_t>(r.signalInlets));
      for (std::size_t k = 0; k < static_cast<std::size_t>(r.signalInlets); ++k) {
        t_sample *in = r.buffers[k].data();
        std::vector<t_sample> &given = r.pendingInput[k];
        if (given.size() == n) {
          std::copy(given.begin(), given.end(), in);
        } else {  // no input given, or one of another block size before a rebuild: the inlet's float
          t_float f = 0;
          if (k == 0) std::memcpy(&f, reinterpret_cast<const char *>(r.object) + r.cls->signalonset, sizeof f);
          std::fill(in, in + n, f);
        }
        given.clear();
        r.inputCopy[k].assign(in, in + n);
      }
      for (std::size_t k = static_cast<std::size_t>(r.signalInlets); k < r.buffers.size(); ++k) {
        t_sample *out = r.buffers[k].data();
        for (std::size_t j = 0; j < n; ++j) std::memcpy(out + j, &kUnwritten, sizeof kUnwritten);
      }
    }
    {
      ++blockDepth;
      for (const ChainEntry &c : entries) {
        if (blockObserver) blockObserver(c.object, false);
        {
          t_int *w = chain.data() + c.offset;
          Enter e(*this, Phase::Block, c.object);
          t_int *next = reinterpret_cast<t_perfroutine>(w[0])(w);
          if (next != w + c.nargs + 1)
            fault(format("a block routine returned w + %ld, not w + %d", static_cast<long>(next - w), c.nargs + 1));
        }
        if (blockObserver) blockObserver(c.object, true);
      }
      --blockDepth;
    }
    ++ticksRun;
    for (const auto &rp : objects) {
      ObjectRecord &r = *rp;
      if (r.buffers.empty()) continue;
      const char *name = r.cls->name->s_name;
      for (std::size_t k = 0; k < static_cast<std::size_t>(r.signalInlets); ++k)
        if (std::memcmp(r.inputCopy[k].data(), r.buffers[k].data(), n * sizeof(t_sample)) != 0)
          fault(k ? format("%s changed the input vector of its signal inlet %zu", name, k)
                  : format("%s changed its input vector", name));
      for (std::size_t k = static_cast<std::size_t>(r.signalInlets); k < r.buffers.size(); ++k) {
        const t_sample *out = r.buffers[k].data();
        for (std::size_t j = 0; j < n; ++j) {
          if (std::memcmp(out + j, &kUnwritten, sizeof kUnwritten) == 0) {
            fault(format("%s left sample %zu of its signal outlet %zu unwritten", name, j,
                         k - static_cast<std::size_t>(r.signalInlets)));
            break;
          }
        }
        if (keepOutput) {
          auto &h = r.history[k - static_cast<std::size_t>(r.signalInlets)];
          h.insert(h.end(), out, out + n);
        }
      }
    }
    checkGuards();
    if (rebuildPending && autoRebuild) buildChain();
    fireClocks(now + tickms, false);  // set during this tick: after it, before the next
  }

  std::vector<std::string> checkGuards() {
    std::vector<std::string> found;
    for (const auto &a : arrays) {
      std::string d = a->words.damage();
      if (!d.empty()) found.push_back(format("array '%s': red zone %s", a->name->s_name, d.c_str()));
    }
    for (const auto &r : objects)
      for (std::size_t k = 0; k < r->buffers.size(); ++k) {
        std::string d = r->buffers[k].damage();
        if (!d.empty())
          found.push_back(format("%s: signal vector %zu: red zone %s", r->cls->name->s_name, k, d.c_str()));
      }
    for (const auto &f : found) fault(f);
    return found;
  }

  void destroyObject(const void *obj) {
    if (inBlock()) throw std::logic_error("destroy() from inside a block routine");
    ObjectRecord &r = object(obj);
    const char *name = r.cls->name->s_name;
    if (r.cls->freemethod) {
      Enter e(*this, Phase::Free, r.object);
      reinterpret_cast<Fn0>(r.cls->freemethod)(r.object);
    }
    for (auto it = clocks.begin(); it != clocks.end();) {
      if ((*it)->owner == obj) {
        fault(format("%s: a clock was not freed with its object", name));
        it = clocks.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = live.begin(); it != live.end();) {
      if (it->second.owner == obj) {
        fault(format("%s: %zu bytes from getbytes not freed with the object", name, it->second.size));
        std::free(const_cast<void *>(it->first));
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const ChainEntry &c) { return c.object == obj; }),
                  entries.end());
    const bool hadDsp = !r.buffers.empty() || findMethod(r.cls, symbols().get("dsp"));
    t_object *x = r.object;
    objects.erase(std::find_if(objects.begin(), objects.end(), [&](const auto &p) { return p->object == obj; }));
    std::free(x);
    if (hadDsp) requestRebuild();
  }

  void teardown() {
    dspOn = false;  // no rebuild for each object that goes
    while (!objects.empty()) destroyObject(objects.back()->object);
    if (!clocks.empty()) fault(format("%zu clocks never freed", clocks.size()));
    clocks.clear();
    for (const auto &a : live) {
      fault(format("%zu bytes from getbytes never freed", a.second.size));
      std::free(const_cast<void *>(a.first));
    }
    live.clear();
    checkGuards();
    arrays.clear();
    classes.clear();
  }
};

namespace {

Host::State *g_host = nullptr;

Host::State &host() {
  if (!g_host) {
    std::fprintf(stderr, "kerf host double: Pd API called with no Host alive\n");
    std::abort();
  }
  return *g_host;
}

std::vector<t_atomtype> read_types(va_list ap, t_atomtype first) {
  std::vector<t_atomtype> types;
  for (int t = first; t != A_NULL; t = va_arg(ap, int)) types.push_back(static_cast<t_atomtype>(t));
  return types;
}

}  // namespace

// ---- the Host's C++ interface -----------------------------------------------------------------

Host::Host() {
  if (g_host) throw std::logic_error("only one Host may be alive at a time");
  state_ = std::make_unique<State>();
  g_host = state_.get();
#ifdef KERF_HAVE_MXCSR
  state_->savedCsr = _mm_getcsr();
#endif
  reset();
}

Host::~Host() {
  const std::size_t before = state_->faults.size();
  state_->teardown();
  for (std::size_t i = before; i < state_->faults.size(); ++i)
    std::fprintf(stderr, "kerf host double: at teardown: %s\n", state_->faults[i].c_str());
#ifdef KERF_HAVE_MXCSR
  _mm_setcsr(state_->savedCsr);
#endif
  g_host = nullptr;
}

void Host::reset() {
  State &s = *state_;
  s.teardown();
  auto handler = std::move(s.faultHandler);
#ifdef KERF_HAVE_MXCSR
  const unsigned saved = s.savedCsr;
#endif
  *state_ = State();
  s.faultHandler = std::move(handler);
#ifdef KERF_HAVE_MXCSR
  s.savedCsr = saved;
#endif
  garray_class_record = _class();
  garray_class_record.name = symbols().get("array");
  s.applyFloatMode();
  resetCosTable();
  if (const char *path = std::getenv("KERF_COS_TABLE")) {
    std::string error;
    if (!loadCosTable(path, &error)) s.fault("KERF_COS_TABLE: " + error);
  }
}

void Host::load() {
  State &s = *state_;
  if (s.loaded) throw std::logic_error("load() twice: each setup function runs once");
  s.loaded = true;
  State::Enter e(s, Phase::Setup, nullptr);
  kerfgrab_tilde_setup();
  kerfvoice_tilde_setup();
}

ClassInfo Host::classInfo(const std::string &name) const {
  const _class *c = state_->findClass(name);
  if (!c) throw std::logic_error("no class named '" + name + "'");
  ClassInfo info;
  info.name = c->name->s_name;
  info.size = c->size;
  info.hasFree = c->freemethod != nullptr;
  info.creationArgs = c->newargs;
  for (const auto &m : c->methods) {
    info.selectors.push_back(m.selector->s_name);
    info.argTypes.push_back(m.args);
  }
  info.hasFloatMethod = c->floatmethod != nullptr;
  info.signalInletOnset = c->signalonset;
  info.help = c->help ? c->help->s_name : "";
  return info;
}

t_pd *Host::createObject(const std::string &cls, const char *arg) {
  return createObject(cls, arg ? std::vector<std::string>{arg} : std::vector<std::string>{});
}

t_pd *Host::createObject(const std::string &cls, const std::vector<std::string> &args) {
  State &s = *state_;
  const char *arg = args.empty() ? nullptr : args[0].c_str();
  _class *c = s.findClass(cls);
  if (!c) throw std::logic_error("no class named '" + cls + "' (load() first?)");
  const std::size_t before = s.objects.size();
  void *x = nullptr;
  {
    State::Enter e(s, Phase::Create, nullptr);
    const std::vector<t_atomtype> &a = c->newargs;
    if (a.empty()) {
      x = reinterpret_cast<FnNew0>(reinterpret_cast<void (*)(void)>(c->newmethod))();
    } else if (a.size() == 1 && a[0] == A_GIMME) {
      // Each argument as Pd's parser reads it: a number where the whole text is one, else a symbol.
      std::vector<t_atom> atoms(args.size());
      for (std::size_t i = 0; i < args.size(); ++i) {
        char *end = nullptr;
        const double v = std::strtod(args[i].c_str(), &end);
        if (!args[i].empty() && end && *end == 0)
          SETFLOAT(&atoms[i], static_cast<t_float>(v));
        else
          SETSYMBOL(&atoms[i], gensym(args[i].c_str()));
      }
      x = reinterpret_cast<FnNewGimme>(reinterpret_cast<void (*)(void)>(c->newmethod))(
          gensym(cls.c_str()), static_cast<int>(atoms.size()), atoms.empty() ? nullptr : atoms.data());
    } else if (args.size() > 1) {
      throw std::logic_error("the double cannot give '" + cls + "' more than one creation argument");
    } else if (a.size() == 1 && (a[0] == A_DEFSYM || a[0] == A_SYMBOL)) {
      if (!arg && a[0] == A_SYMBOL) {
        s.line(Console::Error, nullptr, cls + ": bad arguments");
        return nullptr;
      }
      x = reinterpret_cast<FnNewSym>(reinterpret_cast<void (*)(void)>(c->newmethod))(arg ? gensym(arg) : &s_);
    } else if (a.size() == 1 && (a[0] == A_DEFFLOAT || a[0] == A_FLOAT)) {
      const t_floatarg f = arg ? std::strtof(arg, nullptr) : 0.0f;
      x = reinterpret_cast<FnNewFloat>(reinterpret_cast<void (*)(void)>(c->newmethod))(f);
    } else {
      throw std::logic_error("the double cannot create '" + cls + "': creation arguments not supported");
    }
  }
  if (!x) {
    s.line(Console::Error, nullptr, cls + " ... couldn't create");
    while (s.objects.size() > before) {
      std::free(s.objects.back()->object);
      s.objects.pop_back();
    }
    return nullptr;
  }
  if (s.objects.size() != before + 1 || s.objects.back()->object != x)
    s.fault(cls + ": the constructor did not return the record pd_new made");
  if (s.findMethod(c, gensym("dsp"))) s.requestRebuild();
  return reinterpret_cast<t_pd *>(x);
}

void Host::destroy(const void *object) { state_->destroyObject(object); }

bool Host::send(const void *object, const std::string &selector, const std::vector<t_float> &args, int inlet) {
  std::vector<t_atom> atoms(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) SETFLOAT(&atoms[i], args[i]);
  return sendAtoms(object, selector, atoms, inlet);
}

bool Host::sendAtoms(const void *object, const std::string &selector, const std::vector<t_atom> &args, int inlet) {
  State &s = *state_;
  ObjectRecord &r = s.object(object);
  t_symbol *sel = gensym(selector.c_str());
  if (inlet == 0) return s.deliver(r.object, sel, args);
  if (inlet < 0 || static_cast<std::size_t>(inlet) > r.inlets.size())
    throw std::logic_error("no inlet " + std::to_string(inlet));
  return s.deliverInlet(*r.inlets[static_cast<std::size_t>(inlet) - 1], sel, args);
}

bool Host::sendFloat(const void *object, t_float f, int inlet) { return send(object, "float", {f}, inlet); }

bool Host::sendList(const void *object, const std::vector<t_float> &args, int inlet) {
  return send(object, "list", args, inlet);
}

// ---- arrays

void Host::createArray(const std::string &name, std::size_t length, ArrayKind kind) {
  State &s = *state_;
  if (s.findArray(name)) throw std::logic_error("an array named '" + name + "' exists already");
  auto a = std::make_unique<_garray>();
  a->pd = garray_class;
  a->name = gensym(name.c_str());
  a->kind = kind;
  a->words = Guarded<t_word>(length, kArrayRedZone);
  s.arrays.push_back(std::move(a));
}

void Host::resizeArray(const std::string &name, std::size_t length) {
  State &s = *state_;
  _garray &a = s.array(name);
  const std::string d = a.words.damage();
  if (!d.empty()) s.fault(format("array '%s': red zone %s", name.c_str(), d.c_str()));
  Guarded<t_word> fresh(length, kArrayRedZone);
  std::memcpy(fresh.data(), a.words.data(), std::min(length, a.words.size()) * sizeof(t_word));
  a.words = std::move(fresh);  // the old storage is freed: a pointer kept to it is stale
  if (a.usedindsp) s.requestRebuild();
}

void Host::renameArray(const std::string &from, const std::string &to) {
  State &s = *state_;
  _garray &a = s.array(from);
  if (s.findArray(to)) throw std::logic_error("an array named '" + to + "' exists already");
  a.name = gensym(to.c_str());
  s.requestRebuild();
}

void Host::deleteArray(const std::string &name) {
  State &s = *state_;
  _garray &a = s.array(name);
  const std::string d = a.words.damage();
  if (!d.empty()) s.fault(format("array '%s': red zone %s", name.c_str(), d.c_str()));
  s.arrays.erase(std::find_if(s.arrays.begin(), s.arrays.end(), [&](const auto &p) { return p.get() == &a; }));
  s.requestRebuild();
}

bool Host::hasArray(const std::string &name) const { return state_->findArray(name) != nullptr; }
std::size_t Host::arrayLength(const std::string &name) const { return state_->array(name).words.size(); }
t_word *Host::arrayWords(const std::string &name) { return state_->array(name).words.data(); }

std::vector<t_float> Host::arrayValues(const std::string &name) const {
  const _garray &a = state_->array(name);
  std::vector<t_float> v(a.words.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = a.words.data()[i].w_float;
  return v;
}

void Host::setArrayValues(const std::string &name, const std::vector<t_float> &values) {
  _garray &a = state_->array(name);
  if (values.size() > a.words.size()) throw std::logic_error("more values than the array holds");
  for (std::size_t i = 0; i < values.size(); ++i) a.words.data()[i].w_float = values[i];
}

int Host::usedInDspCalls(const std::string &name) const { return state_->array(name).usedindsp; }
int Host::redrawCalls(const std::string &name) const { return state_->array(name).redraws; }
std::vector<std::string> Host::checkGuards() { return state_->checkGuards(); }

// ---- DSP

void Host::dspOn(int blocksize, t_float samplerate) {
  State &s = *state_;
  if (blocksize < 1) throw std::logic_error("block size below 1");
  if (s.inBlock()) throw std::logic_error("dspOn() from inside a block routine");
  s.blocksize = blocksize;
  s.samplerate = samplerate;
  s.tickms = samplerate > 0 ? 1000.0 * blocksize / static_cast<double>(samplerate) : 0;
  s.dspOn = true;
  s.buildChain();
}

void Host::dspOff() {
  State &s = *state_;
  if (s.inBlock()) throw std::logic_error("dspOff() from inside a block routine");
  s.dspOn = false;
  s.rebuildPending = false;
  s.routines.clear();
  s.chain.clear();
  s.entries.clear();
  for (const auto &r : s.objects) {
    r->buffers.clear();
    r->signals.clear();
  }
}

void Host::rebuild() {
  if (!state_->dspOn) throw std::logic_error("rebuild() with DSP off");
  state_->buildChain();
}

bool Host::rebuildPending() const { return state_->rebuildPending; }
void Host::setAutoRebuild(bool on) { state_->autoRebuild = on; }
int Host::blockSize() const { return state_->blocksize; }
t_float Host::sampleRate() const { return state_->samplerate; }
const std::vector<DspRoutine> &Host::routines() const { return state_->routines; }
int Host::dspCalls(const void *object) const { return state_->object(object).dspCalls; }
const t_sample *Host::signalVector(const void *object, int k) const {
  const ObjectRecord &r = state_->object(object);
  return k >= 0 && static_cast<std::size_t>(k) < r.buffers.size() ? r.buffers[static_cast<std::size_t>(k)].data()
                                                                     : nullptr;
}

void Host::setInput(const void *object, const std::vector<t_sample> &block, int inlet) {
  State &s = *state_;
  ObjectRecord &r = s.object(object);
  if (static_cast<int>(block.size()) != s.blocksize)
    throw std::logic_error("an input block must hold blockSize() samples");
  if (r.cls->signalonset < 0) throw std::logic_error("the object has no signal inlet");
  const long inlets = 1 + std::count_if(r.inlets.begin(), r.inlets.end(),
                                        [](const auto &in) { return in->from == &s_signal; });
  if (inlet < 0 || inlet >= inlets) throw std::logic_error("no signal inlet " + std::to_string(inlet));
  if (r.pendingInput.size() <= static_cast<std::size_t>(inlet)) r.pendingInput.resize(static_cast<std::size_t>(inlet) + 1);
  r.pendingInput[static_cast<std::size_t>(inlet)] = block;
}

void Host::tick(int count) {
  for (int i = 0; i < count; ++i) state_->tickOnce();
}

int Host::run(const void *object, const std::vector<t_sample> &signal) {
  const std::size_t n = static_cast<std::size_t>(state_->blocksize);
  int ticks = 0;
  for (std::size_t at = 0; at < signal.size(); at += n) {
    std::vector<t_sample> block(n, 0);
    const std::size_t end = std::min(at + n, signal.size());
    std::copy(signal.begin() + static_cast<long>(at), signal.begin() + static_cast<long>(end), block.begin());
    setInput(object, block);
    tick();
    ++ticks;
  }
  return ticks;
}

long Host::ticks() const { return state_->ticksRun; }
double Host::now() const { return state_->now; }

const std::vector<t_sample> &Host::output(const void *object, int signalOutlet) const {
  const ObjectRecord &r = state_->object(object);
  if (signalOutlet < 0 || static_cast<std::size_t>(signalOutlet) >= r.history.size())
    throw std::logic_error("no such signal outlet (DSP not on?)");
  return r.history[static_cast<std::size_t>(signalOutlet)];
}

std::vector<t_sample> Host::lastBlock(const void *object, int signalOutlet) const {
  const ObjectRecord &r = state_->object(object);
  const std::size_t k = static_cast<std::size_t>(r.signalInlets + signalOutlet);
  if (signalOutlet < 0 || k >= r.buffers.size()) throw std::logic_error("no such signal outlet (DSP not on?)");
  const t_sample *p = r.buffers[k].data();
  return std::vector<t_sample>(p, p + r.buffers[k].size());
}

void Host::clearOutput() {
  for (const auto &r : state_->objects)
    for (auto &h : r->history) h.clear();
}

void Host::keepOutput(bool on) { state_->keepOutput = on; }

// ---- clocks, outlets, console

void Host::runClocks() { state_->fireClocks(state_->now, true); }

int Host::pendingClocks() const {
  return static_cast<int>(std::count_if(state_->clocks.begin(), state_->clocks.end(),
                                        [](const auto &c) { return c->pending; }));
}

const std::vector<OutletEvent> &Host::events() const { return state_->events; }

std::vector<OutletEvent> Host::events(const void *object, int outlet) const {
  std::vector<OutletEvent> out;
  for (const OutletEvent &e : state_->events)
    if (e.object == object && (outlet < 0 || e.outlet == outlet)) out.push_back(e);
  return out;
}

void Host::clearEvents() { state_->events.clear(); }

void Host::onBlock(std::function<void(const void *, bool)> observer) {
  state_->blockObserver = std::move(observer);
}

void Host::onOutlet(const void *object, int outlet, std::function<void(t_float)> callback) {
  ObjectRecord &r = state_->object(object);
  if (outlet < 0 || static_cast<std::size_t>(outlet) >= r.outlets.size())
    throw std::logic_error("no outlet " + std::to_string(outlet));
  r.outlets[static_cast<std::size_t>(outlet)]->callback = std::move(callback);
}

void Host::onList(const void *object, int outlet, std::function<void(const std::vector<t_float> &)> callback) {
  ObjectRecord &r = state_->object(object);
  if (outlet < 0 || static_cast<std::size_t>(outlet) >= r.outlets.size())
    throw std::logic_error("no outlet " + std::to_string(outlet));
  r.outlets[static_cast<std::size_t>(outlet)]->listcallback = std::move(callback);
}

const std::vector<ConsoleLine> &Host::console() const { return state_->console; }

std::vector<std::string> Host::lines(Console kind) const {
  std::vector<std::string> out;
  for (const ConsoleLine &l : state_->console)
    if (l.kind == kind) out.push_back(l.text);
  return out;
}

std::vector<std::string> Host::lines(Console kind, const void *object) const {
  std::vector<std::string> out;
  for (const ConsoleLine &l : state_->console)
    if (l.kind == kind && l.object == object) out.push_back(l.text);
  return out;
}

void Host::clearConsole() { state_->console.clear(); }
void Host::setEcho(bool on) { state_->echo = on; }

// ---- memory, float environment, cosine table, faults

Allocations Host::allocations() const { return state_->counts; }
Allocations Host::allocationsInBlocks() const { return state_->blockCounts; }

std::size_t Host::allocationSize(const void *p) const {
  auto it = state_->live.find(p);
  return it == state_->live.end() ? 0 : it->second.size;
}

std::size_t Host::liveBytes() const {
  std::size_t total = 0;
  for (const auto &a : state_->live) total += a.second.size;
  return total;
}

void Host::failAllocations(int count) { state_->failAllocations = count; }
int Host::allocationFailuresPending() const { return state_->failAllocations; }

void Host::setFloatMode(FloatMode mode) {
  state_->floatMode = mode;
  state_->applyFloatMode();
}

FloatMode Host::floatMode() const { return state_->floatMode; }

const float *Host::cosTable() const { return costable_storage; }

void Host::setCosTable(const std::vector<float> &entries) {
  if (entries.size() != static_cast<std::size_t>(kCosTableEntries))
    throw std::logic_error("the cosine table has 513 entries");
  std::copy(entries.begin(), entries.end(), costable_storage);
}

bool Host::loadCosTable(const std::string &path, std::string *error) {
  std::ifstream file(path);
  if (!file) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::vector<float> entries;
  std::string text;
  while (std::getline(file, text)) {
    text = text.substr(0, text.find('#'));
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
      char *end = nullptr;
      const float v = std::strtof(word.c_str(), &end);
      if (!end || *end != '\0') {
        if (error) *error = path + ": not a number: " + word;
        return false;
      }
      entries.push_back(v);
    }
  }
  if (entries.size() != static_cast<std::size_t>(kCosTableEntries)) {
    if (error) *error = path + ": " + std::to_string(entries.size()) + " numbers, not 513";
    return false;
  }
  setCosTable(entries);
  return true;
}

void Host::resetCosTable() { fill_recipe_costable(); }

const std::vector<std::string> &Host::faults() const { return state_->faults; }
void Host::clearFaults() { state_->faults.clear(); }
void Host::setFaultHandler(std::function<void(const std::string &)> handler) {
  state_->faultHandler = std::move(handler);
}

}  // namespace kerf::hostdouble

// ---- Pd's API, with C linkage -----------------------------------------------------------------

using kerf::hostdouble::Console;
using kerf::hostdouble::DspRoutine;
using kerf::hostdouble::ObjectRecord;
using kerf::hostdouble::OutletEvent;
using HostState = kerf::hostdouble::Host::State;

namespace {
HostState &pd() { return kerf::hostdouble::host(); }

// The receiver of an outlet call, if it has one, run on a copy (it may replace itself).
template <class Callback, class Value>
void call_receiver(HostState &s, const Callback &receiver, const Value &value) {
  if (!receiver) return;
  if (s.outletDepth >= kerf::hostdouble::kMaxNesting) {
    s.fault("outlet calls nested too deep (a message loop?)");
    return;
  }
  auto callback = receiver;
  ++s.outletDepth;
  callback(value);
  --s.outletDepth;
}
}  // namespace

// Pd's prototypes of class_new and class_addmethod end their named parameters with an enum,
// which reaches va_start promoted to int: the same on every ABI Pd runs on.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

t_symbol *gensym(const char *s) { return symbols().get(s); }

t_class *class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size, int flags,
                   t_atomtype arg1, ...) {
  HostState &s = pd();
  if (s.findClass(name->s_name)) s.fault(kerf::hostdouble::format("class '%s' registered twice", name->s_name));
  auto c = std::make_unique<_class>();
  c->name = name;
  c->newmethod = newmethod;
  c->freemethod = freemethod;
  c->size = size;
  c->flags = flags;
  va_list ap;
  va_start(ap, arg1);
  c->newargs = kerf::hostdouble::read_types(ap, arg1);
  va_end(ap);
  s.classes.push_back(std::move(c));
  return s.classes.back().get();
}

void class_addmethod(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1, ...) {
  va_list ap;
  va_start(ap, arg1);
  std::vector<t_atomtype> args = kerf::hostdouble::read_types(ap, arg1);
  va_end(ap);
  if (sel == &s_float && args.size() == 1 && args[0] == A_FLOAT) {
    c->floatmethod = fn;
    return;
  }
  c->methods.push_back({sel, fn, std::move(args)});
}

void class_doaddfloat(t_class *c, t_method fn) { c->floatmethod = fn; }
void class_domainsignalin(t_class *c, int onset) { c->signalonset = onset; }
void class_sethelpsymbol(t_class *c, t_symbol *s) { c->help = s; }

void pd_free(t_pd *x) { pd().destroyObject(x); }

t_pd *pd_new(t_class *cls) {
  HostState &s = pd();
  const std::size_t size = std::max(cls->size, sizeof(t_object));
  auto *x = static_cast<t_object *>(std::calloc(1, size));
  if (!x) return nullptr;
  x->ob_pd = cls;
  auto r = std::make_unique<ObjectRecord>();
  r->object = x;
  r->cls = cls;
  s.objects.push_back(std::move(r));
  if (s.phase() == Phase::Create && !s.frames.back().object) {
    s.frames.back().object = x;
    for (auto &block : s.live)
      if (block.second.owner == &HostState::underConstruction) block.second.owner = x;
  }
  return &x->ob_pd;
}

t_outlet *outlet_new(t_object *owner, t_symbol *s) {
  ObjectRecord *r = pd().findObject(owner);
  if (!r) {
    pd().fault("outlet_new for an object pd_new did not make");
    return nullptr;
  }
  r->outlets.push_back(std::make_unique<_outlet>(_outlet{owner, static_cast<int>(r->outlets.size()), s, {}, {}}));
  return r->outlets.back().get();
}

t_inlet *inlet_new(t_object *owner, t_pd *dest, t_symbol *s1, t_symbol *s2) {
  ObjectRecord *r = pd().findObject(owner);
  if (!r) {
    pd().fault("inlet_new for an object pd_new did not make");
    return nullptr;
  }
  r->inlets.push_back(std::make_unique<_inlet>(_inlet{owner, dest, s1, s2}));
  return r->inlets.back().get();
}

// A further signal inlet; the double's chain hands every object one signal per signal inlet.
t_inlet *signalinlet_new(t_object *owner, t_float f) {
  return inlet_new(owner, &owner->ob_pd, &s_signal, &s_signal);
}

void outlet_float(t_outlet *x, t_float f) {
  HostState &s = pd();
  if (!x) {
    s.fault("outlet_float on a null outlet");
    return;
  }
  if (x->type == &s_signal) s.fault("outlet_float on a signal outlet");
  s.events.push_back(OutletEvent{s.currentTick, s.phase(), x->owner, x->index, f});
  call_receiver(s, x->callback, f);
}

// Lists and messages are recorded with their numbers, then handed to the receiver set by onList.
void outlet_anything(t_outlet *x, t_symbol *sel, int argc, t_atom *argv) {
  HostState &s = pd();
  if (!x) {
    s.fault("outlet_anything on a null outlet");
    return;
  }
  if (x->type == &s_signal) s.fault("outlet_anything on a signal outlet");
  std::vector<t_float> numbers;
  for (int i = 0; i < argc; ++i) numbers.push_back(argv[i].a_type == A_FLOAT ? argv[i].a_w.w_float : 0);
  s.events.push_back(OutletEvent{s.currentTick, s.phase(), x->owner, x->index,
                                 numbers.empty() ? 0 : numbers[0], sel, numbers});
  call_receiver(s, x->listcallback, numbers);
}

void outlet_list(t_outlet *x, t_symbol *, int argc, t_atom *argv) { outlet_anything(x, &s_list, argc, argv); }

void *getbytes(size_t nbytes) {
  HostState &s = pd();
  s.countAllocation(&kerf::hostdouble::Allocations::getbytes);
  if (s.failAllocations > 0) {
    --s.failAllocations;
    return nullptr;
  }
  if (nbytes == 0) nbytes = 1;
  void *p = std::calloc(1, nbytes);  // Pd hands out zeroed memory
  if (p) s.live[p] = {nbytes, s.currentObject()};
  return p;
}

void *resizebytes(void *x, size_t oldsize, size_t newsize) {
  HostState &s = pd();
  s.countAllocation(&kerf::hostdouble::Allocations::resizebytes);
  if (s.failAllocations > 0) {
    --s.failAllocations;
    return nullptr;
  }
  if (newsize == 0) newsize = 1;
  if (oldsize == 0) oldsize = 1;
  std::size_t keep = 0;
  const void *owner = s.currentObject();
  if (x) {
    auto it = s.live.find(x);
    if (it == s.live.end()) {
      s.fault("resizebytes of a block getbytes did not hand out");
      return nullptr;
    }
    if (it->second.size != oldsize)
      s.fault(kerf::hostdouble::format("resizebytes with old size %zu for a block of %zu bytes", oldsize,
                                       it->second.size));
    keep = std::min(it->second.size, newsize);
    owner = it->second.owner;
  }
  void *p = std::calloc(1, newsize);  // always a new block, so that a stale pointer shows
  if (!p) return nullptr;
  if (x) {
    std::memcpy(p, x, keep);
    s.live.erase(x);
    std::free(x);
  }
  s.live[p] = {newsize, owner};
  return p;
}

void freebytes(void *x, size_t nbytes) {
  HostState &s = pd();
  s.countAllocation(&kerf::hostdouble::Allocations::freebytes);
  if (!x) return;
  auto it = s.live.find(x);
  if (it == s.live.end()) {
    s.fault("freebytes of a block getbytes did not hand out, or freed twice");
    return;
  }
  if (nbytes == 0) nbytes = 1;
  if (it->second.size != nbytes)
    s.fault(kerf::hostdouble::format("freebytes with size %zu for a block of %zu bytes", nbytes, it->second.size));
  s.live.erase(it);
  std::free(x);
}

t_clock *clock_new(void *owner, t_method fn) {
  HostState &s = pd();
  s.clocks.push_back(std::make_unique<_clock>());
  s.clocks.back()->owner = owner;
  s.clocks.back()->fn = fn;
  return s.clocks.back().get();
}

void clock_free(t_clock *x) {
  HostState &s = pd();
  auto it = std::find_if(s.clocks.begin(), s.clocks.end(), [&](const auto &c) { return c.get() == x; });
  if (it == s.clocks.end()) {
    s.fault("clock_free of a clock clock_new did not make, or freed twice");
    return;
  }
  s.clocks.erase(it);  // a pending callback goes with it
}

void clock_delay(t_clock *x, double delaytime) {
  HostState &s = pd();
  _clock *c = s.knownClock(x);
  if (!c) {
    s.fault("clock_delay on a clock clock_new did not make, or freed");
    return;
  }
  c->pending = true;  // setting a pending clock again moves it
  c->due = s.now + std::max(delaytime, 0.0);
  c->order = ++s.clockOrder;
}

void clock_unset(t_clock *x) {
  HostState &s = pd();
  _clock *c = s.knownClock(x);
  if (!c) {
    s.fault("clock_unset on a clock clock_new did not make, or freed");
    return;
  }
  c->pending = false;
}

void dsp_add(t_perfroutine f, int n, ...) {
  HostState &s = pd();
  if (s.phase() != Phase::Dsp) s.fault("dsp_add outside a dsp method");
  DspRoutine r{s.currentObject(), f, {}};
  va_list ap;
  va_start(ap, n);
  for (int i = 0; i < n; ++i) r.args.push_back(va_arg(ap, t_int));
  va_end(ap);
  s.routines.push_back(std::move(r));
}

t_pd *pd_findbyclass(t_symbol *s, const t_class *c) {
  HostState &h = pd();
  if (c != garray_class) return nullptr;
  for (const auto &a : h.arrays)
    if (a->name == s) return &a->pd;
  return nullptr;
}

int garray_getfloatwords(t_garray *x, int *size, t_word **vec) {
  HostState &s = pd();
  if (!s.knownArray(x)) {
    s.fault("garray_getfloatwords on an array that does not exist");
    return 0;
  }
  if (x->kind != ArrayKind::Floats) return 0;
  if (x->words.size() > static_cast<std::size_t>(INT32_MAX)) {
    s.fault("an array longer than an int can say");
    return 0;
  }
  *size = static_cast<int>(x->words.size());
  *vec = x->words.data();
  return 1;
}

void garray_usedindsp(t_garray *x) {
  if (!pd().knownArray(x)) {
    pd().fault("garray_usedindsp on an array that does not exist");
    return;
  }
  ++x->usedindsp;
}

// The double has no canvases: objects are made in no patch, and a file name stays as given.
t_glist *canvas_getcurrent(void) { return nullptr; }
void canvas_makefilename(const t_glist *, const char *file, char *result, int resultsize) {
  std::snprintf(result, static_cast<size_t>(resultsize), "%s", file);
}
t_float sys_getsr(void) { return pd().samplerate; }

void garray_redraw(t_garray *x) {
  if (!pd().knownArray(x)) {
    pd().fault("garray_redraw on an array that does not exist");
    return;
  }
  ++x->redraws;
}

// The double answers as Pd 0.53.1 does. Pd 0.55's header declares the function with a result and
// wraps it in a macro of the same name.
#if PD_MAJOR_VERSION == 0 && PD_MINOR_VERSION < 55
void sys_getversion(int *major, int *minor, int *bugfix) {
#else
#undef sys_getversion
unsigned int sys_getversion(int *major, int *minor, int *bugfix) {
#endif
  if (major) *major = 0;
  if (minor) *minor = 53;
  if (bugfix) *bugfix = 1;
#if !(PD_MAJOR_VERSION == 0 && PD_MINOR_VERSION < 55)
  return 0;
#endif
}

int ilog2(int n) {
  int r = 0;
  while (n > 1) {
    n >>= 1;
    ++r;
  }
  return r;
}

t_float powtodb(t_float f) {
  if (f <= 0) return 0;
  const double db = 100.0 + 10.0 * std::log10(static_cast<double>(f));
  return db < 0 ? 0 : static_cast<t_float>(db);
}

void post(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pd().line(Console::Post, nullptr, kerf::hostdouble::vformat(fmt, ap));
  va_end(ap);
}

void pd_error(const void *object, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pd().line(Console::Error, object, kerf::hostdouble::vformat(fmt, ap));
  va_end(ap);
}

void bug(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pd().line(Console::Bug, nullptr, kerf::hostdouble::vformat(fmt, ap));
  va_end(ap);
}

}  // extern "C"
