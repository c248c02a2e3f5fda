#pragma once

// Base types and the calls common to every object of the CoreFoundation stand-in.
// Every object made by this library is reference counted: the creator owns one reference
// (functions named Create or Copy), CFRetain adds one, CFRelease drops one and frees the object
// at zero. Counting is atomic, so references may be passed between threads; an object's own
// contents follow the thread rules stated in its header.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZELK_CF_EXTERN_C_BEGIN extern "C" {
#define ZELK_CF_EXTERN_C_END }
#else
#define ZELK_CF_EXTERN_C_BEGIN
#define ZELK_CF_EXTERN_C_END
#endif

ZELK_CF_EXTERN_C_BEGIN

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFHashCode;
typedef unsigned long CFOptionFlags;
typedef double CFTimeInterval;

typedef const void* CFTypeRef;

// Allocators are accepted everywhere for the platform's signatures and otherwise ignored:
// every object comes from the C++ heap.
typedef const struct ZelkCFAllocator* CFAllocatorRef;
#define kCFAllocatorDefault ((CFAllocatorRef)NULL)

typedef const struct ZelkCFString* CFStringRef;
typedef struct ZelkCFString* CFMutableStringRef;

typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;

static inline CFRange CFRangeMake(CFIndex location, CFIndex length)
{
    CFRange range;
    range.location = location;
    range.length = length;
    return range;
}

typedef CFIndex CFComparisonResult;
enum {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1,
};

// Adds one reference and returns cf. cf must not be NULL.
CFTypeRef CFRetain(CFTypeRef cf);
// Drops one reference; the object is freed when the last one goes. cf must not be NULL.
void CFRelease(CFTypeRef cf);
// The current count. Objects that live for the whole process (CFSTR strings, constant UUIDs,
// the run-loop mode names) report a very large count that retain and release do not change.
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
// True when both are the same object, or of the same type with equal contents (strings,
// numbers, data, UUIDs, arrays, dictionaries, URLs). Other types compare by identity.
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
// Equal objects hash alike.
CFHashCode CFHash(CFTypeRef cf);

ZELK_CF_EXTERN_C_END
