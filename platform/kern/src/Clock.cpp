#include <kern/Clock.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "KernAssert.h"

namespace kern {

// ---- SteadyClock ------------------------------------------------------------------------------

uint64_t SteadyClock::now_ns() const
{
    auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

void SteadyClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline_ns)
{
    if (deadline_ns == kNoDeadline) {
        cv.wait(lock);
        return;
    }
    // Cap the deadline (about 146 years of uptime) so a far one cannot overflow the time point
    // arithmetic of the wait.
    constexpr uint64_t max_deadline_ns = uint64_t(1) << 62;
    uint64_t limited = std::min(deadline_ns, max_deadline_ns);
    cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(limited)));
}

// ---- ManualClock ------------------------------------------------------------------------------
//
// A waiter registers {its mutex, its cv, deadline} while holding its own mutex and then blocks
// in cv.wait(). advance() finds due waiters under m_lock and, to avoid a lost wake-up, only
// notifies a waiter after briefly owning the waiter's mutex (try_lock): owning it proves the
// waiter is either blocked in cv.wait() or has not yet re-checked the clock. try_lock never
// blocks, so there is no lock-order cycle with waiters that take m_lock while holding their own
// mutex. A waiter only leaves the list under m_lock, so its mutex and cv stay valid while
// advance() looks at them.

ManualClock::ManualClock(uint64_t start_ns)
    : m_now(start_ns)
{
}

ManualClock::~ManualClock()
{
    std::lock_guard guard(m_lock);
    KERN_ASSERT(m_waiters.empty());
}

uint64_t ManualClock::now_ns() const
{
    std::lock_guard guard(m_lock);
    return m_now;
}

void ManualClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline_ns)
{
    if (deadline_ns == kNoDeadline) {
        cv.wait(lock);
        return;
    }
    Waiter self{lock.mutex(), &cv, deadline_ns, false};
    {
        std::lock_guard guard(m_lock);
        if (m_now >= deadline_ns)
            return;
        m_waiters.push_back(&self);
        m_waiters_changed.notify_all();
    }
    cv.wait(lock);
    std::lock_guard guard(m_lock);
    m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &self));
    m_waiters_changed.notify_all();
}

void ManualClock::advance(uint64_t ns)
{
    {
        std::lock_guard guard(m_lock);
        m_now += ns;
    }
    wake_due();
}

void ManualClock::advance_to(uint64_t t_ns)
{
    {
        std::lock_guard guard(m_lock);
        m_now = std::max(m_now, t_ns);
    }
    wake_due();
}

void ManualClock::wake_due()
{
    for (;;) {
        bool pending = false;
        {
            std::lock_guard guard(m_lock);
            for (Waiter* w : m_waiters) {
                if (w->woken || w->deadline_ns > m_now)
                    continue;
                if (w->mutex->try_lock()) {
                    w->mutex->unlock();
                    w->cv->notify_all();
                    w->woken = true;
                } else {
                    pending = true;
                }
            }
        }
        if (!pending)
            return;
        std::this_thread::yield();
    }
}

size_t ManualClock::waiter_count() const
{
    std::lock_guard guard(m_lock);
    return m_waiters.size();
}

bool ManualClock::wait_for_waiters(size_t n, std::chrono::milliseconds limit) const
{
    std::unique_lock guard(m_lock);
    return m_waiters_changed.wait_for(guard, limit, [&] { return m_waiters.size() >= n; });
}

// ---- the clock in use -------------------------------------------------------------------------

namespace {

Clock& steady_clock_instance()
{
    static SteadyClock* const instance = new SteadyClock; // never destroyed: threads may outlive main
    return *instance;
}

std::atomic<Clock*>& current_clock()
{
    static std::atomic<Clock*> current{&steady_clock_instance()};
    return current;
}

} // namespace

Clock& clock()
{
    return *current_clock().load(std::memory_order_acquire);
}

void set_clock(Clock* c)
{
    current_clock().store(c ? c : &steady_clock_instance(), std::memory_order_release);
}

namespace {
// This thread's interrupt time; 0: none, the thread reads the clock.
thread_local uint64_t t_interrupt_ns = 0;
} // namespace

uint64_t now_ns()
{
    const uint64_t interrupt = t_interrupt_ns;
    return interrupt ? interrupt : clock().now_ns();
}

ScopedInterruptTime::ScopedInterruptTime(uint64_t uptime_ns)
    : m_previous(t_interrupt_ns)
{
    t_interrupt_ns = uptime_ns;
}

ScopedInterruptTime::~ScopedInterruptTime()
{
    t_interrupt_ns = m_previous;
}

ScopedClock::ScopedClock(Clock& c)
    : m_previous(&clock())
{
    set_clock(&c);
}

ScopedClock::~ScopedClock()
{
    set_clock(m_previous);
}

void sleep_until(uint64_t deadline_ns)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    wait_until(lock, cv, deadline_ns, [] { return false; });
}

} // namespace kern
