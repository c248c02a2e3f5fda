/*
 * Checks the sample-rate, clock-source, index-mask, time-stamp, rounding and byte-swap helpers
 * against fixed tables and hand-traced values. All time cases share one tick scale: 3072 ticks per
 * cycle, 8000 cycles per second, an 8-second circle of 196,608,000 ticks and a 16-cycle SYT circle
 * of 49,152 ticks. Inputs are built with make_cycle_timer, make_cycle_stamp and make_syt, and each
 * helper's fallback outside its table is pinned as well.
 */
#include "SornUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace krel::sorn;

namespace {

struct RateCase {
    uint32_t index;
    uint32_t rate;
    uint32_t fdf;
    uint32_t syt_interval;
    uint32_t blocks_max;
    uint32_t ticks_per_sample;
    uint32_t ticks_per_syt_interval;
};

// The tick columns match 24,576,000 ticks per second divided by the rate and truncated: 24,576,000
// / 44100 = 557.3 gives 557, and 557 * 8 = 4456 for a SYT interval.
const RateCase kRateCases[] = {
    { kClock32k, 32000, 0, 8, 8, 768, 6144 },
    { kClock44k1, 44100, 1, 8, 8, 557, 4456 },
    { kClock48k, 48000, 2, 8, 8, 512, 4096 },
    { kClock88k2, 88200, 3, 16, 16, 278, 4448 },
    { kClock96k, 96000, 4, 16, 16, 256, 4096 },
    { kClock176k4, 176400, 5, 32, 32, 139, 4448 },
    { kClock192k, 192000, 6, 32, 32, 128, 4096 },
};

}   // namespace

TEST(SornUtilsRates, EveryClockMapsToItsTableValues)
{
    for (const RateCase& c : kRateCases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(SampleIndexToSampleRate(c.index), c.rate);
        EXPECT_EQ(SampleRateToIndex(c.rate), c.index);
        EXPECT_EQ(FDFToSampleRate(static_cast<uint8_t>(c.fdf)), c.rate);
        EXPECT_EQ(SampleRateToFDF(c.rate), c.fdf);
        EXPECT_EQ(GetSYTIntervalBySampleRate(c.rate), c.syt_interval);
        EXPECT_EQ(SamplingRateToSamplesPerFrameMax(c.rate), c.blocks_max);
        EXPECT_EQ(SampleRateToSYTDifference(c.rate), c.ticks_per_sample);
        // The product is ticks per SYT interval: 4096 at 48000, 96000 and 192000, but 4456 or 4448
        // in the 44100 family, because truncation drops a fraction of a tick per sample.
        EXPECT_EQ(SampleRateToSYTDifference(c.rate) * GetSYTIntervalBySampleRate(c.rate), c.ticks_per_syt_interval);
    }
}

TEST(SornUtilsRates, UnlistedValuesGetTheirFallbacks)
{
    // Outside the tables each helper has a fixed fallback: an unknown index or FDF code gives rate
    // 1, and an unknown rate gives index 6, FDF 1, SYT interval 0 and 512 ticks per sample.
    EXPECT_EQ(SampleIndexToSampleRate(7), 1u);
    EXPECT_EQ(SampleIndexToSampleRate(0xFFFFFFFF), 1u);
    EXPECT_EQ(SampleRateToIndex(12345), 6u);
    EXPECT_EQ(SampleRateToIndex(0), 6u);
    EXPECT_EQ(FDFToSampleRate(7), 1u);
    EXPECT_EQ(FDFToSampleRate(0xFF), 1u);
    EXPECT_EQ(SampleRateToFDF(44100), 1u);
    EXPECT_EQ(SampleRateToFDF(12345), 1u);
    EXPECT_EQ(GetSYTIntervalBySampleRate(22050), 0u);
    // Unlisted rates give samples per cycle rounded up: 22050 / 8000 = 2.76 gives 3, exactly 8000
    // stays 1, and 8001 gives 2.
    EXPECT_EQ(SamplingRateToSamplesPerFrameMax(22050), 3u);
    EXPECT_EQ(SamplingRateToSamplesPerFrameMax(8000), 1u);
    EXPECT_EQ(SamplingRateToSamplesPerFrameMax(8001), 2u);
    EXPECT_EQ(SamplingRateToSamplesPerFrameMax(0), 0u);
    // 4,294,967,295 / 8000 = 536,870.9 rounds up to 536,871, so rounding near the top must not
    // wrap to a small value.
    EXPECT_EQ(SamplingRateToSamplesPerFrameMax(0xFFFFFFFF), 536871u);   // no wrap near the top
    EXPECT_EQ(SampleRateToSYTDifference(12345), 512u);
    EXPECT_EQ(SampleRateToSYTDifference(0), 512u);
}

TEST(SornUtilsRates, ClockSourceDefaultNames)
{
    const char* const expected[] = { "AES 1", "AES 2", "AES 3", "AES 4", "AES Any", "ADAT", "TDIF",
        "Word Clock", "ARX 1", "ARX 2", "ARX 3", "ARX 4", "Internal" };
    // Indices 0 to 12 each have a name, kSyncArx1 equals index 8, and every index from 13 up gives
    // "Unknown".
    for (uint32_t i = 0; i < 13; ++i)
        EXPECT_STREQ(ClockSourceIndexToDefaultName(i), expected[i]) << i;
    EXPECT_STREQ(ClockSourceIndexToDefaultName(kSyncArx1), "ARX 1");
    EXPECT_STREQ(ClockSourceIndexToDefaultName(13), "Unknown");
    EXPECT_STREQ(ClockSourceIndexToDefaultName(0xFFFFFFFF), "Unknown");
}

// AdjustedIndex gives the number of set mask bits at or below the index, minus one; RealIndex
// returns the n-th set bit counting from zero, so bit 7 of 0x1081 is position 1 and position 2 is
// bit 12.
TEST(SornUtilsMasks, PositionsAmongSupportedSources)
{
    // Sources 0, 7 and 12.
    EXPECT_EQ(AdjustedIndex(0, 0x1081), 0);
    EXPECT_EQ(AdjustedIndex(7, 0x1081), 1);
    EXPECT_EQ(AdjustedIndex(12, 0x1081), 2);
    EXPECT_EQ(AdjustedIndex(-1, 0x1081), -1);
    EXPECT_EQ(AdjustedIndex(31, 0xFFFFFFFF), 31);
    // An index past every set bit counts all three bits of 0x1081 and gives 2.
    EXPECT_EQ(AdjustedIndex(200, 0x1081), 2);
    EXPECT_EQ(AdjustedIndex(3, 0x1080), -1);   // no supported source at or below 3

    EXPECT_EQ(RealIndex(0, 0x1081), 0);
    EXPECT_EQ(RealIndex(1, 0x1081), 7);
    EXPECT_EQ(RealIndex(2, 0x1081), 12);
    EXPECT_EQ(RealIndex(3, 0x1081), -1);
    EXPECT_EQ(RealIndex(-1, 0x1081), -1);
    EXPECT_EQ(RealIndex(0, 0), -1);
    EXPECT_EQ(RealIndex(31, 0xFFFFFFFF), 31);
    EXPECT_EQ(RealIndex(0, 0x80000000), 31);
}

TEST(SornUtilsMasks, RealIndexInvertsAdjustedIndexForEverySetBit)
{
    for (uint32_t mask : { 0x1081u, 0x7Fu, 0x1FFFu, 0x100u, 0x80000001u, 0xFFFFFFFFu }) {
        for (int32_t bit = 0; bit < 32; ++bit) {
            if (mask & (1u << bit)) {
                EXPECT_EQ(RealIndex(AdjustedIndex(bit, mask), mask), bit) << std::hex << mask << " bit " << bit;
            }
        }
    }
}

TEST(SornUtilsTime, CycleTimerToTicks)
{
    // Ticks are seconds * 24,576,000 + cycle * 3072 + offset: (1, 2, 3) gives 24,576,000 + 6144 +
    // 3 = 24,582,147.
    EXPECT_EQ(tstampToOffsets(0), 0u);
    EXPECT_EQ(tstampToOffsets(make_cycle_timer(0, 0, 3071)), 3071u);
    EXPECT_EQ(tstampToOffsets(make_cycle_timer(0, 1, 0)), 3072u);
    EXPECT_EQ(tstampToOffsets(make_cycle_timer(1, 2, 3)), 24'582'147u);
    // The last tick of the 8-second circle.
    EXPECT_EQ(tstampToOffsets(make_cycle_timer(7, 7999, 3071)), 196'607'999u);
    // Second 8 is the start of the next circle once the caller reduces.
    EXPECT_EQ(tstampToOffsets(make_cycle_timer(8, 0, 0)), 196'608'000u);
    EXPECT_EQ(tstampToOffsets(make_cycle_timer(8, 0, 0)) % kCircleTicks, 0u);
    EXPECT_EQ(tstampToOffsets(make_cycle_timer(9, 10, 20)) % kCircleTicks, 24'576'000u + 10 * 3072 + 20);
    // All seven seconds bits and out-of-range fields still fit 32 bits.
    EXPECT_EQ(tstampToOffsets(0xFFFFFFFF), 3'146'318'847u);
}

TEST(SornUtilsTime, DifferenceOnTheEightSecondCircle)
{
    // extOffsetDiff(a, b) gives a minus b folded into (-98,304,000, +98,304,000]: 10 - 196,607,990
    // folds to +20, exactly half a circle is positive in both orders, and one tick more turns
    // negative.
    EXPECT_EQ(kCircleTicks, 196'608'000u);
    EXPECT_EQ(extOffsetDiff(10, 196'607'990), 20);
    EXPECT_EQ(extOffsetDiff(196'607'990, 10), -20);
    EXPECT_EQ(extOffsetDiff(5, 5), 0);
    EXPECT_EQ(extOffsetDiff(3072, 0), 3072);
    EXPECT_EQ(extOffsetDiff(98'304'000, 0), 98'304'000);
    EXPECT_EQ(extOffsetDiff(0, 98'304'000), 98'304'000);
    EXPECT_EQ(extOffsetDiff(98'304'001, 0), -98'303'999);
    EXPECT_EQ(extOffsetDiff(0, 98'303'999), -98'303'999);
    // An unreduced operand is reduced to the circle.
    EXPECT_EQ(extOffsetDiff(196'608'010, 0), 10);
}

TEST(SornUtilsTime, ForwardSytDistance)
{
    // SYTDiffInOffsets(a, b) is the forward distance from b to a on the 16-cycle circle, with the
    // high nibble as cycle and the low 12 bits as offset; equal stamps give a full circle, not
    // zero.
    EXPECT_EQ(kSytCircleTicks, 49'152u);
    EXPECT_EQ(SYTDiffInOffsets(0x0000, 0xF000), 3072);
    EXPECT_EQ(SYTDiffInOffsets(0x1000, 0xF000), 6144);
    EXPECT_EQ(SYTDiffInOffsets(0x2345, 0x2345), 49'152);
    EXPECT_EQ(SYTDiffInOffsets(0x1000, 0x0000), 3072);
    EXPECT_EQ(SYTDiffInOffsets(0x0001, 0x0000), 1);
    EXPECT_EQ(SYTDiffInOffsets(0x0000, 0x0001), 49'151);
    // Offset 1 minus offset 3071 in the same cycle is -3070, and adding 49,152 gives 46,082.
    EXPECT_EQ(SYTDiffInOffsets(0x0001, 0x0BFF), 46'082);
    // An offset field above 3071 from the bus still gives a distance on the circle.
    EXPECT_EQ(SYTDiffInOffsets(0x0000, 0x0FFF), 45'057);
    EXPECT_EQ(SYTDiffInOffsets(0xFFFF, 0x0000), 1023);
}

TEST(SornUtilsTime, ExtendSytToFullTime)
{
    struct Case {
        uint16_t stamp;
        uint16_t syt;
        uint32_t expected;
    };
    // A SYT nibble at or above the stamp's low cycle nibble stays in the stamp's 16-cycle block,
    // and a smaller one moves to the next block: from cycle 100 (0x64), nibble 3 gives 112 + 3 =
    // 115.
    const Case cases[] = {
        // Cycle 7999 of second 7 and nibble 0: cycle 0 of second 0 (the seconds wrap at 8).
        { 0xFF3F, 0x0123, make_cycle_timer(0, 0, 0x123) },
        // Cycle 100 (low nibble 4) of second 2: nibbles from 4 up stay in the block of cycle 96.
        { make_cycle_stamp(2, 100), make_syt(4, 0), make_cycle_timer(2, 100, 0) },
        { make_cycle_stamp(2, 100), make_syt(5, 77), make_cycle_timer(2, 101, 77) },
        { make_cycle_stamp(2, 100), make_syt(15, 3071), make_cycle_timer(2, 111, 3071) },
        { make_cycle_stamp(2, 100), make_syt(3, 9), make_cycle_timer(2, 115, 9) },
        // Cycle 7990 (0x1F36) of second 3: nibble 15 is cycle 7999, nibble 2 crosses the second.
        { make_cycle_stamp(3, 7990), make_syt(15, 1), make_cycle_timer(3, 7999, 1) },
        { make_cycle_stamp(3, 7990), make_syt(2, 1), make_cycle_timer(4, 2, 1) },
        { make_cycle_stamp(0, 0), make_syt(0, 0), make_cycle_timer(0, 0, 0) },
    };
    for (const Case& c : cases)
        EXPECT_EQ(extendTstamp(c.stamp, c.syt), c.expected) << std::hex << c.stamp << " " << c.syt;
}

TEST(SornUtilsTime, TimeOfAnSytOnTheCircle)
{
    // A packet received in cycle 7999 of second 7 whose SYT names offset 100 of cycle 1: that is
    // two cycles later, past the end of the circle.
    const uint32_t ticks = tstampToOffsets(extendTstamp(make_cycle_stamp(7, 7999), make_syt(1, 100))) % kCircleTicks;
    // Cycle 7999 is 0x1F3F and nibble 1 is below 15, so the time is cycle 8001 of second 7, which
    // wraps to cycle 1 of second 0: 3072 + 100 ticks.
    EXPECT_EQ(ticks, 3072u + 100u);
    EXPECT_EQ(extOffsetDiff(ticks, tstampToOffsets(make_cycle_timer(7, 7999, 0))), 2 * 3072 + 100);
}

TEST(SornUtilsArithmetic, RoundedDivisionHalvesAwayFromZero)
{
    struct Case {
        int64_t a, b, expected;
    };
    // Halves round away from zero in every sign combination (7 / 2 and -7 / -2 both have magnitude
    // 4), and the last row uses a numerator far above 32 bits.
    const Case cases[] = {
        { 7, 2, 4 }, { -7, 2, -4 }, { 5, 3, 2 }, { -5, 3, -2 }, { 4, 3, 1 }, { 6, 4, 2 },
        { -6, 4, -2 }, { 0, 5, 0 }, { 1, 3, 0 }, { 7, -2, -4 }, { -7, -2, 4 },
        { 196'608'000LL * 1000, 3, 65'536'000'000LL },
    };
    for (const Case& c : cases)
        EXPECT_EQ(RoundOffDivInt64(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(SornUtilsQuadlets, SwapInPlaceAndWhileCopying)
{
    const uint8_t wire[8] = { 0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD };
    const uint8_t swapped[8] = { 0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA };

    uint8_t buffer[12];
    std::memcpy(buffer, wire, 8);
    std::memset(buffer + 8, 0x5A, 4);
    // SwapBuffer reverses the bytes within each 4-byte quadlet, covering only the given byte
    // count.
    SwapBuffer(buffer, 8);
    EXPECT_EQ(0, std::memcmp(buffer, swapped, 8));
    EXPECT_EQ(buffer[8], 0x5A);   // nothing past the byte count

    uint8_t copy[12];
    std::memset(copy, 0x5A, sizeof copy);
    CopySwappedBuffer(copy, wire, 8);
    EXPECT_EQ(0, std::memcmp(copy, swapped, 8));
    EXPECT_EQ(copy[8], 0x5A);

    SwapBuffer(buffer, 0);
    EXPECT_EQ(0, std::memcmp(buffer, swapped, 8));
}
