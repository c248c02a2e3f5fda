#pragma once
// Every wait of a client on a peer (the kernel host, a server, another instance) ends: when the
// peer answers, when the reply limit passes, or soon after a stop request (ipc/StopRequest.h).
// Client code waits through these and nothing else; a source scan in the tests keeps it so.

#include "ipc/StopRequest.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ipc {

// How long a client waits for a peer's reply before it takes the peer for one that will not
// answer: far longer than any request takes, a streaming restart included.
constexpr uint64_t kReplyLimitMs = 5000;

enum class WaitEnd {
    ready,     // what was waited for came (or the peer hung up)
    timed_out, // the limit passed: the peer does not answer
    stopped,   // a stop was asked (and its grace passed)
};

// CLOCK_MONOTONIC nanoseconds, kReplyLimitMs from now.
uint64_t reply_deadline_ns();

// Waits until `fd` is readable or hung up, until `deadline_ns`, or until a stop request's grace
// has passed.
WaitEnd wait_readable(int fd, uint64_t deadline_ns);

// Waits on `changed` (with `lock` held) until `done()`, with the same ends as wait_readable.
// Whoever waits this way has StopRequest::on_request notify `changed` (under the lock).
template <class Done>
WaitEnd wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, uint64_t deadline_ns,
                   Done done)
{
    for (;;) {
        if (done())
            return WaitEnd::ready;
        const uint64_t end = StopRequest::limit(deadline_ns);
        if (StopRequest::now_ns() >= end)
            return end < deadline_ns ? WaitEnd::stopped : WaitEnd::timed_out;
        // steady_clock is CLOCK_MONOTONIC.
        changed.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(end)));
    }
}

} // namespace ipc
