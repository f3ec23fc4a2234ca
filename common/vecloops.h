// Portable vector helpers for the block loops, written with the compiler's generic vector types
// (GCC/Clang vector_size): the same source becomes SSE2 on any x86-64 and NEON on arm64 (and on
// armv7 built with NEON). Every helper computes exactly what the scalar code computes lane by lane:
// conversions between float, double and int are the same single operations, and nothing here is
// fused or reordered (the plug-ins are built without fast-math and without FMA contraction).
//
// On armv7, NEON has no double-precision lanes and always flushes single-precision denormals to
// zero: the compiler does the double lanes with the scalar VFP unit (IEEE like the scalar code),
// and the float lanes here only move bits, or multiply numbers that pass the flush test by a gain
// of 0.7 ... 2, which can give no denormal.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/loops.h"
#include "m_pd.h"

#if KERF_HAVE_VECTOR
#if defined(__SSE2__)
#include <emmintrin.h>
#else
#include <arm_neon.h>
#endif
#endif

#if KERF_HAVE_VECTOR
namespace kerf::vec {

typedef float f4 __attribute__((vector_size(16)));
typedef std::uint32_t u4 __attribute__((vector_size(16)));
typedef std::int32_t i4 __attribute__((vector_size(16)));
typedef double d2 __attribute__((vector_size(16)));
typedef double d4 __attribute__((vector_size(32)));

typedef float f2 __attribute__((vector_size(8)));

// Ring words are 8 bytes apart on 64-bit processors, 4 on 32-bit ones; the float is the first 4.
constexpr int kStride = static_cast<int>(sizeof(t_word) / sizeof(float));
static_assert(sizeof(t_float) == 4 && (kStride == 1 || kStride == 2), "ring words hold a 32-bit float");

// Unaligned loads and stores of four floats.
inline f4 load4(const float *p) {
  f4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float *p, f4 v) { std::memcpy(p, &v, sizeof v); }

inline d2 splat2(double v) { return d2{v, v}; }
inline f4 splat4(float v) { return f4{v, v, v, v}; }
inline i4 splat4i(std::int32_t v) { return i4{v, v, v, v}; }

// The floats of the four ring words from w on.
inline f4 words4(const t_word *w) {
  if constexpr (kStride == 2)
    return __builtin_shufflevector(load4(&w[0].w_float), load4(&w[2].w_float), 0, 2, 4, 6);
  else
    return load4(&w[0].w_float);
}

// Writes four floats into the ring words from w on; the bytes between the floats (64-bit
// processors) are left as they were: one 4-byte store a word.
inline void store_words4(t_word *w, f4 v) {
  if constexpr (kStride == 2) {
#if defined(__SSE2__)
    // Each lane moved down by a shuffle of its own (which keeps v) and stored from there.
    const __m128i b = reinterpret_cast<__m128i>(v);
    _mm_storeu_si32(&w[0].w_float, b);
    _mm_storeu_si32(&w[1].w_float, _mm_shuffle_epi32(b, 0x55));
    _mm_storeu_si32(&w[2].w_float, _mm_shuffle_epi32(b, 0xAA));
    _mm_storeu_si32(&w[3].w_float, _mm_shuffle_epi32(b, 0xFF));
    return;
#endif
    w[0].w_float = v[0];
    w[1].w_float = v[1];
    w[2].w_float = v[2];
    w[3].w_float = v[3];
  } else {
    store4(&w[0].w_float, v);
  }
}

// ring[k] (in a) and ring[k + 1] (in b) for the four indices k; each k + 1 must lie within the table.
inline void gather_pairs(const t_word *vec, i4 kv, f4 &a, f4 &b) {
  alignas(16) std::int32_t k[4];
  std::memcpy(k, &kv, sizeof k);
#if defined(__SSE2__)
  // Through memory: one store and four loads cost less than taking the lanes apart with SSE2
  // (the empty statement keeps the compiler from doing that instead).
  __asm__("" : "+m"(k));
#endif
  f4 x, y;
  if constexpr (kStride == 2) {  // one 16-byte load holds both words
    const f4 w0 = load4(&vec[k[0]].w_float), w1 = load4(&vec[k[1]].w_float);
    const f4 w2 = load4(&vec[k[2]].w_float), w3 = load4(&vec[k[3]].w_float);
    x = __builtin_shufflevector(w0, w1, 0, 2, 4, 6);
    y = __builtin_shufflevector(w2, w3, 0, 2, 4, 6);
  } else {
    f2 w0, w1, w2, w3;
    std::memcpy(&w0, &vec[k[0]].w_float, sizeof w0);
    std::memcpy(&w1, &vec[k[1]].w_float, sizeof w1);
    std::memcpy(&w2, &vec[k[2]].w_float, sizeof w2);
    std::memcpy(&w3, &vec[k[3]].w_float, sizeof w3);
    x = __builtin_shufflevector(w0, w1, 0, 1, 2, 3);
    y = __builtin_shufflevector(w2, w3, 0, 1, 2, 3);
  }
  a = __builtin_shufflevector(x, y, 0, 2, 4, 6);
  b = __builtin_shufflevector(x, y, 1, 3, 5, 7);
}

// gather_pairs widened to double: ring[k] in a0 (lanes 0-1) and a1 (2-3), ring[k + 1] in b0 and b1.
// On 64-bit processors each 16-byte load holds word k's float and word k + 1's, and interleaving two
// of them gives the pairs of two lanes in place for the conversion.
inline void gather_wide(const t_word *vec, i4 kv, d2 &a0, d2 &a1, d2 &b0, d2 &b1) {
  if constexpr (kStride == 2) {
    alignas(16) std::int32_t k[4];
    std::memcpy(k, &kv, sizeof k);
#if defined(__SSE2__)
    __asm__("" : "+m"(k));  // as in gather_pairs
#endif
    const f4 w0 = load4(&vec[k[0]].w_float), w1 = load4(&vec[k[1]].w_float);
    const f4 w2 = load4(&vec[k[2]].w_float), w3 = load4(&vec[k[3]].w_float);
#if defined(__SSE2__)
    const __m128 u0 = reinterpret_cast<__m128>(w0), u1 = reinterpret_cast<__m128>(w1);
    const __m128 u2 = reinterpret_cast<__m128>(w2), u3 = reinterpret_cast<__m128>(w3);
    a0 = reinterpret_cast<d2>(_mm_cvtps_pd(_mm_unpacklo_ps(u0, u1)));
    b0 = reinterpret_cast<d2>(_mm_cvtps_pd(_mm_unpackhi_ps(u0, u1)));
    a1 = reinterpret_cast<d2>(_mm_cvtps_pd(_mm_unpacklo_ps(u2, u3)));
    b1 = reinterpret_cast<d2>(_mm_cvtps_pd(_mm_unpackhi_ps(u2, u3)));
    return;
#endif
    const f4 lo01 = __builtin_shufflevector(w0, w1, 0, 4, 1, 5), hi01 = __builtin_shufflevector(w0, w1, 2, 6, 3, 7);
    const f4 lo23 = __builtin_shufflevector(w2, w3, 0, 4, 1, 5), hi23 = __builtin_shufflevector(w2, w3, 2, 6, 3, 7);
    a0 = __builtin_convertvector(__builtin_shufflevector(lo01, lo01, 0, 1), d2);
    b0 = __builtin_convertvector(__builtin_shufflevector(hi01, hi01, 0, 1), d2);
    a1 = __builtin_convertvector(__builtin_shufflevector(lo23, lo23, 0, 1), d2);
    b1 = __builtin_convertvector(__builtin_shufflevector(hi23, hi23, 0, 1), d2);
  } else {
    f4 a, b;
    gather_pairs(vec, kv, a, b);
    const d4 ca = __builtin_convertvector(a, d4), cb = __builtin_convertvector(b, d4);
    a0 = __builtin_shufflevector(ca, ca, 0, 1);
    a1 = __builtin_shufflevector(ca, ca, 2, 3);
    b0 = __builtin_shufflevector(cb, cb, 0, 1);
    b1 = __builtin_shufflevector(cb, cb, 2, 3);
  }
}

// Four floats widened to double, lanes 0-1 and 2-3.
inline void widen(f4 v, d2 &lo, d2 &hi) {
  const d4 c = __builtin_convertvector(v, d4);
  lo = __builtin_shufflevector(c, c, 0, 1);
  hi = __builtin_shufflevector(c, c, 2, 3);
}
inline void widen(i4 v, d2 &lo, d2 &hi) {
  const d4 c = __builtin_convertvector(v, d4);
  lo = __builtin_shufflevector(c, c, 0, 1);
  hi = __builtin_shufflevector(c, c, 2, 3);
}

#if defined(__SSE2__) && !defined(__AVX__)
// The two floats at p widened to double by one SSE2 conversion straight from memory.
inline d2 widen2_at(const float *p) {
  struct Pair {
    float f[2];
  };
  __m128d v;
  __asm__("cvtps2pd %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const Pair *>(p)));
  return reinterpret_cast<d2>(v);
}
#endif

// widen of the four floats v loaded from p; SSE2 converts the upper pair straight from memory
// (one instruction, where taking it out of v costs two).
inline void widen_loaded(const float *p, f4 v, d2 &lo, d2 &hi) {
#if defined(__SSE2__) && !defined(__AVX__)
  lo = reinterpret_cast<d2>(_mm_cvtps_pd(reinterpret_cast<__m128>(v)));
  hi = widen2_at(p + 2);
#else
  (void)p;
  widen(v, lo, hi);
#endif
}

// widen of the four floats at p (SSE2: both pairs straight from memory).
inline void widen_at(const float *p, d2 &lo, d2 &hi) {
#if defined(__SSE2__) && !defined(__AVX__)
  lo = widen2_at(p);
  hi = widen2_at(p + 2);
#else
  widen(load4(p), lo, hi);
#endif
}

// Four doubles rounded to float (each on its own, as static_cast<float> does).
inline f4 narrow(d2 lo, d2 hi) { return __builtin_convertvector(__builtin_shufflevector(lo, hi, 0, 1, 2, 3), f4); }

// Four doubles truncated toward zero to int, as static_cast<int> does (each must lie within the
// 32-bit range), and those ints back in double (lanes 0-1 in t0, 2-3 in t1).
inline void truncate4(d2 p0, d2 p1, i4 &i, d2 &t0, d2 &t1) {
#if defined(__aarch64__)
  // Through 64-bit lanes, which arm64 converts two at a time (the same values in this range).
  const int64x2_t l0 = vcvtq_s64_f64(p0), l1 = vcvtq_s64_f64(p1);
  t0 = vcvtq_f64_s64(l0);
  t1 = vcvtq_f64_s64(l1);
  i = reinterpret_cast<i4>(vcombine_s32(vmovn_s64(l0), vmovn_s64(l1)));
#elif defined(__SSE2__)
  // Two lanes at a time: each pair's ints convert back without being taken out of the four.
  const __m128i i0 = _mm_cvttpd_epi32(reinterpret_cast<__m128d>(p0));
  const __m128i i1 = _mm_cvttpd_epi32(reinterpret_cast<__m128d>(p1));
  t0 = reinterpret_cast<d2>(_mm_cvtepi32_pd(i0));
  t1 = reinterpret_cast<d2>(_mm_cvtepi32_pd(i1));
  i = reinterpret_cast<i4>(_mm_unpacklo_epi64(i0, i1));
#else
  i = __builtin_convertvector(__builtin_shufflevector(p0, p1, 0, 1, 2, 3), i4);
  widen(i, t0, t1);
#endif
}

// The flush test lane by lane: all ones where a value passes (its two highest exponent bits
// differ), else 0. Adding 1 to the two bits (bit 29 up) makes their high bit, bit 30, 1 exactly for
// 01 and 10.
inline u4 flush_sign(u4 bits) { return (bits + 0x20000000u) << 1; }  // sign bit set: passes
inline i4 passes_flush(u4 bits) { return reinterpret_cast<i4>(flush_sign(bits)) >> 31; }

// Bit 30 set where a value passes the flush test or is +0 (all bits 0); a run of values is
// checked by and-ing these and testing bit 30 of the result once (passed_all).
inline u4 passes_or_zero(u4 bits) { return (bits + 0x20000000u) | reinterpret_cast<u4>(bits == 0); }

// True when any lane of a comparison result (all ones or 0 per lane, of any lane width) is set.
template <typename V>
inline bool any(V m) {
  static_assert(sizeof(V) == 16, "a 128-bit vector");
  const i4 v = reinterpret_cast<i4>(m);
#if defined(__SSE2__)
  return _mm_movemask_ps(reinterpret_cast<__m128>(v)) != 0;
#elif defined(__aarch64__)
  return vmaxvq_u32(reinterpret_cast<uint32x4_t>(v)) != 0;
#else
  const uint32x2_t h = vorr_u32(vget_low_u32(reinterpret_cast<uint32x4_t>(v)),
                                vget_high_u32(reinterpret_cast<uint32x4_t>(v)));
  return (vget_lane_u32(h, 0) | vget_lane_u32(h, 1)) != 0;
#endif
}

// True when bit 30 of every lane is set: every value and-ed into m by passes_or_zero passed.
inline bool passed_all(u4 m) { return !any(reinterpret_cast<i4>(m << 1) >= 0); }

}  // namespace kerf::vec
#endif
