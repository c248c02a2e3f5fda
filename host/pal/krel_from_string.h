#pragma once
// Reading an unsigned number from a text the kit found in a device or a file.
//
// The text is read the way the kit's firmware code writes its look-ups: a "0x" (or "0X")
// prefix makes it hexadecimal, otherwise it is decimal; reading stops at the first character
// that is not a digit of that base; a text without digits gives 0. A value too large for the
// result type gives the type's largest value, as stream extraction does. The text comes from
// outside (a firmware file, a device register), so nothing here trusts its length or content.
// Pure function; any thread.

#include <limits>
#include <string_view>
#include <type_traits>

namespace krel {

template <typename Unsigned>
Unsigned from_string(std::string_view text)
{
    static_assert(std::is_unsigned_v<Unsigned>, "from_string reads unsigned numbers");
    unsigned base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    constexpr Unsigned kMax = std::numeric_limits<Unsigned>::max();
    Unsigned value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        if (digit >= base)
            break;
        if (value > (kMax - digit) / base)
            return kMax;
        value = static_cast<Unsigned>(value * base + digit);
    }
    return value;
}

} // namespace krel
