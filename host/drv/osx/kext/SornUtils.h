#pragma once

// Rate and timing tables shared by the kernel driver's streaming code and the device access layer:
// sample rates (CLOCK), clock sources (SYNC), IEC 61883-6 codes, packet sizes and arithmetic on
// the IEEE 1394 cycle clock.
//
// Context: none of these functions keeps state, allocates, locks or fails, so any thread may call
// them, the isochronous callbacks included.

#include <cstddef>
#include <cstdint>

namespace krel::sorn {

// Sample rate index, as written into the clock-select register and kept in capability masks.
enum CLOCK : uint32_t {
    kClock32k = 0,
    kClock44k1 = 1,
    kClock48k = 2,
    kClock88k2 = 3,
    kClock96k = 4,
    kClock176k4 = 5,
    kClock192k = 6,
};
constexpr uint32_t kClockCount = 7;

// Clock source of a device. ARX 1..4 are the device's own isochronous receive streams.
enum SYNC : uint32_t {
    kSyncAes1 = 0,
    kSyncAes2 = 1,
    kSyncAes3 = 2,
    kSyncAes4 = 3,
    kSyncAesAny = 4,
    kSyncAdat = 5,
    kSyncTdif = 6,
    kSyncWordClock = 7,
    kSyncArx1 = 8,
    kSyncArx2 = 9,
    kSyncArx3 = 10,
    kSyncArx4 = 11,
    kSyncInternal = 12,
};
constexpr uint32_t kSyncCount = 13;

// Units of the isochronous clock. One tick is 1/24,576,000 s.
constexpr uint32_t kTicksPerSecond = 24'576'000;
constexpr uint32_t kTicksPerCycle = 3072;   // 125 us
constexpr uint32_t kCyclesPerSecond = 8000;
// The driver counts time on a circle of 8 seconds.
constexpr uint32_t kCircleSeconds = 8;
constexpr uint32_t kCircleCycles = kCircleSeconds * kCyclesPerSecond;   // 64,000
constexpr uint32_t kCircleTicks = kCircleCycles * kTicksPerCycle;       // 196,608,000
constexpr uint32_t kCircleHalfTicks = kCircleTicks / 2;                 // 98,304,000
// An SYT names a point on a circle of 16 cycles.
constexpr uint32_t kSytCircleCycles = 16;
constexpr uint32_t kSytCircleTicks = kSytCircleCycles * kTicksPerCycle;   // 49,152
// SYT of a packet that carries no time stamp.
constexpr uint16_t kSytNoInfo = 0xFFFF;

// Cycle-timer layout (32 bits): seconds from bit 25 up, cycle count 0..7999 in bits 12-24,
// tick offset 0..3071 in bits 0-11.
constexpr uint32_t CYCLE_TIMER_SECONDS_SHIFT = 25;
constexpr uint32_t CYCLE_TIMER_SECONDS_MASK = 0x7F;
constexpr uint32_t CYCLE_TIMER_CYCLE_SHIFT = 12;
constexpr uint32_t CYCLE_TIMER_CYCLE_MASK = 0x1FFF;
constexpr uint32_t CYCLE_TIMER_OFFSET_MASK = 0xFFF;

// Packet cycle stamp (16 bits, stored by the controller with every isochronous packet):
// seconds (3 bits) in bits 13-15, cycle count 0..7999 in bits 0-12.
constexpr uint32_t CYCLE_STAMP_SECONDS_SHIFT = 13;
constexpr uint32_t CYCLE_STAMP_SECONDS_MASK = 0x7;
constexpr uint32_t CYCLE_STAMP_CYCLE_MASK = 0x1FFF;

// SYT (16 bits): low 4 bits of a cycle count in bits 12-15, tick offset in bits 0-11.
constexpr uint32_t SYT_CYCLE_SHIFT = 12;
constexpr uint32_t SYT_CYCLE_MASK = 0xF;
constexpr uint32_t SYT_OFFSET_MASK = 0xFFF;

constexpr uint32_t get_cycle_timer_seconds(uint32_t t) { return (t >> CYCLE_TIMER_SECONDS_SHIFT) & CYCLE_TIMER_SECONDS_MASK; }
constexpr uint32_t get_cycle_timer_cycle(uint32_t t) { return (t >> CYCLE_TIMER_CYCLE_SHIFT) & CYCLE_TIMER_CYCLE_MASK; }
constexpr uint32_t get_cycle_timer_offset(uint32_t t) { return t & CYCLE_TIMER_OFFSET_MASK; }
constexpr uint32_t make_cycle_timer(uint32_t seconds, uint32_t cycle, uint32_t offset)
{
    return (seconds << CYCLE_TIMER_SECONDS_SHIFT) | ((cycle & CYCLE_TIMER_CYCLE_MASK) << CYCLE_TIMER_CYCLE_SHIFT)
        | (offset & CYCLE_TIMER_OFFSET_MASK);
}
constexpr uint16_t make_cycle_stamp(uint32_t seconds, uint32_t cycle)
{
    return static_cast<uint16_t>(((seconds & CYCLE_STAMP_SECONDS_MASK) << CYCLE_STAMP_SECONDS_SHIFT)
        | (cycle & CYCLE_STAMP_CYCLE_MASK));
}
constexpr uint16_t make_syt(uint32_t cycle, uint32_t offset)
{
    return static_cast<uint16_t>(((cycle & SYT_CYCLE_MASK) << SYT_CYCLE_SHIFT) | (offset & SYT_OFFSET_MASK));
}

// --- Rates and codes. Each maps the values of the CLOCK table; anything else gets the stated
// fallback, never a failure.

// CLOCK index to rate in Hz; 1 for an unknown index.
uint32_t SampleIndexToSampleRate(uint32_t index);
// Rate to CLOCK index; 6 (192 kHz) for an unlisted rate.
uint32_t SampleRateToIndex(uint32_t rate);
// IEC 61883-6 FDF (SFC) code 0..6 to rate; 1 for any other code.
uint32_t FDFToSampleRate(uint8_t fdf);
// Rate to FDF code; 1 for 44.1 kHz and for every unlisted rate.
uint32_t SampleRateToFDF(uint32_t rate);
// Rate to SYT interval in data blocks; 0 for an unlisted rate.
uint32_t GetSYTIntervalBySampleRate(uint32_t rate);
// Rate to the most data blocks per packet; the rate / 8000 rounded up for an unlisted rate.
uint32_t SamplingRateToSamplesPerFrameMax(uint32_t rate);
// Rate to cycle-clock ticks per sample (24,576,000 / rate, truncated); 512 for an unlisted rate.
uint32_t SampleRateToSYTDifference(uint32_t rate);
// SYNC index to the name that stands in for one the device does not report; "Unknown" above 12.
// The text is a constant with static lifetime.
const char* ClockSourceIndexToDefaultName(uint32_t index);

// --- Capability-mask positions. The Core Audio clock-source selector counts only supported
// sources, so its selection values are positions among the set bits of a mask.

// Number of set bits of `mask` among bits 0..n, minus 1: the position of source n among the
// supported sources. A negative n (all ones) gives -1.
int32_t AdjustedIndex(int32_t n, uint32_t mask);
// The bit number of the set bit of `mask` at position p; -1 for a negative p or a p at or beyond
// the number of set bits (an empty mask included).
int32_t RealIndex(int32_t p, uint32_t mask);

// --- Time on the cycle clock.

// Ticks of a cycle-timer-layout value: (seconds * 8000 + cycle) * 3072 + offset, all seven
// seconds bits included. Callers reduce the result modulo kCircleTicks.
// (This and extOffsetDiff are inline: the packet path calls them per packet.)
inline uint32_t tstampToOffsets(uint32_t t)
{
    // With all seven seconds bits and out-of-range cycle and offset fields the result stays below
    // (127 * 8000 + 8191) * 3072 + 4095 < 2^32, so uint32 arithmetic cannot wrap.
    const uint32_t seconds = t >> CYCLE_TIMER_SECONDS_SHIFT;
    return (seconds * kCyclesPerSecond + get_cycle_timer_cycle(t)) * kTicksPerCycle + get_cycle_timer_offset(t);
}
// a - b in ticks on the 8-second circle, taken the shorter way round:
// -98,304,000 < result <= 98,304,000.
inline int32_t extOffsetDiff(uint32_t a, uint32_t b)
{
    // Both operands are reduced to the circle first, so a caller that forgot the modulo still gets
    // a difference in range instead of an int32 overflow.
    int64_t d = static_cast<int64_t>(a % kCircleTicks) - static_cast<int64_t>(b % kCircleTicks);
    if (d > static_cast<int64_t>(kCircleHalfTicks))
        d -= kCircleTicks;
    else if (d <= -static_cast<int64_t>(kCircleHalfTicks))
        d += kCircleTicks;
    return static_cast<int32_t>(d);
}
// Forward distance in ticks from SYT b to SYT a on the 16-cycle circle, 1..49,152: two equal SYTs
// are a whole circle apart, never 0.
uint16_t SYTDiffInOffsets(uint16_t a, uint16_t b);
// Full time (cycle-timer layout, seconds kept to 3 bits) of an SYT carried by a packet received in
// the cycle given by the packet's 16-bit cycle stamp.
uint32_t extendTstamp(uint16_t cycle, uint16_t syt);
// a / b rounded to nearest, halves away from zero. b must not be 0.
int64_t RoundOffDivInt64(int64_t a, int64_t b);

// --- Quadlet utilities for the register accessors. `bytes` is a whole number of quadlets.

// Byte-swaps each 32-bit quadlet of `buffer` in place.
void SwapBuffer(void* buffer, size_t bytes);
// Copies `bytes` from `source` to `dest` quadlet by quadlet, byte-swapping each.
void CopySwappedBuffer(void* dest, const void* source, size_t bytes);

}   // namespace krel::sorn
