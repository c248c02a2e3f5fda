/*
 * Adapts the guarded reader in zelk::files to JUCE types: a juce::File becomes a path string, and
 * the reader's outcome becomes a SettingsFileRead with the bytes in a MemoryBlock and the reason
 * as a String.
 */
#include "SettingsFileReader.h"

#include <zelk/files/GuardedFile.h>

namespace mixer {

namespace {

std::string pathOf (const juce::File& file)
{
    // A default File is passed on as the empty path.
    return file == juce::File() ? std::string() : file.getFullPathName().toStdString();
}

} // namespace

bool somethingAt (const juce::File& file)
{
    return zelk::files::something_at (pathOf (file));
}

SettingsFileRead readSettingsFile (const juce::File& file, size_t maxBytes, juce::MemoryBlock& data, juce::String& error)
{
    return readSettingsFile (pathOf (file), maxBytes, data, error);
}

SettingsFileRead readSettingsFile (const std::string& path, size_t maxBytes, juce::MemoryBlock& data, juce::String& error)
{
    // Emptied first, so absent and refused leave no data.
    data.reset();
    const auto contents = zelk::files::read_file (path, maxBytes);
    switch (contents.outcome) {
    case zelk::files::Outcome::absent:
        return SettingsFileRead::absent;
    case zelk::files::Outcome::read:
        data.append (contents.bytes.data(), contents.bytes.size());
        return SettingsFileRead::read;
    case zelk::files::Outcome::refused:
        break;
    }
    // Only a refusal gets here; the reader's reason is taken as UTF-8.
    error = juce::String::fromUTF8 (contents.error.c_str());
    return SettingsFileRead::refused;
}

} // namespace mixer
