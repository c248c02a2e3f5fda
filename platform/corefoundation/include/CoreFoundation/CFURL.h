#pragma once

// File URLs, only as far as naming a plug-in bundle needs: a file-system path in, the same path
// out. Immutable; readable from any thread.

#include <CoreFoundation/CFBase.h>

ZELK_CF_EXTERN_C_BEGIN

typedef const struct ZelkCFURL* CFURLRef;

CFTypeID CFURLGetTypeID(void);

// A URL for the path in buffer (bufLen bytes, no NUL needed). NULL for an empty path.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer, CFIndex bufLen,
    Boolean isDirectory);

// Copies the path with a terminating NUL; false when it does not fit. resolveAgainstBase is
// accepted and not used (these URLs have no base).
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer, CFIndex maxBufLen);

ZELK_CF_EXTERN_C_END
