/*
 * Runs a CoreFoundation run loop on its own thread and lets other threads hand it work. The
 * constructor blocks until the thread has published its loop. perform_and_wait queues a task,
 * signals the shared source and sleeps until the loop's thread has run it. The destructor stops
 * the loop until the thread reports it finished, then joins it and releases the source and the
 * loop.
 */
#include "RunLoopThread.h"

#include <pthread.h>

namespace coremidi {

RunLoopThread::RunLoopThread(std::string name)
{
    CFRunLoopSourceContext context {};
    context.info = this;
    context.perform = &RunLoopThread::perform;
    m_source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);

    m_thread = std::thread([this, name = std::move(name)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        CFRunLoopRef loop = CFRunLoopGetCurrent();
        // Retained so m_loop stays valid after the thread exits; the destructor releases it.
        CFRetain(loop);
        CFRunLoopAddSource(loop, m_source, kCFRunLoopDefaultMode);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_loop = loop;
        }
        m_changed.notify_all();
        CFRunLoopRun();
        // Drivers may still have sources on the loop; they are no longer served.
        CFRunLoopRemoveSource(loop, m_source, kCFRunLoopDefaultMode);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
        m_changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_loop != nullptr; });
}

RunLoopThread::~RunLoopThread()
{
    // A stop that arrives before the loop has begun its run is ignored, so repeat it until
    // the run has ended.
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_finished) {
        CFRunLoopStop(m_loop);
        m_changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    lock.unlock();
    m_thread.join();
    CFRunLoopSourceInvalidate(m_source);
    CFRelease(m_source);
    CFRelease(m_loop);
}

void RunLoopThread::perform_and_wait(const std::function<void()>& task)
{
    if (std::this_thread::get_id() == m_thread.get_id()) {
        task();
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_tasks.push_back(task);
    // Tasks run in queue order and m_done counts each one finished, so m_done reaching this ticket
    // means this caller's task has run. Example: with two tasks queued and none done, this one
    // gets ticket 3 and waits until m_done is 3.
    unsigned long ticket = ++m_queued;
    lock.unlock();
    CFRunLoopSourceSignal(m_source);
    CFRunLoopWakeUp(m_loop);
    lock.lock();
    m_changed.wait(lock, [&] { return m_done >= ticket; });
}

void RunLoopThread::perform(void* info)
{
    static_cast<RunLoopThread*>(info)->run_pending();
}

void RunLoopThread::run_pending()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_tasks.empty()) {
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // The lock is released while a task runs, so other threads can keep queueing meanwhile.
        lock.unlock();
        task();
        lock.lock();
        ++m_done;
        m_changed.notify_all();
    }
}

} // namespace coremidi
