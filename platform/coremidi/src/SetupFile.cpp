/*
 * Converts a MIDI setup between SetupRecord and a line-based text file, and loads or saves that
 * file. Each line is a keyword and fields separated by single spaces. Devices, entities, sources
 * and destinations nest by order, so each object attaches to the last one of the kind above it,
 * and int or string property lines attach to the last object line. Keys, drivers and string values
 * are percent-escaped, so no field carries a line break, and a key or driver carries no space.
 */
#include "coremidi/SetupFile.h"

#include <zelk/files/GuardedFile.h>
#include <zelk/files/GuardedWriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace coremidi {

namespace {

constexpr const char* kHeader = "zelk-midi-setup 1";

// Keeps printable ASCII other than '%', and spaces too when keep_spaces is set; every other byte
// becomes %XX in upper-case hex. Example: "a b%" with keep_spaces false gives "a%20b%25". String
// values may keep spaces because they fill the rest of the line, while keys and drivers must not
// end their field early.
std::string escape(const std::string& text, bool keep_spaces)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c > 0x20 && c < 0x7F && c != '%') || (keep_spaces && c == ' ')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::optional<std::string> unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two more characters; "%4" at the end of the text fails here rather than
        // reading past it.
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = hex_digit(text[i + 1]);
        int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return out;
}

std::optional<uint64_t> parse_decimal(const std::string& text, uint64_t max)
{
    // Only digits are accepted, with no sign. The check after each digit stops once the value
    // passes max, which for the caps used here keeps value * 10 well inside 64 bits.
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > max)
            return std::nullopt;
    }
    return value;
}

std::optional<int32_t> parse_int32(const std::string& text)
{
    bool negative = !text.empty() && text[0] == '-';
    // The negative side allows one more, so "-2147483648" parses to INT32_MIN. A lone "-" or a
    // leading '+' fails.
    auto magnitude = parse_decimal(negative ? text.substr(1) : text, negative ? 2147483648ull : 2147483647ull);
    if (!magnitude)
        return std::nullopt;
    return static_cast<int32_t>(negative ? -static_cast<int64_t>(*magnitude) : static_cast<int64_t>(*magnitude));
}

void write_properties(std::ostringstream& out, const Properties& properties)
{
    for (const auto& [key, value] : properties) {
        if (std::holds_alternative<int32_t>(value))
            out << "int " << escape(key, false) << ' ' << std::get<int32_t>(value) << '\n';
        else
            out << "string " << escape(key, false) << ' ' << escape(std::get<std::string>(value), true) << '\n';
    }
}

} // namespace

std::string format_setup(const SetupRecord& setup)
{
    std::ostringstream out;
    out << kHeader << '\n' << "next-id " << setup.next_id << '\n';
    for (const DeviceRecord& device : setup.devices) {
        // A device without a driver is written as "-", which parse_setup turns back into an empty
        // driver.
        out << "device " << device.id << ' ' << (device.driver.empty() ? "-" : escape(device.driver, false)) << '\n';
        write_properties(out, device.properties);
        for (const EntityRecord& entity : device.entities) {
            out << "entity " << entity.id << ' ' << (entity.embedded ? 1 : 0) << '\n';
            write_properties(out, entity.properties);
            for (const EndpointRecord& source : entity.sources) {
                out << "source " << source.id << '\n';
                write_properties(out, source.properties);
            }
            for (const EndpointRecord& destination : entity.destinations) {
                out << "destination " << destination.id << '\n';
                write_properties(out, destination.properties);
            }
        }
    }
    return out.str();
}

std::optional<SetupRecord> parse_setup(const std::string& text, std::string* error)
{
    SetupRecord setup;
    std::set<MIDIObjectRef> used;
    // Points into the record being built. It is reset after every push_back, so a reallocated
    // vector never leaves it dangling for the next property line.
    Properties* current = nullptr;   // the properties of the last object line
    bool have_header = false;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& reason) {
        if (error)
            *error = "line " + std::to_string(number) + ": " + reason;
        return std::nullopt;
    };

    while (std::getline(lines, line)) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        // The first line that is neither blank nor a '#' comment must match the header exactly.
        if (!have_header) {
            if (line != kHeader)
                return fail("not a MIDI setup file of version 1");
            have_header = true;
            continue;
        }
        // Splits at the first two spaces into the keyword, the first field and a tail that keeps
        // any further spaces. Example: "string name My Port" gives keyword "string", field "name"
        // and tail "My Port". has_tail tells an empty tail from a missing one.
        size_t space = line.find(' ');
        std::string keyword = line.substr(0, space);
        std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        size_t second = rest.find(' ');
        std::string first_field = rest.substr(0, second);
        std::string tail = second == std::string::npos ? std::string() : rest.substr(second + 1);
        bool has_tail = second != std::string::npos;

        if (keyword == "int" || keyword == "string") {
            if (!current)
                return fail("a property before any object");
            auto key = unescape(first_field);
            if (!key || key->empty() || !has_tail)
                return fail("malformed property");
            if (keyword == "int") {
                auto value = parse_int32(tail);
                if (!value)
                    return fail("malformed integer");
                (*current)[*key] = *value;
            } else {
                auto value = unescape(tail);
                if (!value)
                    return fail("malformed string");
                (*current)[*key] = *value;
            }
            continue;
        }
        if (keyword == "next-id") {
            // next-id must be 1 to 0x7FFFFFFF.
            auto value = parse_decimal(rest, 0x7FFFFFFF);
            if (!value || *value == 0)
                return fail("malformed next-id");
            setup.next_id = static_cast<MIDIObjectRef>(*value);
            continue;
        }

        // Object lines.
        if (keyword != "device" && keyword != "entity" && keyword != "source" && keyword != "destination")
            return fail("unknown keyword \"" + keyword + "\"");
        // References are 1 to 0x7FFFFFFE, so ref + 1 below stays within the next-id cap. The set
        // rejects a reference reused by any kind of object.
        auto id = parse_decimal(first_field, 0x7FFFFFFE);
        if (!id || *id == 0)
            return fail("malformed reference");
        MIDIObjectRef ref = static_cast<MIDIObjectRef>(*id);
        if (!used.insert(ref).second)
            return fail("reference " + first_field + " used twice");
        // Keeps next_id past every reference read so far. Example: next-id 3 followed by objects 5
        // and 9 leaves next_id at 10.
        setup.next_id = std::max(setup.next_id, ref + 1);

        if (keyword == "device") {
            if (!has_tail)
                return fail("device without driver");
            auto driver = unescape(tail);
            if (!driver)
                return fail("malformed driver");
            setup.devices.push_back({ ref, *driver == "-" ? std::string() : *driver, {}, {} });
            current = &setup.devices.back().properties;
        } else if (keyword == "entity") {
            if (setup.devices.empty())
                return fail("entity without device");
            if (tail != "0" && tail != "1")
                return fail("malformed embedded flag");
            auto& entities = setup.devices.back().entities;
            entities.push_back({ ref, tail == "1", {}, {}, {} });
            current = &entities.back().properties;
        } else { // source or destination
            if (setup.devices.empty() || setup.devices.back().entities.empty())
                return fail(keyword + " without entity");
            // Source and destination lines carry only their reference.
            if (has_tail)
                return fail("malformed " + keyword);
            EntityRecord& entity = setup.devices.back().entities.back();
            auto& endpoints = keyword == "source" ? entity.sources : entity.destinations;
            endpoints.push_back({ ref, {} });
            current = &endpoints.back().properties;
        }
    }
    // A file of only blank and comment lines fails as empty.
    if (!have_header) {
        if (error)
            *error = "empty file";
        return std::nullopt;
    }
    return setup;
}

std::optional<SetupRecord> load_setup_file(const std::string& path, std::string* error)
{
    zelk::files::Contents contents = zelk::files::read_file(path, zelk::files::kSetupMaxBytes);
    // A missing file is an empty setup, not an error.
    if (contents.outcome == zelk::files::Outcome::absent)
        return SetupRecord {};
    if (contents.outcome == zelk::files::Outcome::refused) {
        if (error)
            *error = zelk::files::refusal(path, contents.error);
        return std::nullopt;
    }
    std::string reason;
    auto setup = parse_setup(contents.bytes, &reason);
    if (!setup && error)
        *error = path + ": " + reason;
    return setup;
}

namespace {

// Makes each folder above the file, one level at a time: "/a/b/setup" makes "/a" then "/a/b". The
// search starts at index 1, so a leading '/' does not ask for an empty path. The last component is
// never made, and folders that already exist are accepted.
bool make_folders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

bool save_setup_file(const std::string& path, const SetupRecord& setup, std::string* error)
{
    std::string why;
    if (!make_folders(path))
        why = std::string("its folder cannot be made (") + std::strerror(errno) + ")";
    else
        why = zelk::files::write_file(path, format_setup(setup));
    if (!why.empty() && error)
        *error = zelk::files::not_saved(path, why);
    return why.empty();
}

} // namespace coremidi
