#pragma once

// The two float-to-quadlet rules sixteen values at a time with AVX-512, shared by the conversion
// paths and the clip hook's packet layout (AudioFloatLib's own; x86 only). Callers are functions
// compiled for these extensions; the rounding rule needs the rounding mode set toward minus
// infinity (SwapInt24Converter).

#if defined(__SSE2__)

#include <immintrin.h>

#define SORN_AVX512 __attribute__((target("avx2,fma,avx512f,avx512bw,avx512vl")))

namespace sorn_rules512 {

// GCC 12 reports the deliberately undefined pass-through operands inside its AVX-512 intrinsics.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

using Convert = __m512i (*)(__m512);
using ConvertUnclamped = __m512i (*)(__m512, __m512i& spill);

constexpr float kScale = 8388608.0f;   // 2^23
constexpr float kMax = 8388607.0f;
constexpr float kMin = -8388608.0f;

SORN_AVX512 inline __m512i byte_reversed(__m512i v)
{
    return _mm512_shuffle_epi8(v, _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12)));
}

// floor(x * 2^23 + 0.5), clamped to 24 bits, NaN as 0, byte reversed. x * 2^23 is exact, so the
// fused multiply-add rounds as a separate add would.
SORN_AVX512 inline __m512i rounded(__m512 samples)
{
    __m512 x = _mm512_fmadd_ps(samples, _mm512_set1_ps(kScale), _mm512_set1_ps(0.5f));
    const __mmask16 ordered = _mm512_cmp_ps_mask(x, x, _CMP_ORD_Q);   // NaN lanes -> 0
    x = _mm512_max_ps(_mm512_min_ps(x, _mm512_set1_ps(kMax)), _mm512_set1_ps(kMin));
    return byte_reversed(_mm512_maskz_cvtps_epi32(ordered, x));
}

// The rounding rule without the clamps and the NaN test, for values that turn out to need neither:
// floor(x * 2^23 + 0.5) + 2^23 is ORed into `spill`, and a bit of it at 2^24 or above (NaN and
// overflow convert to 0x80000000) means some value needed the full rule.
SORN_AVX512 inline __m512i rounded_unclamped(__m512 samples, __m512i& spill)
{
    const __m512i v = _mm512_cvtps_epi32(_mm512_fmadd_ps(samples, _mm512_set1_ps(kScale), _mm512_set1_ps(0.5f)));
    spill = _mm512_or_si512(spill, _mm512_add_epi32(v, _mm512_set1_epi32(0x800000)));
    return byte_reversed(v);
}

// The truncating rule likewise: x * 2^23 truncated, + 2^23 ORed into `spill`.
SORN_AVX512 inline __m512i truncated_unclamped(__m512 samples, __m512i& spill)
{
    const __m512i v = _mm512_cvttps_epi32(_mm512_mul_ps(samples, _mm512_set1_ps(kScale)));
    spill = _mm512_or_si512(spill, _mm512_add_epi32(v, _mm512_set1_epi32(0x800000)));
    return byte_reversed(v);
}

SORN_AVX512 inline bool spilled(__m512i spill)
{
    return _mm512_test_epi32_mask(spill, _mm512_set1_epi32(int32_t(0xFF000000u))) != 0;
}

// x * 2^23 clamped to 24 bits and truncated toward zero, NaN as 0, byte reversed.
SORN_AVX512 inline __m512i truncated(__m512 samples)
{
    __m512 x = _mm512_mul_ps(samples, _mm512_set1_ps(kScale));
    const __mmask16 ordered = _mm512_cmp_ps_mask(x, x, _CMP_ORD_Q);   // NaN lanes -> 0
    x = _mm512_max_ps(_mm512_min_ps(x, _mm512_set1_ps(kMax)), _mm512_set1_ps(kMin));
    return byte_reversed(_mm512_maskz_cvttps_epi32(ordered, x));
}

#pragma GCC diagnostic pop

}   // namespace sorn_rules512

#endif
