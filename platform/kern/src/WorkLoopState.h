#pragma once
// The part of a work loop its thread and its event sources share. It outlives the IOWorkLoop
// object when the last reference goes on the work loop's own thread.

#include <IOKit/IOEventSource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kern::detail {

struct WorkLoopState {
    // The gate: recursive for its holder.
    std::recursive_mutex gate;
    std::atomic<std::thread::id> gateOwner{};
    int gateDepth = 0; // touched only by the holder

    // Guards the fields below; held only for short bookkeeping, never while running work.
    std::mutex lock;
    std::condition_variable wake;
    uint64_t signals = 0;
    bool quit = false;
    std::vector<IOEventSource*> sources; // retained
    std::thread::id threadId;
    std::thread thread;

    void close_gate()
    {
        gate.lock();
        if (gateDepth++ == 0)
            gateOwner.store(std::this_thread::get_id());
    }
    bool try_close_gate()
    {
        if (!gate.try_lock())
            return false;
        if (gateDepth++ == 0)
            gateOwner.store(std::this_thread::get_id());
        return true;
    }
    void open_gate()
    {
        if (--gateDepth == 0)
            gateOwner.store(std::thread::id());
        gate.unlock();
    }
    void signal()
    {
        std::lock_guard guard(lock);
        ++signals;
        wake.notify_all();
    }
};

} // namespace kern::detail
