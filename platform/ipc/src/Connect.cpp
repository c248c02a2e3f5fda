#include "ipc/Connect.h"

#include "ipc/StopRequest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace ipc {

namespace {

// Waits until the connect in progress on `fd` is done, the limit passes or a stop is asked.
int finish_connect(int fd, uint64_t deadline_ns)
{
    for (;;) {
        if (StopRequest::requested())
            return ECANCELED;
        const uint64_t now = StopRequest::now_ns();
        if (now >= deadline_ns)
            return ETIMEDOUT;
        const int timeout_ms = int(std::min<uint64_t>((deadline_ns - now + 999999) / 1000000, 1u << 30));
        pollfd fds[2] = { { fd, POLLOUT, 0 }, { StopRequest::fd(), POLLIN, 0 } };
        const int ready = ::poll(fds, fds[1].fd < 0 ? 1 : 2, timeout_ms);
        if (ready < 0 && errno != EINTR)
            return errno;
        if (ready > 0 && fds[0].revents != 0) {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                return errno;
            return error;
        }
    }
}

} // namespace

int connect_local(int fd, const std::string& path, uint64_t limit_ms)
{
    sockaddr_un address {};
    if (path.size() >= sizeof address.sun_path)
        return ENAMETOOLONG;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const uint64_t deadline_ns = StopRequest::now_ns() + limit_ms * 1000000ull;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0))
        return errno;
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        if (error == EAGAIN)
            error = ECONNREFUSED; // the listener's queue is full: refused, not waited for
        else if (error == EINPROGRESS || error == EINTR)
            error = finish_connect(fd, deadline_ns);
    }
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags) != 0 && error == 0)
        error = errno;
    return error;
}

} // namespace ipc
