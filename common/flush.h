// The flush test both objects apply to what goes into a ring and what a vector loop may take as
// it is.
#pragma once

#include <cstdint>
#include <cstring>

namespace kerf {

// The flush test: a single-precision value whose two highest exponent bits are equal (magnitude
// below 2^-63, zeros and denormals included, or 2^65 and above, infinities and NaNs included)
// fails it.
inline bool passes_flush(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::uint32_t top = (bits >> 29) & 3u;
  return top == 1u || top == 2u;
}

// The value itself when it passes the flush test, else +0.0.
inline float flushed(float v) { return passes_flush(v) ? v : 0.0f; }

}  // namespace kerf
