#pragma once
// The FireWire family's own thread: it handles bus resets for the controller, in order, so that
// unit drivers' message() calls never run on the bus thread (which their work-loop actions need).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace fw::detail {

class FamilyThread {
public:
    FamilyThread();
    ~FamilyThread();   // runs what is queued, then stops

    FamilyThread(const FamilyThread&) = delete;
    FamilyThread& operator=(const FamilyThread&) = delete;

    // Any thread.
    void post(std::function<void()> job);
    // Blocks until every job posted before has run. Not from the family thread.
    void wait_idle();
    bool on_thread() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    bool m_busy = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace fw::detail
