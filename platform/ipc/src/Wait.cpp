#include "ipc/Wait.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace ipc {

uint64_t reply_deadline_ns()
{
    return StopRequest::now_ns() + kReplyLimitMs * 1000000ull;
}

WaitEnd wait_readable(int fd, uint64_t deadline_ns)
{
    for (;;) {
        const uint64_t end = StopRequest::limit(deadline_ns);
        const uint64_t now = StopRequest::now_ns();
        if (now >= end)
            return end < deadline_ns ? WaitEnd::stopped : WaitEnd::timed_out;
        // Rounded up, so that a wait does not end a little before its time and spin.
        const int timeout_ms = int(std::min<uint64_t>((end - now + 999999) / 1000000, 1u << 30));
        // Until a stop is asked its descriptor wakes the wait; after, the grace's end does.
        pollfd fds[2] = { { fd, POLLIN, 0 }, { StopRequest::fd(), POLLIN, 0 } };
        const nfds_t count = StopRequest::requested() || fds[1].fd < 0 ? 1 : 2;
        const int ready = ::poll(fds, count, timeout_ms);
        if (ready < 0 && errno != EINTR)
            return WaitEnd::ready; // the read that follows finds out what is wrong
        if (ready > 0 && fds[0].revents != 0)
            return WaitEnd::ready;
    }
}

} // namespace ipc
