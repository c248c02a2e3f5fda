#pragma once

// Immutable integers. A number may be read from any thread.

#include <CoreFoundation/CFBase.h>

ZELK_CF_EXTERN_C_BEGIN

typedef const struct ZelkCFNumber* CFNumberRef;

typedef CFIndex CFNumberType;
enum {
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
};

CFTypeID CFNumberGetTypeID(void);

// A new number from *valuePtr, read as `theType`; NULL for a type not listed above.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr);

CFNumberType CFNumberGetType(CFNumberRef number);

// Stores the value as `theType` in *valuePtr. False when the value does not fit that type (the
// low bits are stored then) or the type is not listed above (nothing is stored).
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr);

ZELK_CF_EXTERN_C_END
