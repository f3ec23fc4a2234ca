#include "recorder/takes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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
constexpr int kFramesPerWrite = 4096;

void put16(std::vector<unsigned char> &b, unsigned v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void put32(std::vector<unsigned char> &b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put_id(std::vector<unsigned char> &b, const char *id) { b.insert(b.end(), id, id + 4); }

uint32_t get16(const unsigned char *p) { return p[0] | (p[1] << 8); }
uint32_t get32(const unsigned char *p) { return get16(p) | (get16(p + 2) << 16); }

// One sample as the file holds it: float exactly, PCM rounded and clipped as Pd's soundfiler does.
void put_sample(unsigned char *p, float v, int bytes) {
  if (bytes == 4) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) p[i] = (u >> (8 * i)) & 0xFF;
    return;
  }
  const double scale = bytes == 2 ? 32768.0 : 8388608.0;
  double q = std::floor(static_cast<double>(v) * scale + 0.5);
  if (!(q >= -scale)) q = -scale;   // NaN too
  if (q > scale - 1) q = scale - 1;
  const int32_t s = static_cast<int32_t>(q);
  for (int i = 0; i < bytes; ++i) p[i] = (static_cast<uint32_t>(s) >> (8 * i)) & 0xFF;
}

float get_sample(const unsigned char *p, int format, int bytes) {
  if (format == kFormatFloat) {
    const uint32_t u = get32(p);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
  }
  uint32_t u = 0;
  for (int i = 0; i < bytes; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
  const int shift = 32 - 8 * bytes;
  const int32_t s = static_cast<int32_t>(u << shift) >> shift;
  return static_cast<float>(static_cast<double>(s) / std::ldexp(1.0, 8 * bytes - 1));
}

std::string label_of(int number, int position) {
  char text[64];
  std::snprintf(text, sizeof text, "segment %d, ring %d", number, position);
  return text;
}

// The header and the chunks after the data: everything but the samples.
struct Layout {
  std::vector<unsigned char> head, tail;
};

Layout layout(const std::vector<t_segment> &segs, int nchans, int bytes, int rate, uint32_t frames) {
  const uint32_t databytes = frames * static_cast<uint32_t>(nchans * bytes);
  Layout l;
  std::vector<unsigned char> &t = l.tail;
  if (databytes & 1) t.push_back(0);
  // cue points: one per segment, at its first frame in the file
  put_id(t, "cue ");
  put32(t, 4 + 24 * static_cast<uint32_t>(segs.size()));
  put32(t, static_cast<uint32_t>(segs.size()));
  uint32_t at = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    put32(t, static_cast<uint32_t>(i + 1));   // its name
    put32(t, at);                              // position in the play order
    put_id(t, "data");
    put32(t, 0);
    put32(t, 0);
    put32(t, at);                              // the frame within the data
    at += static_cast<uint32_t>(segs[i].length);
  }
  std::vector<unsigned char> adtl;
  put_id(adtl, "adtl");
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string text = label_of(static_cast<int>(i + 1), segs[i].start);
    put_id(adtl, "labl");
    put32(adtl, static_cast<uint32_t>(4 + text.size() + 1));
    put32(adtl, static_cast<uint32_t>(i + 1));
    adtl.insert(adtl.end(), text.begin(), text.end());
    adtl.push_back(0);
    if ((text.size() + 1) & 1) adtl.push_back(0);
  }
  put_id(t, "LIST");
  put32(t, static_cast<uint32_t>(adtl.size()));
  t.insert(t.end(), adtl.begin(), adtl.end());

  std::vector<unsigned char> &h = l.head;
  const bool isfloat = bytes == 4;
  put_id(h, "RIFF");
  const uint32_t fmtchunk = 8 + 16 + (isfloat ? 12 : 0);
  put32(h, static_cast<uint32_t>(4 + fmtchunk + 8 + databytes + t.size()));
  put_id(h, "WAVE");
  put_id(h, "fmt ");
  put32(h, 16);
  put16(h, isfloat ? kFormatFloat : kFormatPcm);
  put16(h, static_cast<unsigned>(nchans));
  put32(h, static_cast<uint32_t>(rate));
  put32(h, static_cast<uint32_t>(rate) * static_cast<uint32_t>(nchans * bytes));
  put16(h, static_cast<unsigned>(nchans * bytes));
  put16(h, static_cast<unsigned>(8 * bytes));
  if (isfloat) {
    put_id(h, "fact");
    put32(h, 4);
    put32(h, frames);
  }
  put_id(h, "data");
  put32(h, databytes);
  return l;
}

std::string reason() { return std::strerror(errno); }

// A new file beside `path` for the write, its name in `temp`.
std::FILE *open_beside(const std::string &path, std::string &temp) {
#ifdef _WIN32
  temp = path + ".part";
  return std::fopen(temp.c_str(), "wbx");
#else
  std::vector<char> name(path.begin(), path.end());
  const char suffix[] = ".XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);
  const int fd = mkstemp(name.data());
  if (fd < 0) return nullptr;
  temp = name.data();
  std::FILE *f = fdopen(fd, "wb");
  if (!f) close(fd);
  return f;
#endif
}

}  // namespace

bool take_write(const std::string &path, t_word *const *rings, int nchans, int ringsize,
                const t_memory &m, int bytes, int rate, std::string &error) {
  std::vector<t_segment> segs;
  for (int k = m.count - 1; k >= 0; --k) {
    t_segment seg;
    if (memory_get(m, k, seg)) segs.push_back(seg);
  }
  uint64_t frames = 0;
  for (const t_segment &s : segs) frames += static_cast<uint64_t>(s.length);
  const uint64_t databytes = frames * static_cast<uint64_t>(nchans * bytes);
  if (databytes + 64 * (segs.size() + 2) > 0xFFFFFFF0u) {
    error = "too long for a WAV file";
    return false;
  }
  const Layout l = layout(segs, nchans, bytes, rate, static_cast<uint32_t>(frames));
  std::string temp;
  std::FILE *f = open_beside(path, temp);
  if (!f) {
    error = reason();
    return false;
  }
  bool ok = std::fwrite(l.head.data(), 1, l.head.size(), f) == l.head.size();
  const int mask = ringsize - 1;
  const size_t framebytes = static_cast<size_t>(nchans * bytes);
  std::vector<unsigned char> buf(kFramesPerWrite * framebytes);
  for (const t_segment &s : segs) {
    for (int done = 0; ok && done < s.length;) {
      const int count = s.length - done < kFramesPerWrite ? s.length - done : kFramesPerWrite;
      for (int j = 0; j < count; ++j) {
        const int i = (s.start + done + j) & mask;
        for (int c = 0; c < nchans; ++c)
          put_sample(&buf[j * framebytes + static_cast<size_t>(c * bytes)], rings[c][i].w_float, bytes);
      }
      ok = std::fwrite(buf.data(), framebytes, static_cast<size_t>(count), f) == static_cast<size_t>(count);
      done += count;
    }
  }
  ok = ok && std::fwrite(l.tail.data(), 1, l.tail.size(), f) == l.tail.size();
  ok = ok && std::fflush(f) == 0;
#ifndef _WIN32
  ok = ok && fsync(fileno(f)) == 0;
#endif
  if (!ok) error = reason();
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    error = reason();
  }
#ifdef _WIN32
  if (ok) std::remove(path.c_str());
#endif
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = reason();
  }
  if (!ok) std::remove(temp.c_str());
  return ok;
}

namespace {

struct Wav {
  int format = 0, channels = 0, rate = 0, bytes = 0;
  long data = -1;          // offset of the samples
  uint64_t databytes = 0;  // as many as the file holds
  std::vector<uint32_t> cues;
};

bool read_exact(std::FILE *f, long at, unsigned char *p, size_t n) {
  return std::fseek(f, at, SEEK_SET) == 0 && std::fread(p, 1, n, f) == n;
}

// The chunks of a RIFF/WAVE file, each checked against the file's length.
bool scan(std::FILE *f, Wav &w, std::string &error) {
  if (std::fseek(f, 0, SEEK_END) != 0) {
    error = reason();
    return false;
  }
  const long size = std::ftell(f);
  unsigned char h[12];
  if (size < 12 || !read_exact(f, 0, h, 12) || std::memcmp(h, "RIFF", 4) || std::memcmp(h + 8, "WAVE", 4)) {
    error = "not a WAV file";
    return false;
  }
  bool fmt = false;
  long at = 12;
  while (at + 8 <= size) {
    unsigned char c[8];
    if (!read_exact(f, at, c, 8)) break;
    const uint64_t len = get32(c + 4);
    const long body = at + 8;
    const uint64_t room = static_cast<uint64_t>(size - body);
    if (!std::memcmp(c, "data", 4)) {
      w.data = body;
      w.databytes = len < room ? len : room;   // a truncated file: the frames it holds
    } else if (len > room) {
      break;                                   // a chunk cut short: the rest is not read
    } else if (!std::memcmp(c, "fmt ", 4)) {
      unsigned char b[40] = {};
      if (len < 16 || !read_exact(f, body, b, len < 40 ? len : 40)) {
        error = "damaged format chunk";
        return false;
      }
      w.format = static_cast<int>(get16(b));
      w.channels = static_cast<int>(get16(b + 2));
      w.rate = static_cast<int>(get32(b + 4));
      w.bytes = static_cast<int>(get16(b + 14) + 7) / 8;
      if (w.format == kFormatExtensible && len >= 40) w.format = static_cast<int>(get16(b + 24));
      fmt = true;
    } else if (!std::memcmp(c, "cue ", 4) && len >= 4) {
      unsigned char n4[4];
      if (!read_exact(f, body, n4, 4)) break;
      uint64_t count = get32(n4);
      if (count > (len - 4) / 24) count = (len - 4) / 24;
      std::vector<unsigned char> pts(static_cast<size_t>(count) * 24);
      if (count && !read_exact(f, body + 4, pts.data(), pts.size())) break;
      w.cues.clear();
      for (uint64_t i = 0; i < count; ++i) w.cues.push_back(get32(&pts[i * 24 + 20]));
    }
    at = body + static_cast<long>(len < room ? len : room) + static_cast<long>(len & 1);
  }
  if (!fmt || w.data < 0) {
    error = fmt ? "no data chunk" : "no format chunk";
    return false;
  }
  const bool pcm = w.format == kFormatPcm && w.bytes >= 2 && w.bytes <= 4;
  const bool flt = w.format == kFormatFloat && w.bytes == 4;
  if (!pcm && !flt) {
    error = "sample format not 16, 24 or 32-bit PCM or 32-bit float";
    return false;
  }
  return true;
}

}  // namespace

bool take_read(const std::string &path, t_word *const *rings, int nchans, int ringsize, int rate,
               TakeRead &out, std::string &error) {
  out = TakeRead{};
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = reason();
    return false;
  }
  Wav w;
  bool ok = scan(f, w, error);
  if (ok && w.channels != nchans) {
    error = std::to_string(w.channels) + " channels for " + std::to_string(nchans) + " arrays";
    ok = false;
  }
  if (ok && w.rate != rate) {
    error = "sample rate " + std::to_string(w.rate) + ", Pd runs at " + std::to_string(rate);
    ok = false;
  }
  const size_t framebytes = static_cast<size_t>(nchans) * static_cast<size_t>(w.bytes);
  const uint64_t frames = ok ? w.databytes / framebytes : 0;
  const int load = static_cast<int>(frames < static_cast<uint64_t>(ringsize) ? frames : ringsize);
  // segments: from each cue point (in order, once each) to the next, the last to the end
  std::vector<uint32_t> cues;
  for (uint32_t c : w.cues)
    if (c < frames) cues.push_back(c);
  std::sort(cues.begin(), cues.end());
  cues.erase(std::unique(cues.begin(), cues.end()), cues.end());
  if (cues.empty() && frames > 0) cues.push_back(0);
  std::vector<t_segment> fit;
  int dropped = 0;
  for (size_t i = 0; ok && i < cues.size(); ++i) {
    const uint64_t end = i + 1 < cues.size() ? cues[i + 1] : frames;
    if (end <= static_cast<uint64_t>(ringsize) && end - cues[i] < static_cast<uint64_t>(ringsize))
      fit.push_back(t_segment{static_cast<int>(cues[i]), static_cast<int>(end - cues[i])});
    else
      ++dropped;
  }
  if (ok && fit.size()) {
    out.segments = static_cast<t_segment *>(getbytes(fit.size() * sizeof(t_segment)));
    out.capacity = static_cast<int>(fit.size());
    if (!out.segments) {
      error = "no memory for its segments";
      ok = false;
    }
  }
  std::vector<unsigned char> buf;
  for (int done = 0; ok && done < load;) {
    const int count = load - done < kFramesPerWrite ? load - done : kFramesPerWrite;
    buf.resize(static_cast<size_t>(count) * framebytes);
    if (!read_exact(f, w.data + static_cast<long>(done * framebytes), buf.data(), buf.size())) {
      error = "cannot read its samples";
      ok = false;
      break;
    }
    done += count;
  }
  if (ok) {
    // Everything checked and read once: now the rings, in a second pass.
    for (int done = 0; done < load;) {
      const int count = load - done < kFramesPerWrite ? load - done : kFramesPerWrite;
      buf.resize(static_cast<size_t>(count) * framebytes);
      if (!read_exact(f, w.data + static_cast<long>(done * framebytes), buf.data(), buf.size())) {
        std::memset(buf.data(), 0, buf.size());
      }
      for (int j = 0; j < count; ++j)
        for (int c = 0; c < nchans; ++c)
          rings[c][done + j].w_float =
              flushed(get_sample(&buf[j * framebytes + static_cast<size_t>(c * w.bytes)], w.format, w.bytes));
      done += count;
    }
    for (int c = 0; c < nchans; ++c) rings[c][ringsize].w_float = rings[c][0].w_float;
    for (size_t i = 0; i < fit.size(); ++i) out.segments[i] = fit[i];
    out.count = static_cast<int>(fit.size());
    out.frames = load;
    out.dropped = dropped;
  }
  std::fclose(f);
  if (!ok) take_read_free(out);
  return ok;
}

void take_read_free(TakeRead &out) {
  if (out.segments) freebytes(out.segments, static_cast<size_t>(out.capacity) * sizeof(t_segment));
  out = TakeRead{};
}

}  // namespace kerf
