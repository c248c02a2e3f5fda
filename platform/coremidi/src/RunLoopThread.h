#pragma once

#include <CoreFoundation/CFRunLoop.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace coremidi {

// A thread that runs its CoreFoundation run loop until stopped, for the MIDI server's driver
// thread and driver I/O thread. A task source keeps the loop running while no driver has a
// source on it, and lets other threads run work on the loop's thread.
class RunLoopThread {
public:
    explicit RunLoopThread(std::string name);
    // Stops the loop and joins the thread.
    ~RunLoopThread();

    RunLoopThread(const RunLoopThread&) = delete;
    RunLoopThread& operator=(const RunLoopThread&) = delete;

    CFRunLoopRef loop() const { return m_loop; }

    // Runs `task` on the loop's thread and returns when it has run. From the loop's own thread
    // it runs at once.
    void perform_and_wait(const std::function<void()>& task);

private:
    static void perform(void* info);
    void run_pending();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    unsigned long m_done = 0;
    unsigned long m_queued = 0;
    CFRunLoopRef m_loop = nullptr;
    CFRunLoopSourceRef m_source = nullptr;
    bool m_finished = false;
    std::thread m_thread;
};

} // namespace coremidi
