#include "recorder/grabloops.h"

#if KERF_HAVE_AVX2
#include <immintrin.h>

namespace kerf::grab {

__attribute__((target("avx2"))) double sum_squares_avx2(const t_sample *in, int n) {
  __m256d acc4 = _mm256_setzero_pd();
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(in + k));
    acc4 = _mm256_add_pd(acc4, _mm256_mul_pd(v, v));
  }
  alignas(32) double acc[4];
  _mm256_store_pd(acc, acc4);
  for (; k < n; ++k) acc[k & 3] += square(in[k]);
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// The flush test on four samples at once: a value passes when its two highest exponent bits differ.
// The ring words are 8 bytes apart; the bytes between the floats are left as they were.
__attribute__((target("avx2"), always_inline)) inline void store_flushed4(t_word *dst, __m128 v) {
  static_assert(sizeof(t_word) == 8, "ring words are written with a stride of 8 bytes");
  const __m256i spread = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m128i bits = _mm_castps_si128(v);
  const __m128i differ = _mm_xor_si128(bits, _mm_slli_epi32(bits, 1));
  const __m128i pass = _mm_srai_epi32(_mm_slli_epi32(differ, 1), 31);
  const __m128 kept = _mm_and_ps(v, _mm_castsi128_ps(pass));
  float *words = &dst->w_float;
  const __m256 spreadout = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(kept), spread);
  _mm256_storeu_ps(words, _mm256_blend_ps(_mm256_loadu_ps(words), spreadout, 0x55));
}

__attribute__((target("avx2"))) void store_flushed_avx2(t_word *dst, const t_sample *in, int count) {
  int k = 0;
  for (; k + 4 <= count; k += 4) store_flushed4(dst + k, _mm_loadu_ps(in + k));
  store_flushed_scalar(dst + k, in + k, count - k);
}

// Both in one pass, the sums in sum_squares_avx2's order.
__attribute__((target("avx2"))) double store_squares_avx2(t_word *dst, const t_sample *in, int count) {
  __m256d acc4 = _mm256_setzero_pd();
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m128 v = _mm_loadu_ps(in + k);
    store_flushed4(dst + k, v);
    const __m256d d = _mm256_cvtps_pd(v);
    acc4 = _mm256_add_pd(acc4, _mm256_mul_pd(d, d));
  }
  store_flushed_scalar(dst + k, in + k, count - k);
  alignas(32) double acc[4];
  _mm256_store_pd(acc, acc4);
  for (; k < count; ++k) acc[k & 3] += square(in[k]);
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

}  // namespace kerf::grab
#endif
