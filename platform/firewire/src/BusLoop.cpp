#include "firewire/BusLoop.h"

#include "KernelClock.h"

#include <cassert>
#include <limits>
#include <memory>

namespace fw {

BusLoop::BusLoop()
    : m_thread([this] { run(); })
{
}

BusLoop::~BusLoop()
{
    stop();
}

bool BusLoop::post(Action action, Owner owner)
{
    return enqueue(0, std::move(action), owner);
}

bool BusLoop::schedule(uint64_t at_ns, Action action, Owner owner)
{
    return enqueue(at_ns, std::move(action), owner);
}

bool BusLoop::enqueue(uint64_t at_ns, Action action, Owner owner)
{
    assert(action);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping) {
        lock.unlock();   // the action's captures die outside the lock
        return false;
    }
    // A posted action takes the time 0 so that it runs before anything that is merely due: it is
    // work the bus already has in hand (a delivery, a reset), not something waiting for a time.
    m_pending.emplace(Key{at_ns, m_next_sequence++}, Entry{std::move(action), owner});
    m_wake.notify_one();
    return true;
}

void BusLoop::drop(Owner owner)
{
    assert(owner != 0);
    std::map<Key, Entry> dropped;   // destroyed outside the lock: an action may own anything
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second.owner == owner) {
            auto next = std::next(it);
            dropped.insert(m_pending.extract(it));
            it = next;
        } else {
            ++it;
        }
    }
}

bool BusLoop::run_sync(const Action& action)
{
    if (on_loop_thread()) {
        action();
        return true;
    }
    // The waiter is released when the posted wrapper is destroyed, whether it ran or was dropped
    // by stop(); `ran` tells which.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        bool ran = false;
    };
    struct Release {
        explicit Release(std::shared_ptr<Waiter> w)
            : waiter(std::move(w))
        {
        }
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;
        std::shared_ptr<Waiter> waiter;
        ~Release()
        {
            std::lock_guard<std::mutex> lock(waiter->mutex);
            waiter->done = true;
            waiter->done_cv.notify_all();
        }
    };
    auto waiter = std::make_shared<Waiter>();
    {
        auto release = std::make_shared<Release>(waiter);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return false;
        m_pending.emplace(Key{0, m_next_sequence++}, Entry{[release, &action] {
                                                               action();
                                                               release->waiter->ran = true;
                                                           },
                                                           0});
        m_wake.notify_one();
    }
    std::unique_lock<std::mutex> lock(waiter->mutex);
    waiter->done_cv.wait(lock, [&] { return waiter->done; });
    return waiter->ran;
}

bool BusLoop::on_loop_thread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

uint64_t BusLoop::now_ns() const
{
    return detail::clock_now_ns();
}

void BusLoop::stop()
{
    assert(!on_loop_thread());
    std::map<Key, Entry> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_pending);
}

void BusLoop::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_pending.empty()) {
            m_wake.wait(lock);
            continue;
        }
        auto first = m_pending.begin();
        uint64_t due = first->first.first;
        if (due > detail::clock_now_ns()) {
            detail::clock_wait_until(lock, m_wake, due);
            continue;
        }
        Entry entry = std::move(first->second);
        m_pending.erase(first);
        lock.unlock();
        entry.action();
        entry = {};   // the action's captures die outside the lock as well
        lock.lock();
    }
}

} // namespace fw
