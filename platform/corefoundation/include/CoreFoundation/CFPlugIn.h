#pragma once

// Plug-ins: bundles whose code is a shared library, and the factories they offer.
//
// A bundle here is a directory holding the library and a text file "Info.txt" that stands for
// the platform's information property list. Its lines (blank lines and lines starting with '#'
// are skipped; fields are separated by spaces or tabs):
//
//     library <file name of the shared library, relative to the bundle directory>
//     factory <factory UUID> <name of the exported factory function>
//     type <type UUID> <factory UUID>
//
// "type" lines say which factories serve a plug-in type; every factory they name must have a
// "factory" line. A bundle without exactly one library line, with a malformed line or with an
// unknown keyword is refused. A factory function has the type CFPlugInFactoryFunction and is
// exported with C linkage.
//
// CFPlugInCreate registers the bundle's factories; the library is loaded (dlopen) on the first
// CFPlugInInstanceCreate. A plug-in once created stays registered and loaded for the life of
// the process (its code may be running in instances nobody tracks), so creating it again gives
// the same object. All calls may be made from any thread.

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CFURL.h>
#include <CoreFoundation/CFUUID.h>

ZELK_CF_EXTERN_C_BEGIN

typedef struct ZelkCFPlugIn* CFPlugInRef;

typedef void* (*CFPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

CFTypeID CFPlugInGetTypeID(void);

// The plug-in for the bundle directory at plugInURL, retained for the caller; NULL when the
// bundle cannot be read, is malformed, or offers a factory that another bundle already offers.
CFPlugInRef CFPlugInCreate(CFAllocatorRef allocator, CFURLRef plugInURL);

// The factories of every registered plug-in that serve typeUUID, as a new array of CFUUIDRef
// (empty when there are none); the caller releases it.
CFArrayRef CFPlugInFindFactoriesForPlugInType(CFUUIDRef typeUUID);
// The same, limited to one plug-in.
CFArrayRef CFPlugInFindFactoriesForPlugInTypeInPlugIn(CFUUIDRef typeUUID, CFPlugInRef plugIn);

// Loads the factory's library if needed and calls its factory function with typeUUID; returns
// what the function returns. NULL when the factory is unknown, the library cannot be loaded or
// does not export the function.
void* CFPlugInInstanceCreate(CFAllocatorRef allocator, CFUUIDRef factoryUUID, CFUUIDRef typeUUID);

// Instance bookkeeping, called by plug-in code when an object made by a factory is created and
// destroyed. Counted per factory id, also for factories no bundle registered (a host may load a
// library directly). Removing more than were added leaves the count at 0.
void CFPlugInAddInstanceForFactory(CFUUIDRef factoryID);
void CFPlugInRemoveInstanceForFactory(CFUUIDRef factoryID);

ZELK_CF_EXTERN_C_END
