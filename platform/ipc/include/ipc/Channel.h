#pragma once

#include "ipc/Message.h"

#include <atomic>
#include <mutex>
#include <string>

namespace ipc {

// A connected Unix stream socket carrying framed messages in both directions.
// send() may be called from any thread (sends are serialised); receive() from one thread at a time.
class Channel {
public:
    // Largest body and number of descriptors accepted from the peer; a larger frame closes the
    // channel, since the peer is not trusted.
    static constexpr uint32_t kMaxBodyBytes = 16u << 20;
    static constexpr uint32_t kMaxFds = 8;

    Channel() = default;
    explicit Channel(UniqueFd fd) : m_fd(std::move(fd)) { }

    // Moving is for setting a channel up; never move one that another thread is using.
    Channel(Channel&& other) noexcept
        : m_fd(std::move(other.m_fd))
        , m_frame_time_limit_ms(other.m_frame_time_limit_ms)
    {
    }
    Channel& operator=(Channel&& other) noexcept
    {
        m_fd = std::move(other.m_fd);
        m_frame_time_limit_ms = other.m_frame_time_limit_ms;
        return *this;
    }

    // Connects to the socket at `path`. Returns an invalid channel (and sets errno) on failure.
    static Channel connect(const std::string& path);

    bool valid() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }

    // False when the peer is gone.
    bool send(const Message& message);
    // Blocks for the next message. False when the peer closed the channel or sent a bad frame, or
    // stalled within a frame for longer than the frame time limit. The body is taken as it
    // arrives, so a header that announces a large body costs nothing until the body comes.
    // For a server's requests and a reader of whatever the peer sends; a reply is read with
    // receive_reply.
    bool receive(Message& message);

    // How the read of a reply ended.
    enum class ReplyEnd {
        received,  // the whole message is in `message`
        closed,    // the peer closed the channel or sent a bad frame
        timed_out, // the deadline passed before the whole message came
        stopped,   // a stop was asked (ipc/StopRequest.h) and its grace passed
    };
    // Reads the next message whole by `deadline_ns` (CLOCK_MONOTONIC), the one deadline of the
    // request it answers, counted from its send (ipc/Wait.h): a peer that answers a byte at a
    // time, stops halfway, or announces a body it never sends holds the caller no longer. A stop
    // request ends the read within its grace. After anything but `received` the channel is in the
    // middle of a frame: the caller drops it.
    ReplyEnd receive_reply(Message& message, uint64_t deadline_ns);

    // Once a frame has begun, each further part of it must arrive within `ms` (0: no limit).
    // Waiting for the next frame has no limit. Set before receiving.
    void set_frame_time_limit(int ms) { m_frame_time_limit_ms = ms; }

    // Wakes a thread blocked in receive(): it returns false. The descriptor stays open.
    void shutdown();

    // Whether a receive has taken part of a frame and waits for the rest (any thread may ask): a
    // reply that stops there leaves a byte stream that can no longer be trusted.
    bool inside_frame() const { return m_inside_frame.load(); }

private:
    // What the reads of one frame wait for: the frame time limit (a server's read), or the
    // reply's deadline and the stop request.
    struct FrameWait {
        uint64_t deadline_ns; // UINT64_MAX: none
        bool stoppable;
    };
    ReplyEnd read_frame(Message& message, FrameWait wait);
    ReplyEnd read_frame_parts(Message& message, FrameWait wait);
    ReplyEnd wait_input(FrameWait wait, bool frame_begun);
    ReplyEnd read_within(uint8_t* data, size_t len, FrameWait wait);

    UniqueFd m_fd;
    int m_frame_time_limit_ms = 0;
    std::mutex m_send_lock;
    std::atomic<bool> m_inside_frame { false };
};

} // namespace ipc
