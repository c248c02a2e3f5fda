#pragma once
// Scalar types of the Carbon stand-in. They are plain typedefs, so another stand-in that
// declares the same names with the same types can share a translation unit with this one.

#include <cstdint>

typedef int16_t SInt16;
typedef int32_t SInt32;
typedef uint32_t UInt32;
typedef unsigned char Boolean;
typedef SInt16 OSErr;
typedef UInt32 OSType;

enum { noErr = 0 };
