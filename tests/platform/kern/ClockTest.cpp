// The kernel clock seam: manual time wakes sleepers and deadline waits.

#include <IOKit/IOLib.h>
#include <kern/Clock.h>

#include <gtest/gtest.h>

#include <future>

using namespace std::chrono_literals;

TEST(KernelClock, IOSleepEndsWhenManualTimeReachesItsDeadline)
{
    kern::ManualClock clock(1000);
    kern::ScopedClock scoped(clock);
    auto sleeper = std::async(std::launch::async, [] {
        IOSleep(5);
        uint64_t t;
        clock_get_uptime(&t);
        return t;
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(4999999);
    EXPECT_EQ(sleeper.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(clock.waiter_count(), 1u);
    clock.advance(1);
    ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sleeper.get(), 1000u + 5000000u);
}

TEST(KernelClock, WaitUntilReturnsOnNotifyOrDeadline)
{
    kern::ManualClock clock;
    kern::ScopedClock scoped(clock);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;

    auto notified = std::async(std::launch::async, [&] {
        std::unique_lock lock(m);
        return kern::wait_until(lock, cv, 1000, [&] { return ready; });
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    {
        std::lock_guard guard(m);
        ready = true;
    }
    cv.notify_all();
    ASSERT_EQ(notified.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(notified.get());
    EXPECT_EQ(clock.now_ns(), 0u);

    ready = false;
    auto timed_out = std::async(std::launch::async, [&] {
        std::unique_lock lock(m);
        return kern::wait_until(lock, cv, 1000, [&] { return ready; });
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance_to(1000);
    ASSERT_EQ(timed_out.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(timed_out.get());
    clock.advance_to(10); // never backwards
    EXPECT_EQ(clock.now_ns(), 1000u);
}

TEST(KernelClock, AdvanceWakesManyWaitersHoldingTheirOwnLocks)
{
    kern::ManualClock clock;
    kern::ScopedClock scoped(clock);
    constexpr int kWaiters = 8;
    std::vector<std::future<void>> sleepers;
    for (int i = 0; i < kWaiters; ++i)
        sleepers.push_back(std::async(std::launch::async, [i] { kern::sleep_until(uint64_t(i + 1) * 10); }));
    ASSERT_TRUE(clock.wait_for_waiters(kWaiters));
    for (int step = 1; step <= kWaiters; ++step)
        clock.advance(10);
    for (auto& s : sleepers)
        ASSERT_EQ(s.wait_for(10s), std::future_status::ready);
}

TEST(KernelClock, RealClockStartsNearZeroAndMoves)
{
    uint64_t a = kern::now_ns();
    kern::sleep_for_ns(1000000);
    uint64_t b = kern::now_ns();
    EXPECT_GE(b - a, 1000000u);
    EXPECT_LT(a, 3600ULL * 1000000000ULL);
    uint64_t abs = 0, ns = 0;
    nanoseconds_to_absolutetime(12345, &abs);
    absolutetime_to_nanoseconds(abs, &ns);
    EXPECT_EQ(abs, 12345u);
    EXPECT_EQ(ns, 12345u);
}
