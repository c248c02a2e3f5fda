#include "Sorn1394AudioBlitter.h"

#include <cassert>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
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

// Where the aligned middle starts: the first 16-byte boundary of the destination after its first
// element (so the unaligned head of four values always covers the elements before it).
uint32_t aligned_start(const void* destination)
{
    const uint32_t misaligned = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(destination) & 15) / 4);
    return misaligned == 0 ? 4 : 4 - misaligned;
}

// The rounding rule of the four-at-a-time path, for one value (the portable reference).
[[maybe_unused]] int32_t rounded_int24(float sample)
{
    float x = sample * kFloatToInt24Scale + 0.5f;
    if (std::isnan(x))
        x = 0.0f;
    x = std::fmin(std::fmax(x, kInt24Min), kInt24Max);
    return static_cast<int32_t>(std::floor(x));
}

#if defined(__SSE2__)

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
__m128i float_to_swapped_int24_x4(const float* source)
{
    __m128 x = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(source), _mm_set1_ps(kFloatToInt24Scale)), _mm_set1_ps(0.5f));
    x = _mm_and_ps(x, _mm_cmpord_ps(x, x));   // NaN -> 0
    x = _mm_max_ps(_mm_min_ps(x, _mm_set1_ps(kInt24Max)), _mm_set1_ps(kInt24Min));
    return byte_reversed_x4(_mm_cvtps_epi32(x));
}

#endif

}   // namespace

int32_t Float32ToSwapInt24Truncated(float sample)
{
    double x = static_cast<double>(sample) * kFloatToInt24Scale;
    if (std::isnan(x))
        x = 0.0;
    else if (x > kInt24Max)
        x = kInt24Max;
    else if (x < kInt24Min)
        x = kInt24Min;
    return byte_reversed(static_cast<int32_t>(x));
}

void NativeInt32ToFloat32_X86(const int32_t* source, float* destination, uint32_t count)
{
    assert(count == 0 || (source && destination && !ranges_overlap(source, destination, count)));
#if defined(__SSE2__)
    if (count >= 4) {
        _mm_storeu_ps(destination, int32_to_float_x4(source));
        uint32_t i = aligned_start(destination);
        for (; i + 4 <= count; i += 4)
            _mm_store_ps(destination + i, int32_to_float_x4(source + i));
        if (i < count)
            _mm_storeu_ps(destination + count - 4, int32_to_float_x4(source + count - 4));
        return;
    }
#endif
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = static_cast<float>(source[i]) * kInt32ToFloatScale;
}

void Float32ToSwapInt24_In_32_X86(const float* source, int32_t* destination, uint32_t count)
{
    assert(count == 0 || (source && destination && !ranges_overlap(source, destination, count)));
    const bool source_aligned = (reinterpret_cast<uintptr_t>(source) & 3) == 0;
    if (count < 4 || !source_aligned) {
        for (uint32_t i = 0; i < count; ++i)
            destination[i] = Float32ToSwapInt24Truncated(source[i]);
        return;
    }
#if defined(__SSE2__)
    const unsigned int saved_csr = _mm_getcsr();
    _mm_setcsr((saved_csr & ~_MM_ROUND_MASK) | _MM_ROUND_DOWN);
    auto* out = reinterpret_cast<__m128i*>(destination);
    _mm_storeu_si128(out, float_to_swapped_int24_x4(source));
    uint32_t i = aligned_start(destination);
    for (; i + 4 <= count; i += 4)
        _mm_store_si128(reinterpret_cast<__m128i*>(destination + i), float_to_swapped_int24_x4(source + i));
    if (i < count)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + count - 4),
            float_to_swapped_int24_x4(source + count - 4));
    _mm_setcsr(saved_csr);
#else
    for (uint32_t i = 0; i < count; ++i)
        destination[i] = byte_reversed(rounded_int24(source[i]));
#endif
}
