#include "recorder/grabloops.h"

#include "common/vecloops.h"

namespace kerf::grab {

namespace {

#if KERF_HAVE_VECTOR
// The portable vector loops: the same operations as the scalar ones, four samples a step.
double sum_squares_vector(const t_sample *in, int n) {
  using namespace kerf::vec;
  d2 acc01 = splat2(0), acc23 = splat2(0);
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    d2 a, b, c, d;
    widen_at(in + k, a, b);
    widen_at(in + k + 4, c, d);
    acc01 += a * a;
    acc23 += b * b;
    acc01 += c * c;
    acc23 += d * d;
  }
  for (; k + 4 <= n; k += 4) {
    d2 a, b;
    widen_at(in + k, a, b);
    acc01 += a * a;
    acc23 += b * b;
  }
  double acc[4] = {acc01[0], acc01[1], acc23[0], acc23[1]};
  for (; k < n; ++k) acc[k & 3] += square(in[k]);
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// The flush test on four samples at once.
void store_flushed_vector(t_word *dst, const t_sample *in, int count) {
  using namespace kerf::vec;
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const u4 bits = reinterpret_cast<u4>(load4(in + k));
    store_words4(dst + k, reinterpret_cast<f4>(bits & reinterpret_cast<u4>(passes_flush(bits))));
  }
  store_flushed_scalar(dst + k, in + k, count - k);
}

// store_flushed_vector and sum_squares_vector in one pass (the same sums in the same order).
double store_squares_vector(t_word *dst, const t_sample *in, int count) {
  using namespace kerf::vec;
  d2 acc01 = splat2(0), acc23 = splat2(0);
  const auto step = [&](int j) {
    const f4 v = load4(in + j);
    const u4 bits = reinterpret_cast<u4>(v);
    store_words4(dst + j, reinterpret_cast<f4>(bits & reinterpret_cast<u4>(passes_flush(bits))));
    d2 a, b;
    widen_loaded(in + j, v, a, b);
    acc01 += a * a;
    acc23 += b * b;
  };
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    step(k);
    step(k + 4);
  }
  if (k + 4 <= count) {
    step(k);
    k += 4;
  }
  store_flushed_scalar(dst + k, in + k, count - k);
  double acc[4] = {acc01[0], acc01[1], acc23[0], acc23[1]};
  for (; k < count; ++k) acc[k & 3] += square(in[k]);
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// Four products of neighbours at a time; a group that holds a crossing is searched again sample by
// sample.
int first_crossing_vector(const t_sample *in, int n, float prev) {
  using namespace kerf::vec;
  if (n == 0 || static_cast<double>(prev) * static_cast<double>(sample(in[0])) < 0) return 0;
  int k = 1;
  for (; k + 4 <= n; k += 4) {
    d2 p0, p1, v0, v1;
    widen_at(in + k - 1, p0, p1);
    widen_at(in + k, v0, v1);
    if (any((p0 * v0 < 0) | (p1 * v1 < 0))) break;
  }
  return k + first_crossing_scalar(in + k, n - k, sample(in[k - 1]));
}
#endif

}  // namespace

#if KERF_HAVE_AVX2
// grabloops_avx2.cpp
double sum_squares_avx2(const t_sample *in, int n);
void store_flushed_avx2(t_word *dst, const t_sample *in, int count);
double store_squares_avx2(t_word *dst, const t_sample *in, int count);
#endif

const GrabRuns &grab_runs(Loops loops) {
  static constexpr GrabRuns scalar{sum_squares_scalar, store_flushed_scalar, first_crossing_scalar,
                                   store_squares_scalar};
#if KERF_HAVE_VECTOR
  static constexpr GrabRuns portable{sum_squares_vector, store_flushed_vector, first_crossing_vector,
                                     store_squares_vector};
#endif
#if KERF_HAVE_AVX2
  // No crossing search of its own: the portable one serves.
  static constexpr GrabRuns avx2{sum_squares_avx2, store_flushed_avx2, first_crossing_vector, store_squares_avx2};
  if (loops == Loops::avx2) return avx2;
#endif
#if KERF_HAVE_VECTOR
  if (loops != Loops::scalar) return portable;
#endif
  return scalar;
}

}  // namespace kerf::grab
