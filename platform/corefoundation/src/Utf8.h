#pragma once

#include <cstddef>
#include <string_view>

namespace cf::utf8 {

// True for well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid(std::string_view text);

// The number of UTF-16 code units of valid UTF-8 text.
size_t utf16_length(std::string_view text);

bool is_ascii(std::string_view text);

} // namespace cf::utf8
