#pragma once
// A stand-in for a server that has stopped taking connections: a Unix socket that listens and
// never accepts, its queue filled so that one more connect finds no room. It may first take
// the connections a test waits for, so that the stall comes after them by the test's order, not
// by timing.

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

class StalledListener {
public:
    explicit StalledListener(const std::string& path)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        m_address = address;
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_fd, 0) == 0;
    }
    ~StalledListener()
    {
        for (int fd : m_held)
            ::close(fd);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    bool ok() const { return m_ok; }

    // Waits (at most `limit`) for a connection and takes it; false when none came.
    bool accept_one(std::chrono::milliseconds limit)
    {
        pollfd ready { m_fd, POLLIN, 0 };
        if (::poll(&ready, 1, int(limit.count())) != 1)
            return false;
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return false;
        m_held.push_back(client);
        return true;
    }

    // Fills the queue with connections of its own until the next one finds no room; false when
    // it does not fill within a bound.
    bool fill()
    {
        for (int i = 0; i < 1024; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                return false;
            m_held.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) != 0)
                return errno == EAGAIN;
        }
        return false;
    }

private:
    sockaddr_un m_address {};
    int m_fd = -1;
    bool m_ok = false;
    std::vector<int> m_held;
};

} // namespace testing_support
