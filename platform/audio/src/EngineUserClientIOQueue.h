#pragma once
// The engine's end of one connection's I/O queue (the protocol is in
// <zelk_audio/EngineProtocol.h>): shared memory the client maps read-write, and a thread of its
// own that takes the client's requests in order, has each served, and posts the results. A
// client cycle then costs no message: a futex wake to post, a futex wait for the answer.
//
// The client is not trusted: it may write any word of the queue at any time. The thread copies
// each request once before it looks at it and checks it, keeps its own counts and never reads
// back what it wrote, never waits for the client (only for requests, and then with a limit), and
// serves no more a queue whose requests come out of order or too many at once. The memory is
// IOMallocPageable's (its file's size is sealed).
//
// Threads: create() and stop() from any thread (one stop at a time); `serve` runs on the queue's
// thread, one request at a time.

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk_audio {
struct IOQueue;
}

class EngineUserClientIOQueue {
public:
    // Queues served at once in this kernel: each has a thread, which clients must not hoard.
    static constexpr size_t kMaxQueues = 256;

    using Serve = std::function<IOReturn(UInt32 firstSampleFrame, UInt32 loopCount, bool inputIO, UInt32 bufferSetID)>;

    // A queue whose thread runs `serve`; null without memory or a thread, or with kMaxQueues
    // queues served already.
    static std::unique_ptr<EngineUserClientIOQueue> create(Serve serve);
    // stop(), then frees the memory (the client's mapping stays valid: it holds the file).
    ~EngineUserClientIOQueue();
    EngineUserClientIOQueue(const EngineUserClientIOQueue&) = delete;
    EngineUserClientIOQueue& operator=(const EngineUserClientIOQueue&) = delete;

    // No request is served once this returns, whatever the client does to the memory.
    void stop();

    // The shared memory to lend the client.
    void* memory() const { return m_queue; }
    UInt32 size() const;
    // Requests served, and whether the queue was given up (tests).
    uint64_t served() const { return m_served.load(); }
    bool broken() const { return m_broken.load(); }

private:
    EngineUserClientIOQueue(zelk_audio::IOQueue* queue, Serve serve);
    void run();
    // Serves the requests up to `tail` (as read once).
    void serve_up_to(uint32_t tail);
    void write_result(uint32_t sequence, IOReturn result);
    // Makes the results written so far visible, and wakes the client if it waits.
    void publish();
    void give_up();

    zelk_audio::IOQueue* m_queue; // IOMallocPageable
    Serve m_serve;
    uint32_t m_head = 0; // requests taken (the thread's own count)
    std::atomic<uint64_t> m_served{0};
    std::atomic<bool> m_broken{false};
    std::atomic<bool> m_stopping{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_exited = false; // m_lock
    std::thread m_thread;
};
