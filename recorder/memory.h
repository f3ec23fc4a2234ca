// The recorder's memory of its segments: the (start, length) of each segment it recorded, newest
// first, for as long as every sample of it is intact in the ring.
//
// A segment is the stretch of ring indices [start, start + length) (modulo N) from its reported
// start to the next position reported after it: the next segment's start, or the end of the
// recording. The first segment of a recording begins with the faded-in block before the attack.
// The memory drops a segment the moment any write of the recorder touches one of its samples
// (a recording block, the fade-in and attack block of a start, the window of an attack while
// recording). A segment only enters the memory whole: one longer than the ring has overwritten its
// own beginning and is never remembered.
//
// The ring is written front to back, so the segments lie in the ring in the order they were
// recorded, the oldest just ahead of the write position: a recording block can only reach the
// oldest. The rarer writes that may land elsewhere (the window of an attack) are checked against
// every segment. Nothing here allocates but memory_reserve, which runs in a message method.
#pragma once

namespace kerf {

constexpr int kMemoryDefault = 1024;   // segments a recorder remembers unless told otherwise
constexpr int kMemoryMax = 65536;      // the most it can be told to remember

struct t_segment {
  int start;
  int length;
};

// A bounded ring of segments: slots[head] is the newest, the count before it (modulo capacity)
// the older ones. Plain memory in the recorder's record; all zero is an empty memory of no room.
struct t_memory {
  t_segment *slots;
  int capacity;
  int count;
  int head;
};

// Gives the memory room for `capacity` segments (0 ... kMemoryMax), keeping the newest that fit.
// False, with the memory left as it was, when the room cannot be had.
bool memory_reserve(t_memory &m, int capacity);
void memory_free(t_memory &m);

// Remembers a segment as the newest; when the memory is full the oldest goes.
void memory_add(t_memory &m, int start, int length);
void memory_clear(t_memory &m);

// Segment k, 0 the newest; false when there is none.
bool memory_get(const t_memory &m, int k, t_segment &seg);

// The writes of the recorder to `count` ring indices from `start` on (modulo ringsize): every
// segment touching one is dropped. memory_write_ahead is for writes at the write position, which
// can only reach the oldest segments; memory_write_anywhere checks every segment.
void memory_write_ahead(t_memory &m, int start, int count, int ringsize);
void memory_write_anywhere(t_memory &m, int start, int count, int ringsize);

// The ring's length changed from one binding to the next (positions keep their indices, the
// array its content): kept are the segments that lay in the old ring without wrapping and lie
// whole inside the new one; when the write position is no longer inside it the recorder writes on from another index
// amid them, and all are forgotten. Returns the count dropped.
int memory_refit(t_memory &m, int oldringsize, int newringsize, int writepos);

// True when [a, a + alen) and [b, b + blen) (modulo ringsize, lengths 1 ... ringsize) share an index.
inline bool ring_spans_meet(int a, int alen, int b, int blen, int ringsize) {
  const int mask = ringsize - 1;
  return ((b - a) & mask) < alen || ((a - b) & mask) < blen;
}

}  // namespace kerf
