#include "SornUtils.h"

#include <cassert>
#include <cstring>

namespace krel::sorn {

namespace {

struct RateRow {
    uint32_t rate;
    uint32_t fdf;
    uint32_t syt_interval;
    uint32_t blocks_per_packet_max;
};

// Indexed by CLOCK. The FDF code of each rate equals its CLOCK index.
constexpr RateRow kRates[kClockCount] = {
    { 32000, 0, 8, 8 },
    { 44100, 1, 8, 8 },
    { 48000, 2, 8, 8 },
    { 88200, 3, 16, 16 },
    { 96000, 4, 16, 16 },
    { 176400, 5, 32, 32 },
    { 192000, 6, 32, 32 },
};

constexpr const char* kSyncNames[kSyncCount] = {
    "AES 1", "AES 2", "AES 3", "AES 4", "AES Any", "ADAT", "TDIF",
    "Word Clock", "ARX 1", "ARX 2", "ARX 3", "ARX 4", "Internal",
};

const RateRow* find_rate(uint32_t rate)
{
    for (const RateRow& row : kRates) {
        if (row.rate == rate)
            return &row;
    }
    return nullptr;
}

uint32_t ticks_of_syt(uint16_t syt)
{
    return ((syt >> SYT_CYCLE_SHIFT) & SYT_CYCLE_MASK) * kTicksPerCycle + (syt & SYT_OFFSET_MASK);
}

uint32_t swap32(uint32_t q) { return __builtin_bswap32(q); }

}   // namespace

uint32_t SampleIndexToSampleRate(uint32_t index)
{
    return index < kClockCount ? kRates[index].rate : 1;
}

uint32_t SampleRateToIndex(uint32_t rate)
{
    const RateRow* row = find_rate(rate);
    return row ? static_cast<uint32_t>(row - kRates) : kClock192k;
}

uint32_t FDFToSampleRate(uint8_t fdf)
{
    for (const RateRow& row : kRates) {
        if (row.fdf == fdf)
            return row.rate;
    }
    return 1;
}

uint32_t SampleRateToFDF(uint32_t rate)
{
    const RateRow* row = find_rate(rate);
    return row ? row->fdf : 1;
}

uint32_t GetSYTIntervalBySampleRate(uint32_t rate)
{
    const RateRow* row = find_rate(rate);
    return row ? row->syt_interval : 0;
}

uint32_t SamplingRateToSamplesPerFrameMax(uint32_t rate)
{
    if (const RateRow* row = find_rate(rate))
        return row->blocks_per_packet_max;
    // Rounded up without the overflow of (rate + 7999) near the top of the range.
    return rate / kCyclesPerSecond + (rate % kCyclesPerSecond != 0 ? 1 : 0);
}

uint32_t SampleRateToSYTDifference(uint32_t rate)
{
    return find_rate(rate) ? kTicksPerSecond / rate : 512;
}

const char* ClockSourceIndexToDefaultName(uint32_t index)
{
    return index < kSyncCount ? kSyncNames[index] : "Unknown";
}

int32_t AdjustedIndex(int32_t n, uint32_t mask)
{
    if (n < 0)
        return -1;
    const uint32_t bits = n >= 31 ? mask : mask & ((uint32_t { 2 } << n) - 1);
    return __builtin_popcount(bits) - 1;
}

int32_t RealIndex(int32_t p, uint32_t mask)
{
    if (p < 0)
        return -1;
    int32_t position = 0;
    for (int32_t bit = 0; bit < 32; ++bit) {
        if (!(mask & (uint32_t { 1 } << bit)))
            continue;
        if (position == p)
            return bit;
        ++position;
    }
    return -1;
}

uint16_t SYTDiffInOffsets(uint16_t a, uint16_t b)
{
    // An SYT from the bus may carry an offset above 3071; reducing modulo the circle keeps the
    // result in 1..49,152 for such values too. For valid SYTs this is a - b, or a - b + 49,152.
    const int32_t d = static_cast<int32_t>(ticks_of_syt(a)) - static_cast<int32_t>(ticks_of_syt(b));
    int32_t forward = d % static_cast<int32_t>(kSytCircleTicks);
    if (forward <= 0)
        forward += kSytCircleTicks;
    return static_cast<uint16_t>(forward);
}

uint32_t extendTstamp(uint16_t cycle, uint16_t syt)
{
    uint32_t seconds = (cycle >> CYCLE_STAMP_SECONDS_SHIFT) & CYCLE_STAMP_SECONDS_MASK;
    const uint32_t packet_cycle = cycle & CYCLE_STAMP_CYCLE_MASK;
    const uint32_t syt_nibble = (syt >> SYT_CYCLE_SHIFT) & SYT_CYCLE_MASK;

    // The SYT lies at or after the packet's own cycle within 16 cycles.
    uint32_t block = packet_cycle & ~SYT_CYCLE_MASK;
    if (syt_nibble < (packet_cycle & SYT_CYCLE_MASK))
        block += kSytCircleCycles;
    uint32_t full_cycle = block | syt_nibble;
    if (full_cycle >= kCyclesPerSecond) {
        full_cycle -= kCyclesPerSecond;
        seconds = (seconds + 1) & CYCLE_STAMP_SECONDS_MASK;
    }
    return make_cycle_timer(seconds, full_cycle, syt & SYT_OFFSET_MASK);
}

int64_t RoundOffDivInt64(int64_t a, int64_t b)
{
    assert(b != 0);
    // The halving rule below rounds away from zero only for a positive divisor; a negative one
    // divides the negated operands, which has the same quotient.
    if (b < 0) {
        a = -a;
        b = -b;
    }
    const int64_t half = b / 2;
    return (a >= 0 ? a + half : a - half) / b;
}

void SwapBuffer(void* buffer, size_t bytes)
{
    assert(bytes % 4 == 0);
    auto* p = static_cast<unsigned char*>(buffer);
    // Whole quadlets only: a stray partial quadlet at the end is left alone rather than overrun.
    for (size_t offset = 0; offset + 4 <= bytes; offset += 4) {
        uint32_t q;
        std::memcpy(&q, p + offset, 4);
        q = swap32(q);
        std::memcpy(p + offset, &q, 4);
    }
}

void CopySwappedBuffer(void* dest, const void* source, size_t bytes)
{
    assert(bytes % 4 == 0);
    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(source);
    for (size_t offset = 0; offset + 4 <= bytes; offset += 4) {
        uint32_t q;
        std::memcpy(&q, s + offset, 4);
        q = swap32(q);
        std::memcpy(d + offset, &q, 4);
    }
}

}   // namespace krel::sorn
