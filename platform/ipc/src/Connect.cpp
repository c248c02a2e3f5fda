#include "ipc/Connect.h"

#include "ipc/SocketTrust.h"
#include "ipc/StopRequest.h"
#include "ipc/Wait.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace ipc {

namespace {

// A local socket's connect waits for room in the listener's queue up to the socket's send
// time-out (poll cannot tell when room comes); the caller's time-out is put back after.
int connect_waiting(int fd, const sockaddr_un& address)
{
    timeval saved {};
    socklen_t size = sizeof saved;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &saved, &size) != 0)
        return errno;
    const timeval limit { time_t(kReplyLimitMs / 1000), suseconds_t(kReplyLimitMs % 1000 * 1000) };
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return errno;
    int error = 0;
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        // A signal ends the wait: one that asks for a stop ends the connect too.
        if (error != EINTR || StopRequest::requested())
            break;
        error = 0;
    }
    if (error == EAGAIN)
        error = ETIMEDOUT; // no room came within the limit
    else if (error == EINTR)
        error = ECANCELED;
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
