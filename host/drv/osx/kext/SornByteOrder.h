#pragma once
// Quadlet byte order between the host and the bus (big-endian). The stand-in platform has no
// byte-order header of its own, so the driver keeps these two conversions here.

#include <cstdint>

inline uint32_t SornHostToBig32(uint32_t value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(value);
#else
    return value;
#endif
}

inline uint32_t SornBigToHost32(uint32_t value)
{
    return SornHostToBig32(value);
}
