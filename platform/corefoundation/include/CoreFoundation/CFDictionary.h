#pragma once

// Key-value dictionaries. The callbacks given at creation decide how keys and values are kept:
// with kCFTypeDictionaryKeyCallBacks / kCFTypeDictionaryValueCallBacks they are CoreFoundation
// objects, retained while stored and keys compared with CFEqual; with NULL callbacks they are
// plain pointers, compared by address and not retained.
// A dictionary is not locked: use it from one thread at a time (it may be handed over).

#include <CoreFoundation/CFBase.h>

ZELK_CF_EXTERN_C_BEGIN

typedef const struct ZelkCFDictionary* CFDictionaryRef;
typedef struct ZelkCFDictionary* CFMutableDictionaryRef;

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);

// Any member may be NULL: no retain, no release, address equality, address hash.
// copyDescription is accepted and not used. version must be 0.
typedef struct {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
    CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;

typedef struct {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;

extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

typedef void (*CFDictionaryApplierFunction)(const void* key, const void* value, void* context);

CFTypeID CFDictionaryGetTypeID(void);

// capacity is a hint (0: no limit). keyCallBacks and valueCallBacks may be NULL (plain
// pointers); the structures are copied.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
    const CFDictionaryKeyCallBacks* keyCallBacks, const CFDictionaryValueCallBacks* valueCallBacks);

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
// The value for key, or NULL; not retained for the caller.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key);
// Adds the pair, or replaces the value of a key already present (the stored key stays; the
// old value is released).
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key);
// Calls applier for each pair, in the order the keys were first added. The dictionary must not
// be changed from inside the applier.
void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context);

ZELK_CF_EXTERN_C_END
