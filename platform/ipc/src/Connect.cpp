#include "ipc/Connect.h"

#include "ipc/SocketTrust.h"
#include "ipc/StopRequest.h"
#include "ipc/Wait.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace ipc {

namespace {

// How often a connect waiting for room looks at the stop request: a signal interrupts the
// connect only on the thread it lands on.
constexpr uint64_t kStopLookNs = 100 * 1000000ull;

// A local socket's connect waits for room in the listener's queue up to the socket's send
// time-out (poll cannot tell when room comes): here in slices, until the reply limit or a stop
// request's grace has passed (ipc/Wait.h), whichever thread the request's signal landed on. The
// caller's time-out is put back after.
int connect_waiting(int fd, const sockaddr_un& address)
{
    timeval saved {};
    socklen_t size = sizeof saved;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, &size) != 0)
        return errno;
    const uint64_t deadline_ns = reply_deadline_ns();
    int error = 0;
    for (;;) {
        const uint64_t end = StopRequest::limit(deadline_ns);
        const uint64_t now = StopRequest::now_ns();
        if (now >= end) {
            error = end < deadline_ns ? ECANCELED : ETIMEDOUT; // no room came in time
            break;
        }
        // Whole microseconds, at least one (zero would wait without end).
        const uint64_t slice_us = std::max<uint64_t>(1, std::min(end - now, kStopLookNs) / 1000);
        const timeval limit { time_t(slice_us / 1000000), suseconds_t(slice_us % 1000000) };
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
            error = errno;
            break;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            error = 0;
            break;
        }
        error = errno;
        // No room within the slice, or a signal: look at the limits again.
        if (error != EAGAIN && error != EINTR)
            break;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, sizeof saved) != 0 && error == 0)
        error = errno;
    return error;
}

int connect_refusing(int fd, const sockaddr_un& address)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0))
        return errno;
    int error = 0;
    // A local socket connects at once or not at all; a full queue says EAGAIN.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        error = errno == EAGAIN ? ECONNREFUSED : errno;
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags) != 0 && error == 0)
        error = errno;
    return error;
}

} // namespace

int connect_local(int fd, const std::string& path, FullQueue full, std::string* distrust)
{
    sockaddr_un address {};
    if (path.size() >= sizeof address.sun_path)
        return ENAMETOOLONG;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int error = full == FullQueue::refuse ? connect_refusing(fd, address) : connect_waiting(fd, address);
    if (error != 0)
        return error;
    // Whoever listens, not where: the listener's identity is the one thing a swap cannot change.
    if (std::string why = peer_distrust(fd, path); !why.empty()) {
        ::shutdown(fd, SHUT_RDWR);
        if (distrust)
            *distrust = std::move(why);
        return EPERM;
    }
    return 0;
}

} // namespace ipc
