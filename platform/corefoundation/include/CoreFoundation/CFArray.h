#pragma once

// Immutable arrays of CoreFoundation objects, each retained by the array. Only this library
// creates them (CFPlugInFindFactoriesForPlugInType); callers read and release them.

#include <CoreFoundation/CFBase.h>

ZELK_CF_EXTERN_C_BEGIN

typedef const struct ZelkCFArray* CFArrayRef;

CFTypeID CFArrayGetTypeID(void);
CFIndex CFArrayGetCount(CFArrayRef theArray);
// The element at idx (0 <= idx < count), not retained for the caller.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

ZELK_CF_EXTERN_C_END
