#pragma once
// Everything the kernel host sends to one client process: replies and asynchronous messages,
// queued in order and written to the socket by the outbox's own writer thread, so no kernel
// context ever waits on a client's socket.
//
// Threads: reply() from the connection's thread; async() and matching() from any context,
// including a work loop, the FireWire thread and an isochronous callback: they take a short
// lock, never block on the socket, and never fail the caller.
//
// Overflow: at most kMaxQueuedAsync asynchronous messages wait at once. An asynchronous result
// that finds the queue full is coalesced with an identical one queued just before it (the
// client's handler reads the current state when it runs, so one call stands for both),
// otherwise dropped; either is counted. Replies are never dropped; a client that lets more than
// kMaxQueuedBytes pile up is not reading and is disconnected. What counts is what a queued entry
// costs the host (the entry, its heap blocks), not only the bytes it puts on the wire. Replies
// that carry descriptors are counted apart: the caller refuses to queue more than
// kMaxQueuedDescriptors of them (queued_descriptors()), since each holds an open file.
//
// Descriptors sent and not yet received count against the host's user as a whole: past its
// descriptor limit no process of the user can pass any more. So a reply with descriptors leaves
// only once the client has read everything sent before it, and each client has at most one such
// reply unread at a time.

#include <iokit/IOKitWire.h>
#include <ipc/Channel.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kerneld {

class BridgeOutbox {
public:
    static constexpr size_t kMaxQueuedAsync = 4096;
    static constexpr size_t kMaxQueuedBytes = 4u << 20;
    static constexpr size_t kMaxQueuedDescriptors = 16;

    // `channel` must outlive the writer: stop() before the channel goes.
    explicit BridgeOutbox(ipc::Channel& channel);
    ~BridgeOutbox();

    BridgeOutbox(const BridgeOutbox&) = delete;
    BridgeOutbox& operator=(const BridgeOutbox&) = delete;

    void reply(ipc::Message message);
    void async(const iokit_wire::AsyncResult& result);
    // Joins a waiting event of the same notifier when it is the last thing queued, so services
    // that arrive together reach the client in one message.
    void matching(const iokit_wire::MatchingEvent& event);

    // The process has gone: everything sent from now on is dropped silently.
    void close();
    // close(), then ends the socket and waits for the writer, which never touches the channel
    // again. Ports that outlive the process may still hold the outbox.
    void stop();

    // Descriptors in replies not yet written to the socket.
    size_t queued_descriptors();

    // Replies with descriptors that had to wait for the client to read what came before.
    uint64_t held_for_reader() const { return m_held_for_reader.load(); }

    uint64_t coalesced() const { return m_coalesced.load(); }
    uint64_t dropped() const { return m_dropped.load(); }

private:
    struct Entry {
        enum class Kind { Message, Async, Matching } kind = Kind::Message;
        ipc::Message message;
        iokit_wire::AsyncResult async;
        iokit_wire::MatchingEvent matching;
        size_t bytes = 0; // what the entry costs, kept as counted when queued
    };

    static size_t cost_of(const Entry& entry);

    void push_locked(Entry entry);
    void write_loop();
    // Waits until the client has read everything sent so far; false when the outbox closed.
    bool wait_until_read();

    ipc::Channel& m_channel;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Entry> m_entries;
    size_t m_queued_async = 0;
    size_t m_queued_bytes = 0;
    size_t m_queued_descriptors = 0;
    bool m_closed = false;
    std::atomic<uint64_t> m_coalesced{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint64_t> m_held_for_reader{0};
    std::thread m_writer;
};

} // namespace kerneld
