/*
 * Checks cf::ManualClock, whose time moves only when the test sets or advances it, and checks
 * cf::user_clock along with its scoped replacement.
 */
#include "cf/ManualClock.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesItsDeadline)
{
    cf::ManualClock clock(1'000);
    // The clock starts at 1000 ns, so this sleeper's deadline is 20'000'001'000 ns; the advance
    // below leaves it 1 ns short.
    auto sleeper = std::async(std::launch::async, [&] { clock.sleep_for_ns(20'000'000'000); });
    ASSERT_TRUE(clock.wait_for_waiting(1, 10s));

    clock.advance_ns(19'999'999'999);
    // Still asleep: a sleeper leaves the count only when it returns.
    EXPECT_EQ(clock.waiting(), 1u);
    EXPECT_EQ(sleeper.wait_for(0ms), std::future_status::timeout);

    clock.set_ns(20'000'001'000);
    ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(clock.waiting(), 0u);
    // A deadline already reached gives 0 ms, and one still ahead on the manual clock gives -1.
    EXPECT_EQ(clock.wait_limit_ms(20'000'001'000), 0);
    EXPECT_EQ(clock.wait_limit_ms(20'000'001'001), -1);
}

TEST(UserClock, RealTimeUnlessReplacedAndWaitsRoundUp)
{
    cf::Clock& real = cf::user_clock();
    const uint64_t now = real.now_ns();
    EXPECT_EQ(real.wait_limit_ms(now), 0);
    // Ten seconds ahead must allow at least 9000 ms; the slack covers real time passing between
    // the two reads.
    EXPECT_GE(real.wait_limit_ms(now + 10'000'000'000), 9'000);

    cf::ManualClock manual(7);
    {
        cf::ScopedUserClock installed(manual);
        EXPECT_EQ(&cf::user_clock(), &manual);
        EXPECT_EQ(cf::user_clock().now_ns(), 7u);
    }
    EXPECT_EQ(&cf::user_clock(), &real);
}

} // namespace
