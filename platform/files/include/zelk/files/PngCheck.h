#pragma once
// Checks a PNG file's bytes before a decoder sees them, so that a damaged or hostile picture is
// left out instead of reaching code that trusts it: the signature, every chunk whole with its CRC,
// the header's stated width, height and pixel format, and the compressed picture data, which must
// unpack to exactly the size the header states. Nothing is decoded beyond that count.
//
// Threads: any.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::files {

constexpr uint32_t kImageMaxSide = 4096; // pixels, either way

// True when `bytes` hold a whole PNG no wider or higher than `max_side`; `error` says why not.
bool check_png(const std::string& bytes, uint32_t max_side, std::string* error);

} // namespace zelk::files
