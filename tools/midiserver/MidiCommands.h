#pragma once

// The commands of zelkfw-midiserver, acting on a started coremidi::MidiServer and writing their
// results as text lines. Monitor output arrives on the driver I/O thread; every line goes
// through one lock so lines never interleave.

#include <coremidi/MidiServer.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The arguments of send after DEST: "--in MS" (0 to an hour) and then the bytes (hex, "90" or
// "0x90"). Empty on success, else what is wrong with them.
std::string parse_send_arguments(const std::vector<std::string>& arguments, std::vector<Byte>* bytes,
    std::optional<uint64_t>* delay_ms);

class MidiCommands {
public:
    MidiCommands(coremidi::MidiServer& server, std::ostream& out);
    ~MidiCommands();

    // Every device of the setup with its properties, entities and endpoints.
    void list();

    // Sends the bytes (hex, "90" or "0x90") to the destination named by its reference, stamped
    // "now"; arguments "--in MS" ahead of the bytes stamp them host time now + MS milliseconds
    // (0 to an hour), and the driver holds them until then. False with *error when an argument
    // is wrong or the server refuses.
    bool send(const std::string& destination, const std::vector<std::string>& arguments, std::string* error);
    // The argument checks of send alone.
    bool check_send(const std::string& destination, const std::vector<std::string>& arguments, std::string* error);

    // Prints "packet SOURCE TIME BYTES..." for every packet received on the source; TIME is the
    // packet's time stamp in host-time nanoseconds (CLOCK_MONOTONIC, the clock of kernel uptime
    // as well), 0 when the driver left it unstamped ("now").
    bool monitor(const std::string& source, std::string* error);
    bool unmonitor(const std::string& source, std::string* error);
    void unmonitor_all();

    // Waits (at most `limit_ms`) until the destination's device is online: a server that has
    // just started finds its mixers a moment later. False with *error when it stays offline
    // or is not a destination.
    bool wait_until_online(const std::string& destination, uint64_t limit_ms, std::string* error);

    // One command line of "run": list | send DEST [--in MS] BYTE... | monitor SOURCE |
    // unmonitor SOURCE | save. Prints "ok" or "error <reason>" after it. False for "quit".
    bool run_line(const std::string& line);

    // Writes a line of output; one that cannot be written (its reader has gone, say) is said to
    // the owner's callback, once, and nothing more is written.
    void print_line(const std::string& line);
    void set_on_write_failure(std::function<void()> failed) { m_on_write_failure = std::move(failed); }
    bool write_failed() const { return m_write_failed.load(); }
    // The errno of the write that failed (0 when unknown).
    int write_errno() const { return m_write_errno.load(); }

    // An owner the monitor callbacks keep alive (while the server may still call them) together
    // with what they print to: a connection of a client that has gone.
    void set_keep_alive(std::weak_ptr<const void> owner) { m_keep_alive = std::move(owner); }

private:
    struct SendRequest {
        MIDIEndpointRef destination = 0;
        std::vector<Byte> bytes;
        bool delayed = false;
        uint64_t delay_ms = 0;
    };
    bool parse_send(const std::string& destination, const std::vector<std::string>& arguments, SendRequest* request,
        std::string* error);
    bool parse_endpoint(const std::string& text, coremidi::MidiSetup::Kind kind, MIDIEndpointRef* out,
        std::string* error);

    coremidi::MidiServer& m_server;
    std::ostream& m_out;
    std::mutex m_out_mutex;
    std::map<MIDIEndpointRef, int> m_monitors;   // source -> monitor id
    std::weak_ptr<const void> m_keep_alive;
    std::function<void()> m_on_write_failure;
    std::atomic<bool> m_write_failed { false };
    std::atomic<int> m_write_errno { 0 };
};
