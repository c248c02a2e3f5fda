/*
 * Builds paths under the user config folder from the environment, as a juce::File and as raw
 * bytes, and renders raw path bytes for messages. userConfigPath takes the bytes of
 * XDG_CONFIG_HOME or HOME and falls back on the juce::File route only when neither holds an
 * absolute path.
 */
#include "UserConfigFolder.h"

#include "EapSettingsFormat.h"

#include <cstdio>
#include <cstdlib>

namespace mixer {

namespace {

// The folder as the environment names it, in bytes.
std::string userConfigFolderBytes()
{
    // An empty or relative XDG_CONFIG_HOME falls through to HOME.
    if (const char* config = std::getenv ("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return config;
    const char* home = std::getenv ("HOME");
    return home != nullptr && *home == '/' ? std::string (home) + "/.config" : std::string();
}

} // namespace

juce::File userConfigFolder()
{
    if (const char* config = std::getenv ("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return juce::File (juce::String::fromUTF8 (config));
    // The framework expands the tilde to the home folder.
    return juce::File ("~/.config");
}

std::string userConfigPath (const std::string& relative)
{
    const auto folder = userConfigFolderBytes();
    if (folder.empty())
        return userConfigFolder().getChildFile (juce::String::fromUTF8 (relative.c_str())).getFullPathName().toStdString();
    // A slash is added only when the folder lacks one: "/home/u/" and "/home/u" with "x" both give
    // "/home/u/x".
    return folder + (folder.back() == '/' ? "" : "/") + relative;
}

juce::String displayPath (const std::string& bytes)
{
    std::string shown;
    for (size_t i = 0; i < bytes.size();) {
        // The longest run of whole UTF-8 from here, else one byte written out.
        size_t length = 1;
        const auto lead = static_cast<unsigned char> (bytes[i]);
        // The lead byte only says how long a sequence would be; isStrictUtf8 then checks all of
        // it.
        if (lead >= 0xC0)
            length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (lead < 0x80 || (i + length <= bytes.size() && isStrictUtf8 (bytes.data() + i, length))) {
            shown.append (bytes, i, length);
            i += length;
        } else {
            char escaped[8];
            // Only the lead is written out and the scan resumes at the next byte: C3 41 gives
            // "\xC3" then "A".
            std::snprintf (escaped, sizeof escaped, "\\x%02X", lead);
            shown += escaped;
            ++i;
        }
    }
    return juce::String::fromUTF8 (shown.c_str(), int (shown.size()));
}

} // namespace mixer
