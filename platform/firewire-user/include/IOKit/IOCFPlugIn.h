#pragma once
// Plug-in interfaces of IOKit services: the user-side library of a family is reached by creating
// a plug-in interface for one of its services and asking that for the family's own interface.
//
// This stand-in knows one plug-in type, the FireWire user library's (kIOFireWireLibTypeID in
// <IOKit/firewire/IOFireWireLib.h>); it serves every service that carries a numeric "GUID"
// property, "IOFireWireDevice" services in particular.
//
// Threads: any call from any thread.

#include <CoreFoundation/CFPlugInCOM.h>
#include <IOKit/IOKitLib.h>

extern "C" {

// The interface type asked of IOCreatePlugInInterfaceForService.
#define kIOCFPlugInInterfaceID                                                                      \
    CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x7B, 0x3D, 0x52, 0x0E, 0x41, 0x96, 0x4C, 0x1F, 0x9A, \
                                   0x0B, 0x6E, 0x2D, 0x14, 0xC8, 0x55, 0x31)

// The plug-in interface: the COM base, then the version of the table. QueryInterface answers
// the family's interfaces (and this one for IUnknownUUID and kIOCFPlugInInterfaceID), each with
// a reference of its own for the caller.
typedef struct IOCFPlugInInterfaceStruct {
    IUNKNOWN_C_GUTS;
    UInt16 version;
    UInt16 revision;
} IOCFPlugInInterface;

// Creates the plug-in interface of `pluginType` for `service`, asked as `interfaceType`
// (kIOCFPlugInInterfaceID). The caller owns it and gives it up with IODestroyPlugInInterface.
// The service is retained as long as the plug-in or an interface obtained from it lives.
// kIOReturnBadArgument for a null service or out-pointer, kIOReturnUnsupported for another type
// or a service this library does not serve, kIOReturnNoDevice when the kernel host cannot be
// reached.
kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface, SInt32* theScore);

// Drops the caller's reference to a plug-in interface; interfaces obtained from it stay valid.
kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface** interface);

} // extern "C"
