// Which block loops this build has, and which of them runs on this machine.
//
// Every block loop of kerf exists in up to three flavours, which compute exactly the same samples
// (the agreement test, tests/simd, holds them to it):
//   scalar    plain C++, on every processor and in double-precision Pd
//   portable  the generic vector loops of vecloops.h: SSE2 on x86-64, NEON on arm64 and armv7
//   avx2      the AVX2 loops of x86-64, in single-precision Pd
// The build decides which flavours it compiles (KERF_NO_AVX2 leaves out the AVX2 loops,
// KERF_NO_SIMD every vector loop); loops() says which of them runs, decided once when the plug-in
// (or test program) is loaded. The objects' setup functions (which take their tables of
// loops from it), the spectral detector, the agreement test and the micro-benchmarks all read that
// one answer.
#pragma once

#if defined(__x86_64__) && (!defined(PD_FLOATSIZE) || PD_FLOATSIZE == 32) && !defined(KERF_NO_SIMD) && \
    !defined(KERF_NO_AVX2)
#define KERF_HAVE_AVX2 1
#else
#define KERF_HAVE_AVX2 0
#endif

// The portable loops exist for single-precision Pd, whose ring words hold 32-bit floats, where the
// target has 128-bit vectors.
#if !defined(KERF_NO_SIMD) && (defined(__GNUC__) || defined(__clang__)) &&            \
    (defined(__SSE2__) || defined(__ARM_NEON) || defined(__ARM_NEON__)) &&            \
    (!defined(PD_FLOATSIZE) || PD_FLOATSIZE == 32)
#define KERF_HAVE_VECTOR 1
#else
#define KERF_HAVE_VECTOR 0
#endif

namespace kerf {

enum class Loops { scalar, portable, avx2 };

// The loops that run: avx2 where they are built and the processor has AVX2, else portable where
// they are built, else scalar.
Loops loops();

// Its name, as the agreement test and the micro-benchmarks print it: "avx2", the portable loops'
// instruction set ("sse2", "neon"), or "scalar".
const char *loops_name();

}  // namespace kerf
