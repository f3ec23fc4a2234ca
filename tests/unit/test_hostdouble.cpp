// The host double's own behaviour: what the plug-in tests rely on it for.
#include <gtest/gtest.h>

#include <cmath>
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
  ASSERT_EQ(host.events().size(), 4u);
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
  auto *grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  EXPECT_EQ(host.allocations().getbytes, 1);
  EXPECT_EQ(host.allocationSize(grab->x_lookback), 512u);
  EXPECT_EQ(host.liveBytes(), 512u);
  host.dspOn(128, 44100);
  EXPECT_EQ(host.allocations().getbytes, 2);
  EXPECT_EQ(host.allocations().freebytes, 1);
  EXPECT_EQ(host.liveBytes(), 1024u);
  host.tick(3);
  EXPECT_EQ(host.allocationsInBlocks().getbytes, 0);
  host.destroy(grab);
  EXPECT_EQ(host.liveBytes(), 0u);
  EXPECT_EQ(host.allocations().freebytes, 2);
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

}  // namespace
