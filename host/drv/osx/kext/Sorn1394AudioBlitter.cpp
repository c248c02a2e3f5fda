#include "Sorn1394AudioBlitter.h"
#include "Sorn1394AudioRules512.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <immintrin.h>
#define SORN_AUDIO_FLOAT_X86 1
#endif

namespace {

constexpr float kInt32ToFloatScale = 1.0f / 2147483648.0f;   // 2^-31
constexpr float kFloatToInt24Scale = 8388608.0f;             // 2^23
constexpr float kInt24Max = 8388607.0f;
constexpr float kInt24Min = -8388608.0f;

int32_t byte_reversed(int32_t value)
{
    return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(value)));
}

[[maybe_unused]] bool ranges_overlap(const void* a, const void* b, uint32_t count)
{
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    const uintptr_t bytes = uintptr_t { count } * 4;
    return pa < pb + bytes && pb < pa + bytes;
}

// Where the aligned middle starts: the first `vector_bytes` boundary of the destination after its
// first element (so the unaligned head of one vector always covers the elements before it).
[[maybe_unused]] uint32_t aligned_start(const void* destination, uintptr_t vector_bytes)
{
    const uint32_t lanes = static_cast<uint32_t>(vector_bytes / 4);
    const uint32_t misaligned = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(destination) & (vector_bytes - 1)) / 4);
    return misaligned == 0 ? lanes : lanes - misaligned;
}

// A sample at any address: the clip hook's mix buffer need not be float aligned.
float sample_at(const float* source)
{
    float sample;
    std::memcpy(&sample, source, sizeof sample);
    return sample;
}

// The scalar rules take no branch and call no library function, and they give the exact result
// whatever the rounding mode: x * 2^23 is exact in float (or overflows to an infinity, which clamps
// alike), and so is every step after it.

// x * 2^23 clamped to the 24-bit range, NaN as 0.
float clamped_scaled(float sample)
{
    float v = sample * kFloatToInt24Scale;
    v = v == v ? v : 0.0f;   // NaN -> 0
    v = v < kInt24Max ? v : kInt24Max;
    return v > kInt24Min ? v : kInt24Min;
}

// The rounding rule of the vector paths, for one value: floor(x * 2^23 + 0.5), clamped, NaN as 0.
// Clamping x * 2^23 first gives the same integer (the bounds are integers); then, with t the value
// truncated toward zero and f = v - t its exact fraction, floor(v + 0.5) = t + [f >= 0.5] - [f < -0.5].
int32_t rounded_int24(float sample)
{
    const float v = clamped_scaled(sample);
    const int32_t t = static_cast<int32_t>(v);
    const float f = v - static_cast<float>(t);
    return t + (f >= 0.5f ? 1 : 0) - (f < -0.5f ? 1 : 0);
}

// --- Scalar paths (any count).

void int32_to_float_scalar(const int32_t* source, float* destination, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = static_cast<float>(source[i]) * kInt32ToFloatScale;
}

// The same two rules four values at a time on the compiler's generic vectors, which every target
// lowers to its own vector instructions (or to scalar code where it has none), so the scalar path
// needs no intrinsics of any processor. The steps are those of the one-value functions above.
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = int32_t __attribute__((vector_size(16)));
using Uints4 = uint32_t __attribute__((vector_size(16)));
using Halves8 = uint16_t __attribute__((vector_size(16)));

Floats4 clamped_scaled4(const float* source)
{
    Floats4 v;
    std::memcpy(&v, source, sizeof v);
    v *= kFloatToInt24Scale;
    const Floats4 zero = {}, top = zero + kInt24Max, bottom = zero + kInt24Min;
    v = v == v ? v : zero;   // NaN -> 0
    v = v < top ? v : top;
    return v > bottom ? v : bottom;
}

void store_reversed4(int32_t* destination, Ints4 value)
{
    // Swap the 16-bit halves of each lane, then the bytes of each half.
    const Uints4 u = reinterpret_cast<Uints4>(value);
    const Halves8 h = reinterpret_cast<Halves8>((u << 16) | (u >> 16));
    const Halves8 r = (h << 8) | (h >> 8);
    std::memcpy(destination, &r, sizeof r);
}

void rounded_swapped_int24_scalar(const float* source, int32_t* destination, uint32_t count)
{
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const Floats4 v = clamped_scaled4(source + i);
        const Ints4 t = __builtin_convertvector(v, Ints4);
        const Floats4 f = v - __builtin_convertvector(t, Floats4);
        // The comparisons give -1 in the lanes where they hold.
        store_reversed4(destination + i, t - (f >= 0.5f) + (f < -0.5f));
    }
    for (; i < count; ++i)
        destination[i] = byte_reversed(rounded_int24(sample_at(source + i)));
}

// The truncating rule for one value: x * 2^23 clamped and truncated toward zero (the same integer
// as in double precision, since the product is exact).
int32_t truncated_int24(float sample) { return static_cast<int32_t>(clamped_scaled(sample)); }

void truncated_swapped_int24_scalar(const float* source, int32_t* destination, uint32_t count)
{
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4)
        store_reversed4(destination + i, __builtin_convertvector(clamped_scaled4(source + i), Ints4));
    for (; i < count; ++i)
        destination[i] = byte_reversed(truncated_int24(sample_at(source + i)));
}

#if defined(SORN_AUDIO_FLOAT_X86)

// --- SSE2 paths (count >= 4): an unaligned head of four, an aligned middle, and the last four
// again for a remainder.

__m128i byte_reversed_x4(__m128i v)
{
    // Swap the 16-bit halves of each lane, then the bytes of each half.
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

__m128 int32_to_float_x4(const int32_t* source)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    return _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(kInt32ToFloatScale));
}

// Needs the rounding mode set toward minus infinity, so that the conversion floors.
__m128i clamped_int24_x4(__m128 sample)
{
    __m128 x = _mm_add_ps(_mm_mul_ps(sample, _mm_set1_ps(kFloatToInt24Scale)), _mm_set1_ps(0.5f));
    x = _mm_and_ps(x, _mm_cmpord_ps(x, x));   // NaN -> 0
    x = _mm_max_ps(_mm_min_ps(x, _mm_set1_ps(kInt24Max)), _mm_set1_ps(kInt24Min));
    return _mm_cvtps_epi32(x);
}

__m128i float_to_swapped_int24_x4(const float* source)
{
    return byte_reversed_x4(clamped_int24_x4(_mm_loadu_ps(source)));
}

// The truncating rule: x * 2^23 is exact in float (an overflow to infinity clamps alike), so
// clamping and converting toward zero gives what the scalar rule gives in double precision.
__m128i float_to_truncated_swapped_int24_x4(const float* source)
{
    __m128 x = _mm_mul_ps(_mm_loadu_ps(source), _mm_set1_ps(kFloatToInt24Scale));
    x = _mm_and_ps(x, _mm_cmpord_ps(x, x));   // NaN -> 0
    x = _mm_max_ps(_mm_min_ps(x, _mm_set1_ps(kInt24Max)), _mm_set1_ps(kInt24Min));
    return byte_reversed_x4(_mm_cvttps_epi32(x));
}

void int32_to_float_sse2(const int32_t* source, float* destination, uint32_t count)
{
    _mm_storeu_ps(destination, int32_to_float_x4(source));
    uint32_t i = aligned_start(destination, 16);
    for (; i + 8 <= count; i += 8) {
        const __m128 a = int32_to_float_x4(source + i);
        const __m128 b = int32_to_float_x4(source + i + 4);
        _mm_store_ps(destination + i, a);
        _mm_store_ps(destination + i + 4, b);
    }
    if (i + 4 <= count) {
        _mm_store_ps(destination + i, int32_to_float_x4(source + i));
        i += 4;
    }
    if (i < count)
        _mm_storeu_ps(destination + count - 4, int32_to_float_x4(source + count - 4));
}

// The rounding rule without its clamps and NaN test: the right quadlets for every value whose
// result lies in the 24-bit range, which is nearly every sample of real audio. For those, v + 2^23
// lies in [0, 2^24); a NaN or an overflow converts to 0x80000000 and anything else out of range
// lands outside too. So the sums are ORed into `spill`, and a bit of it above 2^24 means the values
// must go through the full rule again.
__m128i unclamped_swapped_int24_x4(const float* source, __m128i& spill)
{
    const __m128i v = _mm_cvtps_epi32(
        _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(source), _mm_set1_ps(kFloatToInt24Scale)), _mm_set1_ps(0.5f)));
    spill = _mm_or_si128(spill, _mm_add_epi32(v, _mm_set1_epi32(0x800000)));
    return byte_reversed_x4(v);
}

bool spilled(__m128i spill)
{
    const __m128i above = _mm_and_si128(spill, _mm_set1_epi32(int32_t(0xFF000000u)));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(above, _mm_setzero_si128())) != 0xFFFF;
}

// The rounding rule over whole blocks of kCheckedBlock values, with an aligned destination: each
// block through the unclamped rule, and again through the full one when a value of it was out of
// range.
constexpr uint32_t kCheckedBlock = 64;

void rounded_checked_blocks_sse2(const float* source, int32_t* destination, uint32_t count)
{
    const float* const end = source + count / kCheckedBlock * kCheckedBlock;
    for (; source != end; source += kCheckedBlock, destination += kCheckedBlock) {
        __m128i spill = _mm_setzero_si128();
        for (uint32_t k = 0; k < kCheckedBlock; k += 4)
            _mm_store_si128(reinterpret_cast<__m128i*>(destination + k), unclamped_swapped_int24_x4(source + k, spill));
        if (__builtin_expect(spilled(spill), 0))
            for (uint32_t k = 0; k < kCheckedBlock; k += 4)
                _mm_store_si128(reinterpret_cast<__m128i*>(destination + k), float_to_swapped_int24_x4(source + k));
    }
}

// One float-to-quadlet rule, four values at a time, over any count >= 4; Middle (where given)
// takes the whole checked blocks from the first aligned quadlet on.
template <__m128i (*Convert)(const float*), void (*Middle)(const float*, int32_t*, uint32_t) = nullptr>
void swapped_int24_sse2(const float* source, int32_t* destination, uint32_t count)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), Convert(source));
    uint32_t i = aligned_start(destination, 16);
    if constexpr (Middle != nullptr) {
        if (count > i) {
            const uint32_t blocks = (count - i) / kCheckedBlock * kCheckedBlock;
            Middle(source + i, destination + i, blocks);
            i += blocks;
        }
    }
    for (; i + 8 <= count; i += 8) {
        const __m128i a = Convert(source + i);
        const __m128i b = Convert(source + i + 4);
        _mm_store_si128(reinterpret_cast<__m128i*>(destination + i), a);
        _mm_store_si128(reinterpret_cast<__m128i*>(destination + i + 4), b);
    }
    if (i + 4 <= count) {
        _mm_store_si128(reinterpret_cast<__m128i*>(destination + i), Convert(source + i));
        i += 4;
    }
    if (i < count)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + count - 4), Convert(source + count - 4));
}

void rounded_swapped_int24_sse2(const float* source, int32_t* destination, uint32_t count)
{
    swapped_int24_sse2<float_to_swapped_int24_x4, rounded_checked_blocks_sse2>(source, destination, count);
}

void truncated_swapped_int24_sse2(const float* source, int32_t* destination, uint32_t count)
{
    swapped_int24_sse2<float_to_truncated_swapped_int24_x4>(source, destination, count);
}

// --- AVX2 paths (count >= 8; fewer go to SSE2): the same steps eight values at a time, the byte
// reversal one shuffle.

#define SORN_AVX2 __attribute__((target("avx2,fma")))

SORN_AVX2 __m256 int32_to_float_x8(const int32_t* source)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(kInt32ToFloatScale));
}

SORN_AVX2 __m256i float_to_swapped_int24_x8(const float* source)
{
    const __m256i kReverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // x * 2^23 is exact, so the fused multiply-add rounds as the separate add did.
    __m256 x = _mm256_fmadd_ps(_mm256_loadu_ps(source), _mm256_set1_ps(kFloatToInt24Scale), _mm256_set1_ps(0.5f));
    x = _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_ORD_Q));   // NaN -> 0
    x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(kInt24Max)), _mm256_set1_ps(kInt24Min));
    return _mm256_shuffle_epi8(_mm256_cvtps_epi32(x), kReverse);
}

// The unclamped rounding rule eight values at a time, as on the SSE2 path.
SORN_AVX2 __m256i unclamped_swapped_int24_x8(const float* source, __m256i& spill)
{
    const __m256i kReverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i v = _mm256_cvtps_epi32(
        _mm256_fmadd_ps(_mm256_loadu_ps(source), _mm256_set1_ps(kFloatToInt24Scale), _mm256_set1_ps(0.5f)));
    spill = _mm256_or_si256(spill, _mm256_add_epi32(v, _mm256_set1_epi32(0x800000)));
    return _mm256_shuffle_epi8(v, kReverse);
}

SORN_AVX2 bool spilled(__m256i spill) { return !_mm256_testz_si256(spill, _mm256_set1_epi32(int32_t(0xFF000000u))); }

// Whole checked blocks eight values at a time, as on the SSE2 path.
SORN_AVX2 void rounded_checked_blocks_avx2(const float* source, int32_t* destination, uint32_t count)
{
    const float* const end = source + count / kCheckedBlock * kCheckedBlock;
    for (; source != end; source += kCheckedBlock, destination += kCheckedBlock) {
        __m256i spill = _mm256_setzero_si256();
        for (uint32_t k = 0; k < kCheckedBlock; k += 8)
            _mm256_store_si256(reinterpret_cast<__m256i*>(destination + k), unclamped_swapped_int24_x8(source + k, spill));
        if (__builtin_expect(spilled(spill), 0))
            for (uint32_t k = 0; k < kCheckedBlock; k += 8)
                _mm256_store_si256(reinterpret_cast<__m256i*>(destination + k), float_to_swapped_int24_x8(source + k));
    }
}

SORN_AVX2 void int32_to_float_avx2(const int32_t* source, float* destination, uint32_t count)
{
    if (count < 8) {
        int32_to_float_sse2(source, destination, count);
        return;
    }
    _mm256_storeu_ps(destination, int32_to_float_x8(source));
    uint32_t i = aligned_start(destination, 32);
    for (; i + 16 <= count; i += 16) {
        const __m256 a = int32_to_float_x8(source + i);
        const __m256 b = int32_to_float_x8(source + i + 8);
        _mm256_store_ps(destination + i, a);
        _mm256_store_ps(destination + i + 8, b);
    }
    if (i + 8 <= count) {
        _mm256_store_ps(destination + i, int32_to_float_x8(source + i));
        i += 8;
    }
    if (i < count)
        _mm256_storeu_ps(destination + count - 8, int32_to_float_x8(source + count - 8));
}

SORN_AVX2 __m256i float_to_truncated_swapped_int24_x8(const float* source)
{
    const __m256i kReverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256 x = _mm256_mul_ps(_mm256_loadu_ps(source), _mm256_set1_ps(kFloatToInt24Scale));
    x = _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_ORD_Q));   // NaN -> 0
    x = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(kInt24Max)), _mm256_set1_ps(kInt24Min));
    return _mm256_shuffle_epi8(_mm256_cvttps_epi32(x), kReverse);
}

// One float-to-quadlet rule, eight values at a time, over any count >= 4 (fewer than eight go to
// the SSE2 path of the same rule).
template <__m256i (*Convert)(const float*), void (*Narrower)(const float*, int32_t*, uint32_t),
    void (*Middle)(const float*, int32_t*, uint32_t) = nullptr>
SORN_AVX2 void swapped_int24_avx2(const float* source, int32_t* destination, uint32_t count)
{
    if (count < 8) {
        Narrower(source, destination, count);
        return;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), Convert(source));
    uint32_t i = aligned_start(destination, 32);
    if constexpr (Middle != nullptr) {
        // Whole checked blocks from the first aligned quadlet on; the loops below take the rest.
        if (count > i) {
            const uint32_t blocks = (count - i) / kCheckedBlock * kCheckedBlock;
            Middle(source + i, destination + i, blocks);
            i += blocks;
        }
    }
    for (; i + 16 <= count; i += 16) {
        const __m256i a = Convert(source + i);
        const __m256i b = Convert(source + i + 8);
        _mm256_store_si256(reinterpret_cast<__m256i*>(destination + i), a);
        _mm256_store_si256(reinterpret_cast<__m256i*>(destination + i + 8), b);
    }
    if (i + 8 <= count) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(destination + i), Convert(source + i));
        i += 8;
    }
    if (i < count)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + count - 8), Convert(source + count - 8));
}

SORN_AVX2 void rounded_swapped_int24_avx2(const float* source, int32_t* destination, uint32_t count)
{
    swapped_int24_avx2<float_to_swapped_int24_x8, rounded_swapped_int24_sse2, rounded_checked_blocks_avx2>(
        source, destination, count);
}

SORN_AVX2 void truncated_swapped_int24_avx2(const float* source, int32_t* destination, uint32_t count)
{
    swapped_int24_avx2<float_to_truncated_swapped_int24_x8, truncated_swapped_int24_sse2>(source, destination, count);
}

#undef SORN_AVX2

// --- AVX-512 path of the rounding conversion (count >= 16; fewer go to AVX2): sixteen values at a
// time, the NaN lanes zeroed by the conversion's mask. The other direction is as fast as memcpy
// with AVX2 already.

// GCC 12 reports the deliberately undefined pass-through operands inside its AVX-512 intrinsics.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

SORN_AVX512 __m512i float_to_swapped_int24_x16(const float* source)
{
    return sorn_rules512::rounded(_mm512_loadu_ps(source));
}

SORN_AVX512 __m512i float_to_truncated_swapped_int24_x16(const float* source)
{
    return sorn_rules512::truncated(_mm512_loadu_ps(source));
}

// One float-to-quadlet rule, sixteen values at a time (fewer go to the AVX2 path of the rule).
template <__m512i (*Convert)(const float*), void (*Narrower)(const float*, int32_t*, uint32_t)>
SORN_AVX512 void swapped_int24_avx512(const float* source, int32_t* destination, uint32_t count)
{
    if (count < 16) {
        Narrower(source, destination, count);
        return;
    }
    _mm512_storeu_si512(destination, Convert(source));
    uint32_t i = aligned_start(destination, 64);
    for (; i + 32 <= count; i += 32) {
        const __m512i a = Convert(source + i);
        const __m512i b = Convert(source + i + 16);
        _mm512_store_si512(destination + i, a);
        _mm512_store_si512(destination + i + 16, b);
    }
    if (i + 16 <= count) {
        _mm512_store_si512(destination + i, Convert(source + i));
        i += 16;
    }
    if (i < count)
        _mm512_storeu_si512(destination + count - 16, Convert(source + count - 16));
}

SORN_AVX512 void rounded_swapped_int24_avx512(const float* source, int32_t* destination, uint32_t count)
{
    swapped_int24_avx512<float_to_swapped_int24_x16, rounded_swapped_int24_avx2>(source, destination, count);
}

SORN_AVX512 void truncated_swapped_int24_avx512(const float* source, int32_t* destination, uint32_t count)
{
    swapped_int24_avx512<float_to_truncated_swapped_int24_x16, truncated_swapped_int24_avx2>(source, destination, count);
}

#pragma GCC diagnostic pop
#undef SORN_AVX512

unsigned int enter_round_down()
{
    const unsigned int saved_csr = _mm_getcsr();
    _mm_setcsr((saved_csr & ~_MM_ROUND_MASK) | _MM_ROUND_DOWN);
    return saved_csr;
}

void leave_round_down(unsigned int saved_csr) { _mm_setcsr(saved_csr); }

#else

unsigned int enter_round_down() { return 0; }
void leave_round_down(unsigned int) { }

#endif

// The vector entries, for count >= 4 (the scalar ones take any count).
struct Paths {
    AudioFloatPath path;
    void (*to_float)(const int32_t*, float*, uint32_t);
    void (*to_swapped_int24)(const float*, int32_t*, uint32_t);   // rounding mode already set
    void (*to_truncated_swapped_int24)(const float*, int32_t*, uint32_t);
};

bool supported(AudioFloatPath path)
{
    switch (path) {
    case AudioFloatPath::kScalar:
        return true;
#if defined(SORN_AUDIO_FLOAT_X86)
    case AudioFloatPath::kSSE2:
        return true;
    case AudioFloatPath::kAVX2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case AudioFloatPath::kAVX512:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
            && __builtin_cpu_supports("avx512vl");
#endif
    default:
        return false;
    }
}

Paths paths_for(AudioFloatPath path)
{
    switch (path) {
#if defined(SORN_AUDIO_FLOAT_X86)
    case AudioFloatPath::kSSE2:
        return { path, int32_to_float_sse2, rounded_swapped_int24_sse2, truncated_swapped_int24_sse2 };
    case AudioFloatPath::kAVX2:
        return { path, int32_to_float_avx2, rounded_swapped_int24_avx2, truncated_swapped_int24_avx2 };
    case AudioFloatPath::kAVX512:
        return { path, int32_to_float_avx2, rounded_swapped_int24_avx512, truncated_swapped_int24_avx512 };
#endif
    default:
        return { AudioFloatPath::kScalar, int32_to_float_scalar, rounded_swapped_int24_scalar,
            truncated_swapped_int24_scalar };
    }
}

AudioFloatPath best_path()
{
    AudioFloatPath best = AudioFloatPath::kScalar;
    for (AudioFloatPath p : { AudioFloatPath::kSSE2, AudioFloatPath::kAVX2, AudioFloatPath::kAVX512 })
        if (supported(p))
            best = p;
    return best;
}

// Chosen once, on the first conversion (a thread-safe static); changed only by AudioFloatUsePath.
Paths& active_paths()
{
    static Paths paths = paths_for(best_path());
    return paths;
}

void swapped_int24_body(const float* source, int32_t* destination, uint32_t count)
{
    // The caller has set the rounding mode when the rounding rule applies.
    const bool source_aligned = (reinterpret_cast<uintptr_t>(source) & 3) == 0;
    if (count < 4 || !source_aligned) {
        for (uint32_t i = 0; i < count; ++i)
            destination[i] = Float32ToSwapInt24Truncated(sample_at(source + i));
        return;
    }
    active_paths().to_swapped_int24(source, destination, count);
}

}   // namespace

int32_t Float32ToSwapInt24Truncated(float sample) { return byte_reversed(truncated_int24(sample)); }

void Float32ToSwapInt24Truncated_In_32_X86(const float* source, int32_t* destination, uint32_t count)
{
    assert(count == 0 || (source && destination && !ranges_overlap(source, destination, count)));
    if (count >= 4)
        active_paths().to_truncated_swapped_int24(source, destination, count);
    else
        truncated_swapped_int24_scalar(source, destination, count);
}

void NativeInt32ToFloat32_X86(const int32_t* source, float* destination, uint32_t count)
{
    assert(count == 0 || (source && destination && !ranges_overlap(source, destination, count)));
    if (count >= 4)
        active_paths().to_float(source, destination, count);
    else
        int32_to_float_scalar(source, destination, count);
}

void Float32ToSwapInt24_In_32_X86(const float* source, int32_t* destination, uint32_t count)
{
    assert(count == 0 || (source && destination && !ranges_overlap(source, destination, count)));
    const bool source_aligned = (reinterpret_cast<uintptr_t>(source) & 3) == 0;
    if (count < 4 || !source_aligned) {
        swapped_int24_body(source, destination, count);
        return;
    }
    const unsigned int saved_csr = enter_round_down();
    active_paths().to_swapped_int24(source, destination, count);
    leave_round_down(saved_csr);
}

SwapInt24Converter::SwapInt24Converter() : m_saved_csr(enter_round_down()) { }

SwapInt24Converter::~SwapInt24Converter() { leave_round_down(m_saved_csr); }

void SwapInt24Converter::convert(const float* source, int32_t* destination, uint32_t count) const
{
    assert(count == 0 || (source && destination && !ranges_overlap(source, destination, count)));
    swapped_int24_body(source, destination, count);
}

AudioFloatPath AudioFloatBestPath() { return best_path(); }

AudioFloatPath AudioFloatActivePath() { return active_paths().path; }

bool AudioFloatUsePath(AudioFloatPath path)
{
    if (!supported(path))
        return false;
    active_paths() = paths_for(path);
    return true;
}
