/*
 * Stores segments in a circular array where only the newest slot and a count are tracked, and each
 * older slot is derived from those two. Room must be reserved first: with no capacity, adding does
 * nothing. Losing the oldest segments just lowers the count, while dropping from the middle
 * repacks the survivors so that they stay contiguous and in order.
 */
#include "recorder/memory.h"

#include <cstddef>

#include "m_pd.h"

namespace kerf {

namespace {

size_t slot_bytes(int capacity) { return static_cast<size_t>(capacity) * sizeof(t_segment); }

// The slot of segment k (0 the newest).
int slot_of(const t_memory &m, int k) {
  // Needs 0 <= k < count, so one wrap is enough: capacity 4, head 1, k 3 gives -2, then slot 2.
  int i = m.head - k;
  if (i < 0) i += m.capacity;
  return i;
}

// Keeps the segments for which keep() holds, in their order.
template <typename Keep>
int memory_keep(t_memory &m, Keep keep) {
  int kept = 0;
  // From the oldest to the newest, packing the kept ones towards the oldest's slot.
  const int oldest = m.count ? slot_of(m, m.count - 1) : 0;
  for (int k = m.count - 1; k >= 0; --k) {
    // Copied out before the write below; the packing slot never overtakes the one being read, so
    // no unread segment is lost.
    const t_segment seg = m.slots[slot_of(m, k)];
    if (!keep(seg)) continue;
    m.slots[(oldest + kept) % m.capacity] = seg;
    ++kept;
  }
  const int dropped = m.count - kept;
  m.count = kept;
  if (kept) m.head = (oldest + kept - 1) % m.capacity;
  return dropped;
}

}  // namespace

bool memory_reserve(t_memory &m, int capacity) {
  if (capacity < 0) capacity = 0;
  if (capacity > kMemoryMax) capacity = kMemoryMax;
  if (capacity == m.capacity) return true;
  t_segment *slots = nullptr;
  if (capacity > 0) {
    slots = static_cast<t_segment *>(getbytes(slot_bytes(capacity)));
    if (!slots) return false;
  }
  const int count = m.count < capacity ? m.count : capacity;
  // The newest `count`, oldest first from slot 0.
  for (int k = 0; k < count; ++k) slots[count - 1 - k] = m.slots[slot_of(m, k)];
  if (m.slots) freebytes(m.slots, slot_bytes(m.capacity));
  m.slots = slots;
  m.capacity = capacity;
  m.count = count;
  m.head = count ? count - 1 : 0;
  return true;
}

void memory_free(t_memory &m) {
  if (m.slots) freebytes(m.slots, slot_bytes(m.capacity));
  m = t_memory{};
}

void memory_add(t_memory &m, int start, int length) {
  if (m.capacity == 0) return;
  // In a full memory this lands on the oldest slot, which is overwritten while the count stays
  // put.
  m.head = m.count ? (m.head + 1) % m.capacity : 0;
  m.slots[m.head] = t_segment{start, length};
  if (m.count < m.capacity) ++m.count;
}

void memory_clear(t_memory &m) {
  m.count = 0;
  m.head = 0;
}

bool memory_get(const t_memory &m, int k, t_segment &seg) {
  if (k < 0 || k >= m.count) return false;
  seg = m.slots[slot_of(m, k)];
  return true;
}

void memory_write_ahead(t_memory &m, int start, int count, int ringsize) {
  while (m.count) {
    const t_segment &oldest = m.slots[slot_of(m, m.count - 1)];
    if (!ring_spans_meet(start, count, oldest.start, oldest.length, ringsize)) return;
    --m.count;
  }
}

void memory_write_anywhere(t_memory &m, int start, int count, int ringsize) {
  memory_keep(m, [&](const t_segment &seg) {
    return !ring_spans_meet(start, count, seg.start, seg.length, ringsize);
  });
}

int memory_refit(t_memory &m, int oldringsize, int newringsize, int writepos) {
  if (writepos < 0 || writepos >= newringsize) {
    const int dropped = m.count;
    memory_clear(m);
    return dropped;
  }
  const int fits = oldringsize < newringsize ? oldringsize : newringsize;
  return memory_keep(m, [&](const t_segment &seg) {
    // Subtracting avoids overflow in start + length, and a start at or past the limit fails too.
    // Shrinking from 1024 to 512, start 500 with length 12 stays, length 13 goes.
    return seg.start >= 0 && seg.length > 0 && seg.length <= fits - seg.start;
  });
}

}  // namespace kerf
