/*
 * Packs text into quadlets four bytes each, with the first byte in the low 8 bits, and unpacks it
 * up to the first zero byte. Also joins names into lists where each name ends with a backslash.
 */
#include <sim/mixer/TextPacking.h>

#include "SimAssert.h"

namespace sim {

std::vector<uint32_t> pack_text(std::string_view text, size_t quadlets)
{
    SIM_ASSERT(text.size() <= quadlets * 4);
    std::vector<uint32_t> values(quadlets, 0);
    for (size_t i = 0; i < text.size(); ++i)
        values[i / 4] |= uint32_t(uint8_t(text[i])) << (8 * (i % 4));
    return values;
}

std::string unpack_text(const uint32_t* values, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count * 4; ++i) {
        char c = char((values[i / 4] >> (8 * (i % 4))) & 0xFF);
        // A field filled to its last byte has no zero byte and yields all count * 4 characters.
        if (c == '\0')
            break;
        text.push_back(c);
    }
    return text;
}

std::string backslash_list(const std::vector<std::string>& names, ListEnd end)
{
    std::string list;
    for (const auto& name : names) {
        list += name;
        list += '\\';
    }
    if (end == ListEnd::closed)
        list += '\\';
    return list;
}

} // namespace sim
