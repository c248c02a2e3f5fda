/*
 * Checks three sample converters against hand-written expectations: NativeInt32ToFloat32_X86
 * scales 32-bit integers by 2^-31 into floats, Float32ToSwapInt24_In_32_X86 scales floats into
 * 24-bit steps, clamps them and stores big-endian quadlets, and Float32ToSwapInt24Truncated does
 * one sample. convert_short and convert_four drive the one-sample and four-sample paths. bytes_of
 * and value_of read a result back as stored bytes and as a signed big-endian value.
 * reference_rounded and reference_truncated model the two rules, and the larger tests compare
 * every element of every count and misalignment against them. The tests also check that nothing is
 * written outside the range, that the caller's FPU rounding mode is left alone, and that values
 * survive a round trip.
 */
#include "Sorn1394AudioBlitter.h"

#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using Bytes = std::array<uint8_t, 4>;

// Copies the quadlet's bytes in memory order, so a test sees the byte order as stored, whatever
// the host's endianness.
Bytes bytes_of(int32_t quadlet)
{
    Bytes b;
    std::memcpy(b.data(), &quadlet, 4);
    return b;
}

// The value of a converted quadlet: its bytes are big-endian.
int32_t value_of(int32_t quadlet)
{
    const Bytes b = bytes_of(quadlet);
    // b[0] is taken as the most significant byte: 00 7F FF FF gives 8388607, and FF FF FF FF gives
    // -1 through the signed cast, so the sign-extended top byte shows up as a negative value.
    return static_cast<int32_t>((uint32_t { b[0] } << 24) | (uint32_t { b[1] } << 16) | (uint32_t { b[2] } << 8) | b[3]);
}

// 2^-23 is one least-significant step of a 24-bit sample, so 1.0f is 8388608 steps, one more than
// the largest sample, and has to clamp.
constexpr float kStep = 1.0f / 8388608.0f;   // one 24-bit step
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

int32_t convert_short(float x)
{
    int32_t out;
    // A count of one takes the path used for runs shorter than four, which truncates.
    Float32ToSwapInt24_In_32_X86(&x, &out, 1);
    return out;
}

int32_t convert_four(float x)
{
    // Four equal values in aligned storage take the four-at-a-time path, and the check below shows
    // the first and last lanes agree.
    alignas(16) const float in[4] = { x, x, x, x };
    alignas(16) int32_t out[4];
    Float32ToSwapInt24_In_32_X86(in, out, 4);
    EXPECT_EQ(out[0], out[3]);
    return out[0];
}

// References written from the rules, one value at a time.
int32_t reference_rounded(float x)
{
    // The half step is added before the NaN test because NaN carries through the sum, and floor
    // then rounds halves upward: 0.5 gives 1, -0.5 gives 0 and -1.5 gives -1.
    double v = static_cast<double>(x) * 8388608.0 + 0.5;
    if (std::isnan(v))
        return 0;
    // The NaN test comes first because fmax and fmin return the non-NaN operand, so a NaN would
    // otherwise become -8388608. The clamp also maps plus and minus infinity to the two end
    // samples.
    v = std::fmin(std::fmax(v, -8388608.0), 8388607.0);
    return static_cast<int32_t>(std::floor(v));
}

int32_t reference_truncated(float x)
{
    // The cast truncates toward zero: 1.5 steps gives 1, -1.5 gives -1 and -0.75 gives 0.
    double v = static_cast<double>(x) * 8388608.0;
    if (std::isnan(v))
        return 0;
    v = std::fmin(std::fmax(v, -8388608.0), 8388607.0);
    return static_cast<int32_t>(v);
}

}   // namespace

// Each sample holds a 24-bit value in its top 24 bits, so dividing by 2^31 maps 256 to one kStep,
// 0x40000000 to 0.5 and -8388608 * 256 to exactly -1.
TEST(Int32ToFloat, TwentyFourBitSamplesInTheTopBits)
{
    struct Case {
        int32_t sample;
        float expected;
    };
    const Case cases[] = {
        { 8388607 * 256, 0.99999988079071044921875f },
        { -8388608 * 256, -1.0f },
        { 0, 0.0f },
        { 256, kStep },
        { -256, -kStep },
        { 0x40000000, 0.5f },
    };
    for (const Case& c : cases) {
        // The short path and the four-at-a-time path give the same value.
        float one;
        // A count of one takes the short path, and the four-element call below takes the vector
        // path, so both must give the same float.
        NativeInt32ToFloat32_X86(&c.sample, &one, 1);
        EXPECT_EQ(one, c.expected) << c.sample;
        alignas(16) const int32_t four_in[4] = { c.sample, c.sample, c.sample, c.sample };
        alignas(16) float four_out[4];
        NativeInt32ToFloat32_X86(four_in, four_out, 4);
        for (float f : four_out)
            EXPECT_EQ(f, c.expected) << c.sample;
    }
    // Confirms that the literal used for full scale is 8388607 * 256 / 2^31, the largest positive
    // sample.
    EXPECT_NEAR(0.99999988f, 8388607 * 256 / 2147483648.0, 1e-8);
}

// Output starts at dst + 4 + dst_shift, so four or more 42.0f sentinels sit before the range and
// the rest after it. Counts run from 0 to 37, so an empty run, runs shorter than four and long
// unaligned runs are all covered.
TEST(Int32ToFloat, EveryCountAndAlignmentConvertsExactlyTheRange)
{
    // Heads, aligned middles and overlapped tails for every count and misalignment.
    for (uint32_t src_shift = 0; src_shift < 4; ++src_shift) {
        for (uint32_t dst_shift = 0; dst_shift < 4; ++dst_shift) {
            for (uint32_t count = 0; count <= 37; ++count) {
                alignas(16) int32_t src[48];
                alignas(16) float dst[48];
                for (uint32_t i = 0; i < 48; ++i)
                    src[i] = static_cast<int32_t>((i * 2654435761u) & 0xFFFFFF00u);
                std::fill(std::begin(dst), std::end(dst), 42.0f);
                NativeInt32ToFloat32_X86(src + src_shift, dst + 4 + dst_shift, count);
                for (uint32_t i = 0; i < 48; ++i) {
                    const bool inside = i >= 4 + dst_shift && i < 4 + dst_shift + count;
                    // The expected float divides the source by 2^31. Because every source is a
                    // multiple of 256 with at most 24 significant bits, this matches the converter
                    // bit for bit.
                    const float expected = inside ? static_cast<float>(src[src_shift + i - 4 - dst_shift]) / 2147483648.0f : 42.0f;
                    ASSERT_EQ(dst[i], expected) << "count " << count << " src+" << src_shift << " dst+" << dst_shift << " at " << i;
                }
            }
        }
    }
}

// The top byte carries the sign of the 24-bit value: -0.5 is -4194304 steps and is stored as FF C0
// 00 00.
TEST(FloatToSwappedInt24, ClampedBigEndianQuadletsWithSignExtension)
{
    struct Case {
        float sample;
        Bytes expected;
    };
    const Case cases[] = {
        { 1.0f, { 0x00, 0x7F, 0xFF, 0xFF } },
        { -1.0f, { 0xFF, 0x80, 0x00, 0x00 } },
        { 2.5f, { 0x00, 0x7F, 0xFF, 0xFF } },
        { -3.0f, { 0xFF, 0x80, 0x00, 0x00 } },
        { kInf, { 0x00, 0x7F, 0xFF, 0xFF } },
        { -kInf, { 0xFF, 0x80, 0x00, 0x00 } },
        { 0.5f, { 0x00, 0x40, 0x00, 0x00 } },
        { -0.5f, { 0xFF, 0xC0, 0x00, 0x00 } },
        { 0.0f, { 0x00, 0x00, 0x00, 0x00 } },
        { kStep, { 0x00, 0x00, 0x00, 0x01 } },
        { -kStep, { 0xFF, 0xFF, 0xFF, 0xFF } },
        { 1.0f - kStep, { 0x00, 0x7F, 0xFF, 0xFF } },
        // Silence for a NaN, never an out-of-range pattern.
        { kNaN, { 0x00, 0x00, 0x00, 0x00 } },
        { -kNaN, { 0x00, 0x00, 0x00, 0x00 } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytes_of(convert_short(c.sample)), c.expected) << "short path, " << c.sample;
        EXPECT_EQ(bytes_of(convert_four(c.sample)), c.expected) << "four-at-a-time path, " << c.sample;
    }
}

// Values are given in 24-bit steps. The vector path computes floor(steps + 0.5) and the short path
// truncates, so -0.75 gives -1 on the vector path and 0 on the short path, and 8388606.5 gives
// 8388607 and 8388606.
TEST(FloatToSwappedInt24, FourAtATimeRoundsHalvesUpShortPathTruncates)
{
    struct Case {
        float steps;   // the sample in 24-bit steps
        int32_t four_at_a_time;
        int32_t short_path;
    };
    const Case cases[] = {
        { 0.5f, 1, 0 },
        { 0.49f, 0, 0 },
        { 0.75f, 1, 0 },
        { 1.5f, 2, 1 },
        { -0.5f, 0, 0 },
        { -0.75f, -1, 0 },
        { -1.5f, -1, -1 },
        { -2.5f, -2, -2 },
        { 8388606.5f, 8388607, 8388606 },
        { -8388607.5f, -8388607, -8388607 },
    };
    for (const Case& c : cases) {
        // Multiplying by a power of two is exact, so x holds the intended fraction of a step.
        const float x = c.steps * kStep;
        EXPECT_EQ(value_of(convert_four(x)), c.four_at_a_time) << c.steps;
        EXPECT_EQ(value_of(convert_short(x)), c.short_path) << c.steps;
    }
}

TEST(FloatToSwappedInt24, EveryCountAndAlignmentFollowsItsPathsRule)
{
    std::vector<float> pattern(48);
    for (uint32_t i = 0; i < pattern.size(); ++i)
        pattern[i] = (static_cast<float>(static_cast<int32_t>(i * 2654435761u % 4000u) - 2000) + 0.5f) * kStep * 977.0f;
    // Fixed slots add an over-range value, a large negative value, a NaN and a half step. The
    // shifted windows then meet them at different places in a run.
    pattern[7] = 1.5f;
    pattern[13] = -7.0f;
    pattern[20] = kNaN;
    pattern[21] = 0.5f * kStep;

    for (uint32_t src_shift = 0; src_shift < 4; ++src_shift) {
        for (uint32_t dst_shift = 0; dst_shift < 4; ++dst_shift) {
            for (uint32_t count = 0; count <= 37; ++count) {
                alignas(16) float src[48];
                alignas(16) int32_t dst[48];
                std::copy(pattern.begin(), pattern.end(), src);
                // 0x5A5A5A5A marks every element the call must not write.
                std::fill(std::begin(dst), std::end(dst), 0x5A5A5A5A);
                Float32ToSwapInt24_In_32_X86(src + src_shift, dst + 4 + dst_shift, count);
                for (uint32_t i = 0; i < 48; ++i) {
                    const bool inside = i >= 4 + dst_shift && i < 4 + dst_shift + count;
                    if (!inside) {
                        ASSERT_EQ(dst[i], 0x5A5A5A5A) << "count " << count << " wrote outside at " << i;
                        continue;
                    }
                    const float x = src[src_shift + i - 4 - dst_shift];
                    // The rule depends on the whole call's count, not on an element's place in the
                    // run. A call of four or more rounds every sample, including its unaligned
                    // head and tail.
                    const int32_t expected = count >= 4 ? reference_rounded(x) : reference_truncated(x);
                    ASSERT_EQ(value_of(dst[i]), expected)
                        << "count " << count << " src+" << src_shift << " dst+" << dst_shift << " at " << i;
                }
            }
        }
    }
}

// Half a step must still round to 1, and -0.75 steps to -1, under downward, upward and toward-zero
// modes, so the vector path keeps its own rounding. The caller's mode must be unchanged after each
// call.
TEST(FloatToSwappedInt24, CallersRoundingModeIsRestoredAndDoesNotLeakIn)
{
    const int saved = std::fegetround();
    for (int mode : { FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO }) {
        ASSERT_EQ(std::fesetround(mode), 0);
        EXPECT_EQ(value_of(convert_four(0.5f * kStep)), 1) << mode;
        EXPECT_EQ(value_of(convert_four(-0.75f * kStep)), -1) << mode;
        EXPECT_EQ(std::fegetround(), mode);
    }
    // Puts back the mode this test found, so later tests run under it.
    std::fesetround(saved);
}

TEST(FloatToSwappedInt24, TruncatedSingleSampleRule)
{
    // The truncating single-sample function clamps full scale the same way and returns the quadlet
    // already byte-swapped.
    EXPECT_EQ(bytes_of(Float32ToSwapInt24Truncated(1.0f)), (Bytes { 0x00, 0x7F, 0xFF, 0xFF }));
    EXPECT_EQ(bytes_of(Float32ToSwapInt24Truncated(-1.0f)), (Bytes { 0xFF, 0x80, 0x00, 0x00 }));
    EXPECT_EQ(value_of(Float32ToSwapInt24Truncated(1.5f * kStep)), 1);
    EXPECT_EQ(value_of(Float32ToSwapInt24Truncated(-1.5f * kStep)), -1);
    EXPECT_EQ(value_of(Float32ToSwapInt24Truncated(kNaN)), 0);
}

TEST(SampleConversion, RoundTripOfEvery24BitValueStepIsExact)
{
    // A 24-bit sample converted to float and back comes back unchanged by either path.
    std::vector<int32_t> samples;
    // A stride of 4099 samples across the whole 24-bit range, each shifted into the top bits. The
    // stride stops at 8388599, so the top sample is appended below.
    for (int32_t v = -8388608; v <= 8388607; v += 4099)
        samples.push_back(v * 256);
    samples.push_back(8388607 * 256);
    std::vector<float> floats(samples.size());
    std::vector<int32_t> back(samples.size());
    // Thousands of samples, so the bulk conversion back takes the rounding path.
    NativeInt32ToFloat32_X86(samples.data(), floats.data(), static_cast<uint32_t>(samples.size()));
    Float32ToSwapInt24_In_32_X86(floats.data(), back.data(), static_cast<uint32_t>(samples.size()));
    for (size_t i = 0; i < samples.size(); ++i) {
        // Every 24-bit value is exact in a float, so both rounding and truncation must return it
        // unchanged. Dividing by 256 is exact because each sample is a multiple of 256.
        ASSERT_EQ(value_of(back[i]), samples[i] / 256) << i;
        ASSERT_EQ(value_of(Float32ToSwapInt24Truncated(floats[i])), samples[i] / 256) << i;
    }
}
