/*
 * Parses a plug-in Info text line by line into a PlugInInfo and rejects the whole text at the
 * first malformed line. fields_of splits each line into whitespace-separated fields.
 * parse_plugin_info then handles each line according to its first field. Once every line is read,
 * it checks that a library line was present and that every type line names a factory that was
 * listed.
 */
#include "PlugInInfo.h"

#include <algorithm>

namespace cf {

namespace {

// Spaces, tabs and carriage returns all separate fields, and empty fields are never pushed. For
// example, "  factory  X\tf\r" gives "factory", "X" and "f", so a CRLF line parses the same as an
// LF line.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

} // namespace

std::optional<PlugInInfo> parse_plugin_info(std::string_view text)
{
    PlugInInfo info;
    bool have_library = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        auto fields = fields_of(line);
        // fields[0] is never empty, so reading its first character is in range. Any first field
        // that starts with '#' makes the line a comment, including "#x" written with no space
        // after the '#'.
        if (fields.empty() || fields[0][0] == '#')
            continue;
        std::string_view keyword = fields[0];
        if (keyword == "library" && fields.size() == 2) {
            // A second library line and a path beginning with '/' are both rejected. A relative
            // name such as "lib/x.so" passes.
            if (have_library || fields[1][0] == '/')
                return std::nullopt;
            info.library = std::string(fields[1]);
            have_library = true;
        } else if (keyword == "factory" && fields.size() == 3) {
            auto id = parse_uuid(fields[1]);
            if (!id)
                return std::nullopt;
            // Factories are compared by UUID only, so two lines with the same id but different
            // function names still count as a duplicate.
            bool listed = std::any_of(info.factories.begin(), info.factories.end(),
                [&](const PlugInInfo::Factory& factory) { return factory.id == *id; });
            if (listed)
                return std::nullopt;
            info.factories.push_back({ *id, std::string(fields[2]) });
        } else if (keyword == "type" && fields.size() == 3) {
            auto type = parse_uuid(fields[1]);
            auto factory = parse_uuid(fields[2]);
            if (!type || !factory)
                return std::nullopt;
            bool listed = std::any_of(info.types.begin(), info.types.end(),
                [&](const PlugInInfo::Type& entry) { return entry.type == *type && entry.factory == *factory; });
            if (listed)
                return std::nullopt;
            info.types.push_back({ *type, *factory });
        } else {
            return std::nullopt;
        }
    }
    if (!have_library)
        return std::nullopt;
    // This check runs after every line is read, so a type line may appear before the factory line
    // it names.
    for (const auto& type : info.types) {
        bool known = std::any_of(info.factories.begin(), info.factories.end(),
            [&](const PlugInInfo::Factory& factory) { return factory.id == type.factory; });
        if (!known)
            return std::nullopt;
    }
    return info;
}

} // namespace cf
