#pragma once
// What the SeedVR2 kernels' source files share (the element-wise steps, the convolution and
// resampling steps, the matrix attention): the AVX-512 target attributes, loads and bfloat16
// rounding of 16 lanes, the choice of the CPU's own bfloat16 conversion, and the checks and
// conversions of their operands. For the kernels' sources only.

#include "LocalWorker/SeedVR2/seedvr2_kernels.h"

// GCC's AVX-512 headers start masked conversions and shifts from _mm512_undefined_*(), which its
// uninitialised-use warnings report.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <cstdint>
#include <type_traits>

namespace lumagen::seedvr2_kernels_internal {

#define LUMAGEN_SEEDVR2_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma")))

// Up to 16 values from a float32 or bfloat16 row, widened to float32; lanes outside the mask are 0.
LUMAGEN_SEEDVR2_AVX512 inline __m512 load(const void* row, bool bfloat16, int64_t index, __mmask16 mask) {
  if (bfloat16) {
    const auto* p = static_cast<const uint16_t*>(row) + index;
    const __m256i bits = _mm256_maskz_loadu_epi16(mask, p);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
  }
  return _mm512_maskz_loadu_ps(mask, static_cast<const float*>(row) + index);
}

// Rounded to bfloat16 (nearest, ties to even; NaN stays NaN), as float32 values.
LUMAGEN_SEEDVR2_AVX512 inline __m512 roundBFloat16(__m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  __m512i r = _mm512_add_epi32(u, _mm512_add_epi32(_mm512_set1_epi32(0x7FFF), lsb));
  const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  r = _mm512_mask_mov_epi32(r, nan, _mm512_or_si512(u, _mm512_set1_epi32(0x00400000)));
  return _mm512_castsi512_ps(_mm512_and_si512(r, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
}

// Kernels with a form for CPUs that convert to bfloat16 themselves (AVX512-BF16). Both forms are
// compiled for such a CPU; the software form uses no bfloat16 instruction and runs where it has none.
#define LUMAGEN_SEEDVR2_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma,avx512bf16")))

// Whether the CPU converts to bfloat16 itself (AVX512-BF16).
bool haveBFloat16Conversion();

// Calls body(std::true_type) where the CPU converts to bfloat16 itself, else body(std::false_type),
// for the `native` parameter of the kernels below.
template <typename Body>
void withBFloat16Conversion(Body&& body) {
  if (haveBFloat16Conversion()) body(std::true_type{});
  else body(std::false_type{});
}

// The bits of v rounded to bfloat16, nearest with ties to even, NaN kept as a quiet NaN. The CPU's
// conversion also flushes float32 subnormals (below 2^-126) to zero.
template <bool native>
LUMAGEN_SEEDVR2_AVX512_BF16 inline __m256i bfloat16Bits(__m512 v) {
  if constexpr (native) {
    return reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v));
  } else {
    return _mm512_cvtepi32_epi16(_mm512_srli_epi32(_mm512_castps_si512(roundBFloat16(v)), 16));
  }
}

// 2^x for x <= 126 (0 far below): 2^n by vscalefps times 2^f, |f| <= 1/2, by its Taylor polynomial of
// degree 5 (relative error below 4e-6; the weights it gives are rounded to bfloat16).
LUMAGEN_SEEDVR2_AVX512 inline __m512 power2(__m512 x) {
  const __m512 n = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(x, n);
  __m512 p = _mm512_set1_ps(1.3333558146e-3f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.6181291076e-3f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.5504108665e-2f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.4022650696e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.9314718056e-1f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// count values of a float32 row (or bfloat16 bits, copied) as bfloat16 bits, with the CPU's own
// conversion where it has one.
void bfloat16Row(const void* row, bool bfloat16, int64_t count, uint16_t* out);

// x as a channels-last tensor of one of the two types.
at::Tensor channelsLast(const at::Tensor& x);

// Throws std::runtime_error where the CPU lacks the AVX-512 subsets the kernels are compiled for.
void requireAvx512();

}  // namespace lumagen::seedvr2_kernels_internal
