/*
 * Reads what the MIDI server prints and drives a "run" server as a child over its standard input.
 * `command` writes a line, counts it, and waits until standard output holds as many ok/error
 * answers as commands were sent, since the server answers in order; that answer decides success.
 * `list` notes how much output existed before its command, so only the new lines are parsed.
 * `m_failed` is cleared by each command and shown by `why`.
 */
#include "MidiServerSession.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace testing_support {

namespace {

// The server's answers to command lines, in order: "ok" or "error WHY".
std::vector<std::string> answers(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    // Only lines that are exactly "ok" or begin with "error " count as answers; listings and
    // packet lines in between are skipped.
    for (std::string line; std::getline(in, line);)
        if (line == "ok" || line.rfind("error ", 0) == 0)
            found.push_back(line);
    return found;
}

} // namespace

std::vector<ListedMidiDevice> parse_midi_list(const std::string& text)
{
    std::vector<ListedMidiDevice> devices;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        unsigned id = 0;
        // Each "device N" line starts a new device; any line before the first one is ignored.
        if (std::sscanf(line.c_str(), "device %u", &id) == 1) {
            devices.emplace_back();
            devices.back().id = id;
        } else if (devices.empty()) {
            continue;
        } else if (std::sscanf(line.c_str(), "    source %u", &id) == 1) {
            devices.back().sources.push_back(id);
        } else if (std::sscanf(line.c_str(), "    destination %u", &id) == 1) {
            devices.back().destinations.push_back(id);
        } else if (line.rfind("  ", 0) == 0 && line.rfind("   ", 0) != 0) {
            auto equals = line.find(" = ");
            if (equals != std::string::npos)
                devices.back().properties[line.substr(2, equals - 2)] = line.substr(equals + 3);
        }
    }
    return devices;
}

std::vector<MidiPacket> parse_midi_packets(const std::string& text, unsigned source)
{
    std::vector<MidiPacket> packets;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        unsigned from = 0;
        MidiPacket packet;
        // Only "packet" lines from `source` are kept; lines for other sources or with an
        // unreadable time are dropped.
        if (!(words >> word) || word != "packet" || !(words >> from >> packet.time) || from != source)
            continue;
        for (std::string hex; words >> hex;)
            packet.bytes.push_back(int(std::strtol(hex.c_str(), nullptr, 16)));
        packets.push_back(packet);
    }
    return packets;
}

MidiBytes received_midi_bytes(const std::string& text, unsigned source)
{
    MidiBytes bytes;
    for (const MidiPacket& packet : parse_midi_packets(text, source))
        bytes.insert(bytes.end(), packet.bytes.begin(), packet.bytes.end());
    return bytes;
}

std::string midi_hex(const MidiBytes& bytes)
{
    std::string text;
    // Room for a space, two hex digits and the terminator.
    char hex[4];
    for (int b : bytes) {
        std::snprintf(hex, sizeof hex, " %02X", b);
        text += hex;
    }
    return text;
}

MidiServerSession::MidiServerSession(const std::string& program, const std::string& setup_path,
                                     const std::vector<std::string>& env_overrides)
    : m_process({ program, "--setup", setup_path, "run" }, env_overrides, ChildProcess::Input::Pipe)
{
}

bool MidiServerSession::command(const std::string& line, std::chrono::milliseconds limit)
{
    m_failed.clear();
    if (!m_process.write_input(line + "\n")) {
        m_failed = "cannot write \"" + line + "\"";
        return false;
    }
    // The count grows only after a successful write, so the Nth answer belongs to the Nth command
    // written.
    const size_t wanted = ++m_commands;
    auto answered = [wanted](const std::string& out) { return answers(out).size() >= wanted; };
    if (!m_process.wait_for_stdout_until(answered, limit))
        m_failed = "no answer to \"" + line + "\"";
    else if (const std::string answer = answers(m_process.out())[wanted - 1]; answer != "ok")
        m_failed = "\"" + line + "\": " + answer;
    return m_failed.empty();
}

std::vector<ListedMidiDevice> MidiServerSession::list()
{
    const size_t from = m_process.out().size();
    if (!command("list"))
        return {};
    return parse_midi_list(m_process.out().substr(from));
}

std::string MidiServerSession::why() const
{
    return m_failed + "\n" + m_process.out() + m_process.err();
}

} // namespace testing_support
