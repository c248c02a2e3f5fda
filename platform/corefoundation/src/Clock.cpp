/*
 * Provides the real monotonic clock and the process-wide slot for the current user clock; when no
 * other clock is installed, the slot falls back to the monotonic one.
 */
#include "cf/Clock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <limits>

namespace cf {

namespace {

SteadyClock& steady_clock()
{
    static SteadyClock clock;
    return clock;
}

std::atomic<Clock*> g_user_clock { nullptr };

} // namespace

void Clock::sleep_for_ns(uint64_t duration_ns)
{
    uint64_t now = now_ns();
    // Saturates instead of wrapping: a duration past UINT64_MAX - now sleeps until UINT64_MAX.
    sleep_until_ns(duration_ns > UINT64_MAX - now ? UINT64_MAX : now + duration_ns);
}

uint64_t SteadyClock::now_ns() const
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

int SteadyClock::wait_limit_ms(uint64_t deadline_ns) const
{
    uint64_t now = now_ns();
    if (deadline_ns <= now)
        return 0;
    // Rounds up to whole milliseconds so the wait never ends early: 1,500,000 ns left gives 2 ms.
    // Longer spans are clamped to INT_MAX.
    uint64_t ms = (deadline_ns - now + 999'999u) / 1'000'000u;
    return ms > uint64_t(INT_MAX) ? INT_MAX : int(ms);
}

void SteadyClock::sleep_until_ns(uint64_t deadline_ns)
{
    const uint64_t max_seconds = uint64_t(std::numeric_limits<time_t>::max());
    timespec ts {};
    ts.tv_sec = time_t(deadline_ns / 1'000'000'000u > max_seconds ? max_seconds : deadline_ns / 1'000'000'000u);
    ts.tv_nsec = long(deadline_ns % 1'000'000'000u);
    // clock_nanosleep returns the error number directly. Because the deadline is absolute, a sleep
    // cut short by a signal restarts without drifting.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) { }
}

Clock& user_clock()
{
    Clock* clock = g_user_clock.load(std::memory_order_acquire);
    return clock ? *clock : steady_clock();
}

Clock* set_user_clock(Clock* clock)
{
    Clock* previous = g_user_clock.exchange(clock, std::memory_order_acq_rel);
    // A null previous value means real time was in use, so the steady clock is returned and can be
    // installed again later.
    return previous ? previous : &steady_clock();
}

} // namespace cf
