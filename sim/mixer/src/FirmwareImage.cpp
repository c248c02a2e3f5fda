/*
 * Reads and writes the application-info record carried in a firmware image. find_app_info scans
 * the image word by word, as a standard stream extracts words, and parses the first binary record
 * (behind kAppInfoRecordMarker) or text record (at kAppInfoTextMarker) that it finds.
 * app_info_record and make_application_image produce the binary form, and filler_bytes pads images
 * deterministically. The binary record holds four little-endian words at bytes 0, 4, 8 and 12 and
 * two 64-byte NUL-padded texts at 16 and 80.
 */
#include <sim/mixer/FirmwareImage.h>

#include "SimAssert.h"

#include <cstring>
#include <string_view>

namespace sim {

namespace {

// The bytes a standard stream's word extraction skips and stops at ("C" locale).
bool is_space(uint8_t byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

// Up to `count` bytes from `from`; past the end of the image they read as zero (a short read
// leaves the rest of the record zero).
std::vector<uint8_t> read_at(const std::vector<uint8_t>& image, size_t from, size_t count)
{
    std::vector<uint8_t> bytes(count, 0);
    for (size_t i = 0; i < count && from + i < image.size(); ++i)
        bytes[i] = image[from + i];
    return bytes;
}

uint32_t load_little_endian(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

void store_little_endian(uint32_t value, uint8_t* bytes)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

std::string text_field(const uint8_t* bytes, size_t count)
{
    size_t length = 0;
    // A field that fills all count bytes has no NUL and is taken whole.
    while (length < count && bytes[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// "0x" + the text from `position` to the next NUL (or the end), read as hexadecimal: digits up
// to the first other character; no digits give 0.
uint32_t hex_number(const std::vector<uint8_t>& bytes, size_t position)
{
    uint32_t value = 0;
    for (size_t i = position; i < bytes.size() && bytes[i] != 0; ++i) {
        const uint8_t c = bytes[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        // More than eight digits wrap modulo 2^32.
        value = value * 16 + digit;
    }
    return value;
}

AppInfo parse_record(const std::vector<uint8_t>& record)
{
    AppInfo info;
    // Reads up to byte 143, so the record read must be at least 144 bytes. board_serial is not in
    // the record and keeps its default.
    info.sdk_version = load_little_endian(&record[0]);
    info.application_version = load_little_endian(&record[4]);
    info.vendor_id = load_little_endian(&record[8]);
    info.product_id = load_little_endian(&record[12]);
    info.build_time = text_field(&record[16], 64);
    info.build_date = text_field(&record[80], 64);
    return info;
}

AppInfo parse_text(const std::vector<uint8_t>& text)
{
    AppInfo info;
    // Fields sit at fixed offsets from the text marker's start. The version parts are shifted left
    // by 24 and 20, and the build texts stay empty.
    info.sdk_version = (hex_number(text, 36) << 24) | (hex_number(text, 41) << 20);
    info.vendor_id = hex_number(text, 46);
    info.product_id = hex_number(text, 53);
    info.application_version = (hex_number(text, 57) << 24) | (hex_number(text, 62) << 20);
    return info;
}

} // namespace

bool AppInfo::operator==(const AppInfo& other) const
{
    return sdk_version == other.sdk_version && application_version == other.application_version
        && vendor_id == other.vendor_id && product_id == other.product_id && build_time == other.build_time
        && build_date == other.build_date && board_serial == other.board_serial;
}

std::optional<AppInfo> find_app_info(const std::vector<uint8_t>& image)
{
    const std::string_view record_marker(kAppInfoRecordMarker);
    const std::string_view text_marker(kAppInfoTextMarker);
    size_t position = 0;
    while (position < image.size()) {
        // The record offset counts from noted, the position before the skipped spaces, plus one.
        // With the "ZELK\n" header, noted is 4 and the word starts at 5, so the record is read
        // from 5 + kAppInfoMarkerBytes, directly behind the marker.
        const size_t noted = position;
        size_t start = position;
        while (start < image.size() && is_space(image[start]))
            ++start;
        size_t end = start;
        while (end < image.size() && !is_space(image[end]))
            ++end;
        // Only whitespace or nothing is left, so no marker is present.
        if (start == end)
            break;
        const std::string_view word(reinterpret_cast<const char*>(image.data()) + start, end - start);
        // The record marker is tried before the text marker. Either may sit anywhere inside the
        // word; i or j is its offset in it.
        if (const size_t i = word.find(record_marker); i != std::string_view::npos)
            return parse_record(read_at(image, noted + i + kAppInfoMarkerBytes + 1, kAppInfoRecordBytes));
        if (const size_t j = word.find(text_marker); j != std::string_view::npos)
            return parse_text(read_at(image, noted + j, kAppInfoTextBytes));
        position = end;
    }
    return std::nullopt;
}

std::vector<uint8_t> app_info_record(const AppInfo& info)
{
    // Texts longer than 64 bytes are refused. Exactly 64 bytes leaves no NUL, which text_field
    // accepts.
    SIM_ASSERT(info.build_time.size() <= 64 && info.build_date.size() <= 64);
    std::vector<uint8_t> record(kAppInfoRecordBytes, 0);
    store_little_endian(info.sdk_version, &record[0]);
    store_little_endian(info.application_version, &record[4]);
    store_little_endian(info.vendor_id, &record[8]);
    store_little_endian(info.product_id, &record[12]);
    std::memcpy(&record[16], info.build_time.data(), info.build_time.size());
    std::memcpy(&record[80], info.build_date.data(), info.build_date.size());
    return record;
}

std::vector<uint8_t> filler_bytes(size_t length, uint32_t seed)
{
    // A small linear congruential sequence: deterministic, cheap, and not all one value.
    std::vector<uint8_t> bytes(length);
    // The seed is scrambled so nearby seeds start far apart. Each byte is the top 8 bits, since
    // the low bits of such a sequence cycle quickly.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = uint8_t(state >> 24);
    }
    return bytes;
}

std::vector<uint8_t> make_application_image(const AppInfo& info, size_t length, uint32_t seed)
{
    SIM_ASSERT(length >= 256);
    // "ZELK\n" then the marker: the marker's word is extracted from the line feed's position,
    // so the record is found right behind the marker.
    static constexpr char kHeader[] = "ZELK\n";
    std::vector<uint8_t> image;
    image.reserve(length);
    image.assign(kHeader, kHeader + sizeof kHeader - 1);
    image.insert(image.end(), kAppInfoRecordMarker, kAppInfoRecordMarker + kAppInfoMarkerBytes);
    const std::vector<uint8_t> record = app_info_record(info);
    image.insert(image.end(), record.begin(), record.end());
    // length - image.size() needs the header, marker and record to fit within length.
    const std::vector<uint8_t> filler = filler_bytes(length - image.size(), seed);
    image.insert(image.end(), filler.begin(), filler.end());
    return image;
}

} // namespace sim
