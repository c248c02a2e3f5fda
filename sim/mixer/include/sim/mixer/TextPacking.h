#pragma once
// Text fields of the SORN registers (nickname, clock-source names, channel names): four
// characters to a quadlet, the first character in the least significant byte of the host-order
// value. On the wire (big-endian) each group of four characters therefore appears reversed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Packs `text` into `quadlets` host-order values, NUL-padded. The caller makes sure it fits
// (a text that fills the field exactly has no NUL, as the chip allows).
std::vector<uint32_t> pack_text(std::string_view text, size_t quadlets);

// The text held by `count` host-order values, up to the first NUL.
std::string unpack_text(const uint32_t* values, size_t count);

// "a\b\c\" for {"a", "b", "c"}: each name followed by a backslash; ListEnd::closed adds one more
// backslash after the last name, as the clock-source name list has it.
enum class ListEnd { open, closed };
std::string backslash_list(const std::vector<std::string>& names, ListEnd end);

} // namespace sim
