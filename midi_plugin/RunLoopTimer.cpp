/*
 * Fires a callback on a run loop's thread once a deadline on the user clock is reached. Arm
 * records the deadline and lazily starts a waiter thread. That thread waits on the clock outside
 * the lock; when the deadline comes it marks the timer due and signals a run-loop source, whose
 * Perform calls the callback on the loop. m_wakeups counts every change (arm, disarm, clock
 * movement, quit) so a waiting thread knows to recompute. m_due lets Perform drop a signal that
 * Disarm or a new Arm has overtaken.
 */
#include "RunLoopTimer.h"

#include <chrono>

RunLoopTimer::RunLoopTimer(CFRunLoopRef loop, std::function<void()> fire)
    : m_loop(loop)
    , m_fire(std::move(fire))
{
    if (!m_loop)
        return;
    // The source's info is this object, not retained: the destructor invalidates the source on
    // the loop's own thread, after which the loop never calls it.
    CFRunLoopSourceContext context = {};
    context.info = this;
    context.perform = Perform;
    m_source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    if (m_source)
        CFRunLoopAddSource(m_loop, m_source, kCFRunLoopDefaultMode);
}

RunLoopTimer::~RunLoopTimer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
        // Bumping the count also ends a timed wait, whose predicate checks m_quit or a changed
        // count.
        ++m_wakeups;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // Invalidated only after the join, so the thread can no longer signal the source.
    if (m_source) {
        CFRunLoopSourceInvalidate(m_source);
        CFRelease(m_source);
    }
}

bool RunLoopTimer::Arm(uint64_t deadlineNs)
{
    if (!m_source)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
        // Clearing m_due cancels a firing already signalled for the previous deadline; Perform
        // then returns without calling.
        m_due = false;
        m_deadlineNs = deadlineNs;
        ++m_wakeups;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { WaitForDeadlines(); });
    }
    m_changed.notify_all();
    return true;
}

void RunLoopTimer::Disarm()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
        m_due = false;
        ++m_wakeups;
    }
    m_changed.notify_all();
}

bool RunLoopTimer::Armed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_armed || m_due;
}

void RunLoopTimer::ClockWake::clock_advanced()
{
    m_timer.Wake();
}

void RunLoopTimer::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_wakeups;
    }
    m_changed.notify_all();
}

void RunLoopTimer::WaitForDeadlines()
{
    for (;;) {
        uint64_t deadline = 0;
        uint64_t seen = 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_quit || m_armed; });
            if (m_quit)
                return;
            deadline = m_deadlineNs;
            seen = m_wakeups;
        }
        // The clock is asked with no lock of ours held: a manual clock tells its waiters of a
        // move under its own lock, and the waiter takes ours.
        cf::Clock& clock = cf::user_clock();
        cf::ScopedClockWaiter registration(clock, m_clockWake);
        // The code treats 0 as due now, a negative value as no limit (wait until woken), and a
        // positive one as the longest wait in milliseconds.
        const int limitMs = clock.wait_limit_ms(deadline);
        bool signal = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (limitMs == 0) {
                // For example, with Arm(A) and then Arm(B) before this check, deadline holds A and
                // m_deadlineNs holds B. Nothing fires, and the next pass waits for B.
                if (m_armed && m_deadlineNs == deadline) {
                    m_armed = false;
                    m_due = true;
                    signal = true;
                }
            } else {
                auto woken = [&] { return m_quit || m_wakeups != seen; };
                if (limitMs < 0)
                    m_changed.wait(lock, woken);
                else
                    m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), woken);
            }
        }
        // Signalled after our lock is released, with a wake-up so a sleeping loop runs the source.
        if (signal) {
            CFRunLoopSourceSignal(m_source);
            CFRunLoopWakeUp(m_loop);
        }
    }
}

void RunLoopTimer::Perform(void* info)
{
    auto* timer = static_cast<RunLoopTimer*>(info);
    {
        std::lock_guard<std::mutex> lock(timer->m_mutex);
        if (!timer->m_due)
            return;   // disarmed or re-armed since it came due
        timer->m_due = false;
    }
    // Called with no lock held, so the callback may Arm or Disarm this timer without deadlock.
    timer->m_fire();
}
