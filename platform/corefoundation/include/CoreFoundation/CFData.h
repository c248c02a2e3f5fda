#pragma once

// Immutable byte buffers (registry properties hold their values this way).

#include <CoreFoundation/CFBase.h>

ZELK_CF_EXTERN_C_BEGIN

typedef const struct ZelkCFData* CFDataRef;

CFTypeID CFDataGetTypeID(void);

// A new buffer holding a copy of `length` bytes; NULL when length is negative.
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef theData);
// The bytes, valid as long as the object lives; not NUL-terminated.
const UInt8* CFDataGetBytePtr(CFDataRef theData);
// Copies the bytes of `range`, which must lie inside the buffer.
void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer);

ZELK_CF_EXTERN_C_END
