#pragma once
// A relay between client programs and the kernel host, on a socket of its own: it passes every
// message both ways as it came (descriptors too), except that a test may hold one client request
// until it lets it go, may rewrite the engine information in the host's replies, and may make the
// host look as if it had not read its mixers' streams yet. With it a test puts what the bus or
// another client does at a chosen point of a client's start, instead of hoping on timing, plays a
// host that reports values no engine has, and holds a host in the moment after its start for as
// long as it likes.
//
// Threads: one accepts clients; each client has one passing its requests on and one passing the
// host's messages back. The hooks run on those threads.

#include <zelk_audio/EngineProtocol.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class IOKitRelay {
public:
    // Listens at `path` and connects each client to the kernel host at `host_path`.
    IOKitRelay(const std::string& path, const std::string& host_path);
    // Lets a held request go, ends every connection and joins the threads.
    ~IOKitRelay();
    IOKitRelay(const IOKitRelay&) = delete;
    IOKitRelay& operator=(const IOKitRelay&) = delete;

    bool ok() const { return m_listener >= 0; }
    const std::string& path() const { return m_path; }

    // What a client asks for, as far as a hold looks at it.
    struct Request {
        uint32_t kind = 0;        // iokit_wire::Kind
        uint32_t selector = 0;    // of a method call
        uint32_t memory_type = 0; // of a mapping
    };
    // The first request from now on for which `when` answers true is held: it and the later
    // requests of its client wait until release(); other clients go on. `when` sees every
    // request, in each client's order.
    void hold(std::function<bool(const Request&)> when);
    // Whether a request is held within `limit`.
    bool wait_held(std::chrono::milliseconds limit);
    // Lets the held request, and its client's later ones, go on.
    void release();

    // Every engine information the host answers goes through `rewrite` first.
    void rewrite_engine_info(std::function<void(zelk_audio::EngineInfo&)> rewrite);

    // While `unread`, the host answers as it does from its start until its first streaming restart
    // has read its mixers' streams: its MIDI information lists every mixer with no MIDI ports, and
    // its interface-ready word (mapped) reads 0.
    void report_streams_unread(bool unread);

private:
    struct Link;

    void accept_clients();
    void pass_requests(Link& link);
    void pass_replies(Link& link);
    // Blocks while `request` is to be held, or one of its client's is.
    void hold_if_asked(Link& link, const Request& request);

    std::string m_path;
    std::string m_host_path;
    int m_listener = -1;
    std::thread m_acceptor;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::function<bool(const Request&)> m_hold_when;
    Link* m_held_link = nullptr; // the client whose request is held
    bool m_was_held = false;
    bool m_closing = false;
    std::function<void(zelk_audio::EngineInfo&)> m_rewrite;
    bool m_streams_unread = false;
    std::list<Link> m_links;
};

} // namespace testing_support
