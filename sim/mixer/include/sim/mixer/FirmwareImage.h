#pragma once
// The application information a firmware image carries, and how the chip finds it in an image's
// bytes when it starts that image: the same marker rules the control panel applies to image files
// before an upload, so a file the panel accepts starts with the information the panel expects.
//
// Pure functions; no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// What FL_OP_GET_APP_INFO reports of the running application.
struct AppInfo {
    uint32_t sdk_version = 0;
    uint32_t application_version = 0;
    uint32_t vendor_id = 0;
    uint32_t product_id = 0;
    std::string build_time; // at most 64 bytes
    std::string build_date; // at most 64 bytes
    uint32_t board_serial = 0; // not carried by image files

    bool operator==(const AppInfo& other) const;
    bool operator!=(const AppInfo& other) const { return !(*this == other); }
};

// The record form: this marker, then (at the position the word rules give) 144 bytes: the four
// version and id words as little-endian uint32, build time and build date of 64 bytes each.
constexpr const char* kAppInfoRecordMarker = "B3F35591-997E-43dc-92BC-0904EFE8BC2B";
// The text form: this marker, then six hexadecimal texts at fixed positions of 67 bytes.
constexpr const char* kAppInfoTextMarker = "56448A3A-77AB-4631-A34D-5CD917EE4B24";
constexpr size_t kAppInfoMarkerBytes = 36;
constexpr size_t kAppInfoRecordBytes = 144;
constexpr size_t kAppInfoTextBytes = 67;

// Scans `image` word by word, as a standard stream extracts whitespace-separated words, for the
// first word holding a marker. A word holding the record marker at index i, extracted from
// stream position P (the whitespace that ended the previous word, or 0), gives the record at
// P + i + 37; the text marker at index j gives the 67 bytes at P + j. Bytes past the end read as
// zero. No marker: nullopt. `board_serial` is always 0.
std::optional<AppInfo> find_app_info(const std::vector<uint8_t>& image);

// The 144 record bytes of `info` (board_serial is not part of them).
std::vector<uint8_t> app_info_record(const AppInfo& info);

// A plausible application image of `length` bytes (at least 256): a header word, a line feed,
// the record marker with the record right behind it (where the word rules find it), then filler
// derived from `seed`. find_app_info() of the result gives `info` without its board serial.
std::vector<uint8_t> make_application_image(const AppInfo& info, size_t length, uint32_t seed);

// `length` bytes of filler derived from `seed` (for boot loader and other images).
std::vector<uint8_t> filler_bytes(size_t length, uint32_t seed);

} // namespace sim
