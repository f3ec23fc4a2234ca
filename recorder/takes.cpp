/*
 * Saves the recorded segments of a set of ring arrays to a WAV file and loads such a file back
 * into the rings. Writing joins the segments from the highest memory index down to 0, notes where
 * each one starts in a cue point and a label, and builds the file under a temporary name that is
 * renamed once complete. Reading first scans the chunks and checks format, channels and rate, then
 * turns the cue points into segments, and changes the rings only after every check and the whole
 * sample read have succeeded. Both directions report failure as false plus a text in the caller's
 * error buffer.
 */
#include "recorder/takes.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/flush.h"

namespace kerf {

namespace {

constexpr int kFormatPcm = 1;
constexpr int kFormatFloat = 3;
constexpr int kFormatExtensible = 0xFFFE;
constexpr int kFramesPerBuffer = 4096;
constexpr int kLabelMax = 64;

// Little-endian fields into a byte buffer.
struct Bytes {
  // The write position, which moves on with each field; nothing checks bounds, so the buffer must
  // be large enough for the fields put in it.
  unsigned char *p;
  void u16(unsigned v) {
    *p++ = v & 0xFF;
    *p++ = (v >> 8) & 0xFF;
  }
  void u32(uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  void id(const char *four) {
    std::memcpy(p, four, 4);
    p += 4;
  }
};

// Returned unsigned so that get32 can shift the upper half left by 16 without running into a sign
// bit.
uint32_t get16(const unsigned char *p) { return p[0] | (p[1] << 8); }
uint32_t get32(const unsigned char *p) { return get16(p) | (get16(p + 2) << 16); }

// One sample as the file holds it: float exactly, PCM rounded and clipped.
void put_sample(unsigned char *p, float v, int bytes) {
  if (bytes == 4) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    Bytes{p}.u32(u);
    return;
  }
  // Full scale is 2^15 for two bytes and 2^23 otherwise, so the byte count passed in should be 2,
  // 3 or 4.
  const double scale = bytes == 2 ? 32768.0 : 8388608.0;
  // Halves round upwards. In 16 bits 0.5 gives 16384, while 1.0 gives 32768 and is clipped to
  // 32767 below, as the positive side has one step less.
  double q = std::floor(static_cast<double>(v) * scale + 0.5);
  if (!(q >= -scale)) q = -scale;   // NaN too
  if (q > scale - 1) q = scale - 1;
  const uint32_t s = static_cast<uint32_t>(static_cast<int32_t>(q));
  for (int i = 0; i < bytes; ++i) p[i] = (s >> (8 * i)) & 0xFF;
}

// The inverse of put_sample for float and for PCM of 2 to 4 bytes, with PCM scaled to -1 up to
// just below 1.
float get_sample(const unsigned char *p, int format, int bytes) {
  if (format == kFormatFloat) {
    const uint32_t u = get32(p);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
  }
  uint32_t u = 0;
  for (int i = 0; i < bytes; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
  // Moving the sample to the top of the word and back copies its sign bit downwards: the 16-bit
  // value 0x8000 is shifted by 16 both ways, becomes -32768 and is returned as -1.0.
  const int shift = 32 - 8 * bytes;
  const int32_t s = static_cast<int32_t>(u << shift) >> shift;
  return static_cast<float>(static_cast<double>(s) / std::ldexp(1.0, 8 * bytes - 1));
}

// The label of segment `number` (from 1), its length without the terminating 0.
int label_of(char *text, int number, int position) {
  // The longest text two ints can give is well below kLabelMax, so the returned length is that of
  // the text really stored.
  return std::snprintf(text, kLabelMax, "segment %d, ring %d", number, position);
}

void say(char *error, int size, const char *text) { std::snprintf(error, static_cast<size_t>(size), "%s", text); }
void say_errno(char *error, int size) { say(error, size, std::strerror(errno)); }

// A new file beside `path` for the write; its name in `temp` (MAXPDSTRING + 8 bytes).
std::FILE *open_beside(const char *path, char *temp) {
#ifdef _WIN32
  std::snprintf(temp, MAXPDSTRING + 8, "%s.part", path);
  // The "x" makes the open fail when the name exists already, instead of overwriting that file.
  return std::fopen(temp, "wbx");
#else
  // The file lies in the directory of the target so that the later rename stays within one file
  // system. The suffix and the terminating 0 take the 8 bytes beyond MAXPDSTRING.
  std::snprintf(temp, MAXPDSTRING + 8, "%s.XXXXXX", path);
  const int fd = mkstemp(temp);
  if (fd < 0) return nullptr;
  std::FILE *f = fdopen(fd, "wb");
  if (!f) close(fd);
  return f;
#endif
}

// The bytes of both chunks after the data, their headers included.
uint32_t cues_bytes(const t_memory &m) {
  // The cue header (8), the count (4) and 24 bytes a point, then the LIST header (8) and "adtl"
  // (4). This must match what write_cues puts out, as the RIFF size is computed from it before
  // anything is written.
  uint32_t bytes = 8 + 4 + 24 * static_cast<uint32_t>(m.count) + 8 + 4;
  char text[kLabelMax];
  for (int i = 0; i < m.count; ++i) {
    t_segment seg;
    memory_get(m, m.count - 1 - i, seg);
    // The terminating 0 counts as part of the label, and an odd length gets a pad byte. "segment
    // 1, ring 0" is 17 characters, so 18 with the 0 and 30 bytes with the 12 in front.
    const int len = label_of(text, i + 1, seg.start) + 1;
    bytes += 12 + static_cast<uint32_t>(len + (len & 1));
  }
  return bytes;
}

// The segments after the data: the cue chunk and the LIST/adtl chunk of labels.
bool write_cues(std::FILE *f, const t_memory &m) {
  unsigned char b[24 + kLabelMax + 16];
  const int count = m.count;
  // The size field of LIST leaves out its own 8-byte header but includes "adtl": with one segment
  // labelled "segment 1, ring 0" the total is 78 and this is 78 - 44 = 34.
  const uint32_t adtl = cues_bytes(m) - (8 + 4 + 24 * static_cast<uint32_t>(count) + 8);
  char text[kLabelMax];
  Bytes w{b};
  w.id("cue ");
  w.u32(4 + 24 * static_cast<uint32_t>(count));
  w.u32(static_cast<uint32_t>(count));
  bool ok = std::fwrite(b, 1, 12, f) == 12;
  uint32_t at = 0;
  for (int i = 0; ok && i < count; ++i) {
    t_segment seg;
    // The same order as the sample loop in take_write; otherwise the running sum `at` would not
    // point at the segment's first frame.
    memory_get(m, count - 1 - i, seg);
    w = Bytes{b};
    w.u32(static_cast<uint32_t>(i + 1));   // its name
    w.u32(at);                              // position in the play order
    w.id("data");
    w.u32(0);
    w.u32(0);
    w.u32(at);                              // the frame within the data
    ok = std::fwrite(b, 1, 24, f) == 24;
    at += static_cast<uint32_t>(seg.length);
  }
  w = Bytes{b};
  w.id("LIST");
  w.u32(adtl);
  w.id("adtl");
  ok = ok && std::fwrite(b, 1, 12, f) == 12;
  for (int i = 0; ok && i < count; ++i) {
    t_segment seg;
    memory_get(m, count - 1 - i, seg);
    const int len = label_of(text, i + 1, seg.start) + 1;
    w = Bytes{b};
    w.id("labl");
    // The size covers the cue name and the text with its 0, but not the pad byte, as RIFF
    // requires.
    w.u32(static_cast<uint32_t>(4 + len));
    w.u32(static_cast<uint32_t>(i + 1));
    std::memcpy(w.p, text, static_cast<size_t>(len));
    w.p += len;
    if (len & 1) *w.p++ = 0;
    const size_t size = static_cast<size_t>(w.p - b);
    ok = std::fwrite(b, 1, size, f) == size;
  }
  return ok;
}

}  // namespace

// Expects `ringsize` to be a power of two and `bytes` to be 2, 3 or 4, where 4 selects float. With
// no segments it still writes a valid file with empty data.
bool take_write(const char *path, t_word *const *rings, int nchans, int ringsize, const t_memory &m,
                int bytes, int rate, char *error, int errorsize) {
  uint64_t frames = 0;
  for (int k = 0; k < m.count; ++k) {
    t_segment seg;
    memory_get(m, k, seg);
    frames += static_cast<uint64_t>(seg.length);
  }
  const size_t framebytes = static_cast<size_t>(nchans) * static_cast<size_t>(bytes);
  const uint64_t databytes = frames * framebytes;
  // Tested in 64 bits before the sizes are narrowed to the 32-bit fields of the header. The 64
  // bytes a segment leave room for its cue point and label.
  if (databytes + 64 * (static_cast<uint64_t>(m.count) + 4) > 0xFFFFFFF0u) {
    say(error, errorsize, "too long for a WAV file");
    return false;
  }
  const bool isfloat = bytes == 4;
  // Chunks start at even offsets: 5 mono frames of 24 bits are 15 bytes and need one more. The
  // RIFF size counts that byte, the data size does not.
  const uint32_t pad = static_cast<uint32_t>(databytes & 1);
  const uint32_t fmtbytes = 8 + 16 + (isfloat ? 12 : 0);
  unsigned char head[64];
  Bytes w{head};
  w.id("RIFF");
  w.u32(static_cast<uint32_t>(4 + fmtbytes + 8 + databytes + pad + cues_bytes(m)));
  w.id("WAVE");
  w.id("fmt ");
  w.u32(16);
  w.u16(isfloat ? kFormatFloat : kFormatPcm);
  w.u16(static_cast<unsigned>(nchans));
  w.u32(static_cast<uint32_t>(rate));
  w.u32(static_cast<uint32_t>(rate) * static_cast<uint32_t>(framebytes));
  w.u16(static_cast<unsigned>(framebytes));
  w.u16(static_cast<unsigned>(8 * bytes));
  if (isfloat) {
    w.id("fact");
    w.u32(4);
    w.u32(static_cast<uint32_t>(frames));
  }
  w.id("data");
  w.u32(static_cast<uint32_t>(databytes));
  const size_t headbytes = static_cast<size_t>(w.p - head);

  const size_t bufbytes = kFramesPerBuffer * framebytes;
  unsigned char *buf = static_cast<unsigned char *>(getbytes(bufbytes));
  if (!buf) {
    say(error, errorsize, "no memory to write it");
    return false;
  }
  char temp[MAXPDSTRING + 8];
  std::FILE *f = open_beside(path, temp);
  if (!f) {
    say_errno(error, errorsize);
    freebytes(buf, bufbytes);
    return false;
  }
  bool ok = std::fwrite(head, 1, headbytes, f) == headbytes;
  const int mask = ringsize - 1;
  for (int k = m.count - 1; ok && k >= 0; --k) {
    t_segment seg;
    memory_get(m, k, seg);
    for (int done = 0; ok && done < seg.length;) {
      const int count = seg.length - done < kFramesPerBuffer ? seg.length - done : kFramesPerBuffer;
      for (int j = 0; j < count; ++j) {
        // The mask wraps a segment that runs over the end of the ring: with a ring of 8, start 6
        // and length 4 it reads 6, 7, 0, 1.
        const int i = (seg.start + done + j) & mask;
        for (int c = 0; c < nchans; ++c)
          put_sample(buf + static_cast<size_t>(j) * framebytes + static_cast<size_t>(c * bytes), rings[c][i].w_float,
                     bytes);
      }
      ok = std::fwrite(buf, framebytes, static_cast<size_t>(count), f) == static_cast<size_t>(count);
      done += count;
    }
  }
  freebytes(buf, bufbytes);
  const unsigned char zero = 0;
  if (pad) ok = ok && std::fwrite(&zero, 1, 1, f) == 1;
  ok = ok && write_cues(f, m);
  ok = ok && std::fflush(f) == 0;
#ifndef _WIN32
  // The contents go to the disk before the rename, so that a crash cannot leave the final name on
  // a file whose data was not yet stored.
  ok = ok && fsync(fileno(f)) == 0;
#endif
  // Taken before fclose and remove, which may change errno.
  if (!ok) say_errno(error, errorsize);
  // fclose runs whatever happened before, but its error is reported only when it is the first.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    say_errno(error, errorsize);
  }
#ifdef _WIN32
  // On Windows rename does not replace an existing file. The result is ignored because there may
  // be no file at `path` yet.
  if (ok) std::remove(path);
#endif
  if (ok && std::rename(temp, path) != 0) {
    ok = false;
    say_errno(error, errorsize);
  }
  if (!ok) std::remove(temp);
  return ok;
}

namespace {

struct Wav {
  // `bytes` is per sample of one channel, the bit count rounded up to whole bytes.
  int format, channels, rate, bytes;
  long data;             // offset of the samples, -1 without a data chunk
  uint64_t databytes;    // as many as the file holds
  long cues;             // offset of the cue points, -1 without a cue chunk
  uint32_t cuecount;     // as many as the chunk holds
};

bool read_at(std::FILE *f, long at, unsigned char *p, size_t n) {
  return std::fseek(f, at, SEEK_SET) == 0 && std::fread(p, 1, n, f) == n;
}

// The chunks of a RIFF/WAVE file, each held against the file's length: a chunk that claims more
// than the file holds ends the walk (a cut data chunk gives the frames it has).
bool scan(std::FILE *f, Wav &w, char *error, int errorsize) {
  w = Wav{0, 0, 0, 0, -1, 0, -1, 0};
  if (std::fseek(f, 0, SEEK_END) != 0) {
    say_errno(error, errorsize);
    return false;
  }
  const long size = std::ftell(f);
  unsigned char h[12];
  if (size < 12 || !read_at(f, 0, h, 12) || std::memcmp(h, "RIFF", 4) || std::memcmp(h + 8, "WAVE", 4)) {
    say(error, errorsize, "not a WAV file");
    return false;
  }
  bool fmt = false;
  long at = 12;
  while (at >= 12 && at <= size - 8) {
    unsigned char c[8];
    if (!read_at(f, at, c, 8)) break;
    const uint64_t len = get32(c + 4);
    const long body = at + 8;
    const uint64_t room = static_cast<uint64_t>(size - body);
    if (!std::memcmp(c, "data", 4)) {
      w.data = body;
      // A data chunk is handled before the length test so that a cut one still counts: with 956
      // bytes left in the file, a claim of 4000 becomes 956.
      w.databytes = len < room ? len : room;
    } else if (len > room) {
      break;
    } else if (!std::memcmp(c, "fmt ", 4)) {
      unsigned char b[40] = {};
      if (len < 16 || !read_at(f, body, b, len < 40 ? static_cast<size_t>(len) : 40)) {
        say(error, errorsize, "damaged format chunk");
        return false;
      }
      w.format = static_cast<int>(get16(b));
      w.channels = static_cast<int>(get16(b + 2));
      w.rate = static_cast<int>(get32(b + 4) & 0x7FFFFFFF);
      w.bytes = static_cast<int>((get16(b + 14) + 7) / 8);
      // In the extensible layout the real format code is the first two bytes of the subformat at
      // offset 24.
      if (w.format == kFormatExtensible && len >= 40) w.format = static_cast<int>(get16(b + 24));
      fmt = true;
    } else if (!std::memcmp(c, "cue ", 4) && len >= 4) {
      unsigned char n4[4];
      if (!read_at(f, body, n4, 4)) break;
      const uint64_t most = (len - 4) / 24;
      w.cues = body + 4;
      // The claimed count is held to what the chunk has room for: 100 bytes hold (100 - 4) / 24 =
      // 4 points, even if it claims 1000.
      w.cuecount = static_cast<uint32_t>(get32(n4) < most ? get32(n4) : most);
    }
    // Odd chunks are followed by a pad byte. With the length held to the room left, the walk
    // passes the end of the file by one byte at most.
    const uint64_t step = (len < room ? len : room) + (len & 1);
    at = body + static_cast<long>(step);
  }
  // Checked after the walk, so the chunks may come in any order.
  if (!fmt || w.data < 0) {
    say(error, errorsize, fmt ? "no data chunk" : "no format chunk");
    return false;
  }
  const bool pcm = w.format == kFormatPcm && w.bytes >= 2 && w.bytes <= 4;
  const bool flt = w.format == kFormatFloat && w.bytes == 4;
  if (!pcm && !flt) {
    say(error, errorsize, "sample format not 16, 24 or 32-bit PCM or 32-bit float");
    return false;
  }
  return true;
}

// Compares instead of subtracting, since the difference of two 32-bit unsigned frames may not fit
// an int.
int by_frame(const void *a, const void *b) {
  const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

// Each array needs ringsize + 1 elements. `out` is overwritten at once, so it must not still own
// segments from an earlier read; after success the caller releases it with take_read_free.
bool take_read(const char *path, t_word *const *rings, int nchans, int ringsize, int rate,
               TakeRead &out, char *error, int errorsize) {
  out = TakeRead{};
  std::FILE *f = std::fopen(path, "rb");
  if (!f) {
    say_errno(error, errorsize);
    return false;
  }
  Wav w;
  bool ok = scan(f, w, error, errorsize);
  if (ok && w.channels != nchans) {
    std::snprintf(error, static_cast<size_t>(errorsize), "%d channels for %d arrays", w.channels, nchans);
    ok = false;
  }
  if (ok && w.rate != rate) {
    std::snprintf(error, static_cast<size_t>(errorsize), "sample rate %d, Pd runs at %d", w.rate, rate);
    ok = false;
  }
  const size_t framebytes = ok ? static_cast<size_t>(nchans) * static_cast<size_t>(w.bytes) : 1;
  const uint64_t frames = ok ? w.databytes / framebytes : 0;
  // Frames beyond the ring are not loaded, and an incomplete last frame was already lost in the
  // division.
  const int load = static_cast<int>(frames < static_cast<uint64_t>(ringsize) ? frames : static_cast<uint64_t>(ringsize));

  // The cue points within the data, in order, each once; none is one at 0.
  const size_t cuebytes = (static_cast<size_t>(w.cuecount) + 1) * sizeof(uint32_t);
  // There is one entry more than cue points, which holds the 0 put in when the file has none that
  // can be used.
  uint32_t *cues = ok ? static_cast<uint32_t *>(getbytes(cuebytes)) : nullptr;
  int ncues = 0;
  if (ok && !cues) {
    say(error, errorsize, "no memory for its cue points");
    ok = false;
  }
  for (uint32_t i = 0; ok && i < w.cuecount; ++i) {
    unsigned char b[4];
    // The last field of a 24-byte point, the frame within the data, as write_cues stores it. A
    // failed read ends the list but keeps the points found so far.
    if (!read_at(f, w.cues + 24 * static_cast<long>(i) + 20, b, 4)) break;
    if (get32(b) < frames) cues[ncues++] = get32(b);
  }
  if (ok) {
    std::qsort(cues, static_cast<size_t>(ncues), sizeof(uint32_t), by_frame);
    int unique = 0;
    // After sorting, equal points are neighbours: 500, 0, 500 becomes 0, 500. This also keeps
    // empty segments out.
    for (int i = 0; i < ncues; ++i)
      if (unique == 0 || cues[unique - 1] != cues[i]) cues[unique++] = cues[i];
    ncues = unique;
    if (ncues == 0 && frames > 0) cues[ncues++] = 0;
    if (ncues > 0) {
      out.segments = static_cast<t_segment *>(getbytes(static_cast<size_t>(ncues) * sizeof(t_segment)));
      // Kept apart from `count`, which is lower when segments are dropped, because freebytes needs
      // the allocated size.
      out.capacity = ncues;
      if (!out.segments) {
        say(error, errorsize, "no memory for its segments");
        ok = false;
      }
    }
  }
  // Segments: from each cue point to the next, the last to the end; those that fit the ring and
  // are shorter than it.
  for (int i = 0; ok && i < ncues; ++i) {
    // With a ring of 1024, 3000 frames and cues at 0, 500, 1024 and 2000, the first two segments
    // are kept and the other two dropped. One segment filling all 1024 is dropped as well.
    const uint64_t end = i + 1 < ncues ? cues[i + 1] : frames;
    if (end <= static_cast<uint64_t>(ringsize) && end - cues[i] < static_cast<uint64_t>(ringsize))
      out.segments[out.count++] = t_segment{static_cast<int>(cues[i]), static_cast<int>(end - cues[i])};
    else
      ++out.dropped;
  }
  if (cues) freebytes(cues, cuebytes);

  // The samples, read whole before a ring is touched.
  const size_t loadbytes = static_cast<size_t>(load) * framebytes;
  unsigned char *data = ok && load > 0 ? static_cast<unsigned char *>(getbytes(loadbytes)) : nullptr;
  if (ok && load > 0 && !data) {
    say(error, errorsize, "no memory to read it");
    ok = false;
  }
  if (ok && load > 0 && !read_at(f, w.data, data, loadbytes)) {
    say(error, errorsize, "cannot read its samples");
    ok = false;
  }
  std::fclose(f);
  if (ok) {
    for (int j = 0; j < load; ++j)
      for (int c = 0; c < nchans; ++c)
        rings[c][j].w_float = flushed(get_sample(data + static_cast<size_t>(j) * framebytes +
                                                     static_cast<size_t>(c * w.bytes),
                                                 w.format, w.bytes));
    // The element after the ring repeats the first one. Elements from `load` up to the end of the
    // ring keep their old contents, apart from this copy.
    for (int c = 0; c < nchans; ++c) rings[c][ringsize].w_float = rings[c][0].w_float;
    out.frames = load;
  }
  if (data) freebytes(data, loadbytes);
  // Segments may have been allocated before a later step failed; the caller gets an empty result.
  if (!ok) take_read_free(out);
  return ok;
}

// Resetting `out` clears the pointer, so a repeated call frees nothing twice.
void take_read_free(TakeRead &out) {
  if (out.segments) freebytes(out.segments, static_cast<size_t>(out.capacity) * sizeof(t_segment));
  out = TakeRead{};
}

}  // namespace kerf
