#include "ipc/Connect.h"

#include "ipc/SocketTrust.h"
#include "ipc/StopRequest.h"
#include "ipc/Wait.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace ipc {

namespace {

// How often a connect that waits for room looks at the stop request: a signal ends the wait only
// on the thread it lands on, and the connect may be on another.
constexpr uint64_t kStopLookMs = 100;

// A local socket's connect waits for room in the listener's queue up to the socket's send
// time-out (poll cannot tell when room comes): it waits in steps, up to the reply limit in all or
// until a stop is asked. The caller's time-out is put back after.
int connect_waiting(int fd, const sockaddr_un& address)
{
    timeval saved {};
    socklen_t size = sizeof saved;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, &size) != 0)
        return errno;
    const uint64_t limit_ns = StopRequest::now_ns() + kReplyLimitMs * 1000000ull;
    int error = 0;
    for (uint64_t now_ns = StopRequest::now_ns();; now_ns = StopRequest::now_ns()) {
        const uint64_t step_us = std::min<uint64_t>((limit_ns - std::min(now_ns, limit_ns)) / 1000, kStopLookMs * 1000) + 1;
        const timeval step { time_t(step_us / 1000000), suseconds_t(step_us % 1000000) };
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &step, sizeof step) != 0) {
            error = errno;
            break;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            error = 0;
            break;
        }
        error = errno;
        if (error != EINTR && error != EAGAIN)
            break;
        // A stop asked while it waited ends the wait.
        if (StopRequest::requested()) {
            error = ECANCELED;
            break;
        }
        if (StopRequest::now_ns() >= limit_ns) {
            error = ETIMEDOUT; // no room came within the limit
            break;
        }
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
