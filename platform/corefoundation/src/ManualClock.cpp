/*
 * Implements the test clock. One mutex guards the time, the sleeper count and the waiter list. One
 * condition variable wakes sleepers and wait_for_waiting() whenever any of these changes.
 */
#include "cf/ManualClock.h"

#include <algorithm>
#include <cassert>

namespace cf {

uint64_t ManualClock::now_ns() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now_ns;
}

int ManualClock::wait_limit_ms(uint64_t deadline_ns) const
{
    // Returning -1 tells a waiting loop to block until a ClockWaiter notification, since this
    // clock's time never passes on its own.
    return now_ns() >= deadline_ns ? 0 : -1;
}

void ManualClock::sleep_until_ns(uint64_t deadline_ns)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_sleepers;
    // Notifying on entry lets wait_for_waiting() see the new sleeper.
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_now_ns >= deadline_ns; });
    --m_sleepers;
}

void ManualClock::add_waiter(ClockWaiter& waiter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiters.push_back(&waiter);
    // Wakes wait_for_waiting(), which counts registered waiters too.
    m_changed.notify_all();
}

void ManualClock::remove_waiter(ClockWaiter& waiter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_waiters.begin(), m_waiters.end(), &waiter);
    assert(it != m_waiters.end());
    m_waiters.erase(it);
}

void ManualClock::advance_ns(uint64_t delta_ns)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_now_ns += delta_ns;
    notify_locked(lock);
}

void ManualClock::set_ns(uint64_t now_ns)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    assert(now_ns >= m_now_ns);
    m_now_ns = now_ns;
    notify_locked(lock);
}

// Waiters are told under the lock, so that remove_waiter() returning means the waiter is no
// longer called; ClockWaiter::clock_advanced() must not call back into the clock.
void ManualClock::notify_locked(std::unique_lock<std::mutex>&)
{
    for (ClockWaiter* waiter : m_waiters)
        waiter->clock_advanced();
    m_changed.notify_all();
}

size_t ManualClock::waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleepers + m_waiters.size();
}

bool ManualClock::wait_for_waiting(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The count is checked again on each wake-up, so spurious wake-ups and unrelated time changes
    // only resume the wait. The result is the predicate's last value.
    return m_changed.wait_for(lock, limit, [&] { return m_sleepers + m_waiters.size() >= count; });
}

} // namespace cf
