/*
 * Stream writes gather in m_pending without a lock; sync() moves them under m_lock into m_queue,
 * or, once the limit would be passed, drops the queue and marks the overflow for good. Either way
 * it bumps the eventfd, so the connection's thread wakes and drains m_queue with send_to().
 */
#include "ClientOutbox.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

ClientOutbox::ClientOutbox(size_t max_queued_bytes)
    : m_max_queued_bytes(max_queued_bytes)
    , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ClientOutbox::~ClientOutbox()
{
    if (m_wake >= 0)
        ::close(m_wake);
}

void ClientOutbox::clear_wake()
{
    uint64_t count = 0;
    while (::read(m_wake, &count, sizeof count) < 0 && errno == EINTR) { }
}

ClientOutbox::int_type ClientOutbox::overflow(int_type c)
{
    // After an overflow, characters are dropped; not_eof keeps the stream from failing.
    if (c != traits_type::eof() && !m_overflowed.load())
        m_pending.push_back(char(c));
    return traits_type::not_eof(c);
}

std::streamsize ClientOutbox::xsputn(const char* s, std::streamsize n)
{
    if (!m_overflowed.load())
        m_pending.append(s, size_t(n));
    return n;
}

int ClientOutbox::sync()
{
    if (m_pending.empty())
        return 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // With a limit of 64, 40 queued and 30 pending, 70 > 64: the queue is dropped and
        // overflowed_unread becomes true, because 40 bytes were waiting.
        if (m_overflowed.load() || m_queue.size() + m_pending.size() > m_max_queued_bytes) {
            if (!m_overflowed.load())
                m_overflowed_unread.store(!m_queue.empty());
            m_overflowed.store(true);
            std::string().swap(m_queue);
        } else {
            m_queue += m_pending;
        }
    }
    std::string().swap(m_pending);
    const uint64_t one = 1;
    // Also on overflow, so the connection's thread sees it and ends.
    while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) { }
    return 0;
}

ClientOutbox::Sent ClientOutbox::send_to(int fd)
{
    std::lock_guard<std::mutex> guard(m_lock);
    size_t done = 0;
    Sent result = Sent::all;
    while (done < m_queue.size()) {
        const ssize_t n = ::send(fd, m_queue.data() + done, m_queue.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            result = Sent::partly;
            break;
        }
        if (n <= 0) {
            result = Sent::gone;
            break;
        }
        done += size_t(n);
    }
    // Only the bytes sent are removed; the rest waits for the next call.
    m_queue.erase(0, done);
    return result;
}
