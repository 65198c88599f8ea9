#pragma once
// e^x on sixteen float32 lanes with AVX-512, for the tensor layer's and the pipelines' own kernels:
// x = n ln 2 + r with |r| <= ln 2 / 2, e^r by the degree-6 polynomial of Cephes' expf, times 2^n by
// vscalefps. Within 2 ulp of expf; 0 below -104 (where 2^n underflows), e^88.7 above 88.7 (finite);
// NaN stays NaN. Callers must run on a CPU with AVX-512F and FMA.

#include <immintrin.h>

namespace lumagen::simd {

__attribute__((target("avx512f,fma"))) inline __m512 exp16(__m512 x) {
  // The operand order of the clamps keeps a NaN (min and max return their second operand then).
  x = _mm512_max_ps(_mm512_set1_ps(-104.0f), _mm512_min_ps(_mm512_set1_ps(88.7f), x));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(p, n);
}

}  // namespace lumagen::simd
