#pragma once

// What this system adds to the CoreFoundation stand-in: calls with no platform counterpart,
// for the other stand-ins (the user-side IOKit library, the MIDI server) and for tests.

#include <CoreFoundation/CFRunLoop.h>
#include <CoreFoundation/CFUUID.h>

ZELK_CF_EXTERN_C_BEGIN

//==== File-descriptor run-loop sources
// The platform delivers notification-port messages through a source built on a Mach port;
// here the stand-ins deliver them through a descriptor (a socket or an eventfd) instead.
//
// The callback runs on the thread of a loop that holds the source, in each pass of that loop
// in which fd is readable (or has hung up or failed): level-triggered. So the callback must
// consume what is readable, or invalidate the source when the descriptor has hung up, or the
// loop calls it again at once. A source whose descriptor turns out to be closed (not a valid
// descriptor any more) is invalidated by the loop.
//
// The source does not own fd: close it only after invalidating the source. info is handled as
// in CFRunLoopSourceContext (retain/release may be NULL; version must be 0).
typedef void (*ZelkCFFileDescriptorCallBack)(CFRunLoopSourceRef source, int fd, void* info);

typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
} ZelkCFFileDescriptorContext;

// NULL when fd is negative or callout is NULL. context may be NULL (info NULL).
CFRunLoopSourceRef ZelkCFRunLoopSourceCreateWithFileDescriptor(CFAllocatorRef allocator, int fd, CFIndex order,
    ZelkCFFileDescriptorCallBack callout, const ZelkCFFileDescriptorContext* context);

//==== Plug-in instances
// The count CFPlugInAddInstanceForFactory and CFPlugInRemoveInstanceForFactory keep for a
// factory id, so a host or test can see that every instance was withdrawn.
CFIndex ZelkCFPlugInGetInstanceCountForFactory(CFUUIDRef factoryID);

// Why the last CFPlugInCreate of this thread made no plug-in, when its bundle's description was
// refused or malformed ("<path> refused (<reason>)"); empty otherwise. Valid until the next CFPlugInCreate of
// this thread.
const char* ZelkCFPlugInGetLastRefusal(void);

ZELK_CF_EXTERN_C_END
