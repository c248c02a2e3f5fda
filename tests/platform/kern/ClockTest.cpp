// The kernel clock seam: manual time wakes sleepers and deadline waits.

#include <IOKit/IOLib.h>
#include <kern/Clock.h>

#include <gtest/gtest.h>

#include <ctime>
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

namespace {

uint64_t monotonic_ns()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

} // namespace

// Uptime is the system's monotonic time itself, not time since this process started: user space
// reads the same clock as host time, and the two must compare directly.
TEST(KernelClock, RealClockReadsTheSystemMonotonicClock)
{
    const uint64_t before = monotonic_ns();
    const uint64_t now = kern::now_ns();
    uint64_t uptime = 0;
    clock_get_uptime(&uptime);
    const uint64_t absolute = mach_absolute_time();
    const uint64_t after = monotonic_ns();
    EXPECT_LE(before, now);
    EXPECT_LE(now, uptime);
    EXPECT_LE(uptime, absolute);
    EXPECT_LE(absolute, after);

    uint64_t abs = 0, ns = 0;
    nanoseconds_to_absolutetime(12345, &abs);
    absolutetime_to_nanoseconds(abs, &ns);
    EXPECT_EQ(abs, 12345u);
    EXPECT_EQ(ns, 12345u);
}

// A deadline taken from the monotonic clock ends the wait once that clock passes it. The waiter
// is released by hand after the limit, so a wait on another time base fails instead of hanging.
TEST(KernelClock, RealDeadlineWaitEndsAtTheMonotonicDeadline)
{
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    const uint64_t deadline = monotonic_ns() + 2'000'000;
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock lock(m);
        kern::wait_until(lock, cv, deadline, [&] { return released; });
        return std::make_pair(released, monotonic_ns());
    });
    if (waiter.wait_for(10s) != std::future_status::ready) {
        std::lock_guard guard(m);
        released = true;
        cv.notify_all();
    }
    auto [by_hand, ended] = waiter.get();
    EXPECT_FALSE(by_hand) << "the wait did not end at its deadline";
    EXPECT_GE(ended, deadline);
}

// Inside an interrupt, uptime stays at the time the interrupt was due (stamps), while absolute
// time follows the clock on, so a duration measured inside a callback is not always 0.
TEST(KernelClock, InsideAnInterruptUptimeStaysWhileAbsoluteTimeMoves)
{
    kern::ManualClock manual(1'000'000);
    kern::ScopedClock scoped(manual);
    kern::ScopedInterruptTime interrupt(400'000);
    uint64_t uptime = 0;
    clock_get_uptime(&uptime);
    EXPECT_EQ(uptime, 400'000u);
    const uint64_t started = mach_absolute_time();
    manual.advance(50'000);
    clock_get_uptime(&uptime);
    EXPECT_EQ(uptime, 400'000u);
    EXPECT_EQ(mach_absolute_time() - started, 50'000u);
}
