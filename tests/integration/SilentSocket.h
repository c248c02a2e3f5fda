#pragma once
// A stand-in for a hung server, for the tests of programs that must give up on one.

#include "UnixListener.h"

#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

// A Unix socket that accepts every connection and never says a word, as a hung server does.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path)
    {
        m_fd = listen_unix(path, 16);
        m_ok = m_fd >= 0;
        if (m_ok)
            m_acceptor = std::thread([this] {
                for (int client; (client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                    m_held.push_back(client);
            });
    }
    ~SilentSocket()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (int fd : m_held)
            ::close(fd);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
    std::thread m_acceptor;
    std::vector<int> m_held;
};

} // namespace testing_support
