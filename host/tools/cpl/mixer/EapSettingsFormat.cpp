/*
 * Reads a settings file's bytes in one of three forms and writes the two binary forms and the XML
 * document. readSettings checks the size cap, then takes the first four bytes as a little-endian
 * magic: the plain binary body goes straight to readBody, the compressed one is first unpacked
 * whole by inflateAll into a vector and then read the same way, and anything else goes to readXml.
 * Every text taken from the file passes isStrictUtf8 before it becomes a framework string, and
 * every refusal leaves the values empty.
 */
#include "EapSettingsFormat.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace mixer {

namespace {

constexpr juce::uint32 kMagicBinary = 0x504F5250;     // "PROP"
constexpr juce::uint32 kMagicCompressed = 0x50525043; // "CPRP"

// Unpacks a whole zlib stream (with header); a stream that breaks, ends early or unpacks to more
// than kMaxSettingsBytes is refused.
bool inflateAll(const char* data, size_t size, std::vector<char>& out, juce::String& error)
{
    // Zero-initialised so zalloc, zfree and opaque are null and zlib uses its default allocator.
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK) {
        error = "the compressed settings cannot be unpacked";
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    // Called from readSettings, size is at most kMaxSettingsBytes, so the cast to uInt keeps it
    // whole.
    stream.avail_in = uInt(size);
    char buffer[16384];
    int result = Z_OK;
    // Each pass empties the 16 KiB buffer into out; any result other than Z_OK, including
    // Z_STREAM_END, leaves the loop.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        const size_t got = sizeof buffer - stream.avail_out;
        // The cap is checked before appending, so out never grows past kMaxSettingsBytes; a stream
        // that would go past it is turned into Z_BUF_ERROR and fails below.
        if (out.size() + got > kMaxSettingsBytes) {
            result = Z_BUF_ERROR;
            break;
        }
        out.insert(out.end(), buffer, buffer + got);
        // Z_BUF_ERROR with all input used means the stream stopped before its end marker.
        if (result == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    // Only a stream that reached its end marker is accepted.
    if (result != Z_STREAM_END) {
        error = "the compressed settings are damaged or cut short";
        return false;
    }
    return true;
}

// The body is a little-endian count, then that many pairs of NUL-terminated strings. The count is
// not checked against size: a count of 1000 in a body holding two pairs fails at the third pair,
// and the values already read are cleared.
bool readBody(const char* data, size_t size, juce::StringPairArray& values, juce::String& error)
{
    if (size < 4) {
        error = "the binary settings end before their count";
        return false;
    }
    const auto count = juce::ByteOrder::littleEndianInt(data);
    size_t at = 4;
    const auto readText = [&](juce::String& out) {
        // The search is bounded by the bytes left, so a string with no NUL fails instead of
        // reading past the end; with nothing left the search length is 0 and it fails.
        const void* end = std::memchr(data + at, 0, size - at);
        if (end == nullptr)
            return false;
        const auto length = size_t(static_cast<const char*>(end) - (data + at));
        if (! isStrictUtf8(data + at, length))
            return false;
        out = juce::String::fromUTF8(data + at, int(length));
        // The +1 steps over the NUL.
        at += length + 1;
        return true;
    };
    for (juce::uint32 i = 0; i < count; ++i) {
        juce::String key;
        juce::String value;
        if (! readText(key) || ! readText(value)) {
            error = "the binary settings end, or hold text that is not UTF-8, after " + juce::String(i) + " of "
                + juce::String(count) + " values";
            values.clear();
            return false;
        }
        // A pair with an empty key is read and dropped; a repeated key keeps its last value.
        if (key.isNotEmpty())
            values.set(key, value);
    }
    return true;
}

bool readXml(const void* data, size_t size, juce::StringPairArray& values, juce::String& error)
{
    // The text is what comes before the first NUL, as the framework reads a file as text: a whole
    // file with NULs after it (zeroes past its end) is read. A file of NULs (zeroed by a crash),
    // or one cut by a NUL, leaves text that is empty or does not parse: that is refused here, not
    // taken for an empty file.
    const auto* nul = static_cast<const char*>(std::memchr(data, 0, size));
    if (nul != nullptr)
        size = size_t(nul - static_cast<const char*>(data));
    if (! isStrictUtf8(static_cast<const char*>(data), size)) {
        error = "the settings are not UTF-8 text";
        return false;
    }
    const auto text = juce::String::createStringFromData(data, int(size));
    // Whitespace-only text with no NUL is taken as an empty file and gives no values.
    if (text.trim().isEmpty()) {
        if (nul == nullptr)
            return true;
        error = "the settings hold no text before the NUL byte at offset " + juce::String(int(size));
        return false;
    }
    juce::String refusal;
    // A null root is reported with the reason the guard gives.
    auto root = parseXmlBounded(text, refusal);
    if (root == nullptr) {
        error = "the settings are refused: " + refusal;
        return false;
    }
    if (! root->hasTagName("PROPERTIES")) {
        error = "the settings' XML root is " + root->getTagName() + ", not PROPERTIES";
        return false;
    }
    // Only VALUE children are read; a VALUE with no name is skipped, and a later one with the same
    // name overwrites the earlier.
    for (const auto* e : root->getChildWithTagNameIterator("VALUE")) {
        const auto name = e->getStringAttribute("name");
        if (name.isEmpty())
            continue;
        // Written out in the framework's plain form: its single-line form breaks on an element
        // that follows text inside another.
        if (const auto* child = e->getFirstChildElement())
            values.set(name, child->toString());
        else
            values.set(name, e->getStringAttribute("val"));
    }
    return true;
}

} // namespace

// Walks one sequence at a time: the lead byte gives how many continuation bytes follow and the
// smallest code point that length may encode, each continuation byte must have the 10xxxxxx form
// and is folded in, and the result is range-checked. E.g. C0 80 decodes to 0, below its least of
// 0x80, so the overlong NUL is refused; ED A0 80 decodes to 0xD800, a surrogate, refused.
bool isStrictUtf8(const char* data, size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size;) {
        const unsigned lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t more = 0;
        juce::uint32 value = 0;
        juce::uint32 least = 0;
        if ((lead & 0xE0) == 0xC0) {
            more = 1, value = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            more = 2, value = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            more = 3, value = lead & 0x07, least = 0x10000;
        } else {
            // Stray continuation bytes (80-BF) and leads F8-FF land here.
            return false;
        }
        // Written as size - i - 1 so it cannot wrap; i < size keeps it nonnegative.
        if (size - i - 1 < more)
            return false;
        for (size_t k = 1; k <= more; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (bytes[i + k] & 0x3F);
        }
        // Leads F5-F7 pass the branch above but decode beyond 0x10FFFF and fail here.
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

bool readSettings(const void* data, size_t size, juce::StringPairArray& values, juce::String& error)
{
    // Cleared first, so every refusal below leaves no values, whichever reader refuses.
    values.clear();
    // This caps the packed input; the unpacked body has its own cap in inflateAll.
    if (size > kMaxSettingsBytes) {
        error = "the settings file is larger than " + juce::String(int(kMaxSettingsBytes)) + " bytes";
        return false;
    }
    const char* bytes = static_cast<const char*>(data);
    // Data shorter than four bytes, empty data included, goes to readXml, where empty text
    // succeeds with no values.
    if (size >= 4) {
        const auto magic = juce::ByteOrder::littleEndianInt(bytes);
        if (magic == kMagicBinary)
            return readBody(bytes + 4, size - 4, values, error);
        if (magic == kMagicCompressed) {
            std::vector<char> body;
            if (! inflateAll(bytes + 4, size - 4, body, error))
                return false;
            return readBody(body.data(), body.size(), values, error);
        }
    }
    return readXml(data, size, values, error);
}

// writeInt writes little-endian and writeString writes the UTF-8 text and a NUL, the layout
// readBody takes. The body is built first so that in the compressed form only the body goes
// through zlib, after the uncompressed magic.
juce::MemoryBlock writeBinarySettings(const juce::StringPairArray& values, bool compressed)
{
    juce::MemoryOutputStream body;
    body.writeInt(values.size());
    for (int i = 0; i < values.size(); ++i) {
        body.writeString(values.getAllKeys()[i]);
        body.writeString(values.getAllValues()[i]);
    }
    juce::MemoryOutputStream out;
    if (! compressed) {
        out.writeInt(int(kMagicBinary));
        out << body.getMemoryBlock();
        return out.getMemoryBlock();
    }
    out.writeInt(int(kMagicCompressed));
    // compressBound gives room for the worst case; compress2 at level 9 sets packedSize to the
    // bytes actually written, and only those are appended.
    uLongf packedSize = compressBound(uLong(body.getDataSize()));
    std::vector<Bytef> packed(packedSize);
    compress2(packed.data(), &packedSize, static_cast<const Bytef*>(body.getData()), uLong(body.getDataSize()), 9);
    out.write(packed.data(), packedSize);
    return out.getMemoryBlock();
}

// A value whose first non-space character is '<' and that the guard parses becomes a child
// element, which readXml turns back into text with toString; any other value, XML the guard
// refuses included, goes in as the val attribute.
std::unique_ptr<juce::XmlElement> settingsToXml(const juce::StringPairArray& values)
{
    auto root = std::make_unique<juce::XmlElement>("PROPERTIES");
    for (int i = 0; i < values.size(); ++i) {
        auto* e = root->createNewChildElement("VALUE");
        e->setAttribute("name", values.getAllKeys()[i]);
        const auto& value = values.getAllValues()[i];
        std::unique_ptr<juce::XmlElement> child;
        if (value.trimStart().startsWithChar('<'))
            child = parseXmlBounded(value);
        if (child != nullptr)
            e->addChildElement(child.release());
        else
            e->setAttribute("val", value);
    }
    return root;
}

} // namespace mixer
