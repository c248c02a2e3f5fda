#pragma once
// The bus thread: one thread that runs, one at a time, every action the bus needs done: device
// calls, deliveries into the host's address spaces, transaction time limits and the actions
// devices schedule. Actions run in order of their bus-clock time, and in posting order among
// equal times. The clock is the kernel clock (kern::Clock). The thread sleeps until the first
// pending action is due, or without a limit while none is pending: an idle bus never wakes.
//
// The isochronous side runs its cycles on a thread of its own (IsochBus).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace fw {

class BusLoop {
public:
    using Action = std::function<void()>;
    // Who scheduled an action, so that a detached device's actions can be dropped. 0 = the bus.
    using Owner = uint64_t;

    BusLoop();
    ~BusLoop();   // stops the thread; actions still pending are dropped without running

    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    // Any thread. Runs `action` as soon as the loop gets to it. False (dropped) once stopped.
    bool post(Action action, Owner owner = 0);
    // Any thread. Runs `action` once the bus clock reaches `at_ns`. False (dropped) once stopped.
    bool schedule(uint64_t at_ns, Action action, Owner owner = 0);
    // Any thread. Drops every pending action of `owner`.
    void drop(Owner owner);
    // Runs `action` on the loop thread and returns when it has run: inline when called on the loop
    // thread, else by posting it and waiting. Returns false, without running it, once the loop
    // has stopped.
    bool run_sync(const Action& action);
    // Runs `action` on the calling thread, standing in for the loop thread, when the loop is idle
    // (no action running, none due): the loop holds back meanwhile and no thread wakes for it.
    // False, without running it, when the loop is busy or stopped. Not from the loop thread.
    bool run_here(const Action& action);

    // True on the loop thread, and on a thread while it runs an action in the loop's stead.
    bool on_loop_thread() const;
    uint64_t now_ns() const;

    // Stops the thread (idempotent; not from the loop thread).
    void stop();

private:
    struct Entry {
        Action action;
        Owner owner = 0;
    };
    using Key = std::pair<uint64_t, uint64_t>;   // (bus-clock time, posting sequence)

    void run();
    bool enqueue(uint64_t at_ns, Action action, Owner owner);
    // Gives the loop its turn back after run_here().
    void end_turn();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<Key, Entry> m_pending;
    uint64_t m_next_sequence = 0;
    bool m_stopping = false;
    bool m_running = false;                    // an action runs, on the loop thread or a caller's
    std::atomic<std::thread::id> m_borrower{};  // the caller's thread running one, if any
    int m_turn_waiters = 0;                    // threads waiting for such an action to end
    std::thread m_thread;
};

} // namespace fw
