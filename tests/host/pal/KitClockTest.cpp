/*
 * Tests the kit's time, sleep, quadlet byte-swap and number-parsing functions. The clock tests
 * install a manual_clock through scoped_os_clock, so time moves only by advance or by sleeps, and
 * check that the host clock is back once the scope ends. One test runs on the real host clock and
 * only checks that a real sleep lasts at least as long as asked.
 */
#include "krel_sorn_pal.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace krel::sorn;

TEST(KitClock, MillisecondsWrapAfter32Bits)
{
    // 4294967295999 µs is one microsecond short of 2^32 ms, so time_ms reads 4294967295, the
    // largest 32-bit value; one more microsecond wraps time_ms to 0 while time_us keeps counting.
    manual_clock clock(4294967295999ull);
    scoped_os_clock installed(clock);
    EXPECT_EQ(time_ms(), 4294967295u);
    EXPECT_EQ(time_us(), 4294967295999ull);
    clock.advance(1);
    EXPECT_EQ(time_ms(), 0u);
    EXPECT_EQ(time_us(), 4294967296000ull);
}

TEST(KitClock, SleepsOnAManualClockAdvanceItAtOnce)
{
    manual_clock clock(1000);
    std::vector<krel::uint64> seen;
    clock.on_sleep([&](krel::uint64 now) { seen.push_back(now); });
    {
        scoped_os_clock installed(clock);
        // The difference time_ms() - start is unsigned 32-bit arithmetic, so it stays right even
        // if time_ms wraps during the wait.
        krel::uint32 start = time_ms();
        // A 20 s loader limit polled every 10 ms, as the firmware loader waits.
        while (time_ms() - start <= 20000)
            sleep_ms(10);
        // The loop sleeps until the difference first exceeds 20000: after 2000 sleeps it is
        // exactly 20000, so a 2001st sleep brings it to 20010.
        EXPECT_EQ(time_ms() - start, 20010u);
    }
    EXPECT_EQ(clock.slept_microseconds(), 20010u * 1000);
    ASSERT_EQ(seen.size(), 2001u);
    // Each sleep reports the clock after advancing, so the first report is the start of 1000 µs
    // plus 10 ms.
    EXPECT_EQ(seen.front(), 1000u + 10000u);
    EXPECT_NE(&current_os_clock(), static_cast<os_clock*>(&clock)) << "the scope put the host clock back";
}

TEST(KitClock, HostClockRunsForwardAndSleepsAtLeastAsLong)
{
    krel::uint64 before = time_us();
    sleep_ms(2);
    krel::uint64 after = time_us();
    EXPECT_GE(after - before, 2000u);
}

TEST(KitClock, SwapQuadletsReversesTheBytesOfEachQuadlet)
{
    const krel::uint32 host[3] = { 0x12345678, 0x000000FF, 0xA1B2C3D4 };
    krel::uint32 bus[3] = { 1, 2, 3 };
    // The count is in quadlets, and only that many entries of bus are written, so bus[2] keeps 3
    // after a count of 2.
    swap_quadlets(bus, host, 0);
    EXPECT_EQ(bus[0], 1u) << "a count of 0 changes nothing";
    swap_quadlets(bus, host, 2);
    EXPECT_EQ(bus[0], 0x78563412u);
    EXPECT_EQ(bus[1], 0xFF000000u);
    EXPECT_EQ(bus[2], 3u);
    krel::uint32 in_place[2] = { 0x78563412, 0xD4C3B2A1 };
    // The two-argument form swaps the bytes in place, undoing the swap above.
    swap_quadlets(in_place, 2);
    EXPECT_EQ(in_place[0], 0x12345678u);
    EXPECT_EQ(in_place[1], 0xA1B2C3D4u);
}

TEST(KitClock, FromStringReadsTheBaseFromThePrefix)
{
    struct row {
        const char* text;
        krel::uint32 value;
    };
    // Expected rules: a 0x or 0X prefix means hex, otherwise decimal; parsing stops at the first
    // bad character; values above 32 bits saturate to 0xFFFFFFFF; no digits or a minus sign give
    // 0.
    const row rows[] = {
        { "0x0001", 1 },       { "0xff2", 0xFF2 },           { "0x02C3A1", 0x02C3A1 },
        { "0xG1", 0 },         { "0x", 0 },                  { "", 0 },
        { "0x12zz", 0x12 },    { "0xFFFFFFFFF", 0xFFFFFFFF }, { "42", 42 },
        { "0X1a", 0x1A },      { "4294967296", 0xFFFFFFFF },  { "-1", 0 },
    };
    for (const row& r : rows)
        EXPECT_EQ(krel::from_string<krel::uint32>(r.text), r.value) << r.text;
}

} // namespace
