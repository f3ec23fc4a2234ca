// The host double's own behaviour: what the plug-in tests rely on it for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hostdouble.h"
#include "player/kerfvoice.h"
#include "recorder/kerfgrab.h"

#if defined(__SANITIZE_ADDRESS__)
#define KERF_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KERF_TEST_ASAN 1
#endif
#endif

namespace {

using kerf::hostdouble::Console;
using kerf::hostdouble::FloatMode;
using kerf::hostdouble::Host;
using kerf::hostdouble::Phase;

class HostDouble : public ::testing::Test {
 protected:
  void SetUp() override { host.load(); }
  Host host;
};

TEST_F(HostDouble, CosTableFollowsPdsRecipe) {
  // A single-precision phase stepping by float(2 x 3.14159 / 512), the double cosine of each.
  const float step = static_cast<float>(2.0 * 3.14159 / 512.0);
  float phase = 0;
  for (int k = 0; k <= 512; ++k) {
    ASSERT_EQ(host.cosTable()[k], static_cast<float>(std::cos(static_cast<double>(phase)))) << "entry " << k;
    phase = phase + step;
  }
  EXPECT_EQ(cos_table, host.cosTable());
  EXPECT_EQ(host.cosTable()[0], 1.0f);
  EXPECT_EQ(host.cosTable()[256], -1.0f);
  EXPECT_NEAR(host.cosTable()[128], 0.0f, 1e-5);
}

TEST_F(HostDouble, CosTableLoadsFromAFileAndThePlayerReadsIt) {
  std::vector<float> table(host.cosTable(), host.cosTable() + 513);
  table[128] = -0.25f;  // the entry behind the player's test value: 0.5 - 0.5 x (-0.25)
  const std::string path = ::testing::TempDir() + "kerf_costable.txt";
  {
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "# cos~ of k/512, k = 0 ... 512\n");
    for (float v : table) std::fprintf(f, "%a\n", static_cast<double>(v));
    std::fclose(f);
  }
  std::string error;
  ASSERT_TRUE(host.loadCosTable(path, &error)) << error;
  EXPECT_EQ(host.cosTable()[128], -0.25f);

  host.createArray("ring", 1025);
  auto *voice = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
  host.dspOn(64, 44100);
  host.sendFloat(voice, 1);
  host.sendList(voice, {0, 100}, 1);
  host.tick();
  host.send(voice, "test");
  ASSERT_EQ(host.lines(Console::Post).back(), "x->testvalue 0.625000");

  EXPECT_FALSE(host.loadCosTable(path + ".missing", &error));
  host.resetCosTable();
  EXPECT_NEAR(host.cosTable()[128], 0.0f, 1e-5);
  std::remove(path.c_str());
}

TEST_F(HostDouble, DispatchesMessagesAsPdDoes) {
  host.createArray("ring", 1025);
  auto *voice = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
  auto *grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  host.dspOn(64, 44100);

  EXPECT_TRUE(host.sendFloat(voice, 2));  // float method
  EXPECT_EQ(voice->x_speed, 2.0f);
  EXPECT_TRUE(host.sendFloat(grab, 0.25f));  // main signal inlet: the scalar field
  EXPECT_EQ(grab->x_f, 0.25f);
  EXPECT_TRUE(host.send(voice, "list", {-3}));  // a list of one is a float
  EXPECT_EQ(voice->x_speed, -3.0f);

  // The right inlet turns a list into "cuepoints" with its numbers.
  EXPECT_TRUE(host.sendList(voice, {10, 20}, 1));
  EXPECT_EQ(voice->x_remaining, 3);  // (20 - 10 - 1) / 3 samples, truncated
  // A float there is a list of one: "cuepoints" lacks its second number.
  host.clearConsole();
  EXPECT_FALSE(host.sendFloat(voice, 5, 1));
  EXPECT_EQ(host.lines(Console::Error, voice),
            std::vector<std::string>{"Bad arguments for message 'cuepoints' to object 'kerfvoice~'"});

  host.clearConsole();
  EXPECT_FALSE(host.send(grab, "timeconstant"));
  EXPECT_FALSE(host.send(grab, "nonesuch", {1}));
  EXPECT_FALSE(host.send(grab, "dsp"));  // host-only
  EXPECT_EQ(host.lines(Console::Error, grab),
            (std::vector<std::string>{"Bad arguments for message 'timeconstant' to object 'kerfgrab~'",
                                      "kerfgrab~: no method for 'nonesuch'",
                                      "Bad arguments for message 'dsp' to object 'kerfgrab~'"}));
  EXPECT_EQ(grab->x_timeconstant, 150.0f);
  EXPECT_TRUE(host.send(grab, "timeconstant", {300, 7}));  // extra numbers are dropped
  EXPECT_EQ(grab->x_timeconstant, 300.0f);
  EXPECT_TRUE(host.faults().empty());
}

TEST_F(HostDouble, ClocksRunAfterTheTickInTheOrderTheyWereSet) {
  host.createArray("ring", 1025);
  auto *first = host.create("kerfgrab~", "ring");
  auto *second = host.create("kerfgrab~", "ring");
  auto *gone = host.create("kerfgrab~", "ring");
  host.dspOn(64, 44100);
  host.send(second, "start");
  host.send(first, "start");
  host.send(gone, "start");
  host.tick();  // all three start here; the chain runs first, second, gone
  ASSERT_EQ(host.pendingClocks(), 0);
  const auto events = host.events();
  ASSERT_EQ(events.size(), 6u);
  const void *order[] = {first, first, second, second, gone, gone};
  const int outlets[] = {0, 2, 0, 2, 0, 2};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].object, order[i]) << i;
    EXPECT_EQ(events[i].outlet, outlets[i]) << i;
    EXPECT_EQ(events[i].tick, 0) << i;
    EXPECT_EQ(events[i].phase, Phase::Clock) << i;
  }

  // A clock freed with its object never fires: the first report of the next round deletes the
  // third recorder while its report is still pending.
  host.clearEvents();
  int deletions = 0;
  host.onOutlet(first, 0, [&](t_float) {
    if (deletions++ == 0) host.destroy(gone);
  });
  host.send(first, "start");
  host.send(second, "start");
  host.send(gone, "start");
  host.tick();
  EXPECT_EQ(deletions, 1);
  // two reports of a start while recording, each with the pair of the segment it ends
  ASSERT_EQ(host.events().size(), 6u);
  for (const auto &e : host.events()) EXPECT_NE(e.object, static_cast<const void *>(gone));
  EXPECT_EQ(host.pendingClocks(), 0);
  EXPECT_TRUE(host.faults().empty());
}

TEST_F(HostDouble, AnEndReportCanBeAnsweredAtOnce) {
  host.createArray("ring", 1025);
  std::vector<t_float> ramp(1025);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<t_float>(i);
  host.setArrayValues("ring", ramp);
  auto *voice = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
  host.dspOn(64, 44100);
  host.sendFloat(voice, 1);
  int answers = 0;
  host.onOutlet(voice, 1, [&](t_float f) {
    if (f == 0 && answers++ == 0) host.sendList(voice, {500, 600}, 1);
  });
  host.sendList(voice, {0, 11}, 1);  // 10 samples
  host.tick();
  const auto events = host.events(voice, 1);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].value, 0.0f);
  EXPECT_EQ(events[1].phase, Phase::Clock);  // right after the block, from the player's clock
  EXPECT_EQ(events[1].tick, 0);
  EXPECT_EQ(events[2].value, 1.0f);  // the answer, sent from the nested trigger
  EXPECT_EQ(events[2].tick, 0);
  EXPECT_EQ(voice->x_remaining, 99);
  host.tick();
  EXPECT_EQ(host.lastBlock(voice)[0], 500.0f);  // it sounds from the next block on
  EXPECT_TRUE(host.faults().empty());
}

TEST_F(HostDouble, ResizingAnArrayInUseReallocatesAndRebuilds) {
  host.createArray("ring", 100);
  auto *voice = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
  host.dspOn(64, 44100);
  EXPECT_EQ(host.dspCalls(voice), 1);
  EXPECT_EQ(host.usedInDspCalls("ring"), 1);
  const t_word *old = voice->x_vec;
  host.resizeArray("ring", 1025);
  EXPECT_EQ(host.dspCalls(voice), 2);
  EXPECT_NE(voice->x_vec, old);
  EXPECT_EQ(voice->x_vec, host.arrayWords("ring"));
  EXPECT_EQ(voice->x_ringsize, 1024);

  host.setAutoRebuild(false);
  host.resizeArray("ring", 40);
  EXPECT_TRUE(host.rebuildPending());
  EXPECT_EQ(host.dspCalls(voice), 2);
  host.rebuild();
  EXPECT_EQ(voice->x_ringsize, 32);
  EXPECT_FALSE(host.rebuildPending());

  // Renaming or deleting an array edits the patch: the chain is rebuilt and the binding lost.
  host.setAutoRebuild(true);
  host.clearConsole();
  host.renameArray("ring", "renamed");
  EXPECT_EQ(host.dspCalls(voice), 4);
  EXPECT_EQ(voice->x_vec, nullptr);
  host.renameArray("renamed", "ring");
  EXPECT_EQ(voice->x_vec, host.arrayWords("ring"));
  host.deleteArray("ring");
  EXPECT_EQ(voice->x_vec, nullptr);
  EXPECT_EQ(host.lines(Console::Error, voice),
            (std::vector<std::string>{"kerfvoice~: ring: no such array", "kerfvoice~: ring: no such array"}));
  const int calls = host.dspCalls(voice);

  // An array that no dsp method marked is resized without a rebuild.
  host.createArray("other", 10);
  host.resizeArray("other", 20);
  EXPECT_FALSE(host.rebuildPending());
  EXPECT_EQ(host.dspCalls(voice), calls);
}

TEST_F(HostDouble, RedZonesCatchWritesPastTheArray) {
  host.createArray("ring", 17);
  EXPECT_TRUE(host.checkGuards().empty());
#ifdef KERF_TEST_ASAN
  EXPECT_DEATH(host.arrayWords("ring")[17].w_float = 1.0f, "poison");
  EXPECT_DEATH(host.arrayWords("ring")[-1].w_float = 1.0f, "poison");
#else
  host.arrayWords("ring")[17].w_float = 1.5f;
  host.arrayWords("ring")[-2].w_float = 2.5f;
  const auto found = host.checkGuards();
  ASSERT_EQ(found.size(), 1u);  // the first damage of the array
  EXPECT_NE(found[0].find("before the start, element -2"), std::string::npos) << found[0];
  host.clearFaults();
  host.arrayWords("ring")[-2].w_float = host.arrayWords("ring")[-3].w_float;
  const auto after = host.checkGuards();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].find("after the end, element +0"), std::string::npos) << after[0];
  EXPECT_EQ(host.faults().size(), 1u);
  host.arrayWords("ring")[17].w_float = host.arrayWords("ring")[18].w_float;
  host.clearFaults();
#endif
}

TEST_F(HostDouble, CountsAllocationsAndChecksTheirSizes) {
  // The recorder holds its look-back buffer and its memory of segments.
  auto *grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  const std::size_t memory = kerf::kMemoryDefault * sizeof(kerf::t_segment);
  EXPECT_EQ(host.allocations().getbytes, 2);
  EXPECT_EQ(host.allocationSize(grab->x_lookback), 512u);
  EXPECT_EQ(host.allocationSize(grab->x_memory.slots), memory);
  EXPECT_EQ(host.liveBytes(), 512u + memory);
  host.dspOn(128, 44100);
  EXPECT_EQ(host.allocations().getbytes, 3);
  EXPECT_EQ(host.allocations().freebytes, 1);
  EXPECT_EQ(host.liveBytes(), 1024u + memory);
  host.tick(3);
  EXPECT_EQ(host.allocationsInBlocks().getbytes, 0);
  host.destroy(grab);
  EXPECT_EQ(host.liveBytes(), 0u);
  EXPECT_EQ(host.allocations().freebytes, 3);
  EXPECT_TRUE(host.faults().empty());

  // A pointer freed twice is a fault, not a crash.
  void *p = getbytes(8);
  freebytes(p, 8);
  freebytes(p, 8);
  EXPECT_EQ(host.faults().size(), 1u);
  host.clearFaults();
}

TEST_F(HostDouble, FloatModeSwitchesFlushToZero) {
  volatile float tiny = 1e-20f;  // its square, 1e-40, is denormal
  volatile float denormal;
  {
    const unsigned bits = 0x00000100u;  // a denormal
    float d;
    std::memcpy(&d, &bits, sizeof d);
    denormal = d;
  }
  EXPECT_EQ(host.floatMode(), FloatMode::FlushToZero);
  EXPECT_EQ(tiny * tiny, 0.0f);      // a denormal result is flushed
  EXPECT_EQ(denormal * 2.0f, 0.0f);  // a denormal operand acts as 0
  EXPECT_FALSE(denormal > 0.0f);
  host.setFloatMode(FloatMode::Ieee);
  EXPECT_GT(denormal * 2.0f, 0.0f);
  EXPECT_GT(tiny * tiny, 0.0f);
  host.reset();
  EXPECT_EQ(host.floatMode(), FloatMode::FlushToZero);
  EXPECT_EQ(denormal * 2.0f, 0.0f);
}

TEST_F(HostDouble, ResetStartsAfresh) {
  host.createArray("ring", 64);
  host.create("kerfgrab~", "ring");
  host.reset();
  EXPECT_FALSE(host.hasArray("ring"));
  EXPECT_TRUE(host.console().empty());
  EXPECT_EQ(host.allocations().getbytes, 0);
  EXPECT_THROW(host.create("kerfgrab~", "ring"), std::logic_error);  // classes are loaded again
  host.load();
  EXPECT_EQ(host.lines(Console::Post),
            (std::vector<std::string>{"kerfgrab~ version 0.9.11", "kerfvoice~ version 0.9.12"}));
  EXPECT_THROW(Host second, std::logic_error);
}


// A probe class of the test's own: out = in1 + in2 at every sample but one that it may skip, and a
// method with symbol arguments.
struct t_probe {
  t_object x_obj;
  t_float x_f;
  t_symbol *x_picked;
  t_float x_amount;
};
t_class *probe_class;
int probe_skip = -1;  // the output sample the block routine leaves alone, if any

t_int *probe_perform(t_int *w) {
  const auto *a = reinterpret_cast<const t_sample *>(w[1]);
  const auto *b = reinterpret_cast<const t_sample *>(w[2]);
  auto *out = reinterpret_cast<t_sample *>(w[3]);
  const int n = static_cast<int>(w[4]);
  for (int j = 0; j < n; ++j)
    if (j != probe_skip) out[j] = a[j] + b[j];
  return w + 5;
}
void probe_dsp(t_probe *, t_signal **sp) {
  dsp_add(probe_perform, 4, sp[0]->s_vec, sp[1]->s_vec, sp[2]->s_vec, static_cast<t_int>(sp[0]->s_n));
}
void probe_pick(t_probe *x, t_symbol *s, t_floatarg f) {
  x->x_picked = s;
  x->x_amount = f;
}
void probe_name(t_probe *x, t_symbol *s) { x->x_picked = s; }
void *probe_new() {
  auto *x = reinterpret_cast<t_probe *>(pd_new(probe_class));
  inlet_new(&x->x_obj, &x->x_obj.ob_pd, &s_signal, &s_signal);
  outlet_new(&x->x_obj, &s_signal);
  return x;
}
t_probe *make_probe(Host &host) {
  probe_class = class_new(gensym("probe~"), reinterpret_cast<t_newmethod>(probe_new), nullptr, sizeof(t_probe),
                          CLASS_DEFAULT, A_NULL);
  class_domainsignalin(probe_class, static_cast<int>(offsetof(t_probe, x_f)));
  class_addmethod(probe_class, reinterpret_cast<t_method>(probe_dsp), gensym("dsp"), A_CANT, A_NULL);
  class_addmethod(probe_class, reinterpret_cast<t_method>(probe_pick), gensym("pick"), A_SYMBOL, A_DEFFLOAT, A_NULL);
  class_addmethod(probe_class, reinterpret_cast<t_method>(probe_name), gensym("name"), A_DEFSYM, A_NULL);
  return host.create<t_probe>("probe~");
}
float nan_of(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST_F(HostDouble, SymbolArgumentsAreCheckedAndPassedAsPdPassesThem) {
  t_probe *probe = make_probe(host);
  auto sym = [](const char *s) {
    t_atom a;
    SETSYMBOL(&a, gensym(s));
    return a;
  };
  auto num = [](t_float f) {
    t_atom a;
    SETFLOAT(&a, f);
    return a;
  };
  EXPECT_TRUE(host.sendAtoms(probe, "pick", {sym("left"), num(2.5f)}));
  EXPECT_EQ(probe->x_picked, gensym("left"));
  EXPECT_EQ(probe->x_amount, 2.5f);
  EXPECT_TRUE(host.sendAtoms(probe, "pick", {sym("right")}));  // the float defaults to 0
  EXPECT_EQ(probe->x_picked, gensym("right"));
  EXPECT_EQ(probe->x_amount, 0.0f);
  EXPECT_TRUE(host.sendAtoms(probe, "name", {}));  // the symbol defaults to the empty one
  EXPECT_EQ(probe->x_picked, &s_);
  host.clearConsole();
  EXPECT_FALSE(host.sendAtoms(probe, "pick", {num(1), num(2)}));    // a number for the symbol
  EXPECT_FALSE(host.sendAtoms(probe, "pick", {}));                  // the symbol missing
  EXPECT_FALSE(host.sendAtoms(probe, "pick", {sym("a"), sym("b")}));  // a symbol for the number
  EXPECT_FALSE(host.send(probe, "name", {3}));
  EXPECT_EQ(host.lines(Console::Error).size(), 4u);
  for (const auto &line : host.lines(Console::Error))
    EXPECT_TRUE(line == "Bad arguments for message 'pick' to object 'probe~'" ||
                line == "Bad arguments for message 'name' to object 'probe~'")
        << line;
  EXPECT_EQ(probe->x_picked, &s_);
  EXPECT_TRUE(host.faults().empty());
}

// Each output sample holds the unwritten mark before the tick; one still holding it after was not
// written. NaNs of every other payload pass through the probe without a fault.
TEST_F(HostDouble, AnOutputSampleLeftUnwrittenIsAFaultAPlayedNaNIsNot) {
  t_probe *probe = make_probe(host);
  host.dspOn(8, 44100);
  const std::uint32_t mark = kerf::hostdouble::kUnwrittenOutput;
  const std::vector<t_sample> nans = {nan_of(mark ^ 1u), nan_of(0xffc00000u), nan_of(0x7fa00001u),
                                      nan_of((mark & ~0x00400000u) ^ 2u), 1, 2, 3, 4};
  struct Case {
    int skip;
    std::size_t faults;
  } cases[] = {{-1, 0}, {0, 1}, {5, 1}, {7, 1}};
  for (const Case &c : cases) {
    probe_skip = c.skip;
    host.clearFaults();
    host.setInput(probe, nans, 0);
    host.setInput(probe, std::vector<t_sample>(8, 0), 1);
    host.tick();
    ASSERT_EQ(host.faults().size(), c.faults) << "skip " << c.skip;
    if (c.faults) {
      EXPECT_NE(host.faults()[0].find("probe~ left sample " + std::to_string(c.skip) + " of its signal outlet 0 unwritten"),
                std::string::npos)
          << host.faults()[0];
    }
    // Each NaN comes out with its payload, made quiet by the addition.
    const std::vector<t_sample> out = host.lastBlock(probe);
    for (std::size_t j = 0; j < 8; ++j) {
      if (static_cast<int>(j) == c.skip) continue;
      std::uint32_t got, want;
      std::memcpy(&got, &out[j], sizeof got);
      std::memcpy(&want, &nans[j], sizeof want);
      if (std::isnan(nans[j])) want |= 0x00400000u;
      EXPECT_EQ(got, want) << "sample " << j;
    }
  }
  probe_skip = -1;
  host.clearFaults();
  // Only NaNs carry the mark's payload, of either sign, quiet or signalling.
  for (std::uint32_t b : {mark, mark | 0x80000000u, mark & ~0x00400000u, (mark & ~0x00400000u) | 0x80000000u})
    EXPECT_TRUE(kerf::hostdouble::hasUnwrittenPayload(nan_of(b))) << std::hex << b;
  for (std::uint32_t b : {mark ^ 1u, mark & 0x003fffffu, (mark & 0x003fffffu) | 0x3f800000u})
    EXPECT_FALSE(kerf::hostdouble::hasUnwrittenPayload(nan_of(b))) << std::hex << b;
}

// Every signal inlet gets its own input block; inlets without one get 0 (the main one its float).
TEST_F(HostDouble, EachSignalInletTakesItsOwnInput) {
  t_probe *probe = make_probe(host);
  host.dspOn(4, 44100);
  host.setInput(probe, {1, 2, 3, 4}, 0);
  host.setInput(probe, {10, 20, 30, 40}, 1);
  host.tick();
  EXPECT_EQ(host.lastBlock(probe), (std::vector<t_sample>{11, 22, 33, 44}));
  host.setInput(probe, {100, 200, 300, 400}, 1);
  host.sendFloat(probe, 0.5f);
  host.tick();
  EXPECT_EQ(host.lastBlock(probe), (std::vector<t_sample>{100.5f, 200.5f, 300.5f, 400.5f}));
  host.tick();
  EXPECT_EQ(host.lastBlock(probe), (std::vector<t_sample>(4, 0.5f)));
  EXPECT_THROW(host.setInput(probe, {1, 2, 3, 4}, 2), std::logic_error);
  EXPECT_TRUE(host.faults().empty());
}

}  // namespace
