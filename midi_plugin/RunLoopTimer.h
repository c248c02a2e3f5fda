#pragma once

// A one-shot timer for a run loop, on the process's user-side clock: once armed, it calls its
// function on the loop's thread after the clock has reached the deadline. The waiting happens on
// a helper thread of its own, so the loop's thread stays free to serve its other sources
// meanwhile; the function itself always runs on the loop's thread, between its other callouts.
//
// Threads: make and delete it on the loop's thread (after the destructor the function never runs,
// and it is not running); Arm, Disarm and Armed from any thread.

#include <CoreFoundation/CFRunLoop.h>
#include <cf/Clock.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class RunLoopTimer {
public:
    RunLoopTimer(CFRunLoopRef loop, std::function<void()> fire);
    ~RunLoopTimer();

    RunLoopTimer(const RunLoopTimer&) = delete;
    RunLoopTimer& operator=(const RunLoopTimer&) = delete;

    // Fires once at `deadlineNs` of the user-side clock, in place of any earlier deadline. False
    // when the timer cannot fire (no loop, or no source could be made).
    bool Arm(uint64_t deadlineNs);
    // No firing until the next Arm, also when the deadline has just passed.
    void Disarm();
    // Armed and not yet fired.
    bool Armed() const;

private:
    // Wakes the helper thread when a manual clock moves.
    struct ClockWake final : cf::ClockWaiter {
        explicit ClockWake(RunLoopTimer& timer) : m_timer(timer) { }
        void clock_advanced() override;
        RunLoopTimer& m_timer;
    };

    static void Perform(void* info);
    void WaitForDeadlines();
    void Wake();

    CFRunLoopRef m_loop;
    std::function<void()> m_fire;
    CFRunLoopSourceRef m_source = nullptr;
    ClockWake m_clockWake { *this };

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed = false;        // waiting for m_deadlineNs
    bool m_due = false;          // the deadline passed: the loop is to call m_fire
    uint64_t m_deadlineNs = 0;
    uint64_t m_wakeups = 0;      // counts what the helper thread must look at again
    bool m_quit = false;
    std::thread m_thread;        // started by the first Arm
};
