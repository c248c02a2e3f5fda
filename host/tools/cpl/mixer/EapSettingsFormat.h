#pragma once
// The three forms of the EAP settings file, read from and written to memory: XML (a PROPERTIES
// root with one VALUE per key), binary ("PROP", then a little-endian int32 count and
// zero-terminated UTF-8 key and value pairs) and compressed binary ("CPRP", then the binary body
// in a zlib stream). The file's first four bytes choose the reader.
//
// The file is outside input: every reader refuses, with a reason, what it cannot take whole
// (a body cut short, a zlib stream that breaks or unpacks beyond kMaxSettingsBytes, XML that
// the guard of XmlGuard.h refuses, that does not parse or has another root) and then gives no values
// at all, so that a damaged file is never taken for a smaller good one. XML is the text before
// the first NUL byte, if any: whole XML followed by NULs is read, while no text before a NUL (a
// file of NULs) is refused.

#include "XmlGuard.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace mixer {

constexpr size_t kMaxSettingsBytes = 16 * 1024 * 1024;

enum class SettingsForm { xml, binary, compressedBinary };

// Reads a whole settings file's bytes into `values` (cleared first). False with `error` set when
// the data is refused; `values` is then empty. Empty data gives no values and succeeds.
bool readSettings(const void* data, size_t size, juce::StringPairArray& values, juce::String& error);

// The binary body of `values` ("PROP" or "CPRP" with the magic).
juce::MemoryBlock writeBinarySettings(const juce::StringPairArray& values, bool compressed);
// The XML document of `values`: a value that is an XML element goes in as the child element.
std::unique_ptr<juce::XmlElement> settingsToXml(const juce::StringPairArray& values);

// Whether `size` bytes are UTF-8 as the standard has it: no overlong form, no surrogate, nothing
// past U+10FFFF and no sequence cut short. Outside text must pass before it becomes a framework
// string: the framework keeps the bytes as they are, and copying a string with an overlong form
// writes past the end of the copy.
bool isStrictUtf8(const char* data, size_t size);

} // namespace mixer
