#include "ipc/Channel.h"

#include "ipc/Connect.h"
#include "ipc/Wait.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace ipc {

namespace {

// A body is taken in steps of at most this many bytes, each only once it can be read.
constexpr size_t kBodyStepBytes = 64u << 10;

struct FrameHeader {
    uint32_t body_bytes;
    uint32_t kind;
    uint32_t fd_count;
};

bool write_all(int fd, const uint8_t* data, size_t len)
{
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

} // namespace

// Waits for input of the frame being read. `received` here means that there is input (or a
// hang-up) to read.
Channel::ReplyEnd Channel::wait_input(FrameWait wait, bool frame_begun)
{
    if (wait.stoppable) {
        switch (wait_readable(m_fd.get(), wait.deadline_ns)) {
        case WaitEnd::ready:
            return ReplyEnd::received;
        case WaitEnd::timed_out:
            return ReplyEnd::timed_out;
        case WaitEnd::stopped:
            return ReplyEnd::stopped;
        }
    }
    // The wait for the next frame is a poll for input, not a sleep inside recvmsg: a thread asleep
    // in recvmsg is also woken whenever the peer takes in a message this end sent (the socket's
    // send room came back), only to find nothing and sleep again, which doubles the wake-ups of a
    // request-and-answer exchange. Poll wakes for input, a hang-up or shutdown() alone.
    const int timeout_ms = frame_begun && m_frame_time_limit_ms > 0 ? m_frame_time_limit_ms : -1;
    for (;;) {
        pollfd pfd { m_fd.get(), POLLIN, 0 };
        const int ready = ::poll(&pfd, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return ReplyEnd::closed;
        return ready == 0 ? ReplyEnd::timed_out : ReplyEnd::received; // stalled inside a frame, or input
    }
}

Channel::ReplyEnd Channel::read_within(uint8_t* data, size_t len, FrameWait wait)
{
    while (len > 0) {
        if (const ReplyEnd end = wait_input(wait, true); end != ReplyEnd::received)
            return end;
        ssize_t n = ::recv(m_fd.get(), data, len, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return ReplyEnd::closed;
        data += n;
        len -= size_t(n);
    }
    return ReplyEnd::received;
}

Channel Channel::connect(const std::string& path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return Channel();
    if (const int error = connect_local(fd.get(), path, FullQueue::wait); error != 0) {
        errno = error;
        return Channel();
    }
    return Channel(std::move(fd));
}

bool Channel::send(const Message& message)
{
    if (!m_fd.valid() || message.body.size() > kMaxBodyBytes || message.fds.size() > kMaxFds)
        return false;

    FrameHeader header { uint32_t(message.body.size()), message.kind, uint32_t(message.fds.size()) };
    std::lock_guard<std::mutex> guard(m_send_lock);

    // The header travels with the descriptors, so the receiver meets them at a frame boundary. The
    // body goes in the same call: a receiver woken by the header alone would only sleep again
    // until the body came.
    iovec iov[2] = { { &header, sizeof(header) },
                     { const_cast<uint8_t*>(message.body.data()), message.body.size() } };
    msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = message.body.empty() ? 1 : 2;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * kMaxFds)] {};
    if (!message.fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * message.fds.size());
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * message.fds.size());
        int* fds = reinterpret_cast<int*>(CMSG_DATA(cmsg));
        for (size_t i = 0; i < message.fds.size(); ++i)
            fds[i] = message.fds[i].get();
    }
    ssize_t n;
    do {
        n = ::sendmsg(m_fd.get(), &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    // What a full socket buffer did not take goes after it.
    size_t sent = size_t(n);
    if (sent < sizeof(header)) {
        if (!write_all(m_fd.get(), reinterpret_cast<uint8_t*>(&header) + sent, sizeof(header) - sent))
            return false;
        sent = sizeof(header);
    }
    const size_t body_sent = sent - sizeof(header);
    return write_all(m_fd.get(), message.body.data() + body_sent, message.body.size() - body_sent);
}

bool Channel::receive(Message& message)
{
    return read_frame(message, { UINT64_MAX, false }) == ReplyEnd::received;
}

Channel::ReplyEnd Channel::receive_reply(Message& message, uint64_t deadline_ns)
{
    return read_frame(message, { deadline_ns, true });
}

Channel::ReplyEnd Channel::read_frame(Message& message, FrameWait wait)
{
    const ReplyEnd end = read_frame_parts(message, wait);
    m_inside_frame.store(false);
    return end;
}

Channel::ReplyEnd Channel::read_frame_parts(Message& message, FrameWait wait)
{
    if (!m_fd.valid())
        return ReplyEnd::closed;

    FrameHeader header {};
    iovec iov { &header, sizeof(header) };
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * kMaxFds)] {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);

    ssize_t n = -1;
    while (n < 0) {
        if (const ReplyEnd end = wait_input(wait, false); end != ReplyEnd::received)
            return end;
        n = ::recvmsg(m_fd.get(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return ReplyEnd::closed;
    }
    if (n == 0)
        return ReplyEnd::closed;
    m_inside_frame.store(true);

    message.fds.clear();
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const uint8_t* data = CMSG_DATA(cmsg);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
            message.fds.emplace_back(fd);
        }
    }
    if (size_t(n) < sizeof(header)) {
        const ReplyEnd end = read_within(reinterpret_cast<uint8_t*>(&header) + n, sizeof(header) - size_t(n), wait);
        if (end != ReplyEnd::received)
            return end;
    }
    if ((msg.msg_flags & MSG_CTRUNC) || header.body_bytes > kMaxBodyBytes
        || header.fd_count != message.fds.size())
        return ReplyEnd::closed;

    message.kind = header.kind;
    // A large body of an earlier message is not kept for the life of the channel.
    if (message.body.capacity() > kBodyStepBytes)
        std::vector<uint8_t>().swap(message.body);
    message.body.clear();
    while (message.body.size() < header.body_bytes) {
        const size_t at = message.body.size();
        const size_t step = std::min<size_t>(header.body_bytes - at, kBodyStepBytes);
        message.body.resize(at + step);
        if (const ReplyEnd end = read_within(message.body.data() + at, step, wait); end != ReplyEnd::received)
            return end;
    }
    return ReplyEnd::received;
}

void Channel::shutdown()
{
    if (m_fd.valid())
        ::shutdown(m_fd.get(), SHUT_RDWR);
}

} // namespace ipc
