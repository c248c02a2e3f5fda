#pragma once
// The bus's isochronous time base. One bus cycle is 125 µs; 8000 cycles make a second. The
// cycle timer register counts 24.576 MHz ticks: seconds (7 bits) in bits 25-31, cycle count
// 0..7999 in bits 12-24, tick offset 0..3071 in bits 0-11. A packet's cycle stamp is the short
// form stored with every received packet: seconds mod 8 in bits 13-15, cycle count in bits 0-12.
//
// The bus numbers its cycles from 0 at kernel uptime 0: cycle N starts at N × 125 µs of uptime,
// so uptime, timers and bus time never disagree. In real time uptime is the system's monotonic
// time (since boot, shared with user-space host time), so the first cycle a bus runs has a large
// number and a cycle timer with any seconds value; every use takes the fields modulo their widths.

#include <cstdint>

namespace fw {

constexpr uint32_t kCyclesPerSecond = 8000;
constexpr uint64_t kNanosecondsPerCycle = 125000;
constexpr uint32_t kTicksPerCycle = 3072;
constexpr uint32_t kTicksPerSecond = kTicksPerCycle * kCyclesPerSecond;   // 24,576,000

constexpr uint32_t kCycleTimerSecondsShift = 25;
constexpr uint32_t kCycleTimerCycleShift = 12;
constexpr uint32_t kCycleTimerSecondsMask = 0x7F;
constexpr uint32_t kCycleTimerOffsetMask = 0xFFF;
constexpr uint32_t kCycleTimerCycleMask = 0x1FFF;

// The cycle timer at `ticks_into_cycle` ticks after the start of cycle number `cycle_count`.
constexpr uint32_t cycle_timer_of(uint64_t cycle_count, uint32_t ticks_into_cycle = 0)
{
    const uint32_t seconds = uint32_t(cycle_count / kCyclesPerSecond) & kCycleTimerSecondsMask;
    const uint32_t cycle = uint32_t(cycle_count % kCyclesPerSecond);
    return (seconds << kCycleTimerSecondsShift) | (cycle << kCycleTimerCycleShift)
        | (ticks_into_cycle & kCycleTimerOffsetMask);
}

// The cycle timer at `uptime_ns`.
constexpr uint32_t cycle_timer_at_ns(uint64_t uptime_ns)
{
    const uint64_t cycle_count = uptime_ns / kNanosecondsPerCycle;
    const uint64_t into_cycle_ns = uptime_ns % kNanosecondsPerCycle;
    return cycle_timer_of(cycle_count, uint32_t(into_cycle_ns * kTicksPerCycle / kNanosecondsPerCycle));
}

// The 16-bit cycle stamp of a packet received in cycle number `cycle_count`.
constexpr uint16_t cycle_stamp_of(uint64_t cycle_count)
{
    const uint32_t seconds = uint32_t(cycle_count / kCyclesPerSecond) & 0x7;
    return uint16_t((seconds << 13) | uint32_t(cycle_count % kCyclesPerSecond));
}

constexpr uint32_t cycle_timer_seconds(uint32_t timer)
{
    return timer >> kCycleTimerSecondsShift;
}
constexpr uint32_t cycle_timer_cycle(uint32_t timer)
{
    return (timer >> kCycleTimerCycleShift) & kCycleTimerCycleMask;
}
constexpr uint32_t cycle_timer_offset(uint32_t timer)
{
    return timer & kCycleTimerOffsetMask;
}

// The first cycle that starts at or after `uptime_ns`.
constexpr uint64_t first_cycle_at_or_after(uint64_t uptime_ns)
{
    return (uptime_ns + kNanosecondsPerCycle - 1) / kNanosecondsPerCycle;
}

static_assert(cycle_timer_of(8000 * 128) == 0, "the seconds field wraps after 128 s");
static_assert(cycle_timer_of(7999) == (7999u << 12));
static_assert(cycle_stamp_of(8 * 8000 - 1) == 0xFF3F);

} // namespace fw
