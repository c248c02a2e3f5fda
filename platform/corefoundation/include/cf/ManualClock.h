#pragma once

#include "cf/Clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace cf {

// A clock whose time moves only when a test says so, so that long time limits take no real
// time. Sleepers wake when advance() or set() reaches their deadline; run loops waiting on a
// time limit are woken to look at it (ClockWaiter).
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint64_t start_ns = 0) : m_now_ns(start_ns) { }

    uint64_t now_ns() const override;
    int wait_limit_ms(uint64_t deadline_ns) const override;
    void sleep_until_ns(uint64_t deadline_ns) override;
    void add_waiter(ClockWaiter& waiter) override;
    void remove_waiter(ClockWaiter& waiter) override;

    void advance_ns(uint64_t delta_ns);
    // Time never goes back: an earlier value is an error.
    void set_ns(uint64_t now_ns);

    // Threads inside sleep_until_ns() plus registered waiters.
    size_t waiting() const;
    // Waits in real time, at most `limit`, until waiting() >= count; false on time-out.
    bool wait_for_waiting(size_t count, std::chrono::milliseconds limit) const;

private:
    void notify_locked(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    uint64_t m_now_ns;
    size_t m_sleepers = 0;
    std::vector<ClockWaiter*> m_waiters;
};

// Installs a clock for a scope and puts the previous one back.
class ScopedUserClock {
public:
    explicit ScopedUserClock(Clock& clock) : m_previous(set_user_clock(&clock)) { }
    ~ScopedUserClock() { set_user_clock(m_previous); }
    ScopedUserClock(const ScopedUserClock&) = delete;
    ScopedUserClock& operator=(const ScopedUserClock&) = delete;

private:
    Clock* m_previous;
};

} // namespace cf
