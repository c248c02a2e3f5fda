#pragma once
// A stand-in for a server that answers slowly or in part, for the tests of programs that must end
// their wait for a reply in time: a Unix socket that passes each connection on to a real server
// (the kernel host, a running MIDI server) and hands its replies back as the mode says. Requests
// and the descriptors that travel with them go through at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class SlowRelay {
public:
    enum class Mode {
        pass,          // replies as they come
        byte_a_second, // each reply one byte a second
        half_reply,    // the first half of the next reply, then nothing more
        huge_header,   // instead of the next reply, a frame header announcing 16 MiB, then a byte a second
    };

    // Listens at `path` and relays to the server at `server_path`.
    SlowRelay(const std::string& path, const std::string& server_path);
    ~SlowRelay();
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    bool ok() const { return m_listener >= 0; }

    // Applies to the replies that come from now on; with `after_frames`, once that many frames of
    // the framed protocol (ipc/Channel.h) have passed, counted over every connection, so that a
    // stall comes at a given request of a client's, by order and not by timing.
    void set_mode(Mode mode, uint64_t after_frames = 0)
    {
        m_pass_frames.store(after_frames);
        m_mode.store(mode);
    }
    // Only on the connections whose first request is a frame of a kind of this protocol (the
    // kind without its low byte, as the wire headers give it); 0 (the start): every connection.
    void set_only_protocol(uint32_t kind_base) { m_protocol.store(kind_base); }

    // Waits (at most `limit`) until a reply is held back: its client now waits for the rest.
    bool wait_until_holding(std::chrono::milliseconds limit);

private:
    void accept_loop();
    void relay(int client);
    void note_holding();
    // Takes one of the frames still to pass whole; false when none is left.
    bool claim_passed_frame();

    std::string m_server_path;
    int m_listener = -1;
    int m_wake = -1; // an eventfd: the relay ends
    std::atomic<Mode> m_mode { Mode::pass };
    std::atomic<uint32_t> m_protocol { 0 };
    std::atomic<uint64_t> m_pass_frames { 0 }; // still to pass whole before the mode applies
    std::atomic<bool> m_stopping { false };
    std::thread m_acceptor;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::thread> m_relays;
    bool m_holding = false;
};

} // namespace testing_support
