#pragma once

// The COM conventions of plug-in interfaces: result codes, reference counting types and the
// three functions every interface table starts with.

#include <CoreFoundation/CFUUID.h>

ZELK_CF_EXTERN_C_BEGIN

typedef SInt32 HRESULT;
typedef UInt32 ULONG;
typedef void* LPVOID;
typedef CFUUIDBytes REFIID;

#define S_OK ((HRESULT)0)
#define E_NOINTERFACE ((HRESULT)0x80000004)

// 00000000-0000-0000-C000-000000000046: the base interface every plug-in interface answers to.
#define IUnknownUUID \
    CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, \
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// The first members of every interface table, after its reserved pointer.
#define IUNKNOWN_C_GUTS \
    void* _reserved; \
    HRESULT (*QueryInterface)(void* thisPointer, REFIID iid, LPVOID* ppv); \
    ULONG (*AddRef)(void* thisPointer); \
    ULONG (*Release)(void* thisPointer)

ZELK_CF_EXTERN_C_END
