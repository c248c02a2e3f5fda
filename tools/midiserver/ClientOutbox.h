#pragma once
// What the MIDI server has to send to one command-socket client, queued so that no thread that
// writes to it ever waits on the client's socket: the driver's I/O thread prints monitored
// packets here and goes on at once. The connection's own thread sends the queue with
// non-blocking writes as the client reads.
//
// A client that does not read cannot make the server keep its lines without end: once more
// than the limit waits, the queue is dropped, nothing more is taken, and overflowed() says so
// (the connection is then ended).
//
// Threads: the stream side (an std::ostream on this buffer) from any thread, serialised by the
// caller (MidiCommands writes under its own lock); send_to() and the state calls from the
// connection's thread.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <streambuf>
#include <string>

class ClientOutbox final : public std::streambuf {
public:
    explicit ClientOutbox(size_t max_queued_bytes);
    ~ClientOutbox() override;
    ClientOutbox(const ClientOutbox&) = delete;
    ClientOutbox& operator=(const ClientOutbox&) = delete;

    // Readable once something was queued or the queue overflowed, until clear_wake().
    int wake_fd() const { return m_wake; }
    void clear_wake();

    enum class Sent {
        all,     // nothing waits
        partly,  // the socket takes no more now: wait for it to be writable
        gone,    // the client has gone
    };
    // Sends what waits to `fd` (non-blocking), as much as it takes.
    Sent send_to(int fd);

    bool overflowed() const { return m_overflowed.load(); }
    // Whether the overflow came with answers left unread before it; else one answer alone was
    // larger than the limit.
    bool overflowed_unread() const { return m_overflowed_unread.load(); }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    const size_t m_max_queued_bytes;
    const int m_wake;
    std::string m_pending; // written and not yet flushed (stream side)
    std::mutex m_lock;     // guards m_queue
    std::string m_queue;
    std::atomic<bool> m_overflowed { false };
    std::atomic<bool> m_overflowed_unread { false };
};
