#pragma once
// The panel's settings and defaults files through the one guarded reader every program uses
// (zelk/files/GuardedFile.h), in JUCE's terms: only a regular file (or a link to one) is read,
// opened without blocking, and no more than the cap.
//
// Threads: any.

#include <juce_core/juce_core.h>

namespace mixer {

enum class SettingsFileRead {
    absent,  // nothing stands at the path
    read,    // `data` holds the whole file
    refused, // something stands there that is not taken; `error` says why
};

SettingsFileRead readSettingsFile (const juce::File& file, size_t maxBytes, juce::MemoryBlock& data, juce::String& error);
// The same for a path given in bytes (a name that is not UTF-8 is read where it is).
SettingsFileRead readSettingsFile (const std::string& path, size_t maxBytes, juce::MemoryBlock& data, juce::String& error);

// True when anything stands at the path: a file, a folder, a FIFO, a device or a dangling link.
bool somethingAt (const juce::File& file);

} // namespace mixer
