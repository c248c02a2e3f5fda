#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A thread that sets up its run loop with `setup` (on that thread), reports the loop, then runs
// `body` (by default CFRunLoopRun) and reports that it returned. The destructor stops the loop
// until the body has returned, so a failing test never leaves the thread behind.
class LoopThread {
public:
    using Step = std::function<void(CFRunLoopRef)>;

    explicit LoopThread(Step setup, Step body = [](CFRunLoopRef) { CFRunLoopRun(); })
    {
        m_thread = std::thread([this, setup = std::move(setup), body = std::move(body)] {
            CFRunLoopRef loop = CFRunLoopGetCurrent();
            CFRetain(loop);
            setup(loop);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_loop = loop;
            }
            m_changed.notify_all();
            body(loop);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_returned = true;
            m_changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_loop != nullptr; });
    }

    ~LoopThread()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_returned) {
            CFRunLoopStop(m_loop);
            m_changed.wait_for(lock, std::chrono::milliseconds(10));
        }
        lock.unlock();
        m_thread.join();
        CFRelease(m_loop);
    }

    CFRunLoopRef loop() const { return m_loop; }
    std::thread::id id() const { return m_thread.get_id(); }

    // True once the body has returned; waits at most `limit`.
    bool wait_returned(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_returned; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    CFRunLoopRef m_loop = nullptr;
    bool m_returned = false;
    std::thread m_thread;
};

// A flag one thread raises and another waits for, with a limit.
class Latch {
public:
    void raise()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_raised = true;
        m_changed.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_raised = false;
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_raised; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
};
