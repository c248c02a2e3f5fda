// Host time on the user side and uptime on the kernel side are one clock, as on the real
// platform: a stamp the kernel host takes (a received MIDI byte) compares directly with
// AudioGetCurrentHostTime() in a client.

#include <CoreAudio/HostTime.h>
#include <kern/Clock.h>

#include <gtest/gtest.h>

TEST(HostTime, KernelUptimeFallsBetweenTwoReadsOfHostTime)
{
    const UInt64 before = AudioGetCurrentHostTime();
    const uint64_t uptime = kern::now_ns();
    const UInt64 after = AudioGetCurrentHostTime();
    EXPECT_LE(AudioConvertHostTimeToNanos(before), uptime);
    EXPECT_LE(uptime, AudioConvertHostTimeToNanos(after));
    EXPECT_EQ(AudioGetHostClockFrequency(), 1e9);
}
