// The recorder's memory of segments (recorder/memory.h) on its own: which writes reach a segment
// on a ring that wraps, which segments a new room or a ring of another length keeps, and that the
// order newest first survives all of it. Runs in the host double, which counts the allocations.
#include <gtest/gtest.h>

#include <vector>

#include "hostdouble.h"
#include "recorder/memory.h"

namespace {

using kerf::t_memory;
using kerf::t_segment;

struct Span {
  int start, length;
};

// Every segment, newest first.
std::vector<std::pair<int, int>> all(const t_memory &m) {
  std::vector<std::pair<int, int>> out;
  t_segment seg;
  for (int k = 0; kerf::memory_get(m, k, seg); ++k) out.push_back({seg.start, seg.length});
  return out;
}

class Memory : public ::testing::Test {
 protected:
  kerf::hostdouble::Host host;
  t_memory m{};
  void SetUp() override { ASSERT_TRUE(kerf::memory_reserve(m, 4)); }
  void TearDown() override {
    kerf::memory_free(m);
    EXPECT_EQ(host.liveBytes(), 0u);
  }
};

// Spans on a ring of 16: whether they share an index, worked out by listing the indices.
TEST(RingSpans, MeetExactlyWhenTheyShareAnIndex) {
  const int N = 16;
  const Span spans[] = {{0, 1}, {15, 1}, {14, 4}, {3, 5}, {8, 8}, {12, 6}, {0, 16}, {7, 1}, {2, 15}};
  for (const Span &a : spans)
    for (const Span &b : spans) {
      bool share = false;
      for (int i = 0; i < a.length; ++i)
        for (int j = 0; j < b.length; ++j) share = share || (a.start + i) % N == (b.start + j) % N;
      EXPECT_EQ(kerf::ring_spans_meet(a.start, a.length, b.start, b.length, N), share)
          << a.start << "+" << a.length << " and " << b.start << "+" << b.length;
    }
}

TEST_F(Memory, FullRoomDropsTheOldestAndSmallerRoomKeepsTheNewest) {
  for (int k = 0; k < 6; ++k) kerf::memory_add(m, 100 * k, 10);
  EXPECT_EQ(all(m), (std::vector<std::pair<int, int>>{{500, 10}, {400, 10}, {300, 10}, {200, 10}}));
  ASSERT_TRUE(kerf::memory_reserve(m, 2));
  EXPECT_EQ(all(m), (std::vector<std::pair<int, int>>{{500, 10}, {400, 10}}));
  ASSERT_TRUE(kerf::memory_reserve(m, 8));
  kerf::memory_add(m, 600, 10);
  EXPECT_EQ(all(m), (std::vector<std::pair<int, int>>{{600, 10}, {500, 10}, {400, 10}}));
  ASSERT_TRUE(kerf::memory_reserve(m, 0));
  kerf::memory_add(m, 700, 10);
  EXPECT_TRUE(all(m).empty());
  host.failAllocations(1);
  EXPECT_FALSE(kerf::memory_reserve(m, 8));  // no room to be had: the memory as it was
  EXPECT_EQ(m.capacity, 0);
}

// Back-to-back segments round a ring of 64, the newest wrapping its end; writes from the write
// position on reach the oldest first, a write anywhere only what it touches.
TEST_F(Memory, WritesForgetWhatTheyTouch) {
  const int N = 64;
  kerf::memory_add(m, 8, 20);    // 8 ... 27
  kerf::memory_add(m, 28, 20);   // 28 ... 47
  kerf::memory_add(m, 48, 24);   // 48 ... 63, 0 ... 7
  kerf::memory_write_ahead(m, 8, 4, N);
  EXPECT_EQ(all(m), (std::vector<std::pair<int, int>>{{48, 24}, {28, 20}}));
  kerf::memory_write_ahead(m, 12, 16, N);  // 12 ... 27: nothing left there
  EXPECT_EQ(all(m).size(), 2u);
  kerf::memory_write_anywhere(m, 60, 2, N);  // inside the newest, which wraps
  EXPECT_EQ(all(m), (std::vector<std::pair<int, int>>{{28, 20}}));
  kerf::memory_add(m, 48, 16);
  kerf::memory_add(m, 0, 8);
  kerf::memory_write_anywhere(m, 40, 10, N);  // 40 ... 49: the oldest and the one after it
  EXPECT_EQ(all(m), (std::vector<std::pair<int, int>>{{0, 8}}));
}

// Another ring length: kept are the segments that did not wrap the old ring and lie inside the new
// one; none when the write position lies outside the new ring.
TEST_F(Memory, ARingOfAnotherLengthKeepsWhatLiesWholeInIt) {
  struct Case {
    int newN, writepos;
    std::vector<std::pair<int, int>> kept;
  };
  const Case cases[] = {
      {128, 20, {{56, 4}, {30, 20}, {4, 6}}},  // grown: the one wrapping 64 goes
      {32, 20, {{4, 6}}},                      // shrunk: what ends by 32
      {32, 40, {}},                            // the write position beyond the new ring
  };
  for (const Case &c : cases) {
    kerf::memory_clear(m);
    kerf::memory_add(m, 4, 6);    // 4 ... 9
    kerf::memory_add(m, 30, 20);  // 30 ... 49
    kerf::memory_add(m, 56, 4);   // 56 ... 59
    kerf::memory_add(m, 60, 8);   // 60 ... 63, 0 ... 3: wraps the ring of 64
    kerf::memory_refit(m, 64, c.newN, c.writepos);
    EXPECT_EQ(all(m), c.kept) << "64 -> " << c.newN << " at " << c.writepos;
  }
}

}  // namespace
