#include "OwnedMixers.h"

#include <sstream>

namespace simtool {

namespace {

constexpr const char* kGuidField = "guid:";
constexpr size_t kGuidDigits = 16;

} // namespace

std::map<std::string, bool> owned_by_this_host(const std::string& list_text)
{
    // A node's line: "guid:<16 digits>  node <id>  <model>  owner this host (<owner value>)"; the
    // first line names the host itself ("generation N, host guid:...").
    std::map<std::string, bool> nodes;
    std::istringstream lines(list_text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(kGuidField, 0) != 0)
            continue;
        if (std::string guid = first_guid(line); !guid.empty())
            nodes[guid] = line.find(" owner this host (") != std::string::npos;
    }
    return nodes;
}

std::string first_guid(const std::string& text)
{
    const size_t at = text.find(kGuidField);
    if (at == std::string::npos)
        return {};
    const std::string digits = text.substr(at + std::string(kGuidField).size(), kGuidDigits);
    if (digits.size() != kGuidDigits || digits.find_first_not_of("0123456789abcdef") != std::string::npos)
        return {};
    return digits;
}

} // namespace simtool
