#pragma once
// The user-side FireWire library: a process reaches a device's address space directly (without
// a kernel driver of its own) through the device interface of the device's "IOFireWireDevice"
// service.
//
//   IOCFPlugInInterface** plugin;  SInt32 score;
//   IOCreatePlugInInterfaceForService(service, kIOFireWireLibTypeID, kIOCFPlugInInterfaceID,
//                                     &plugin, &score);
//   IOFireWireDeviceInterface_t** dev;
//   (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOFireWireDeviceInterfaceID_v8),
//                             (LPVOID*)&dev);
//   IODestroyPlugInInterface(plugin);
//   (*dev)->Open(dev);  ... (*dev)->Read(dev, (*dev)->GetDevice(dev), &addr, buf, &size,
//                               kFWDontFailOnReset, 0) ...  (*dev)->Close(dev);
//   (*dev)->Release(dev);
//
// Transfers reach the device through the kernel host (one connection per process, opened on
// first use at ipc::kernel_socket_path() and again after the host went away), which runs each as
// one block transaction with a 1 s limit in the bus's current generation.
//
// Open is exclusive: while one device interface, of this process or another, holds the device
// open, Open answers kIOReturnExclusiveAccess (0xE00002C5). Read and Write need the interface to
// be open (kIOReturnNotOpen otherwise). Other results: kIOReturnNoDevice (device not on the bus,
// or no kernel host), kIOReturnTimeout (no answer within the limit), kIOReturnIOError (the
// device answered with an error), kIOReturnBadArgument (null pointers, 0 or more than 64 KiB).
//
// Threads: an interface may be used from any thread; calls from several threads are served one
// at a time.

#include <IOKit/IOCFPlugIn.h>

extern "C" {

// The FireWire user library's plug-in type: CDCFCA94-F197-11D4-87E6-000502072F80.
#define kIOFireWireLibTypeID                                                                        \
    CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xCD, 0xCF, 0xCA, 0x94, 0xF1, 0x97, 0x11, 0xD4, 0x87, \
                                   0xE6, 0x00, 0x05, 0x02, 0x07, 0x2F, 0x80)

// The device interface, version 8: 22A258BB-A859-11D8-AA56-000A95992A78.
#define kIOFireWireDeviceInterfaceID_v8                                                             \
    CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x22, 0xA2, 0x58, 0xBB, 0xA8, 0x59, 0x11, 0xD8, 0xAA, \
                                   0x56, 0x00, 0x0A, 0x95, 0x99, 0x2A, 0x78)

// An address on the bus. The device interface directs every transfer to its own device, so
// nodeID is not used by Read and Write.
typedef struct FWAddressStruct {
    UInt16 nodeID;
    UInt16 addressHi;
    UInt32 addressLo;

#ifdef __cplusplus
    FWAddressStruct(UInt16 hi = 0, UInt32 lo = 0, UInt16 node = 0) : nodeID(node), addressHi(hi), addressLo(lo) { }
#endif
} FWAddress;

// failOnReset argument of Read and Write. With kFWDontFailOnReset a transfer that a bus reset
// interrupts is sent again in the new generation; with kFWFailOnReset it ends with
// kIOReturnAborted. The generation argument is not used.
enum : Boolean {
    kFWDontFailOnReset = false,
    kFWFailOnReset = true,
};

typedef struct IOFireWireDeviceInterface_t {
    IUNKNOWN_C_GUTS;
    UInt16 version;
    UInt16 revision;

    // The service this interface was created for (not retained for the caller).
    io_object_t (*GetDevice)(void* self);
    // Opens the device exclusively for this interface.
    IOReturn (*Open)(void* self);
    // Gives the device back; does nothing when the interface is not open.
    void (*Close)(void* self);
    // One block read of *size bytes at *addr into buf; *size becomes the bytes read (0 on
    // failure). `device` is not used: the interface reads its own device.
    IOReturn (*Read)(void* self, io_object_t device, const FWAddress* addr, void* buf, UInt32* size,
                     Boolean failOnReset, UInt32 generation);
    // One block write of *size bytes from buf at *addr; *size becomes the bytes written.
    IOReturn (*Write)(void* self, io_object_t device, const FWAddress* addr, const void* buf, UInt32* size,
                      Boolean failOnReset, UInt32 generation);
} IOFireWireDeviceInterface;

typedef IOFireWireDeviceInterface** IOFireWireLibDeviceRef;

} // extern "C"
