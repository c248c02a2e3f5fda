#pragma once
// Reads a settings file whole, as the control panel's settings and defaults readers take it,
// without ever blocking on what stands at its path: only a regular file (or a link to one) is
// read; a folder, a FIFO, a socket or a device is refused without being opened, and so is a file
// above a size limit. The file is opened non-blocking and checked again once open, so that one
// swapped for a FIFO in between cannot hold the program either.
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

// True when anything stands at the path: a file, a folder, a FIFO, a device or a dangling link.
bool somethingAt (const juce::File& file);

} // namespace mixer
