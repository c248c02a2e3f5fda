#pragma once
// The kernel side's one clock. Uptime (1 absolute-time unit = 1 ns), IOSleep/IODelay, timer
// event sources, waitForService limits and the FireWire transaction limit all read it and all
// wait on it, so a test (ManualClock) or the simulated bus's cycle clock can take over time.
//
// Default: real time on the system's monotonic clock (CLOCK_MONOTONIC, time since boot), the
// clock user-space host time reads too. Uptime and host time are then one time base, as they are
// on the real platform, so a time stamp taken here (a received MIDI byte, an engine loop time) is
// directly comparable with AudioGetCurrentHostTime() in any process. Nothing may assume uptime
// starts near 0: the host may have been up for months.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kern {

// A deadline that never comes: waits without a limit.
constexpr uint64_t kNoDeadline = UINT64_MAX;

class Clock {
public:
    virtual ~Clock() = default;

    // Nanoseconds since this clock's origin. Any thread.
    virtual uint64_t now_ns() const = 0;

    // Blocks the caller until `cv` is notified, this clock reaches `deadline_ns`, or spuriously.
    // `lock` (the caller's lock on the mutex guarding its condition) is held on entry and on
    // return, and released while blocked, as std::condition_variable::wait does.
    virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      uint64_t deadline_ns) = 0;
};

// Real time: std::chrono::steady_clock (CLOCK_MONOTONIC with the C++ library we build with),
// counted from its own epoch, so every process reading it agrees on the time.
class SteadyClock final : public Clock {
public:
    uint64_t now_ns() const override;
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              uint64_t deadline_ns) override;
};

// Time that moves only when told to. advance() wakes every waiter whose deadline has passed.
// Safe to use from any thread; advance() never holds a lock of its own while a waiter's
// lock is held, so waiters and advancers may hold their own locks freely.
class ManualClock : public Clock {
public:
    explicit ManualClock(uint64_t start_ns = 0);
    ~ManualClock() override;

    uint64_t now_ns() const override;
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              uint64_t deadline_ns) override;

    // Moves time forward by `ns` (or to `t_ns`, never backwards) and wakes due waiters.
    void advance(uint64_t ns);
    void advance_to(uint64_t t_ns);

    // Threads currently blocked in wait() with a finite deadline on this clock.
    size_t waiter_count() const;
    // Test helper: blocks (real time, at most `limit`) until at least `n` threads wait with a
    // deadline, so a test can advance only once the thread under test is really waiting.
    bool wait_for_waiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* cv;
        uint64_t deadline_ns;
        bool woken;
    };
    void wake_due();

    mutable std::mutex m_lock; // guards m_now and m_waiters; never held while locking a waiter's mutex
    mutable std::condition_variable m_waiters_changed;
    uint64_t m_now;
    std::vector<Waiter*> m_waiters;
};

// The clock in use. set_clock(nullptr) restores the real-time clock. Replace the clock only while
// no thread waits on a deadline (at process or test start); the clock must outlive its use.
Clock& clock();
void set_clock(Clock* clock);

// Installs a clock for a scope (tests) and restores the previous one afterwards.
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* m_previous;
};

// Interrupt time. The simulated FireWire controller runs the callbacks of its isochronous cycles
// in batches, up to a batch after the cycles, where a real controller interrupts as each group of
// packets completes. While such a callback runs, uptime read on its thread (now_ns(),
// clock_get_uptime) is the moment its interrupt was due: the end of the round of cycles it came
// in (firewire/IsochBus.h), whatever the batch. It does not move while the callback runs, so it
// serves the callback's time stamps (and a timer it sets counts from there), never durations:
// clock().now_ns() and mach_absolute_time() read the clock itself, and waits run on it. Nested
// scopes restore the outer time.
class ScopedInterruptTime {
public:
    explicit ScopedInterruptTime(uint64_t uptime_ns);
    ~ScopedInterruptTime();
    ScopedInterruptTime(const ScopedInterruptTime&) = delete;
    ScopedInterruptTime& operator=(const ScopedInterruptTime&) = delete;

private:
    uint64_t m_previous;
};

// Uptime on the kernel clock, or this thread's interrupt time while one is set.
uint64_t now_ns();

// Deadline `delay_ns` from now on the kernel clock, saturating at kNoDeadline.
inline uint64_t deadline_after(uint64_t delay_ns)
{
    uint64_t now = now_ns();
    return delay_ns >= kNoDeadline - now ? kNoDeadline : now + delay_ns;
}

// Waits on `cv` (with `lock` held) until `pred()` holds or the kernel clock reaches `deadline_ns`.
// Returns pred() at the end, like std::condition_variable::wait_until. kNoDeadline waits forever.
// With a ManualClock the waiter is woken by advance().
template <class Pred>
bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline_ns,
                Pred pred)
{
    while (!pred()) {
        if (deadline_ns == kNoDeadline) {
            cv.wait(lock);
            continue;
        }
        Clock& c = clock();
        if (c.now_ns() >= deadline_ns)
            return pred();
        c.wait(lock, cv, deadline_ns);
    }
    return true;
}

// Blocks the calling thread until the kernel clock reaches `deadline_ns`.
void sleep_until(uint64_t deadline_ns);
inline void sleep_for_ns(uint64_t ns) { sleep_until(deadline_after(ns)); }

} // namespace kern
