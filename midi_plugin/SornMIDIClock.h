#pragma once

// The plug-in's waits (the MIDI-info retries and the hot-plug watcher's settling delays), on the
// user-side clock of the process, so that a test with a manual clock takes no real time.

#include <cf/Clock.h>

#include <cstdint>

inline void SornMIDISleepMicroseconds(uint32_t microseconds)
{
    cf::user_clock().sleep_for_ns(uint64_t(microseconds) * 1000u);
}
