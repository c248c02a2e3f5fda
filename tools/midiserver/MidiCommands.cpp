/*
 * Runs one text command per line against the MIDI server: run_line splits it into words and
 * dispatches to list, send, monitor, unmonitor or save, then ends each command but quit with one
 * "ok" or "error REASON" line. Every output line goes through print_line, which serializes writes
 * under m_out_mutex and stops all output once one write fails. Monitor callbacks registered with
 * the server also print through it. m_monitors maps each monitored source to its monitor id, so
 * unmonitor, unmonitor_all and the destructor can remove exactly the monitors this object added.
 */
#include "MidiCommands.h"

#include <CoreAudio/HostTime.h>
#include <ipc/StopRequest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace {

// How much of a bad argument an error quotes: enough to find it, and never so much that the
// answer outgrows what a client of the running server may have waiting.
constexpr size_t kQuotedArgumentBytes = 32;

// `text` in double quotes, cut to its first kQuotedArgumentBytes bytes ("..." after them).
std::string quoted_argument(const std::string& text)
{
    // A 40-byte argument prints as its first 32 bytes, then ..." (40 bytes).
    if (text.size() <= kQuotedArgumentBytes)
        return "\"" + text + "\"";
    return "\"" + text.substr(0, kQuotedArgumentBytes) + "...\" (" + std::to_string(text.size()) + " bytes)";
}

// Quotes and backslashes are escaped so a property value stays one quoted token: a"b prints as
// "a\"b".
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

// The 0x prefix is stripped only when more text follows it: "0x7" parses as 7, while "0x" keeps
// its x and fails. More than two hex digits, as in "100", is refused.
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
    // Seven digits at most keeps the sum far from overflow; "3600001" fits but is above the limit
    // and is refused.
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

// The failure callback is copied under the lock and called after the lock is released, so it may
// call print_line, or take m_out_mutex, without deadlocking. After the first failure every later
// line is dropped.
void MidiCommands::print_line(const std::string& line)
{
    std::function<void()> failed;
    {
        std::lock_guard<std::mutex> lock(m_out_mutex);
        if (m_write_failed.load())
            return;
        // Cleared first so the errno stored below comes from this write and not from an earlier
        // call.
        errno = 0;
        // std::endl flushes, so a failed write shows in m_out's state at once.
        m_out << line << std::endl;
        if (m_out)
            return;
        m_write_errno.store(errno);
        m_write_failed.store(true);
        failed = m_on_write_failure;
    }
    if (failed)
        failed();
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
    // The whole listing is one print_line call, so lines a monitor callback prints cannot land
    // inside it. Its trailing newline is dropped because print_line adds one, and an empty setup
    // prints nothing.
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
    // The argument must be a whole decimal number from 1 to 0xFFFFFFFF that the setup reports as
    // an endpoint of the asked kind; "12x", "0" and an id of the other kind all give the same
    // error.
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value == 0 || value > 0xFFFFFFFFul
        || !m_server.setup().is(static_cast<MIDIEndpointRef>(value), kind)) {
        *error = quoted_argument(text) + " is not a " + what + " (see list)";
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
    // --in is only recognised as the first argument: "send 5 --in 250 90 3C 7F" sends 90 3C 7F 250
    // ms from now, while "send 5 90 --in 250" fails on "--in" as a byte.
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
            return quoted_argument(arguments[i]) + " is not a byte in hex (00 to FF, or 0x00 to 0xFF)";
        bytes->push_back(b);
    }
    if (bytes->empty())
        return "no bytes to send";
    return {};
}

bool MidiCommands::parse_send(const std::string& destination_text, const std::vector<std::string>& arguments,
    SendRequest* request, std::string* error)
{
    MIDIEndpointRef& destination = request->destination;
    if (!parse_endpoint(destination_text, coremidi::MidiSetup::Kind::Destination, &destination, error))
        return false;
    std::optional<uint64_t> delay_ms;
    // An empty string from parse_send_arguments means the arguments were good.
    if (std::string wrong = parse_send_arguments(arguments, &request->bytes, &delay_ms); !wrong.empty()) {
        *error = wrong;
        return false;
    }
    request->delayed = delay_ms.has_value();
    request->delay_ms = delay_ms.value_or(0);
    return true;
}

// Validates the same way send does, without building or sending a packet.
bool MidiCommands::check_send(const std::string& destination, const std::vector<std::string>& arguments,
    std::string* error)
{
    SendRequest request;
    return parse_send(destination, arguments, &request, error);
}

bool MidiCommands::send(const std::string& destination_text, const std::vector<std::string>& arguments,
    std::string* error)
{
    SendRequest request;
    if (!parse_send(destination_text, arguments, &request, error))
        return false;
    const MIDIEndpointRef destination = request.destination;
    const std::vector<Byte>& bytes = request.bytes;
    const bool delayed = request.delayed;
    const uint64_t delay_ms = request.delay_ms;
    // Stamp 0 asks the driver to send at once; a delayed packet carries the host time it is due.
    const MIDITimeStamp stamp
        = delayed ? AudioGetCurrentHostTime() + AudioConvertNanosToHostTime(delay_ms * 1'000'000) : 0;
    // Room for the bytes plus the packet list and packet headers; MIDIPacketListAdd returns null
    // when they do not fit, which is reported as an error.
    std::vector<Byte> buffer(bytes.size() + 64);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    MIDIPacket* packet = MIDIPacketListInit(list);
    if (!MIDIPacketListAdd(list, buffer.size(), packet, stamp, bytes.size(), bytes.data())) {
        *error = "too many bytes for one packet";
        return false;
    }
    OSStatus status = m_server.send(destination, *list);
    // Two driver statuses get their own message so the client can tell "nothing was sent" apart
    // from "not all were sent".
    switch (status) {
    case noErr:
        return true;
    case kMIDINoConnection:
        *error = "destination " + destination_text + " is offline: its mixer is not connected; nothing was sent";
        return false;
    case kMIDIMessageSendErr:
        *error = "destination " + destination_text + " took no more bytes: not all were sent";
        return false;
    default:
        *error = "the driver refused: status " + std::to_string(status);
        return false;
    }
}

bool MidiCommands::wait_until_online(const std::string& destination_text, uint64_t limit_ms, std::string* error)
{
    MIDIEndpointRef destination = 0;
    if (!parse_endpoint(destination_text, coremidi::MidiSetup::Kind::Destination, &destination, error))
        return false;
    coremidi::MidiSetup& setup = m_server.setup();
    const auto online = [&] {
        // The destination's parent's parent is the device that carries the offline property. A
        // device that cannot be found, or whose property cannot be read, counts as offline.
        const MIDIObjectRef device = setup.parent(setup.parent(destination));
        SInt32 offline = 1;
        return device != 0 && setup.get_integer(device, kMIDIPropertyOffline, &offline) == noErr && offline == 0;
    };
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    // Checks every 10 ms until the device is online, a stop is requested or limit_ms passes. With
    // limit_ms 0 it checks once and fails at once when the device is offline.
    while (!online()) {
        if (ipc::StopRequest::requested()) {
            *error = std::string("stopped by ") + ipc::StopRequest::signal_name(ipc::StopRequest::signal())
                + " while waiting for the mixer of destination " + destination_text + "; nothing was sent";
            return false;
        }
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t elapsed_ms = uint64_t(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed_ms >= limit_ms) {
            *error = "destination " + destination_text + " is offline: its mixer is not connected; nothing was sent";
            return false;
        }
        timespec pause { 0, 10'000'000 };
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

bool MidiCommands::monitor(const std::string& source_text, std::string* error)
{
    MIDIEndpointRef source = 0;
    if (!parse_endpoint(source_text, coremidi::MidiSetup::Kind::Source, &source, error))
        return false;
    // A source already monitored succeeds without a second registration, so each source has at
    // most one monitor here and prints each packet once.
    if (m_monitors.count(source))
        return true;
    int id = 0;
    // The callback holds whatever m_keep_alive points to for as long as the server keeps it, so
    // the owner of this object stays alive while a packet is printed on another thread.
    OSStatus status = m_server.add_monitor(source, [this, keep = m_keep_alive.lock()](MIDIEndpointRef from,
                                                       const MIDIPacketList& list) {
        const MIDIPacket* packet = &list.packet[0];
        for (UInt32 i = 0; i < list.numPackets; ++i, packet = MIDIPacketNext(packet)) {
            // The stamp as the driver gave it: 0 stays 0, so a driver that leaves its input
            // unstamped shows as such instead of looking stamped on arrival.
            std::ostringstream line;
            // A packet from source 12 that the driver left unstamped, carrying 90 3C 7F, prints as
            // "packet 12 0 90 3C 7F".
            line << "packet " << from << ' ' << AudioConvertHostTimeToNanos(packet->timeStamp);
            const Byte* data = packet->data;
            for (UInt16 b = 0; b < packet->length; ++b) {
                // Four bytes hold a space, two hex digits and the terminating null.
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
    // The id is stored only once the server has accepted the monitor, so a failed monitor leaves
    // nothing to remove later.
    m_monitors[source] = id;
    return true;
}

void MidiCommands::unmonitor_all()
{
    for (const auto& [source, id] : m_monitors)
        m_server.remove_monitor(id);
    m_monitors.clear();
}

bool MidiCommands::unmonitor(const std::string& source_text, std::string* error)
{
    MIDIEndpointRef source = 0;
    if (!parse_endpoint(source_text, coremidi::MidiSetup::Kind::Source, &source, error))
        return false;
    // Unmonitoring a source that is not monitored still succeeds, as long as it names a source.
    auto found = m_monitors.find(source);
    if (found != m_monitors.end()) {
        m_server.remove_monitor(found->second);
        m_monitors.erase(found);
    }
    return true;
}

bool MidiCommands::run_line(const std::string& line)
{
    // Words are split on any whitespace, and a blank line does nothing and prints nothing.
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return true;
    const std::string& command = words[0];
    // quit prints no answer; false tells the caller to stop reading lines.
    if (command == "quit")
        return false;
    std::string error;
    bool ok = true;
    // Argument counts must match exactly: "list x" or "monitor" with no source falls through to
    // the usage error.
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
