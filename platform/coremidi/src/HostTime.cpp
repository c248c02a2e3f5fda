/*
 * Host time counts user-clock nanoseconds: frequency 1e9, conversions return input unchanged.
 */
#include <CoreAudio/HostTime.h>

#include <cf/Clock.h>

UInt64 AudioGetCurrentHostTime(void)
{
    return cf::user_clock().now_ns();
}

double AudioGetHostClockFrequency(void)
{
    return 1e9;
}

UInt64 AudioConvertHostTimeToNanos(UInt64 inHostTime)
{
    return inHostTime;
}

UInt64 AudioConvertNanosToHostTime(UInt64 inNanos)
{
    return inNanos;
}
