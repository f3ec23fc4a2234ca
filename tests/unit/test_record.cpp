// The records of kerfgrab~ and kerfvoice~ through the host double: creation defaults, setters and
// their floors, the recorder's per-chain arithmetic and look-back buffer, ring binding, the
// player's cue-point arithmetic, and the audio path's freedom from allocation.
//
// Expected values are worked out independently of the code: exact formulas are computed here in
// double precision as the objects define them, the decimal values in the tables by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "hostdouble.h"
#include "player/kerfvoice.h"
#include "recorder/kerfgrab.h"

namespace {

using kerf::hostdouble::ArrayKind;
using kerf::hostdouble::Console;
using kerf::hostdouble::Host;
using kerf::hostdouble::OutletEvent;
using kerf::hostdouble::Phase;

// Used as input and never as an expected value, because NaN compares unequal to itself and
// EXPECT_EQ against it would fail. The tests that send it expect the field, or the whole record,
// to be what it was before.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The envelope's factor per block: exp((-1000 / (sr x (1/n))) / t), in double, stored as float.
float decay_formula(double sr, int n, double t) {
  // With sr = 44100, n = 64 and t = 150 a block lasts 1.4512 ms, so the exponent is -0.009675 and
  // the result 0.990372. A t of 0 divides to minus infinity and gives 0; a negative t makes the
  // exponent positive and the factor larger than 1. The arithmetic stays in double and is rounded
  // to float once, at the end, since callers compare the result with EXPECT_EQ.
  return static_cast<float>(std::exp((-1000.0 / (sr * (1.0 / n))) / t));
}

template <class T>
std::vector<unsigned char> bytes_of(const T *x) {
  // A snapshot of the whole record lets a test show that a refused message changed nothing,
  // including fields it does not name. T has to be trivially copyable for the memcpy, and pointers
  // are compared by address, not by what they point to. Padding bytes are copied too, so compare
  // snapshots of the same object only.
  std::vector<unsigned char> b(sizeof(T));
  std::memcpy(b.data(), x, sizeof(T));
  return b;
}

std::vector<t_sample> constant_block(int n, t_sample v) { return std::vector<t_sample>(static_cast<std::size_t>(n), v); }

// A block of a square wave of amplitude 0.5: mean power 0.25, 93.98 dB, a zero crossing at
// every sample.
std::vector<t_sample> burst(int n) {
  // Where a mean power of 1 is 100 dB, this is 100 + 10 x log10(0.25) = 93.98. That clears the
  // recorder's default attack threshold of 70, so one such block after silence starts a recording.
  std::vector<t_sample> b(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = (i % 2) ? -0.5f : 0.5f;
  return b;
}

// Base fixture: gtest builds a new one, and so a new Host, for each test, which means no array,
// object or console line carries over. Only one Host may exist at a time, as constructing a second
// one throws.
class Records : public ::testing::Test {
 protected:
  // Object classes exist only after load(); creating an object before it throws. Loading also
  // prints the two version lines, which is why tests that count console lines either start from 2
  // or clear the console first.
  void SetUp() override { host.load(); }
  // Every test built on this fixture also fails if the host recorded a fault, even when its own
  // checks pass. The call to front() is evaluated only when the check fails, so it is not reached
  // with an empty list.
  void TearDown() override { EXPECT_TRUE(host.faults().empty()) << host.faults().front(); }
  Host host;
};

// ---- loading and creation --------------------------------------------------------------------

TEST_F(Records, SetupRegistersBothClassesInOrder) {
  EXPECT_EQ(host.lines(Console::Post),
            (std::vector<std::string>{"kerfgrab~ version 0.9.11", "kerfvoice~ version 0.9.12"}));
  EXPECT_EQ(host.console().size(), 2u);

  const auto grab = host.classInfo("kerfgrab~");
  EXPECT_EQ(grab.size, sizeof(t_kerfgrab_tilde));
  EXPECT_TRUE(grab.hasFree);
  EXPECT_EQ(grab.creationArgs, std::vector<t_atomtype>{A_GIMME});  // "-m" and one array name per channel
  EXPECT_EQ(grab.signalInletOnset, static_cast<long>(offsetof(t_kerfgrab_tilde, x_f)));
  EXPECT_FALSE(grab.hasFloatMethod);
  EXPECT_EQ(grab.selectors, (std::vector<std::string>{"dsp", "draw", "reset", "attackstep", "attackthresh",
                                                      "silencethresh", "timeconstant", "start",
                                                      "detector", "fluxthresh", "fluxadapt", "get",
                                                      "count", "dump", "forget", "memory", "write",
                                                      "read", "set", "print"}));
  const std::vector<std::vector<t_atomtype>> grabArgs{{A_CANT}, {}, {}, {A_FLOAT}, {A_FLOAT}, {A_FLOAT}, {A_FLOAT}, {},
                                                      {A_DEFSYM}, {A_FLOAT}, {A_FLOAT}, {A_FLOAT},
                                                      {}, {}, {}, {A_FLOAT}, {A_GIMME}, {A_DEFSYM},
                                                      {A_GIMME}, {}};
  EXPECT_EQ(grab.argTypes, grabArgs);
  EXPECT_EQ(grab.help, "");

  const auto voice = host.classInfo("kerfvoice~");
  EXPECT_EQ(voice.size, sizeof(t_kerfvoice_tilde));
  EXPECT_TRUE(voice.hasFree);  // it frees the clock of its end report
  EXPECT_EQ(voice.creationArgs, std::vector<t_atomtype>{A_GIMME});  // one array name per channel
  EXPECT_EQ(voice.signalInletOnset, -1);
  EXPECT_TRUE(voice.hasFloatMethod);
  EXPECT_EQ(voice.selectors,
            (std::vector<std::string>{"dsp", "cuepoints", "compensation", "interrupt", "minspeed", "test", "list",
                                      "voices", "stop", "set", "print"}));
  // "cuepoints" takes an optional speed of its own; a list at the left inlet is a pair too.
  const std::vector<std::vector<t_atomtype>> voiceArgs{
      {A_CANT}, {A_FLOAT, A_FLOAT, A_DEFFLOAT}, {A_FLOAT}, {A_FLOAT}, {A_FLOAT}, {}, {A_GIMME}, {A_FLOAT}, {},
      {A_GIMME}, {}};
  EXPECT_EQ(voice.argTypes, voiceArgs);
  // Pd appends "-help.pd" to the help name: "kerfgrab~" opens kerfgrab~-help.pd.
  EXPECT_EQ(voice.help, "kerfgrab~");
}

TEST_F(Records, RecorderStartsWithItsDefaults) {
  // The cast gives both list elements the type const char *. A bare nullptr next to a string
  // literal would leave the compiler without one element type to deduce.
  for (const char *arg : {"ring", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(arg ? arg : "(no argument)");
    host.clearConsole();
    auto *x = host.create<t_kerfgrab_tilde>("kerfgrab~", arg);
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->x_arrayname->s_name, arg ? arg : "");
    EXPECT_EQ(x->x_f, 0.0f);
    EXPECT_EQ(x->x_ringsize, 0);
    EXPECT_EQ(x->x_writepos, 0);
    EXPECT_EQ(x->x_recording, 0);
    EXPECT_EQ(x->x_startrequest, 0);
    EXPECT_EQ(x->x_blocksize, 64);
    EXPECT_EQ(x->x_lookpos, 0);
    ASSERT_NE(x->x_lookback, nullptr);
    // Two halves of 64 samples each, matching the x_blocksize of 64 set at creation. The first dsp
    // call with n = 64 can therefore keep this buffer, while another block length replaces it.
    EXPECT_EQ(host.allocationSize(x->x_lookback), 128 * sizeof(t_sample));
    for (int i = 0; i < 128; ++i) ASSERT_EQ(x->x_lookback[i], 0.0f) << i;
    EXPECT_EQ(x->x_vec, nullptr);
    EXPECT_EQ(x->x_attackstep, 6.0f);
    EXPECT_EQ(x->x_attackthresh, 70.0f);
    EXPECT_EQ(x->x_silencethresh, 50.0f);
    EXPECT_EQ(x->x_timeconstant, 150.0f);
    EXPECT_EQ(x->x_lastsample, 0.0f);
    EXPECT_EQ(x->x_envelope, 0.0f);
    EXPECT_EQ(x->x_decay, 0.0f);
    EXPECT_EQ(x->x_sr, 44100.0f);
    EXPECT_EQ(x->x_invblock, 0.0f);
    EXPECT_EQ(x->x_reportpos, 0);
    EXPECT_EQ(x->x_crossing, 0);
    EXPECT_EQ(x->x_holdblocks, 0);
    EXPECT_EQ(x->x_holdcount, 0);
    EXPECT_NE(x->x_attackout, nullptr);
    EXPECT_NE(x->x_endout, nullptr);
    EXPECT_NE(x->x_stateout, nullptr);
    EXPECT_NE(x->x_clock, nullptr);
    EXPECT_TRUE(host.console().empty());
    host.destroy(x);
    // The look-back buffer is the recorder's only counted allocation, so a total of 0 after
    // destroy shows that its free method released it. This holds in both rounds, with and without
    // an array name.
    EXPECT_EQ(host.liveBytes(), 0u);
  }
}

TEST_F(Records, PlayerStartsWithItsDefaults) {
  for (const char *arg : {"ring", static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(arg ? arg : "(no argument)");
    auto *x = host.create<t_kerfvoice_tilde>("kerfvoice~", arg);
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->x_arrayname->s_name, arg ? arg : "");
    // The speed starts at 0, below the minimum of 0.125 on the next line, because the floor is
    // applied only when a float message arrives. Until then cue points are refused, which
    // SpeedZeroOrInfiniteRefusesThePairWithOneLine relies on.
    EXPECT_EQ(x->x_speed, 0.0f);
    EXPECT_EQ(x->x_minspeed, 0.125f);
    EXPECT_EQ(x->x_gain, 1.0f);
    EXPECT_EQ(x->x_compensation, 0.0f);
    EXPECT_EQ(x->x_interrupt, 0);
    EXPECT_EQ(x->x_remaining, 0);
    EXPECT_EQ(x->x_fadeleft, 0);
    EXPECT_EQ(x->x_ringsize, 0);
    EXPECT_EQ(x->x_mask, 0);
    EXPECT_EQ(x->x_vec, nullptr);
    EXPECT_EQ(x->x_testvalue, 0.0f);
    EXPECT_NE(x->x_stateout, nullptr);
    EXPECT_EQ(host.allocations().getbytes, 0);
    host.send(x, "test");
    EXPECT_EQ(host.lines(Console::Post).back(), "x->testvalue 0.000000");
    host.destroy(x);
  }
}

TEST_F(Records, IdleAndUnboundPlayersWriteSilence) {
  host.createArray("ring", 1025);
  host.setArrayValues("ring", std::vector<t_float>(1025, 0.5f));
  auto *idle = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
  auto *unbound = host.create<t_kerfvoice_tilde>("kerfvoice~", "nosuch");
  host.dspOn(64, 44100);
  host.sendFloat(unbound, 1);
  host.sendList(unbound, {0, 100}, 1);  // accepted, but there is no ring to play it from
  // Accepting a pair reports 1 on outlet 1 at once, whether or not a ring is bound. That event is
  // cleared below, so the later check for no events covers the ticks alone.
  ASSERT_EQ(host.events(unbound, 1).size(), 1u);
  const int remaining = unbound->x_remaining;
  ASSERT_GT(remaining, 0);
  host.clearEvents();
  host.tick(3);
  for (const void *x : {static_cast<const void *>(idle), static_cast<const void *>(unbound)}) {
    const auto &out = host.output(x);
    ASSERT_EQ(out.size(), 3u * 64u);
    for (std::size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], 0.0f) << j;
  }
  // Three ticks would have used up at least part of a playing segment. An unchanged x_remaining
  // and an x_count of 0 show that the block routine writes its zeros and leaves the segment as it
  // was.
  EXPECT_EQ(unbound->x_remaining, remaining);  // nothing moves without a ring
  EXPECT_EQ(unbound->x_count, 0);
  EXPECT_EQ(idle->x_testvalue, 0.0f);
  EXPECT_EQ(unbound->x_testvalue, 0.0f);
  EXPECT_TRUE(host.events().empty());
}

// With one voice and a voice outlet, each "1 1" on it has its "1 0", from the clock that sends the
// state's 0 and just before it: a segment that ends in a block it fills, one that ends partway
// through a block, and one stopped before it sounds.
TEST_F(Records, OneVoiceWithAVoiceOutletReportsItsEnd) {
  host.createArray("ring", 1025);
  host.setArrayValues("ring", std::vector<t_float>(1025, 0.5f));
  auto *x = reinterpret_cast<t_kerfvoice_tilde *>(
      host.createObject("kerfvoice~", std::vector<std::string>{"-voices", "1", "ring"}));
  ASSERT_NE(x, nullptr);
  host.dspOn(64, 44100);
  host.sendFloat(x, 1);
  const struct {
    float start, end;
    bool stop;
    int blocks;  // blocks until the end reports, the last one included
  } cases[] = {{0, 129, false, 2}, {0, 101, false, 2}, {0, 100, true, 1}};
  for (const auto &c : cases) {
    host.clearEvents();
    host.sendList(x, {c.start, c.end}, 1);
    if (c.stop) host.send(x, "stop");
    auto starts = host.events(x);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].outlet, 2);
    EXPECT_EQ(starts[0].numbers, (std::vector<t_float>{1, 1}));
    EXPECT_EQ(starts[1].outlet, 1);
    EXPECT_EQ(starts[1].value, 1.0f);
    host.clearEvents();
    host.tick(c.blocks - 1);
    EXPECT_TRUE(host.events(x).empty()) << c.end;
    host.tick(2);
    auto ends = host.events(x);
    ASSERT_EQ(ends.size(), 2u) << c.end;
    EXPECT_EQ(ends[0].outlet, 2);
    EXPECT_EQ(ends[0].phase, Phase::Clock);
    EXPECT_EQ(ends[0].numbers, (std::vector<t_float>{1, 0}));
    EXPECT_EQ(ends[1].outlet, 1);
    EXPECT_EQ(ends[1].phase, Phase::Clock);
    EXPECT_EQ(ends[1].value, 0.0f);
    EXPECT_EQ(ends[0].tick, ends[1].tick);
  }
  host.destroy(x);
}

// ---- setters ---------------------------------------------------------------------------------

struct RecorderSetterCase {
  const char *selector;
  float value;
  // A pointer to member lets each row name the field its message should change, so one loop can
  // check all the setters.
  float t_kerfgrab_tilde::*field;
  float expected;
};

TEST_F(Records, RecorderSettersClipToTheirFloors) {
  // The floors are 1 for attackstep, 60 for attackthresh and 20 for silencethresh. Each is tried
  // below, at and above the floor where that matters, and NaN has its own row per setter because
  // it fails every ordinary comparison and could slip past a clip. For those rows the expected
  // value is the creation default.
  const RecorderSetterCase cases[] = {
      {"attackstep", 0.5f, &t_kerfgrab_tilde::x_attackstep, 1},
      {"attackstep", 1, &t_kerfgrab_tilde::x_attackstep, 1},
      {"attackstep", -3, &t_kerfgrab_tilde::x_attackstep, 1},
      {"attackstep", 12.5f, &t_kerfgrab_tilde::x_attackstep, 12.5f},
      {"attackstep", kNaN, &t_kerfgrab_tilde::x_attackstep, 6},  // NaN keeps the old value
      {"attackthresh", 40, &t_kerfgrab_tilde::x_attackthresh, 60},
      {"attackthresh", 60, &t_kerfgrab_tilde::x_attackthresh, 60},
      {"attackthresh", 95, &t_kerfgrab_tilde::x_attackthresh, 95},
      {"attackthresh", kNaN, &t_kerfgrab_tilde::x_attackthresh, 70},
      {"silencethresh", -10, &t_kerfgrab_tilde::x_silencethresh, 20},
      {"silencethresh", 20, &t_kerfgrab_tilde::x_silencethresh, 20},
      {"silencethresh", 45, &t_kerfgrab_tilde::x_silencethresh, 45},
      {"silencethresh", kNaN, &t_kerfgrab_tilde::x_silencethresh, 50},
      {"timeconstant", -20, &t_kerfgrab_tilde::x_timeconstant, -20},  // no floor
      {"timeconstant", kNaN, &t_kerfgrab_tilde::x_timeconstant, 150},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " " + std::to_string(c.value));
    auto *x = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
    EXPECT_TRUE(host.send(x, c.selector, {c.value}));
    EXPECT_EQ(x->*c.field, c.expected);
    host.destroy(x);
  }
  // Clipping and ignoring a value are both silent: none of the messages above may add a console
  // line.
  EXPECT_EQ(host.console().size(), 2u);  // the version lines only
}

struct PlayerSetterCase {
  // Sent in this order to a fresh player; the other members are the state expected after the last
  // message. Fields no message touched keep their creation defaults, such as a speed of 0 and a
  // minspeed of 0.125.
  std::vector<std::pair<std::string, float>> messages;  // "float" for the left inlet's number
  float speed, minspeed, compensation;
  int interrupt;
};

TEST_F(Records, PlayerMessagesClipToTheirLimits) {
  // A speed smaller in size than minspeed is raised to it with its sign kept, and 0 counts as
  // positive: after minspeed 0.5, a speed of -0.2 becomes -0.5. A negative minspeed is stored
  // without its sign. Compensation is held between 0 and 1. The interrupt mode is 1 or -1 only for
  // exactly those numbers; anything else, such as 0.5 or 2, sets 0.
  const PlayerSetterCase cases[] = {
      {{{"float", 0}}, 0.125f, 0.125f, 0, 0},
      {{{"float", 0.1f}}, 0.125f, 0.125f, 0, 0},
      {{{"float", 0.125f}}, 0.125f, 0.125f, 0, 0},
      {{{"float", -0.1f}}, -0.125f, 0.125f, 0, 0},
      {{{"float", -0.125f}}, -0.125f, 0.125f, 0, 0},
      {{{"float", 1}}, 1, 0.125f, 0, 0},
      {{{"float", -2}}, -2, 0.125f, 0, 0},
      {{{"float", 3}, {"float", kNaN}}, 3, 0.125f, 0, 0},  // NaN is ignored
      {{{"minspeed", -0.5f}}, 0, 0.5f, 0, 0},
      {{{"minspeed", -0.5f}, {"float", 0.2f}}, 0.5f, 0.5f, 0, 0},
      {{{"minspeed", -0.5f}, {"float", -0.2f}}, -0.5f, 0.5f, 0, 0},
      {{{"minspeed", 0}, {"float", 0}}, 0, 0, 0, 0},
      {{{"float", 0.5f}, {"minspeed", 1}}, 0.5f, 1, 0, 0},  // the stored speed is not clipped again
      {{{"compensation", 1.5f}}, 0, 0.125f, 1, 0},
      {{{"compensation", -0.2f}}, 0, 0.125f, 0, 0},
      {{{"compensation", 0.3f}}, 0, 0.125f, 0.3f, 0},
      {{{"interrupt", 1}}, 0, 0.125f, 0, 1},
      {{{"interrupt", -1}}, 0, 0.125f, 0, -1},
      {{{"interrupt", 1}, {"interrupt", 0.5f}}, 0, 0.125f, 0, 0},
      {{{"interrupt", 1}, {"interrupt", 2}}, 0, 0.125f, 0, 0},
      {{{"interrupt", 1}, {"interrupt", -1.5f}}, 0, 0.125f, 0, 0},
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const auto &m : c.messages) trace += m.first + " " + std::to_string(m.second) + "; ";
    SCOPED_TRACE(trace);
    auto *x = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
    for (const auto &m : c.messages) EXPECT_TRUE(host.send(x, m.first, {m.second}));
    EXPECT_EQ(x->x_speed, c.speed);
    EXPECT_EQ(x->x_minspeed, c.minspeed);
    EXPECT_EQ(x->x_compensation, c.compensation);
    EXPECT_EQ(x->x_interrupt, c.interrupt);
    EXPECT_TRUE(host.events().empty());
    host.destroy(x);
  }
}

TEST_F(Records, DrawEndsARecordingAndRedrawsTheArray) {
  host.createArray("ring", 1025);
  auto *x = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  host.dspOn(64, 44100);
  host.send(x, "start");
  host.tick(3);  // the start block writes two blocks, then one more
  ASSERT_EQ(x->x_recording, 1);
  ASSERT_EQ(x->x_writepos, 256);
  host.clearEvents();
  host.send(x, "draw");
  EXPECT_EQ(x->x_recording, 0);
  EXPECT_EQ(x->x_reportpos, 256);  // the next start reports where its fade-in goes
  EXPECT_EQ(host.redrawCalls("ring"), 1);
  host.tick();
  // The end reported as silence reports one, from the notifier: its position, the segment's
  // pair, then 0.
  const std::vector<OutletEvent> ev = host.events(x);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].outlet, 1);
  EXPECT_EQ(ev[0].value, 256);
  EXPECT_EQ(ev[1].outlet, 3);
  EXPECT_EQ(ev[1].numbers, (std::vector<t_float>{0, 256}));
  EXPECT_EQ(ev[2].outlet, 2);
  EXPECT_EQ(ev[2].value, 0);
  for (const OutletEvent &e : ev) EXPECT_EQ(e.phase, Phase::Clock);
  EXPECT_TRUE(host.lines(Console::Bug).empty());

  auto *nameless = host.create<t_kerfgrab_tilde>("kerfgrab~");
  host.send(nameless, "draw");
  EXPECT_EQ(host.lines(Console::Bug), std::vector<std::string>{"kerfgrab~ redraw"});
  EXPECT_EQ(host.redrawCalls("ring"), 1);
}

// Every report that is its object's last act may be answered by deleting the object (under
// AddressSanitizer in the sanitizer build): the player's 1, sent by its cue-point method, also
// while a 0 is still owed; its 0, sent by its clock; the recorder's state, the notifier's last
// act, also when an end is still due after the start it reports.
TEST_F(Records, AReportMayDeleteItsObject) {
  host.createArray("ring", 1025);
  host.dspOn(64, 44100);
  // The player: a pair that leaves nothing to play owes a 0, the next one is deleted by its 1.
  auto *voice = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
  host.sendFloat(voice, 1);
  host.sendList(voice, {100, 101}, 1);
  bool gone = false;
  host.onOutlet(voice, 1, [&](t_float f) {
    if (f == 1 && !gone) {
      gone = true;
      host.destroy(voice);
    }
  });
  host.sendList(voice, {0, 300}, 1);
  EXPECT_TRUE(gone);
  host.tick(2);
  EXPECT_TRUE(host.faults().empty());
  // The player deleted by its 0, after the segment that superseded the owed one.
  voice = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
  gone = false;
  const long first = host.ticks();
  long endtick = -2;
  host.onOutlet(voice, 1, [&](t_float f) {
    if (f == 0 && !gone) {
      gone = true;
      endtick = host.events().back().tick;
      host.destroy(voice);
    }
  });
  host.sendFloat(voice, 1);
  host.sendList(voice, {100, 101}, 1);
  host.sendList(voice, {0, 100}, 1);  // 99 samples
  host.tick(4);
  EXPECT_TRUE(gone);
  EXPECT_EQ(endtick, first + 1);  // after the second block, which plays the last 35 samples
  // A recorder stopped by "draw" between its attack block and its report (sent by an earlier
  // recorder's report, whose notifier runs first), deleted by the state of that start: the end
  // still due goes with it.
  auto *before = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  auto *grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  host.onOutlet(before, 2, [&](t_float) { host.send(grab, "draw"); });
  host.send(before, "start");
  host.send(grab, "start");
  gone = false;
  host.onOutlet(grab, 2, [&](t_float f) {
    EXPECT_EQ(f, 1);
    EXPECT_EQ(grab->x_recording, 0);  // stopped already, its end due
    gone = true;
    host.destroy(grab);
  });
  host.tick(2);
  EXPECT_TRUE(gone);
  EXPECT_EQ(host.events(before).size(), 2u);  // its start: the position, then 1
  EXPECT_TRUE(host.faults().empty());
  host.destroy(before);
}

// A recorder's reports that are not its last act may be answered by deleting it too: its start
// position (the pair and the state not sent), and any list of a dump (the rest not sent).
TEST_F(Records, ARecorderDeletedBeforeItsLastReport) {
  host.createArray("ring", 1024);
  host.dspOn(64, 44100);
  auto *grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  bool gone = false;
  host.onOutlet(grab, 0, [&](t_float) {
    gone = true;
    host.destroy(grab);
  });
  host.send(grab, "start");
  host.tick(2);
  EXPECT_TRUE(gone);
  EXPECT_EQ(host.events(grab).size(), 1u);  // the position only
  EXPECT_TRUE(host.faults().empty());

  // Two segments remembered, then a dump whose first list deletes the recorder.
  grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  for (int take = 0; take < 2; ++take) {
    host.send(grab, "start");
    host.tick(3);
    host.send(grab, "draw");
    host.tick(1);
  }
  ASSERT_EQ(grab->x_memory.count, 2);
  host.clearEvents();
  int lists = 0;
  host.onList(grab, 3, [&](const std::vector<t_float> &) {
    ++lists;
    host.destroy(grab);
  });
  host.send(grab, "dump");
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(host.events().size(), 1u);
  EXPECT_TRUE(host.faults().empty());
}

// ---- the recorder's dsp method ---------------------------------------------------------------

struct DspCase {
  float sr;
  int n;
  // Worked as sr / 14 / n, truncated. At 44100 Hz and n = 64 that is 3150 / 64 = 49.2, so 49; with
  // n = 4096 it is 0.77, which is raised to 1.
  int holdblocks;       // whole blocks in 1/14 s, at least 1
  double decay_by_hand;  // exp(-(1000 n / sr) / 150), 0 when not worked out
};

TEST_F(Records, RecorderDspDerivesHoldInverseBlockAndDecay) {
  const DspCase cases[] = {
      {44100, 64, 49, 0.990372},  {48000, 64, 53, 0.991151},  {96000, 64, 107, 0.995565},
      {44100, 1024, 3, 0.856587}, {44100, 2048, 1, 0.733741}, {44100, 4096, 1, 0.538376},
      {8000, 64, 8, 0.948064},    {22050, 64, 24, 0},         {192000, 64, 214, 0},
      {44100, 8, 393, 0},         {44100, 1, 3150, 0},  // 44100 / 14 is exactly 3150
      {44100, 256, 12, 0},        {88200, 64, 98, 0},
  };
  host.createArray("ring", 1025);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.sr) + " Hz, n = " + std::to_string(c.n));
    auto *x = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
    host.dspOn(c.n, c.sr);
    EXPECT_EQ(x->x_sr, c.sr);
    EXPECT_EQ(x->x_holdblocks, c.holdblocks);
    EXPECT_EQ(x->x_invblock, static_cast<float>(1.0 / c.n));
    EXPECT_EQ(x->x_decay, decay_formula(c.sr, c.n, 150));
    // The check above uses the formula from this file, so a mistake in that formula could hide in
    // it. The figures worked out by hand are a second, independent check, to six decimals; rows
    // with 0 skip it.
    if (c.decay_by_hand != 0) {
      EXPECT_NEAR(x->x_decay, c.decay_by_hand, 1e-6);
    }
    EXPECT_EQ(x->x_ringsize, 1024);
    host.dspOff();
    host.destroy(x);
  }
}

TEST_F(Records, TimeconstantBeforeDspLeavesDecayAtZero) {
  // Zero and negative constants are included because they are stored without a floor and reach the
  // formula when the chain starts: 0 gives a decay of 0, and -50 gives 1.029450.
  const float constants[] = {300, 150, 1, 0, -50, -150};
  host.createArray("ring", 1025);
  for (float t : constants) {
    SCOPED_TRACE(t);
    auto *x = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
    host.send(x, "timeconstant", {t});
    EXPECT_EQ(x->x_timeconstant, t);
    EXPECT_EQ(x->x_decay, 0.0f);  // no block length yet
    host.dspOn(64, 44100);        // the first dsp call takes it up
    EXPECT_EQ(x->x_decay, decay_formula(44100, 64, t));
    host.dspOff();
    host.destroy(x);
  }
}

struct TimeconstantCase {
  float sr;
  int n;
  float t;
  double by_hand;
};

TEST_F(Records, TimeconstantAfterDspUsesTheChainsRateAndBlock) {
  const TimeconstantCase cases[] = {
      {44100, 64, 150, 0.990372}, {44100, 64, 300, 0.995174}, {44100, 64, 1, 0.234278},
      {44100, 64, 0, 0.0},        // no memory at all
      {44100, 64, -150, 1.009722}, {44100, 64, -50, 1.029450},  // negative: grows per block
      {96000, 128, 200, 0.993356}, {48000, 64, 150, 0.991151},
  };
  host.createArray("ring", 1025);
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.sr) + " Hz, n = " + std::to_string(c.n) + ", t = " + std::to_string(c.t));
    auto *x = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
    host.dspOn(c.n, c.sr);
    host.send(x, "timeconstant", {c.t});
    EXPECT_EQ(x->x_timeconstant, c.t);
    EXPECT_EQ(x->x_decay, decay_formula(c.sr, c.n, c.t));
    EXPECT_NEAR(x->x_decay, c.by_hand, 1e-6);
    if (c.t < 0) {
      EXPECT_GT(x->x_decay, 1.0f);
    }
    // Saved because a NaN that got into the exponent would turn the decay itself into NaN, and the
    // envelope multiplied by it would stay NaN from then on.
    const float before = x->x_decay;
    host.send(x, "timeconstant", {kNaN});  // ignored
    EXPECT_EQ(x->x_decay, before);
    EXPECT_EQ(x->x_timeconstant, c.t);
    host.dspOff();
    host.destroy(x);
  }
}

struct ArrayCase {
  const char *argument;  // null: no creation argument
  bool create;
  ArrayKind kind;
  std::size_t length;
  const char *line;  // the console line at every dsp call, or null
};

TEST_F(Records, RecorderDspWithoutAUsableArrayStillPrepares) {
  const ArrayCase cases[] = {
      {nullptr, false, ArrayKind::Floats, 0, nullptr},
      {"nosuch", false, ArrayKind::Floats, 0, "kerfgrab~: nosuch: no such array"},
      {"shaped", true, ArrayKind::BadTemplate, 100, "shaped: bad template for kerfgrab~"},
      {"tiny", true, ArrayKind::Floats, 1, "kerfgrab~: tiny: array needs at least 2 elements"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argument ? c.argument : "(no argument)");
    if (c.create) host.createArray(c.argument, c.length, c.kind);
    auto *x = host.create<t_kerfgrab_tilde>("kerfgrab~", c.argument);
    host.clearConsole();
    host.dspOn(64, 48000);
    host.rebuild();
    // The chain is built twice, by dspOn and by rebuild, and the complaint is repeated each time.
    // A recorder created without a name is not an error and prints nothing.
    const std::vector<std::string> expected = c.line ? std::vector<std::string>{c.line, c.line} : std::vector<std::string>{};
    EXPECT_EQ(host.lines(Console::Error, x), expected);
    EXPECT_EQ(host.console().size(), expected.size());
    EXPECT_EQ(x->x_vec, nullptr);
    EXPECT_EQ(x->x_ringsize, 0);
    EXPECT_EQ(x->x_holdblocks, 53);
    EXPECT_EQ(x->x_invblock, 1.0f / 64);
    EXPECT_EQ(x->x_decay, decay_formula(48000, 64, 150));
    // The block routine joins the chain even when no ring is bound. Its arguments are the input
    // vector, the object and the block length, so it has to find out for itself that there is
    // nothing to write to.
    ASSERT_EQ(host.routines().size(), 1u);
    EXPECT_EQ(host.routines()[0].args.size(), 3u);
    EXPECT_NE(host.routines()[0].args[0], 0);
    EXPECT_EQ(host.routines()[0].args[1], reinterpret_cast<t_int>(x));
    EXPECT_EQ(host.routines()[0].args[2], 64);
    // A block with no ring does nothing, a pending start included.
    host.send(x, "start");
    // Set by hand so that a routine that ran its usual course would show: the burst that follows
    // is loud enough for an attack, and a hold count that was worked on would no longer be 3.
    x->x_holdcount = 3;
    host.setInput(x, burst(64));
    host.tick();
    EXPECT_EQ(x->x_holdcount, 3);
    EXPECT_EQ(x->x_startrequest, 1);
    EXPECT_EQ(x->x_envelope, 0.0f);
    EXPECT_EQ(x->x_lastsample, 0.0f);
    EXPECT_TRUE(host.events().empty());
    if (c.create) {
      // An array that is merely too short is still marked as in use, once in each of the two dsp
      // calls, so that resizing it rebuilds the chain. One with a bad template is never marked.
      EXPECT_EQ(host.usedInDspCalls(c.argument), c.kind == ArrayKind::Floats ? 2 : 0);
    }
    host.dspOff();
    host.destroy(x);
    if (c.create) host.deleteArray(c.argument);
  }
}

// ---- ring binding ----------------------------------------------------------------------------

struct BindCase {
  std::size_t length;
  // The largest power of two that still leaves one element over, so N + 1 <= L. A length of 65536
  // therefore gives 32768 and only 65537 gives 65536; 2 gives 1, the smallest ring. A power of two
  // lets the player wrap an index with x_mask = N - 1.
  int ringsize;  // 0: refused
};

TEST_F(Records, BothObjectsDeriveTheRingFromTheArrayLength) {
  const BindCase cases[] = {
      {44100, 32768}, {65536, 32768}, {65537, 65536}, {2, 1},   {3, 2},
      {100, 64},      {1025, 1024},   {(1u << 20) + 1, 1 << 20}, {1u << 21, 1 << 20},
      {1, 0},         {0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("L = " + std::to_string(c.length));
    host.createArray("ring", c.length);
    auto *grab = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
    auto *voice = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
    host.clearConsole();
    host.dspOn(64, 44100);
    EXPECT_EQ(host.usedInDspCalls("ring"), 2);  // refused or not, resizing must rebind
    if (c.ringsize) {
      EXPECT_EQ(grab->x_ringsize, c.ringsize);
      EXPECT_EQ(voice->x_ringsize, c.ringsize);
      EXPECT_EQ(voice->x_mask, c.ringsize - 1);
      EXPECT_EQ(grab->x_vec, host.arrayWords("ring"));
      EXPECT_EQ(voice->x_vec, host.arrayWords("ring"));
      EXPECT_TRUE(host.console().empty());
    } else {
      EXPECT_EQ(grab->x_vec, nullptr);
      EXPECT_EQ(voice->x_vec, nullptr);
      EXPECT_EQ(grab->x_ringsize, 0);
      EXPECT_EQ(voice->x_mask, 0);
      EXPECT_EQ(host.lines(Console::Error, grab),
                std::vector<std::string>{"kerfgrab~: ring: array needs at least 2 elements"});
      EXPECT_EQ(host.lines(Console::Error, voice),
                std::vector<std::string>{"kerfvoice~: ring: array needs at least 2 elements"});
      // Three elements leave room for a ring of 2 and one element over, so the mask becomes 1.
      // Nothing calls dspOn or rebuild here; the resize alone has to bring the chain up to date.
      host.resizeArray("ring", 3);  // marked all the same: growing it binds at once
      EXPECT_EQ(grab->x_ringsize, 2);
      EXPECT_EQ(voice->x_mask, 1);
    }
    host.dspOff();
    host.destroy(grab);
    host.destroy(voice);
    host.deleteArray("ring");
  }
}

// ---- the recorder's look-back buffer ---------------------------------------------------------

struct LookbackStep {
  int n;             // block length of this dsp call
  bool samebuffer;   // the buffer from before the call is kept
  int lookpos;       // after the call
  int idleblocks;    // idle blocks run after the call
};

TEST_F(Records, LookbackBufferFollowsTheBlockLength) {
  const LookbackStep steps[] = {
      {64, true, 0, 1},     // the buffer from creation, 2 x 64 floats
      {64, true, 64, 0},    // same n: cleared, the half kept
      {128, false, 0, 3},   // new n: 2 x 128 floats, from the first half
      {128, true, 128, 0},
      {32, false, 0, 1},
      {4096, false, 0, 1},
      {4096, true, 4096, 2},
      {64, false, 0, 0},
  };
  host.createArray("ring", 8193);
  auto *x = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  const t_sample quiet = 0.001f;  // 40 dB: never an attack
  for (const auto &s : steps) {
    SCOPED_TRACE("n = " + std::to_string(s.n));
    const t_sample *before = x->x_lookback;
    host.dspOn(s.n, 44100);
    ASSERT_NE(x->x_lookback, nullptr);
    EXPECT_EQ(x->x_lookback == before, s.samebuffer);
    EXPECT_EQ(x->x_blocksize, s.n);
    EXPECT_EQ(x->x_lookpos, s.lookpos);
    EXPECT_EQ(host.allocationSize(x->x_lookback), 2u * static_cast<std::size_t>(s.n) * sizeof(t_sample));
    EXPECT_EQ(host.liveBytes(), 2u * static_cast<std::size_t>(s.n) * sizeof(t_sample) +
                                    kerf::kMemoryDefault * sizeof(kerf::t_segment));
    for (int i = 0; i < 2 * s.n; ++i) ASSERT_EQ(x->x_lookback[i], 0.0f) << i;
    for (int b = 0; b < s.idleblocks; ++b) {
      const int half = x->x_lookpos;
      host.setInput(x, constant_block(s.n, quiet * static_cast<float>(b + 1)));
      host.tick();
      EXPECT_EQ(x->x_lookpos, half == 0 ? s.n : 0);
      EXPECT_EQ(x->x_lookback[half], quiet * static_cast<float>(b + 1));
      EXPECT_EQ(x->x_lookback[half + s.n - 1], quiet * static_cast<float>(b + 1));
    }
    EXPECT_EQ(x->x_recording, 0);
  }
  EXPECT_EQ(host.allocationsInBlocks().getbytes, 0);
  host.destroy(x);
  EXPECT_EQ(host.liveBytes(), 0u);
}

TEST_F(Records, AFailedLookbackAllocationIsReportedOnceAndStopsTheBlocks) {
  host.createArray("ring", 1025);
  auto *x = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  host.clearConsole();
  host.failAllocations(1);
  // The length has to differ from the 64 of creation. With 64 the existing buffer would be kept,
  // nothing would be allocated and the failure set up above would not be met here.
  host.dspOn(128, 44100);
  EXPECT_EQ(x->x_lookback, nullptr);
  EXPECT_EQ(host.lines(Console::Error, x).size(), 1u);
  EXPECT_EQ(host.console().size(), 1u);
  host.send(x, "start");
  x->x_holdcount = 2;
  for (int b = 0; b < 3; ++b) {
    host.setInput(x, burst(128));
    host.tick();
  }
  EXPECT_EQ(x->x_holdcount, 2);
  EXPECT_EQ(x->x_envelope, 0.0f);
  EXPECT_EQ(x->x_recording, 0);
  EXPECT_TRUE(host.events().empty());
  for (t_float v : host.arrayValues("ring")) ASSERT_EQ(v, 0.0f);
  // The block length is still 128, yet the call allocates, since the buffer is null after the
  // failure. The console keeps its single line: recovery is silent. The start requested earlier is
  // still waiting and takes effect in the next block.
  host.rebuild();  // the next dsp call allocates
  ASSERT_NE(x->x_lookback, nullptr);
  EXPECT_EQ(host.allocationSize(x->x_lookback), 256 * sizeof(t_sample));
  EXPECT_EQ(host.console().size(), 1u);
  host.setInput(x, burst(128));
  host.tick();
  EXPECT_EQ(x->x_recording, 1);  // the pending start acts now
  host.destroy(x);
  EXPECT_EQ(host.liveBytes(), 0u);
}

// At a rate where the spectral detector's 50 ms of look-back are 12207 blocks of 4096 (1 GHz, as
// [block~] upsampling makes it), 64 channels of them would be 3.2e9 floats: more places than a
// buffer's int offsets reach (and 12.8 GB). The buffer keeps two blocks of every channel, as when
// memory is short, and a start writes every channel's faded-in block and attack block.
TEST_F(Records, ALookBackBeyondTheBuffersReachKeepsTwoBlocks) {
  constexpr int kChannels = 64, n = 4096;
  std::vector<std::string> names;
  for (int c = 0; c < kChannels; ++c) {
    names.push_back("ring" + std::to_string(c));
    host.createArray(names.back(), 8193);
  }
  auto *x = reinterpret_cast<t_kerfgrab_tilde *>(host.createObject("kerfgrab~", names));
  ASSERT_NE(x, nullptr);
  t_atom spectral;
  SETSYMBOL(&spectral, gensym("spectral"));
  host.sendAtoms(x, "detector", {spectral});
  host.dspOn(n, 1.0e9f);
  ASSERT_NE(x->x_lookback, nullptr);
  EXPECT_EQ(host.allocationSize(x->x_lookback), 2u * n * kChannels * sizeof(float));
  // an idle block (the one faded in), then a start on the next
  for (int b = 0; b < 2; ++b) {
    for (int c = 0; c < kChannels; ++c)
      host.setInput(x, constant_block(n, static_cast<t_sample>(c + 1) / (b ? 128.0f : 256.0f)), c);
    if (b) host.send(x, "start");
    host.tick();
  }
  ASSERT_EQ(x->x_recording, 1);
  for (int c = 0; c < kChannels; ++c) {
    const std::vector<t_float> ring = host.arrayValues(names[static_cast<std::size_t>(c)]);
    const float before = static_cast<float>(c + 1) / 256.0f, attack = static_cast<float>(c + 1) / 128.0f;
    for (int j = 0; j < n; ++j) {
      // the raised cosine of the fade-in: 0.5 + 0.5 cos(pi (n - j) / n)
      const double gain = 0.5 + 0.5 * std::cos(3.14159265 * (n - j) / n);
      ASSERT_NEAR(ring[static_cast<std::size_t>(j)], gain * before, 1e-6) << "channel " << c << ", sample " << j;
      ASSERT_EQ(ring[static_cast<std::size_t>(n + j)], attack) << "channel " << c << ", sample " << n + j;
    }
  }
  host.destroy(x);
  EXPECT_EQ(host.liveBytes(), 0u);
}

// ---- the player's cue points, N = 65536 ------------------------------------------------------

class CuePoints : public Records {
 protected:
  void SetUp() override {
    Records::SetUp();
    // One element more than the ring, so that N is exactly 65536. The base SetUp has to run first
    // because it loads the classes that create() needs.
    host.createArray("ring", 65537);
    x = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
    host.dspOn(64, 44100);
    ASSERT_EQ(x->x_ringsize, kN);
    ASSERT_EQ(x->x_mask, kN - 1);
    host.clearConsole();
  }
  // Marks the tail fields, so that a trigger that should leave them alone shows if it did not.
  void markTail() {
    // These values differ from what a hand-over would store, and each is exact in binary floating
    // point, so expectTailMarked can compare them with EXPECT_EQ.
    x->x_fadeleft = 7;
    x->x_fadecount = 3;
    x->x_fadepos = 12.5f;
    x->x_fadespeed = -0.75f;
    x->x_fadegain = 0.25f;
  }
  void expectTailMarked() {
    EXPECT_EQ(x->x_fadeleft, 7);
    EXPECT_EQ(x->x_fadecount, 3);
    EXPECT_EQ(x->x_fadepos, 12.5f);
    EXPECT_EQ(x->x_fadespeed, -0.75f);
    EXPECT_EQ(x->x_fadegain, 0.25f);
  }
  std::vector<t_float> reports() const {
    // Outlet 1 sends 1 when a pair is accepted and 0 when playing ends. The values come back in
    // the order sent, so {1} means one accepted pair and an empty list means it was ignored.
    std::vector<t_float> v;
    for (const OutletEvent &e : host.events(x, 1)) v.push_back(e.value);
    return v;
  }
  static constexpr int kN = 65536;
  t_kerfvoice_tilde *x = nullptr;
};

struct CueCase {
  float compensation, speed, start, end;
  float startpos;
  int remaining;
  float gain;
};

TEST_F(CuePoints, StartLengthAndGain) {
  // The gain is 1 + a x (1 - whole part of |speed|), not below 0.7. With a = 0.2 and a speed of
  // 2.5 that is 1 - 0.2 = 0.8; at a speed of 3 it would be 0.6 and becomes 0.7; with a = 1 and a
  // speed of 0.5 it is 2.
  const float g08 = static_cast<float>((1.0 - 2.0) * static_cast<double>(0.2f) + 1.0);  // 1 - a for 2 <= |v| < 3
  // The length is d / speed without its sign, truncated, where d = ((end - start) mod N) - 1 uses
  // the whole parts of the cue points. For 65000 to 500 that is 1036 - 1 = 1035. Forward segments
  // start at N + start, backward ones at N + end - 1: 65536 + 5000 - 1 = 70535. Near 65536 floats
  // are 1/128 apart, so 1000.7 is kept as 66536.703125.
  const CueCase cases[] = {
      {0, 1, 1000, 5000, 66536, 3999, 1},
      {0, 0.5f, 1000, 5000, 66536, 7998, 1},
      {0, 2.5f, 1000, 5000, 66536, 1599, 1},   // 1599.6 truncated
      {0, -2, 1000, 5000, 70535, 1999, 1},     // backward from end - 1; -1999.5 truncated
      {0, 1, 65000, 500, 130536, 1035, 1},     // through the top of the ring
      {0, 1, 5000, 1000, 70536, 61535, 1},     // the long way round
      {0, 1, 1000, 1000, 66536, 1, 1},         // start = end: d = -1
      {0, 0.5f, 1000, 1000, 66536, 2, 1},
      {0, -0.25f, 1000, 1000, 66535, 4, 1},
      {0, 1.5f, 1000, 1000, 66536, 0, 1},
      {0, 2, 1000, 1000, 66536, 0, 1},
      {0, 1, 1000.7f, 5000.2f, 66536.703125f, 3999, 1},  // the fraction stays in the position
      {0, 1, 0, 0, 65536, 1, 1},
      {0, 1, 65535, 0, 131071, 0, 1},  // d = 0
      {0, 1, 70000, 70100, 135536, 99, 1},  // a cue point above N acts modulo N in the length
      {1, 0.5f, 1000, 5000, 66536, 7998, 2},
      {1, 0.125f, 1000, 5000, 66536, 31992, 2},
      {1, -0.9f, 1000, 5000, 70535, 4443, 2},
      {1, 1, 1000, 5000, 66536, 3999, 1},
      {1, 1.9f, 1000, 5000, 66536, 2104, 1},
      {1, 2, 1000, 5000, 66536, 1999, 0.7f},
      {1, 7, 1000, 5000, 66536, 571, 0.7f},
      {0.2f, 2.5f, 1000, 5000, 66536, 1599, g08},
      {0.2f, -2.5f, 1000, 5000, 70535, 1599, g08},
      {0.2f, 3, 1000, 5000, 66536, 1333, 0.7f},  // 0.6 is raised to 0.7
      {0.35f, 2, 1000, 5000, 66536, 1999, 0.7f},  // so is 0.65
      {0.25f, 2, 1000, 5000, 66536, 1999, 0.75f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("compensation " + std::to_string(c.compensation) + ", speed " + std::to_string(c.speed) + ", " +
                 std::to_string(c.start) + " -> " + std::to_string(c.end));
    host.clearEvents();
    // With nothing left to play, each pair is accepted under the default interrupt mode of 0 and
    // no tail is handed over. Without this line the second row would be ignored. The count of 11
    // shows that acceptance sets it back to 0.
    x->x_remaining = 0;
    x->x_count = 11;
    markTail();
    host.send(x, "compensation", {c.compensation});
    host.sendFloat(x, c.speed);
    EXPECT_TRUE(host.sendList(x, {c.start, c.end}, 1));
    EXPECT_EQ(x->x_startpos, c.startpos);
    EXPECT_EQ(x->x_remaining, c.remaining);
    EXPECT_EQ(x->x_count, 0);
    EXPECT_EQ(x->x_segspeed, c.speed);
    EXPECT_EQ(x->x_gain, c.gain);
    expectTailMarked();
    EXPECT_EQ(reports(), std::vector<t_float>{1});
  }
  EXPECT_NEAR(g08, 0.8, 1e-7);
  EXPECT_TRUE(host.console().empty());
}

TEST_F(CuePoints, UnusableCuePointsAreIgnoredSilently) {
  // Covers negative numbers, NaN, infinities and values from 2^31 up, in either place. The -0.0001
  // row matters because truncating first would turn it into a valid 0.
  const float pairs[][2] = {
      {-1, 100}, {100, -0.5f}, {-0.0001f, 0}, {kNaN, 100}, {100, kNaN}, {kInf, 100},
      {100, -kInf}, {2147483648.0f, 100}, {100, 3e9f},
  };
  // A usable speed, so that the pairs are refused for their own values. At the initial speed of 0
  // each usable pair would print an error line instead.
  host.sendFloat(x, 1);
  for (const auto &p : pairs) {
    SCOPED_TRACE(std::to_string(p[0]) + " -> " + std::to_string(p[1]));
    const auto before = bytes_of(x);
    // True means only that the message found its method with fitting arguments. The object itself
    // drops the pair, which the byte comparison shows.
    EXPECT_TRUE(host.sendList(x, {p[0], p[1]}, 1));
    EXPECT_EQ(bytes_of(x), before);
  }
  EXPECT_TRUE(host.events().empty());
  EXPECT_TRUE(host.console().empty());

  // The largest float below 2^31 is still a cue point.
  host.sendList(x, {2147483520.0f, 0}, 1);
  EXPECT_EQ(x->x_remaining, 127);  // 2147483520 = 65408 (mod 65536): d = 65536 - 65408 - 1
  // The exact sum 2147549056 lies halfway between two floats, which are 256 apart above 2^31, and
  // is rounded to 2147549184. The cast makes the expected value round in the same way.
  EXPECT_EQ(x->x_startpos, static_cast<float>(65536.0 + 2147483520.0));
  EXPECT_EQ(reports(), std::vector<t_float>{1});
}

TEST_F(CuePoints, SpeedZeroOrInfiniteRefusesThePairWithOneLine) {
  // A new object's speed is 0 until its first float.
  ASSERT_EQ(x->x_speed, 0.0f);
  auto before = bytes_of(x);
  host.sendList(x, {100, 200}, 1);
  EXPECT_EQ(bytes_of(x), before);
  EXPECT_EQ(host.lines(Console::Error, x), std::vector<std::string>{"kerfvoice~: speed is 0: cue points ignored"});
  // Negative cue points are refused first, and silently.
  host.sendList(x, {-1, 200}, 1);
  EXPECT_EQ(host.console().size(), 1u);
  host.sendFloat(x, kInf);
  ASSERT_EQ(x->x_speed, kInf);
  before = bytes_of(x);
  host.sendList(x, {100, 200}, 1);
  EXPECT_EQ(bytes_of(x), before);
  EXPECT_EQ(host.lines(Console::Error, x).size(), 2u);
  // A pair that the interrupt mode ignores says nothing, whatever the speed.
  x->x_remaining = 50;
  host.sendList(x, {100, 200}, 1);
  EXPECT_EQ(host.console().size(), 2u);
  EXPECT_TRUE(host.events().empty());
}

TEST_F(CuePoints, TinySpeedsSaturateTheLength) {
  // Without this the next speed would be raised to the default minimum of 0.125 and the length
  // would never come near the limit of an int.
  host.send(x, "minspeed", {0});
  host.sendFloat(x, 1e-9f);
  host.sendList(x, {1000, 5000}, 1);
  EXPECT_EQ(x->x_remaining, 2147483647);  // 3999 / 1e-9 does not fit
  host.sendList(x, {1000, 1000}, 1);  // a segment plays and the interrupt mode is 0: ignored
  EXPECT_EQ(x->x_remaining, 2147483647);
  x->x_remaining = 0;
  host.sendList(x, {1000, 1000}, 1);
  // Equal cue points give d = -1, and 1 / 1e-9 is about 1e9, which still fits in an int. The
  // expected value widens the float 1e-9 first, because its rounding error shows in a result this
  // large.
  EXPECT_EQ(x->x_remaining, static_cast<int>(std::fabs(std::trunc(-1.0 / static_cast<double>(1e-9f)))));
  EXPECT_EQ(reports(), (std::vector<t_float>{1, 1}));
}

struct HandOverCase {
  int remaining;
  int count;
  int fadeleft;  // -1: the tail fields stay as they were
};

TEST_F(CuePoints, AnInterruptedSegmentBecomesTheTail) {
  // The tail is as long as what was left of the old segment, but at most 256 samples: 1000 gives
  // 256 and 255 gives 255. What decides whether there is a tail at all is x_count, since a segment
  // that has not sounded leaves no click to cover.
  const HandOverCase cases[] = {
      {100, 5, 100}, {1000, 5, 256}, {256, 5, 256}, {255, 5, 255}, {1, 5, 1},
      {100, 0, -1},  // never sounded: nothing to fade out
  };
  host.send(x, "interrupt", {1});
  host.sendFloat(x, 1);
  for (const auto &c : cases) {
    SCOPED_TRACE("remaining " + std::to_string(c.remaining) + ", count " + std::to_string(c.count));
    host.clearEvents();
    markTail();
    // The playing segment is written straight into the record, with a speed and gain unlike those
    // of the new pair. The tail must receive 1.5 and 0.8, which means they are copied before the
    // new segment replaces them with 1 and 1.
    x->x_remaining = c.remaining;
    x->x_count = c.count;
    x->x_lastindex = 4321;
    x->x_segspeed = 1.5f;
    x->x_gain = 0.8f;
    host.sendList(x, {1000, 5000}, 1);
    if (c.fadeleft < 0) {
      expectTailMarked();
    } else {
      EXPECT_EQ(x->x_fadeleft, c.fadeleft);
      EXPECT_EQ(x->x_fadecount, 0);
      EXPECT_EQ(x->x_fadepos, 69857.0f);  // N + 4321
      EXPECT_EQ(x->x_fadespeed, 1.5f);
      EXPECT_EQ(x->x_fadegain, 0.8f);
    }
    EXPECT_EQ(x->x_startpos, 66536.0f);
    EXPECT_EQ(x->x_remaining, 3999);
    EXPECT_EQ(x->x_count, 0);
    EXPECT_EQ(x->x_segspeed, 1.0f);
    EXPECT_EQ(x->x_gain, 1.0f);
    EXPECT_EQ(reports(), std::vector<t_float>{1});
  }
}

struct InterruptCase {
  float mode;
  int remaining;
  float segspeed;
  bool accepted;
};

TEST_F(CuePoints, InterruptModesDecideWhileASegmentPlays) {
  // Mode 1 always gives way, mode 0 never does while a segment plays, and mode -1 gives way only
  // to a pair that interrupts a backward segment. The direction is that of the playing segment,
  // x_segspeed, not of x_speed, which is 2 in every row.
  const InterruptCase cases[] = {
      {1, 100, 0.5f, true},  {1, 100, -0.5f, true},  {-1, 100, -0.5f, true}, {-1, 100, 0.5f, false},
      {-1, 100, 0, false},   {0, 100, -0.5f, false}, {0, 100, 0.5f, false},
      {0, 0, 0.5f, true},  // nothing plays (a tail may still fade): any mode accepts
      {-1, 0, 0.5f, true},
  };
  host.sendFloat(x, 2);
  for (const auto &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + ", remaining " + std::to_string(c.remaining) + ", speed " +
                 std::to_string(c.segspeed));
    host.clearEvents();
    host.send(x, "interrupt", {c.mode});
    markTail();
    x->x_remaining = c.remaining;
    x->x_count = 9;
    x->x_segspeed = c.segspeed;
    x->x_lastindex = 10;
    // Taken after all fields are set by hand, so that a difference can come only from the cue
    // points.
    const auto before = bytes_of(x);
    host.sendList(x, {2000, 3001}, 1);
    if (c.accepted) {
      // (3001 - 2000 - 1) / 2 = 500, which cannot be confused with the 100 that was left of the
      // old segment.
      EXPECT_EQ(x->x_remaining, 500);
      EXPECT_EQ(x->x_segspeed, 2.0f);
      EXPECT_EQ(reports(), std::vector<t_float>{1});
      if (c.remaining == 0) {
        expectTailMarked();  // a running tail plays on
      } else {
        EXPECT_EQ(x->x_fadeleft, 100);
        EXPECT_EQ(x->x_fadepos, static_cast<float>(kN + 10));
      }
    } else {
      EXPECT_EQ(bytes_of(x), before);
      EXPECT_TRUE(reports().empty());
    }
  }
  EXPECT_TRUE(host.console().empty());
}

TEST_F(CuePoints, OnlyTheLastOfTwoPairsBeforeABlockSounds) {
  std::vector<t_float> ramp(65537);
  // Each element holds its own index, so the output shows directly which position was read. Whole
  // numbers up to 65536 are exact in a float, and at speed 1 and gain 1 the samples can be
  // compared without a tolerance.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<t_float>(i);
  host.setArrayValues("ring", ramp);
  host.send(x, "interrupt", {1});
  host.sendFloat(x, 1);
  host.sendList(x, {1000, 5000}, 1);
  host.sendList(x, {2000, 2600}, 1);
  EXPECT_EQ(x->x_remaining, 599);
  EXPECT_EQ(x->x_startpos, 67536.0f);
  EXPECT_EQ(x->x_fadeleft, 0);  // the first segment never sounded: no tail
  EXPECT_EQ(reports(), (std::vector<t_float>{1, 1}));
  host.tick();
  const auto block = host.lastBlock(x);
  for (int j = 0; j < 64; ++j) ASSERT_EQ(block[static_cast<std::size_t>(j)], 2000.0f + static_cast<float>(j)) << j;
}

// ---- no allocation on the audio path ---------------------------------------------------------

class QuietAudioPath : public Records, public ::testing::WithParamInterface<int> {};

// Silence, an attack (a start), a second attack once the hold is over and before the envelope
// has decayed (an attack while recording), then silence until the end by silence, into a ring
// small enough to wrap.
TEST_P(QuietAudioPath, RecordingWithAttacksAllocatesNothingInBlocks) {
  const int n = GetParam();
  host.createArray("ring", 4097);
  auto *x = host.create<t_kerfgrab_tilde>("kerfgrab~", "ring");
  host.dspOn(n, 44100);
  const auto gap = static_cast<int>(std::ceil(3528.0 / n));  // 80 ms: past the hold of 1/14 s
  ASSERT_GT(gap, x->x_holdblocks);
  const auto silence = constant_block(n, 0);
  auto block = [&](const std::vector<t_sample> &b) {
    host.setInput(x, b);
    host.tick();
  };
  for (int b = 0; b < std::max(2, 4410 / n); ++b) block(silence);
  block(burst(n));
  EXPECT_EQ(x->x_recording, 1);
  for (int b = 1; b < gap; ++b) block(silence);
  EXPECT_EQ(x->x_recording, 1);
  block(burst(n));
  for (int b = 0; b < static_cast<int>(std::ceil(13230.0 / n)); ++b) block(silence);  // 300 ms
  EXPECT_EQ(x->x_recording, 0);

  std::vector<std::pair<int, t_float>> reports;
  for (const OutletEvent &e : host.events(x))
    if (e.outlet < 3) reports.push_back({e.outlet, e.value});  // the pairs on the fourth aside
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[0], (std::pair<int, t_float>{0, 0}));  // the start, at the creation's position
  EXPECT_EQ(reports[1], (std::pair<int, t_float>{2, 1}));
  EXPECT_EQ(reports[2].first, 0);                          // the attack while recording
  EXPECT_EQ(reports[3], (std::pair<int, t_float>{2, 1}));
  EXPECT_EQ(reports[4].first, 1);                          // the end
  EXPECT_EQ(reports[4].second, static_cast<t_float>(x->x_writepos));
  EXPECT_EQ(reports[5], (std::pair<int, t_float>{2, 0}));
  for (const OutletEvent &e : host.events(x)) EXPECT_EQ(e.phase, Phase::Clock);

  EXPECT_EQ(host.allocationsInBlocks().getbytes, 0);
  EXPECT_EQ(host.allocationsInBlocks().resizebytes, 0);
  EXPECT_EQ(host.allocationsInBlocks().freebytes, 0);
  // creation (look-back buffer, memory), and dsp when n is not 64
  EXPECT_EQ(host.allocations().getbytes, n == 64 ? 2 : 3);
}

// A segment, interrupted by a short second one, so that its 256-sample tail outlasts the new
// segment; the end report, when the tail is done, answered at once from inside the block routine
// with a third pair, which plays to its own end.
TEST_P(QuietAudioPath, PlayingWithATailAllocatesNothingInBlocks) {
  const int n = GetParam();
  host.createArray("ring", 4097);
  std::vector<t_float> wave(4097);
  for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<t_float>(std::sin(0.01 * static_cast<double>(i)));
  host.setArrayValues("ring", wave);
  auto *x = host.create<t_kerfvoice_tilde>("kerfvoice~", "ring");
  host.dspOn(n, 44100);
  host.send(x, "interrupt", {1});
  host.sendFloat(x, 1);
  int answered = 0;
  host.onOutlet(x, 1, [&](t_float f) {
    // Only the first end report is answered. Without the counter the end of the third segment
    // would start yet another one, and the sequence would not stop at five events.
    if (f == 0 && answered++ == 0) host.sendList(x, {300, 400}, 1);
  });
  host.sendList(x, {0, 4000}, 1);  // 3999 samples
  host.tick();
  host.sendList(x, {100, 150}, 1);  // 49 samples; the first hands over 256
  // The first tick played n of 3999 samples, so even with n = 1024 there are 2975 left and the
  // tail gets its full 256. At speed 1 from 0 the last index read was n - 1, which gives the
  // position 4096 + n - 1 below.
  EXPECT_EQ(x->x_fadeleft, 256);
  EXPECT_EQ(x->x_fadepos, static_cast<float>(4096 + n - 1));
  // The limit of 4000 ticks ends the loop if a report never comes; the count check below then
  // fails instead of the test hanging.
  for (int t = 0; t < 4000 && host.events(x, 1).size() < 5; ++t) host.tick();

  const auto events = host.events(x, 1);
  ASSERT_EQ(events.size(), 5u);
  const long first_end = static_cast<long>(std::ceil(256.0 / n));  // the tail outlasts the segment
  const long second_end = first_end + static_cast<long>(std::ceil(99.0 / n));
  const t_float values[] = {1, 1, 0, 1, 0};
  // Ticks count from 0, and a message sent before the first one carries -1. With n = 64 the tail
  // fills ticks 1 to 4, so the end and its answer fall on 4; the third pair has 400 - 300 - 1 = 99
  // samples, needs two blocks and ends on 6.
  const long ticks[] = {-1, 0, first_end, first_end, second_end};
  // The end reports come from the player's clock right after the block; the answer is a message.
  const Phase phases[] = {Phase::Message, Phase::Message, Phase::Clock, Phase::Message, Phase::Clock};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].value, values[i]) << i;
    EXPECT_EQ(events[i].tick, ticks[i]) << i;
    EXPECT_EQ(events[i].phase, phases[i]) << i;
  }
  EXPECT_EQ(x->x_remaining, 0);
  EXPECT_EQ(x->x_fadeleft, 0);
  EXPECT_EQ(host.allocations().getbytes, 0);
  EXPECT_EQ(host.allocations().resizebytes, 0);
}

// The lengths lie on both sides of the sizes that matter: with 8 the 49-sample segment and the
// tail spread over many blocks, with 1024 both end inside one, and 64 is the recorder's initial
// length. The names are prefixed with a letter and hold only letters and digits, which gtest
// requires.
INSTANTIATE_TEST_SUITE_P(BlockLengths, QuietAudioPath, ::testing::Values(8, 64, 512, 1024),
                         [](const ::testing::TestParamInfo<int> &p) { return "n" + std::to_string(p.param); });

}  // namespace
