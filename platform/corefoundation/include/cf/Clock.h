#pragma once

#include <cstdint>

namespace cf {

// Told when a clock's time moves by something other than the passing of real time.
class ClockWaiter {
public:
    virtual void clock_advanced() = 0;

protected:
    ~ClockWaiter() = default;
};

// The user-side clock seam: the time every user-space time limit and sleep is measured on
// (run-loop time limits here; the kit's time_ms/sleep_ms and the plug-in's sleeps may use it
// too). The process has one current clock, real monotonic time unless a test installs another.
// All members may be called from any thread.
class Clock {
public:
    virtual ~Clock() = default;

    virtual uint64_t now_ns() const = 0;

    // How long, in real milliseconds, a wait for `deadline_ns` may block before it must look
    // at the time again: rounded up, 0 when the deadline has passed, -1 for "until woken"
    // (a clock whose time does not pass by itself).
    virtual int wait_limit_ms(uint64_t deadline_ns) const = 0;

    // Blocks the calling thread until now_ns() >= deadline_ns.
    virtual void sleep_until_ns(uint64_t deadline_ns) = 0;
    void sleep_for_ns(uint64_t duration_ns);

    // A thread about to wait on a deadline registers here first, then reads now_ns(), then
    // waits; it is told of every later change of time that real time does not bring. The
    // waiter must stay registered until its wait ends; clock_advanced() may be called on any
    // thread and must not call back into the clock.
    virtual void add_waiter(ClockWaiter&) { }
    virtual void remove_waiter(ClockWaiter&) { }
};

// Real time: CLOCK_MONOTONIC.
class SteadyClock final : public Clock {
public:
    uint64_t now_ns() const override;
    int wait_limit_ms(uint64_t deadline_ns) const override;
    void sleep_until_ns(uint64_t deadline_ns) override;
};

// The process's current user-side clock.
Clock& user_clock();

// Installs `clock` (nullptr: real time again) and returns the one it replaces. Install before
// any thread waits on the clock and keep the clock alive while it is installed.
Clock* set_user_clock(Clock* clock);

// Adds a waiter for its lifetime.
class ScopedClockWaiter {
public:
    ScopedClockWaiter(Clock& clock, ClockWaiter& waiter) : m_clock(clock), m_waiter(waiter) { m_clock.add_waiter(m_waiter); }
    ~ScopedClockWaiter() { m_clock.remove_waiter(m_waiter); }
    ScopedClockWaiter(const ScopedClockWaiter&) = delete;
    ScopedClockWaiter& operator=(const ScopedClockWaiter&) = delete;

private:
    Clock& m_clock;
    ClockWaiter& m_waiter;
};

} // namespace cf
