/*
 * Checks UTF-8 well-formedness and ASCII-ness, and counts the UTF-16 code units a UTF-8 text would
 * need.
 */
#include "Utf8.h"

#include <cstdint>

namespace cf::utf8 {

bool is_valid(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        uint8_t lead = uint8_t(text[i]);
        size_t extra;
        uint32_t value;
        uint32_t smallest;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, value = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, value = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, value = lead & 0x07, smallest = 0x10000;
        } else {
            return false;
        }
        // The lead byte needs its extra continuation bytes after it; a lone 0xC3 at the end leaves
        // 1 byte, not more than 1, and fails.
        if (text.size() - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            uint8_t next = uint8_t(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3F);
        }
        // The smallest bound rejects overlong forms: C0 80 decodes to 0, below 0x80, and fails.
        if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

size_t utf16_length(std::string_view text)
{
    size_t units = 0;
    for (char c : text) {
        uint8_t byte = uint8_t(c);
        if ((byte & 0xC0) != 0x80)
            ++units;          // a lead byte starts one character
        // A lead of the form 11110xxx starts a four-byte character, which adds a second unit, so
        // F0 9F 98 80 counts as 2.
        if ((byte & 0xF8) == 0xF0)
            ++units;          // four-byte characters need a surrogate pair
    }
    return units;
}

bool is_ascii(std::string_view text)
{
    for (char c : text) {
        if (uint8_t(c) >= 0x80)
            return false;
    }
    return true;
}

} // namespace cf::utf8
