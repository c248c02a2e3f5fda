#pragma once
// Microseconds stand-in: the platform's microsecond counter since start-up, answered on Linux
// from the monotonic clock (the boot-relative CLOCK_MONOTONIC), so it never runs backwards.
// Thread-safe, no state.

#include <Carbon/CarbonTypes.h>

#include <ctime>

// A 64-bit count in two 32-bit halves, the low half first.
struct UnsignedWide {
    UInt32 lo;
    UInt32 hi;
};

inline void Microseconds(UnsignedWide* microTickCount)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t count = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
    microTickCount->lo = static_cast<UInt32>(count);
    microTickCount->hi = static_cast<UInt32>(count >> 32);
}
