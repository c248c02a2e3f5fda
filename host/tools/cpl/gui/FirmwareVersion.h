#pragma once
// What the firmware and test pages show of a device and a firmware file: the parts of a version
// word, the ids in a GUID and the texts built from them.

#include <juce_core/juce_core.h>

#include <krel_sorn_firmware_records.h>
#include <krel_types.h>

namespace FirmwareVersion {

// Major (bits 24 to 28), minor (20 to 23), sub-version (16 to 19) and build (0 to 15).
struct Parts {
    juce::uint32 major = 0, minor = 0, sub = 0, build = 0;
};
Parts split (juce::uint32 word);

inline juce::uint32 vendorOf (krel::uint64 guid) { return (juce::uint32) (guid >> 40) & 0xFFFFFF; }
inline juce::uint32 productOf (krel::uint64 guid) { return (juce::uint32) (guid >> 22) & 0x3FF; }

// "PREFIX Vendor:%x, Product:%x, SDK: a.b.c.d" + SEPARATOR + "app: a.b.c.d".
juce::String describe (const juce::String& prefix, juce::uint32 vendor, juce::uint32 product,
                       const krel::sorn::FL_GET_APP_INFO_RETURN& info, const juce::String& separator);

// What a firmware image file says of itself, and the page's text for it; an image whose version
// information cannot be read has zero ids and "File info: unknown image version info".
struct ImageFile {
    juce::uint32 vendor = 0, product = 0;
    Parts version;
    juce::String text;
};
ImageFile readImageFile (const juce::File& file, const juce::String& separator);

// The GUID as sixteen upper-case hexadecimal digits.
juce::String guidText (krel::uint64 guid);

// True when the file's version is older than the device's (major, then minor; unsigned).
bool isOlder (const Parts& file, const Parts& device);

} // namespace FirmwareVersion
