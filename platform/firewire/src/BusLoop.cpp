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
    // The loop is woken once the lock is free, so it does not wake into a held lock and sleep on
    // it once more.
    lock.unlock();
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

bool BusLoop::run_here(const Action& action)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool due = !m_pending.empty() && m_pending.begin()->first.first <= detail::clock_now_ns();
        if (m_stopping || m_running || due)
            return false;
        m_running = true;
        m_borrower = std::this_thread::get_id();
    }
    // The turn goes back however the action ends.
    struct EndTurn {
        BusLoop& loop;
        ~EndTurn() { loop.end_turn(); }
    } end_turn { *this };
    action();
    return true;
}

void BusLoop::end_turn()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    m_borrower = std::thread::id();
    // Only a loop that woke meanwhile (an action fell due, or stop()) waits for its turn; an idle
    // loop sleeps on.
    if (m_turn_waiters > 0)
        m_wake.notify_all();
}

bool BusLoop::on_loop_thread() const
{
    const std::thread::id self = std::this_thread::get_id();
    return self == m_thread.get_id() || self == m_borrower.load();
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
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        // An action run on a caller's thread ends before the loop does.
        ++m_turn_waiters;
        m_wake.wait(lock, [this] { return m_borrower.load() == std::thread::id(); });
        --m_turn_waiters;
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
        if (m_running) {
            // An action runs on a caller's thread.
            ++m_turn_waiters;
            m_wake.wait(lock);
            --m_turn_waiters;
            continue;
        }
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
        m_running = true;
        lock.unlock();
        entry.action();
        entry = {};   // the action's captures die outside the lock as well
        lock.lock();
        m_running = false;
    }
}

} // namespace fw
