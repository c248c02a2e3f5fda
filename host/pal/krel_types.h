#pragma once
// Fixed-width integer names of the krel code base. Records shared with devices and the driver
// are declared with them, and the kit's signatures (and so the function texts of its
// exceptions) read "krel::uint32" rather than the C library's spelling.

#include <cstdint>

namespace krel {

typedef std::uint8_t uint8;
typedef std::uint16_t uint16;
typedef std::uint32_t uint32;
typedef std::uint64_t uint64;
typedef std::int8_t int8;
typedef std::int16_t int16;
typedef std::int32_t int32;
typedef std::int64_t int64;

} // namespace krel
