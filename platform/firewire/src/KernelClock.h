#pragma once
// The two things the bus needs of the kernel clock, in one place.

#include <kern/Clock.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace fw::detail {

inline uint64_t clock_now_ns()
{
    return kern::now_ns();
}

// Waits on `wake` until notified, spuriously, or until the kernel clock reaches `deadline_ns`.
inline void clock_wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, uint64_t deadline_ns)
{
    kern::Clock& clock = kern::clock();
    if (clock.now_ns() >= deadline_ns)
        return;
    clock.wait(lock, wake, deadline_ns);
}

} // namespace fw::detail
