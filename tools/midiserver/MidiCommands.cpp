#include "MidiCommands.h"

#include <CoreAudio/HostTime.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

void print_properties(std::ostringstream& out, const coremidi::Properties& properties, const char* indent)
{
    for (const auto& [key, value] : properties) {
        out << indent << key << " = ";
        if (std::holds_alternative<int32_t>(value))
            out << std::get<int32_t>(value);
        else
            out << quoted(std::get<std::string>(value));
        out << '\n';
    }
}

bool parse_byte(std::string text, Byte* out)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = text.substr(2);
    if (text.empty() || text.size() > 2)
        return false;
    unsigned value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'      ? c - 'a' + 10
            : c >= 'A' && c <= 'F'      ? c - 'A' + 10
                                        : -1;
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    *out = static_cast<Byte>(value);
    return true;
}

// The longest delay "send --in" takes: a stamp further ahead holds back everything queued after
// it on the port, so a slip of the keyboard should not stall a port for days.
constexpr uint64_t kMaxSendDelayMs = 3'600'000;

bool parse_delay_ms(const std::string& text, uint64_t* out)
{
    if (text.empty() || text.size() > 7)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > kMaxSendDelayMs)
        return false;
    *out = value;
    return true;
}

} // namespace

MidiCommands::MidiCommands(coremidi::MidiServer& server, std::ostream& out)
    : m_server(server)
    , m_out(out)
{
}

MidiCommands::~MidiCommands()
{
    for (const auto& [source, id] : m_monitors)
        m_server.remove_monitor(id);
}

void MidiCommands::print_line(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_out_mutex);
    m_out << line << std::endl;
}

void MidiCommands::list()
{
    std::ostringstream out;
    for (const coremidi::DeviceRecord& device : m_server.setup().snapshot().devices) {
        out << "device " << device.id << " driver " << (device.driver.empty() ? "-" : device.driver) << '\n';
        print_properties(out, device.properties, "  ");
        for (const coremidi::EntityRecord& entity : device.entities) {
            out << "  entity " << entity.id << (entity.embedded ? " embedded" : "") << '\n';
            print_properties(out, entity.properties, "    ");
            for (const coremidi::EndpointRecord& source : entity.sources) {
                out << "    source " << source.id << '\n';
                print_properties(out, source.properties, "      ");
            }
            for (const coremidi::EndpointRecord& destination : entity.destinations) {
                out << "    destination " << destination.id << '\n';
                print_properties(out, destination.properties, "      ");
            }
        }
    }
    std::string text = out.str();
    if (!text.empty())
        text.pop_back();
    if (!text.empty())
        print_line(text);
}

bool MidiCommands::parse_endpoint(const std::string& text, coremidi::MidiSetup::Kind kind, MIDIEndpointRef* out,
    std::string* error)
{
    const char* what = kind == coremidi::MidiSetup::Kind::Source ? "source" : "destination";
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value == 0 || value > 0xFFFFFFFFul
        || !m_server.setup().is(static_cast<MIDIEndpointRef>(value), kind)) {
        *error = "\"" + text + "\" is not a " + what + " (see list)";
        return false;
    }
    *out = static_cast<MIDIEndpointRef>(value);
    return true;
}

std::string parse_send_arguments(const std::vector<std::string>& arguments, std::vector<Byte>* bytes,
    std::optional<uint64_t>* delay_ms)
{
    size_t first_byte = 0;
    delay_ms->reset();
    if (!arguments.empty() && arguments[0] == "--in") {
        uint64_t delay = 0;
        if (arguments.size() < 2 || !parse_delay_ms(arguments[1], &delay))
            return "--in takes a delay in milliseconds, 0 to " + std::to_string(kMaxSendDelayMs);
        *delay_ms = delay;
        first_byte = 2;
    }
    bytes->clear();
    for (size_t i = first_byte; i < arguments.size(); ++i) {
        Byte b = 0;
        if (!parse_byte(arguments[i], &b))
            return "\"" + arguments[i] + "\" is not a byte in hex (00 to FF, or 0x00 to 0xFF)";
        bytes->push_back(b);
    }
    if (bytes->empty())
        return "no bytes to send";
    return {};
}

bool MidiCommands::send(const std::string& destination_text, const std::vector<std::string>& arguments,
    std::string* error)
{
    MIDIEndpointRef destination = 0;
    if (!parse_endpoint(destination_text, coremidi::MidiSetup::Kind::Destination, &destination, error))
        return false;
    std::vector<Byte> bytes;
    std::optional<uint64_t> delay_ms;
    if (std::string wrong = parse_send_arguments(arguments, &bytes, &delay_ms); !wrong.empty()) {
        *error = wrong;
        return false;
    }
    const bool delayed = delay_ms.has_value();
    // Stamp 0 asks the driver to send at once; a delayed packet carries the host time it is due.
    const MIDITimeStamp stamp
        = delayed ? AudioGetCurrentHostTime() + AudioConvertNanosToHostTime(*delay_ms * 1'000'000) : 0;
    std::vector<Byte> buffer(bytes.size() + 64);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    MIDIPacket* packet = MIDIPacketListInit(list);
    if (!MIDIPacketListAdd(list, buffer.size(), packet, stamp, bytes.size(), bytes.data())) {
        *error = "too many bytes for one packet";
        return false;
    }
    OSStatus status = m_server.send(destination, *list);
    if (status != noErr) {
        *error = "the driver refused: status " + std::to_string(status);
        return false;
    }
    return true;
}

bool MidiCommands::monitor(const std::string& source_text, std::string* error)
{
    MIDIEndpointRef source = 0;
    if (!parse_endpoint(source_text, coremidi::MidiSetup::Kind::Source, &source, error))
        return false;
    if (m_monitors.count(source))
        return true;
    int id = 0;
    OSStatus status = m_server.add_monitor(source, [this](MIDIEndpointRef from, const MIDIPacketList& list) {
        const MIDIPacket* packet = &list.packet[0];
        for (UInt32 i = 0; i < list.numPackets; ++i, packet = MIDIPacketNext(packet)) {
            // The stamp as the driver gave it: 0 stays 0, so a driver that leaves its input
            // unstamped shows as such instead of looking stamped on arrival.
            std::ostringstream line;
            line << "packet " << from << ' ' << AudioConvertHostTimeToNanos(packet->timeStamp);
            const Byte* data = packet->data;
            for (UInt16 b = 0; b < packet->length; ++b) {
                char hex[4];
                std::snprintf(hex, sizeof hex, " %02X", data[b]);
                line << hex;
            }
            print_line(line.str());
        }
    }, &id);
    if (status != noErr) {
        *error = "cannot monitor: status " + std::to_string(status);
        return false;
    }
    m_monitors[source] = id;
    return true;
}

bool MidiCommands::unmonitor(const std::string& source_text, std::string* error)
{
    MIDIEndpointRef source = 0;
    if (!parse_endpoint(source_text, coremidi::MidiSetup::Kind::Source, &source, error))
        return false;
    auto found = m_monitors.find(source);
    if (found != m_monitors.end()) {
        m_server.remove_monitor(found->second);
        m_monitors.erase(found);
    }
    return true;
}

bool MidiCommands::run_line(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return true;
    const std::string& command = words[0];
    if (command == "quit")
        return false;
    std::string error;
    bool ok = true;
    if (command == "list" && words.size() == 1) {
        list();
    } else if (command == "send" && words.size() >= 2) {
        ok = send(words[1], std::vector<std::string>(words.begin() + 2, words.end()), &error);
    } else if (command == "monitor" && words.size() == 2) {
        ok = monitor(words[1], &error);
    } else if (command == "unmonitor" && words.size() == 2) {
        ok = unmonitor(words[1], &error);
    } else if (command == "save" && words.size() == 1) {
        ok = m_server.save(&error);
    } else {
        ok = false;
        error = "unknown command; use list | send DEST BYTE... | monitor SOURCE | unmonitor SOURCE | save | quit";
    }
    print_line(ok ? "ok" : "error " + error);
    return true;
}
