#pragma once
// The user-side IOKit library: how a process finds the kernel host's services, opens user
// clients on them, calls their methods, maps their memory and hears from them.
//
// Every call reaches the kernel host (zelkfw-kerneld) over one connection per process, opened on
// first use at ipc::kernel_socket_path() and opened again after the host restarted. When no host
// runs, the calls answer kIOReturnNoDevice (lookups find nothing). Objects obtained from a host
// that has since gone answer kIOReturnNoDevice too.
//
// A host that goes is seen as its services terminating, as a driver's are when it unloads: each
// termination notification hears of every service that matched it on that host. The library's
// own thread then waits for a host (trying again 100 ms to 1 s apart) and registers every
// notification with it; its services arrive through the publish notifications, with names of
// their own. No caller's thread waits for that.
//
// Three promises:
//  * The same service always comes back as the same io_service_t value while this process holds
//    a reference to it (as the platform's port names do).
//  * Asynchronous results and matching notifications already queued for a notification port are
//    still delivered after the connection that caused them is closed.
//  * A terminated service no longer matches by the time its termination notification is
//    delivered.
//
// Threads: any call from any thread. Callbacks (matching callbacks and asynchronous results) run
// only on the thread whose run loop holds the port's run-loop source, in FIFO order per port,
// never inside the call that caused them.

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <IOKit/IOTypes.h>

extern "C" {

typedef struct ZelkIONotificationPort* IONotificationPortRef;

typedef void (*IOServiceMatchingCallback)(void* refcon, io_iterator_t iterator);
typedef void (*IOAsyncCallback)(void* refcon, IOReturn result, void** args, uint32_t numArgs);

// The master port is a constant name.
constexpr mach_port_t kIOMasterPortDefault = 0;

// Matching-notification types.
#define kIOPublishNotification "IOServicePublish"
#define kIOFirstPublishNotification "IOServiceFirstPublish"
#define kIOTerminatedNotification "IOServiceTerminate"

// Matching-dictionary keys. A "GUID" number (top level, or inside kIOPropertyMatchKey) matches
// services whose "GUID" property is that number; other keys are not looked at.
#define kIOProviderClassKey "IOProviderClass"
#define kIOPropertyMatchKey "IOPropertyMatch"

kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort);

//==== Notification ports
// A port owns one run-loop source; add it to the run loop of the thread that should get the
// callbacks. Destroying the port invalidates the source (it leaves every run loop) and drops
// what is still queued. Destroy may be called from any thread, also from inside a callback.
IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort);
void IONotificationPortDestroy(IONotificationPortRef notify);
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify); // not owned
mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify);

//==== Objects and iterators
kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectRelease(io_object_t object);
// The next object (the caller owns one reference), or 0 at the end. Reaching the end re-arms
// a notification iterator: its callback is called again when new services arrive.
io_object_t IOIteratorNext(io_iterator_t iterator);

//==== Matching
// {kIOProviderClassKey: name}, owned by the caller; the lookup calls below consume it.
CFMutableDictionaryRef IOServiceMatching(const char* name);
// While no kernel host runs, the system is one without the driver loaded: lookups find no
// service and matching notifications are taken, to hear of the services of a host that starts.
kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching, io_iterator_t* existing);
io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching);
// Publish iterators start with the services that match now; terminated ones start empty.
// The callback comes only after the iterator was drained to its end.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
    CFDictionaryRef matching, IOServiceMatchingCallback callback, void* refCon, io_iterator_t* notification);

// A number (CFNumber, 64-bit) or string (CFString) property of a service, owned by the caller,
// or NULL. On an entry of the host's registry (below): a PCI id as 4-byte data (CFData, host
// order), or NULL.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
    IOOptionBits options);

//==== The host's registry
// The machine's own devices, apart from the kernel host's services: the root, below it one entry
// per PCI function (properties "vendor-id", "device-id", "revision-id", "subsystem-vendor-id",
// "subsystem-id"), and below each OHCI 1394 controller function one entry of class
// "AppleFWOHCI". Read from sysfs ($ZELK_SYSFS_ROOT, default /sys) each time the root is taken.
#define kIOServicePlane "IOService"
io_registry_entry_t IORegistryGetRootEntry(mach_port_t masterPort);
kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator);
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* parent);
boolean_t IOObjectConformsTo(io_object_t object, const char* className);

//==== User-client connections
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type, io_connect_t* connect);
kern_return_t IOServiceClose(io_connect_t connect);
kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port, uintptr_t reference);

// Synchronous external methods. Output buffers are filled only when the call succeeds, and then
// *outputCnt / *outputStructCnt say how much the driver gave back.
kern_return_t IOConnectCallMethod(io_connect_t connection, uint32_t selector, const uint64_t* input, uint32_t inputCnt,
    const void* inputStruct, size_t inputStructCnt, uint64_t* output, uint32_t* outputCnt, void* outputStruct,
    size_t* outputStructCnt);
kern_return_t IOConnectCallScalarMethod(io_connect_t connection, uint32_t selector, const uint64_t* input,
    uint32_t inputCnt, uint64_t* output, uint32_t* outputCnt);
kern_return_t IOConnectCallStructMethod(io_connect_t connection, uint32_t selector, const void* inputStruct,
    size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt);

// Maps the driver's memory of `memoryType` (shared with the kernel host and every other process
// that maps it) anywhere in this process. The mapping stays until it is unmapped, also after the
// connection is closed. Read-only when the driver says so or kIOMapReadOnly is asked.
kern_return_t IOConnectMapMemory64(io_connect_t connect, uint32_t memoryType, task_port_t intoTask,
    mach_vm_address_t* atAddress, mach_vm_size_t* ofSize, IOOptionBits options);
kern_return_t IOConnectUnmapMemory64(io_connect_t connect, uint32_t memoryType, task_port_t fromTask,
    mach_vm_address_t atAddress);
// The same calls under their older names (64-bit addresses on this platform).
kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_port_t intoTask,
    mach_vm_address_t* atAddress, mach_vm_size_t* ofSize, IOOptionBits options);
kern_return_t IOConnectUnmapMemory(io_connect_t connect, uint32_t memoryType, task_port_t fromTask,
    mach_vm_address_t atAddress);

} // extern "C"
