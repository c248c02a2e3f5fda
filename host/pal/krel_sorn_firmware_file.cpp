#include "krel_sorn_firmware_file.h"

#include "krel_from_string.h"
#include "krel_sorn_xptn.h"

#include <zelk/files/GuardedFile.h>

#include <array>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <string_view>
#include <vector>

namespace krel::sorn {

namespace {

constexpr std::string_view kRecordMarker = "B3F35591-997E-43dc-92BC-0904EFE8BC2B";
constexpr std::string_view kTextMarker = "56448A3A-77AB-4631-A34D-5CD917EE4B24";
constexpr std::size_t kMarkerLength = 36;
static_assert(kRecordMarker.size() == kMarkerLength && kTextMarker.size() == kMarkerLength);

// Offset of the record after the marker's start, counted from the noted position.
constexpr std::streamoff kRecordOffset = 37;
// Bytes of the record that a file carries (all but board_serial).
constexpr std::size_t kRecordBytes = 144;
constexpr std::size_t kTextBlockBytes = 67;

// Where each number of the text form starts within its 67 bytes.
struct TextField {
    std::size_t position;
};
constexpr TextField kSdkMajor { 36 };
constexpr TextField kSdkMinor { 41 };
constexpr TextField kVendorId { 46 };
constexpr TextField kProductId { 53 };
constexpr TextField kAppMajor { 57 };
constexpr TextField kAppMinor { 62 };

// The whitespace that ends a word in a stream extraction into a string (the classic locale).
bool is_space(unsigned char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

// Finds one fixed marker in a byte stream, one byte at a time (Knuth-Morris-Pratt), without
// holding more than the marker itself.
class marker_matcher {
public:
    explicit marker_matcher(std::string_view marker) : m_marker(marker)
    {
        // m_fallback[k]: length of the longest proper border of the marker's first k+1 bytes.
        std::size_t border = 0;
        m_fallback[0] = 0;
        for (std::size_t k = 1; k < kMarkerLength; ++k) {
            while (border > 0 && marker[k] != marker[border])
                border = m_fallback[border - 1];
            if (marker[k] == marker[border])
                ++border;
            m_fallback[k] = border;
        }
    }

    // True when `byte` completes the marker.
    bool feed(char byte)
    {
        while (m_matched > 0 && byte != m_marker[m_matched])
            m_matched = m_fallback[m_matched - 1];
        if (byte == m_marker[m_matched])
            ++m_matched;
        if (m_matched < kMarkerLength)
            return false;
        m_matched = m_fallback[kMarkerLength - 1];
        return true;
    }

private:
    std::string_view m_marker;
    std::array<std::size_t, kMarkerLength> m_fallback {};
    std::size_t m_matched = 0;
};

enum class marker_form { record, text };

struct marker_hit {
    marker_form form;
    std::streamoff noted_position; // stream position before the word's extraction
    std::streamoff index_in_word;  // the marker's first byte within the word
};

// Walks the words of `fws` from its start until one of them holds a marker.
std::optional<marker_hit> find_marker(std::istream& fws)
{
    marker_matcher record(kRecordMarker);
    marker_matcher text(kTextMarker);
    std::vector<char> chunk(64 * 1024);

    std::streamoff position = 0;       // of the byte being looked at
    std::streamoff noted_position = 0; // before the current (or next) word's extraction
    std::streamoff word_start = 0;
    bool in_word = false;
    std::optional<std::streamoff> text_index; // first text marker of the current word

    while (fws.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || fws.gcount() > 0) {
        std::streamsize count = fws.gcount();
        for (std::streamsize n = 0; n < count; ++n, ++position) {
            char byte = chunk[static_cast<std::size_t>(n)];
            if (is_space(static_cast<unsigned char>(byte))) {
                if (in_word) {
                    if (text_index)
                        return marker_hit { marker_form::text, noted_position, *text_index };
                    in_word = false;
                    // The extraction stops in front of this byte: the next word's noted position.
                    noted_position = position;
                }
                // Whitespace matches neither marker; feeding it resets both.
                record.feed(byte);
                text.feed(byte);
                continue;
            }
            if (!in_word) {
                in_word = true;
                word_start = position;
            }
            std::streamoff marker_start = position - std::streamoff(kMarkerLength - 1);
            // The record form wins within a word, wherever its marker stands.
            if (record.feed(byte))
                return marker_hit { marker_form::record, noted_position, marker_start - word_start };
            if (text.feed(byte) && !text_index)
                text_index = marker_start - word_start;
        }
        if (!fws)
            break; // end of file (or a read error): the last chunk was short
    }
    if (in_word && text_index)
        return marker_hit { marker_form::text, noted_position, *text_index };
    return std::nullopt;
}

// Reads up to `size` bytes at `offset` into `out`; a file that ends early (or an offset past
// its end) leaves the rest of `out` as it was.
void read_at(std::istream& fws, std::streamoff offset, char* out, std::size_t size)
{
    fws.clear();
    if (!fws.seekg(offset))
        return;
    fws.read(out, static_cast<std::streamsize>(size));
}

uint32 little_endian_word(const unsigned char* bytes)
{
    return uint32(bytes[0]) | uint32(bytes[1]) << 8 | uint32(bytes[2]) << 16 | uint32(bytes[3]) << 24;
}

FL_GET_APP_INFO_RETURN record_form(std::istream& fws, const marker_hit& hit)
{
    std::array<unsigned char, kRecordBytes> bytes {};
    read_at(fws, hit.noted_position + hit.index_in_word + kRecordOffset,
            reinterpret_cast<char*>(bytes.data()), bytes.size());
    FL_GET_APP_INFO_RETURN info {};
    info.sdk_version = little_endian_word(&bytes[0]);
    info.application_version = little_endian_word(&bytes[4]);
    info.vendor_id = little_endian_word(&bytes[8]);
    info.product_id = little_endian_word(&bytes[12]);
    std::memcpy(info.build_time, &bytes[16], sizeof info.build_time);
    std::memcpy(info.build_date, &bytes[80], sizeof info.build_date);
    return info;
}

// A number of the text form: its text runs to the next NUL or to the end of the block.
uint32 text_number(const std::array<char, kTextBlockBytes>& block, TextField field)
{
    std::string_view rest(block.data() + field.position, block.size() - field.position);
    std::string number = "0x";
    number += rest.substr(0, rest.find('\0'));
    return krel::from_string<uint32>(number);
}

FL_GET_APP_INFO_RETURN text_form(std::istream& fws, const marker_hit& hit)
{
    std::array<char, kTextBlockBytes> block {};
    read_at(fws, hit.noted_position + hit.index_in_word, block.data(), block.size());
    FL_GET_APP_INFO_RETURN info {};
    info.sdk_version = text_number(block, kSdkMajor) << 24 | text_number(block, kSdkMinor) << 20;
    info.vendor_id = text_number(block, kVendorId);
    info.product_id = text_number(block, kProductId);
    info.application_version = text_number(block, kAppMajor) << 24 | text_number(block, kAppMinor) << 20;
    return info;
}

} // namespace

std::optional<FL_GET_APP_INFO_RETURN> find_firmware_app_info(std::istream& fws)
{
    fws.clear();
    if (!fws.seekg(0))
        return std::nullopt;
    std::optional<marker_hit> hit = find_marker(fws);
    if (!hit)
        return std::nullopt;
    return hit->form == marker_form::record ? record_form(fws, *hit) : text_form(fws, *hit);
}

std::string firmware_file_refusal(const std::string& file, zelk::files::Outcome outcome, const std::string& error)
{
    return outcome == zelk::files::Outcome::absent ? file + " is missing" : zelk::files::refusal(file, error);
}

FL_GET_APP_INFO_RETURN firmware_file_info(const std::string& file)
{
    zelk::files::Opened opened = zelk::files::open_file(file, zelk::files::kFirmwareMaxBytes);
    if (opened.outcome != zelk::files::Outcome::read)
        KREL_THROW_TEXT(xptn_resource_file, firmware_file_refusal(file, opened.outcome, opened.error).c_str());
    // Read as it is scanned, through the descriptor that was checked (closed with the buffer).
    __gnu_cxx::stdio_filebuf<char> buffer(opened.fd, std::ios::in | std::ios::binary);
    std::istream fws(&buffer);
    std::optional<FL_GET_APP_INFO_RETURN> info = find_firmware_app_info(fws);
    if (!info)
        KREL_THROW(xptn_resource_firmware, true);
    return *info;
}

} // namespace krel::sorn
