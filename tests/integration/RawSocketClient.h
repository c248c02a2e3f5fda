#pragma once
// A client of a Unix stream socket that speaks only bytes, for tests that behave as careless or
// hostile clients do: connect and never read, send a line without end, hold a connection open.
// Test-thread only.

#include <chrono>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

class RawSocketClient {
public:
    // Connects to `path`; with `receive_buffer` set, its receive buffer is made that small first.
    explicit RawSocketClient(const std::string& path, int receive_buffer = 0)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && receive_buffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawSocketClient() { close(); }
    RawSocketClient(RawSocketClient&& other) noexcept
        : m_fd(other.m_fd)
        , m_received(std::move(other.m_received))
        , m_ended(other.m_ended)
    {
        other.m_fd = -1;
    }
    RawSocketClient(const RawSocketClient&) = delete;
    RawSocketClient& operator=(const RawSocketClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Sends all of `bytes`; false when the peer stops taking them (it closed, say).
    bool send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    // Whether something (or the end) can be read within `limit`, without reading it.
    bool readable_within(std::chrono::milliseconds limit)
    {
        pollfd fds { m_fd, POLLIN, 0 };
        return ::poll(&fds, 1, int(limit.count())) > 0;
    }

    // Reads until a whole line has come (true: it is in *line) or `limit` passes.
    bool read_line(std::string* line, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t end = m_received.find('\n');
            if (end != std::string::npos) {
                *line = m_received.substr(0, end);
                m_received.erase(0, end + 1);
                return true;
            }
            if (!read_some(deadline))
                return false;
        }
    }

    // Reads until the server ends the connection (true) or `limit` passes; what came is in
    // received().
    bool read_to_end(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!m_ended)
            if (!read_some(deadline))
                return m_ended;
        return true;
    }
    const std::string& received() const { return m_received; }

private:
    bool read_some(std::chrono::steady_clock::time_point deadline)
    {
        if (m_ended)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable_within(left))
            return false;
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0) {
            m_ended = true; // the end, or the server dropped what this client had not read
            return false;
        }
        m_received.append(chunk, size_t(n));
        return true;
    }

    int m_fd = -1;
    std::string m_received;
    bool m_ended = false;
};

} // namespace testing_support
