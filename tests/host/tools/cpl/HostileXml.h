#pragma once
// XML texts that the framework's parser cannot be given, for the tests of every reader of the
// control panel's settings and defaults.

#include <string>
#include <vector>

namespace cpl_test {

struct HostileXml {
    const char* what;
    std::string text;
};

// `levels` nested elements, as a file of that depth would hold them.
inline std::string nestedElements (int levels)
{
    std::string text = "<PROPERTIES>";
    for (int i = 0; i < levels; ++i)
        text += "<a>";
    return text;
}

inline const std::vector<HostileXml>& hostileXml()
{
    static const std::vector<HostileXml> texts {
        // The parser never returns from a processing instruction followed by text (107 bytes).
        { "processing instruction before text",
          "<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"mainWindowPos\" val=\"1 1 700 640\"/><?pi x?>text</PROPERTIES>\n" },
        // The parser recurses once per level: this overflows the stack.
        { "deep nesting", nestedElements (30000) },
        // The parser expands what a document type declares.
        { "document type with entities",
          "<!DOCTYPE PROPERTIES [<!ENTITY a \"&a;&a;\">]><PROPERTIES><VALUE name=\"mainWindowPos\" val=\"&a;\"/></PROPERTIES>" },
    };
    return texts;
}

} // namespace cpl_test
