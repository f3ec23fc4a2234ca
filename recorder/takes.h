// Takes: the remembered segments of a recorder as one WAV file with a cue point at each segment's
// start, and such a file (or any WAV file with cue points) read back into the rings.
//
// The file: RIFF/WAVE, a "fmt " chunk (PCM of 2 or 3 bytes, or 32-bit IEEE float), a "data" chunk
// of interleaved frames, one channel per ring, a "cue " chunk with one cue point per segment (its
// frame in the file) and a LIST/adtl chunk with a "labl" naming each ("segment K, ring P": its
// number from 1, oldest first, and the ring position it came from). Both functions run in a
// message method, never in a block routine.
#pragma once

#include "m_pd.h"
#include "recorder/memory.h"

namespace kerf {

constexpr int kTakeBytesDefault = 4;   // 32-bit float: the samples exactly

// Writes the segments of `m`, oldest first, from the K rings to `path` with `bytes` bytes a sample
// (2, 3 or 4) at `rate`: into a temporary file beside it, renamed over it when complete. On a
// failure returns false with the reason in `error`, and any file at `path` is as it was.
bool take_write(const char *path, t_word *const *rings, int nchans, int ringsize, const t_memory &m,
                int bytes, int rate, char *error, int errorsize);

// What take_read found: the frames loaded and the segments (start, length) that fit the ring,
// oldest first; `dropped` the segments that did not.
struct TakeRead {
  int frames;
  int dropped;
  int count;
  t_segment *segments;   // `count` of them, allocated with getbytes; take_read_free gives it back
  int capacity;
};

// Reads a WAV file of `nchans` channels at `rate` into the K rings from index 0 on (each ring's
// guard point renewed). Checks everything before it changes a ring: on a failure (no such file,
// not a WAV file, another channel count, rate or sample format, a damaged file) returns false with
// the reason in `error`, and the rings are as they were.
bool take_read(const char *path, t_word *const *rings, int nchans, int ringsize, int rate,
               TakeRead &out, char *error, int errorsize);
void take_read_free(TakeRead &out);

}  // namespace kerf
