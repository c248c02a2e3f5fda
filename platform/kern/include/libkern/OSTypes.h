#pragma once
// Fixed-size integer names used by kernel-side code. The 64-bit ones are `long long` so that
// "%llx"-style IOLog formats match them exactly, as they do on the original platform.

#include <cstdint>

typedef unsigned char UInt8;
typedef signed char SInt8;
typedef unsigned short UInt16;
typedef signed short SInt16;
typedef unsigned int UInt32;
typedef signed int SInt32;
typedef unsigned long long UInt64;
typedef signed long long SInt64;
typedef bool Boolean;

static_assert(sizeof(UInt32) == 4 && sizeof(UInt64) == 8, "fixed-size kernel integer types");
