/*
 * Firmware version words are split into their bit fields, and the one-line descriptions the pages
 * show are built from them. readImageFile asks the firmware-file reader for an image's own ids and
 * versions, and falls back to an all-zero result with fixed text when reading throws.
 */
#include "FirmwareVersion.h"

#include <krel_exception.h>
#include <krel_sorn_firmware_file.h>

namespace FirmwareVersion {

Parts split (juce::uint32 word)
{
    return { (word >> 24) & 0x1F, (word >> 20) & 0xF, (word >> 16) & 0xF, word & 0xFFFF };
}

static juce::String dotted (const Parts& p)
{
    return juce::String (p.major) + "." + juce::String (p.minor) + "." + juce::String (p.sub) + "." + juce::String (p.build);
}

juce::String describe (const juce::String& prefix, juce::uint32 vendor, juce::uint32 product,
                       const krel::sorn::FL_GET_APP_INFO_RETURN& info, const juce::String& separator)
{
    // The ids are lower-case hexadecimal without padding, so vendor 0x1A2B prints as "1a2b".
    return prefix + " Vendor:" + juce::String::toHexString ((int) vendor) + ", Product:" + juce::String::toHexString ((int) product)
         + ", SDK: " + dotted (split (info.sdk_version)) + separator + "app: " + dotted (split (info.application_version));
}

ImageFile readImageFile (const juce::File& file, const juce::String& separator)
{
    ImageFile image;
    try {
        const auto info = krel::sorn::firmware_file_info (file.getFullPathName().toStdString());
        image.vendor = info.vendor_id;
        image.product = info.product_id;
        image.version = split (info.application_version);
        image.text = describe ("File info:", image.vendor, image.product, info, separator);
    } catch (const krel::exception::base&) {
        // Fields set before the throw are cleared, so a half-read file never shows partial ids.
        image = {};
        image.text = "File info: unknown image version info";
    }
    return image;
}

juce::String guidText (krel::uint64 guid)
{
    // toHexString drops leading zeros; the padding restores them, so a GUID of 0xAB gives fifteen
    // zeros followed by "AB".
    return juce::String::toHexString ((juce::int64) guid).paddedLeft ('0', 16).toUpperCase();
}

bool isOlder (const Parts& file, const Parts& device)
{
    return file.major < device.major || (file.major == device.major && file.minor < device.minor);
}

} // namespace FirmwareVersion
