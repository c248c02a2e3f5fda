/*
 * Runs posted jobs one at a time, in the order they were posted, on a thread of its own. One mutex
 * guards the queue and the busy flag, and one condition variable serves three purposes: it wakes
 * the worker for new jobs, tells wait_idle when a job has finished, and tells the worker to stop.
 * Because the worker drains the queue before it returns, the destructor runs every queued job and
 * then joins the thread.
 */
#include "FamilyThread.h"

#include <cassert>

namespace fw::detail {

FamilyThread::FamilyThread()
    : m_thread([this] { run(); })
{
}

FamilyThread::~FamilyThread()
{
    assert(!on_thread());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
    }
    m_thread.join();
}

void FamilyThread::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    m_changed.notify_all();
}

void FamilyThread::wait_idle()
{
    assert(!on_thread());
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

void FamilyThread::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        // The wait only ends empty-handed once stopping is set, so any jobs still queued run
        // before the thread exits.
        if (m_jobs.empty())
            return;   // stopping, and nothing left to do
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_busy = true;
        lock.unlock();
        job();
        // The job's captures are destroyed before m_busy clears, so wait_idle never returns while
        // they are still alive.
        job = nullptr;
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}

} // namespace fw::detail
