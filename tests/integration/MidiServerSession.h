#pragma once
// zelkfw-midiserver in "run" mode as a child process, driven a command line at a time over its
// standard input, and the readers of what it prints ("list" devices, monitored "packet" lines).
// Test-thread only.

#include "ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

using MidiBytes = std::vector<int>;

// One device of the server's "list" output.
struct ListedMidiDevice {
    unsigned id = 0;
    std::map<std::string, std::string> properties;   // values as printed (strings quoted)
    std::vector<unsigned> sources;
    std::vector<unsigned> destinations;
};
std::vector<ListedMidiDevice> parse_midi_list(const std::string& text);

// One "packet SOURCE TIME BYTE..." line of a monitored source.
struct MidiPacket {
    uint64_t time = 0;
    MidiBytes bytes;
};
std::vector<MidiPacket> parse_midi_packets(const std::string& text, unsigned source);
// Every byte `source` received, in the order of arrival.
MidiBytes received_midi_bytes(const std::string& text, unsigned source);

// " 90 3C 7F": the bytes as "send" takes them.
std::string midi_hex(const MidiBytes& bytes);

class MidiServerSession {
public:
    // Starts `program` ("run", the MIDI setup kept in `setup_path`) with `env_overrides`.
    MidiServerSession(const std::string& program, const std::string& setup_path,
                      const std::vector<std::string>& env_overrides);

    // Runs one command line and waits, at most `limit`, for its "ok" (the server answers in
    // order). False when the answer is an error or does not come; `why()` then says what came.
    bool command(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // "list", parsed; empty when the command failed.
    std::vector<ListedMidiDevice> list();
    // What went wrong with the last command ("" when it succeeded); with the output so far.
    const std::string& failure() const { return m_failed; }
    std::string why() const;

    ChildProcess& process() { return m_process; }

private:
    ChildProcess m_process;
    size_t m_commands = 0;
    std::string m_failed;
};

} // namespace testing_support
