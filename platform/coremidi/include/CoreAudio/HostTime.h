#pragma once

// Host time, the time base of MIDI time stamps: nanoseconds of the user-side clock
// (cf::user_clock(), <cf/Clock.h>), the same monotonic clock the rest of user space measures
// on. So the conversions to and from nanoseconds are the identity. Callable from any thread.

#include <CoreFoundation/CFBase.h>

ZELK_CF_EXTERN_C_BEGIN

UInt64 AudioGetCurrentHostTime(void);
// Host-time ticks per second.
double AudioGetHostClockFrequency(void);
UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime);
UInt64 AudioConvertNanosToHostTime(UInt64 inNanos);

ZELK_CF_EXTERN_C_END
