#pragma once

// Immutable strings, held as UTF-8. A string may be read from any thread.

#include <CoreFoundation/CFBase.h>

ZELK_CF_EXTERN_C_BEGIN

typedef UInt32 CFStringEncoding;
enum {
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};

typedef CFOptionFlags CFStringCompareFlags;
enum {
    // Letters A-Z and a-z compare equal; other characters compare by code point.
    kCFCompareCaseInsensitive = 1,
};

CFTypeID CFStringGetTypeID(void);

// A new string from a NUL-terminated text in `encoding`; NULL when the text is not valid in that
// encoding (bad UTF-8, or a byte above 0x7F for ASCII) or the encoding is not one of the above.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);

// Copies the string with a terminating NUL into buffer. False, leaving buffer unspecified, when
// it does not fit in bufferSize bytes or cannot be expressed in `encoding`.
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);

// Length in UTF-16 code units (characters outside the basic plane count two), as the platform
// measures strings.
CFIndex CFStringGetLength(CFStringRef theString);

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2, CFStringCompareFlags compareOptions);

// The constant string for a C string literal in UTF-8. Equal texts give the same object, which
// lives for the whole process; it may be retained and released like any other string.
CFStringRef ZelkCFStringMakeConstant(const char* cStr);
#define CFSTR(cStr) ZelkCFStringMakeConstant("" cStr "")

ZELK_CF_EXTERN_C_END
