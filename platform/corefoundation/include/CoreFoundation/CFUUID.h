#pragma once

// 128-bit unique identifiers. Equal identifiers are one object: every call that makes a UUID
// returns the existing object for the same 16 bytes (retained for the caller when the name says
// Create), so identifiers made and never released do not pile up, and CFEqual compares bytes.

#include <CoreFoundation/CFBase.h>

ZELK_CF_EXTERN_C_BEGIN

typedef const struct ZelkCFUUID* CFUUIDRef;

typedef struct {
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
} CFUUIDBytes;

CFTypeID CFUUIDGetTypeID(void);

// The identifier that lives for the whole process; not to be released (doing so is harmless).
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
    UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9, UInt8 byte10, UInt8 byte11,
    UInt8 byte12, UInt8 byte13, UInt8 byte14, UInt8 byte15);

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);

// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits in either case, nothing before or
// after); NULL for any other text.
CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef alloc, CFStringRef uuidStr);

// The text form above, upper-case.
CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

ZELK_CF_EXTERN_C_END
