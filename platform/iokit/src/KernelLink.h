#pragma once
// The process's one connection to the kernel host, shared by every user-side IOKit call.
//
// Threads: request() from any thread; it blocks until the reply or until the connection drops.
// One reader thread per connection routes replies to their waiting callers and hands the
// asynchronous messages to the sink, on the reader thread (the sink must not wait for a reply).
// The connection is opened on first use and opened again by the next request after the host
// went away (or by connect()); each opening has a new generation, so objects obtained through an
// earlier one can be told apart. Generations only grow: one that went down never comes back.

#include <IOKit/IOReturn.h>
#include <ipc/Channel.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iokit {

class KernelLink {
public:
    struct Reply {
        IOReturn result = kIOReturnSuccess;
        std::vector<uint8_t> payload; // the body after request id and result
        std::vector<ipc::UniqueFd> fds;
    };

    // Called on the reader thread with each asynchronous message and the generation it came on.
    using AsyncSink = std::function<void(const ipc::Message& message, uint64_t generation)>;

    static KernelLink& instance();

    void set_async_sink(AsyncSink sink);

    // Sends the request `build(request_id)` makes and waits for its reply. kIOReturnNoDevice
    // when no host can be reached or it went away before answering; kIOReturnIPCError for a
    // reply that is not a reply; kIOReturnTimeout when no reply came within the reply limit
    // (said once per connection on standard error, with the socket), and at once while that
    // connection has not been heard from since; a connection whose reply stopped partway is
    // closed then (what follows on it cannot be trusted), and the requests waiting on it fail at
    // once too; kIOReturnAborted when a stop request ended the
    // wait (ipc/Wait.h). `generation` is set to the connection the request went on.
    // A request about objects of connection `required` (non-zero) is not sent on another one:
    // kIOReturnNoDevice, since their ids mean nothing to a host started anew.
    // With Silence::Quiet the caller says it itself, and the request is sent and waited for
    // even on a connection that left one unanswered (a check of the host asks each time).
    enum class Silence { Reported, Quiet };
    IOReturn request(const std::function<ipc::Message(uint32_t request_id)>& build, Reply& reply,
                     uint64_t* generation = nullptr, uint64_t required = 0, Silence silence = Silence::Reported);

    // Sends without waiting for the reply (which the reader drops), on the connection of
    // `generation` only: a message for a host that has gone is pointless.
    void post(uint64_t generation, const std::function<ipc::Message(uint32_t request_id)>& build);

    // The generation of the open connection, or 0 when none is open.
    uint64_t generation();

    // Opens the connection unless one is open; its generation, or 0 when no host answers.
    uint64_t connect();

    // Blocks until the connection of `generation` is down (at once when it is already), or
    // wake() was called since wakes() answered `woken`.
    void wait_down(uint64_t generation, uint64_t woken);

    // Blocks until the connection of `generation` is down (true), `deadline_ns` has passed, a
    // stop was asked or end_waits_down() was called (false).
    bool wait_down_until(uint64_t generation, uint64_t deadline_ns);
    // Ends every wait_down_until, now and later: the waiter's own work has ended.
    void end_waits_down();

    // One deadline for every request from now on, beside each request's own (UINT64_MAX: none):
    // the requests of one command share it. Once it has passed, a request fails at once
    // (kIOReturnTimeout).
    void set_command_deadline(uint64_t deadline_ns);

    // Why a request last went unanswered: the host did not answer in time, or a stop ended the
    // wait. Empty when every request was answered (or failed for another reason).
    std::string unanswered();

    // Blocks until a connection is open (at once when one is), `limit` has passed, or wake() was
    // called since wakes() answered `woken`.
    void wait_up(std::chrono::milliseconds limit, uint64_t woken);

    // Ends the waits above early, so the waiter looks again at what it waits for; wakes() counts
    // the calls, so that one made before the wait began is not lost.
    void wake();
    uint64_t wakes();

    // Closes the connection (tests: as if the host had gone).
    void disconnect();

private:
    KernelLink() = default;

    struct Pending {
        bool done = false;
        Reply reply;
    };
    struct Link {
        std::shared_ptr<ipc::Channel> channel;
        uint64_t generation = 0;
    };

    Link connect_locked(std::unique_lock<std::mutex>& lock);
    void read_loop(std::shared_ptr<ipc::Channel> channel, uint64_t generation);
    // Forgets the connection; the requests waiting on it fail with `why` (kIOReturnIPCError when
    // the host sent what is not a reply).
    void link_down_locked(uint64_t generation, IOReturn why = kIOReturnNoDevice);
    void report_unanswered_locked(uint64_t generation);
    std::string unanswered_text_locked() const;

    std::mutex m_lock;
    std::condition_variable m_replied;
    std::condition_variable m_changed; // a connection opened or went down, or wake()
    uint64_t m_wakes = 0;
    std::shared_ptr<ipc::Channel> m_channel; // null: not connected
    uint64_t m_generation = 0;
    std::string m_socket_path;            // of the last connection made
    uint64_t m_reported_unanswered = 0;   // the connection whose silence was reported
    uint64_t m_silent_generation = 0;     // the connection that left a request unanswered
    uint64_t m_command_deadline_ns = UINT64_MAX;
    std::string m_unanswered;             // why a request last went unanswered
    bool m_waits_down_ended = false;
    std::thread m_reader;
    uint32_t m_next_request = 1;
    std::map<uint32_t, Pending*> m_pending;
    AsyncSink m_sink;
};

} // namespace iokit
