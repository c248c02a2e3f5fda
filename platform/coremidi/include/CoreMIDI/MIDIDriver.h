#pragma once

// The driver side of the CoreMIDI stand-in: the interface a MIDI driver plug-in offers the
// server, and the calls a driver makes to publish devices and reach its run loop.
//
// A driver plug-in is a CFPlugIn bundle (<CoreFoundation/CFPlugIn.h>) with a factory for
// kMIDIDriverTypeID. The factory returns a COM-style reference: a pointer to a pointer to a
// MIDIDriverInterface table. The server asks it for kMIDIDriverInterface2ID, then calls
// FindDevices and Start on its driver thread (whose run loop it runs while the driver lives),
// Send and EnableSource on the threads of its clients, and Stop on the driver thread before the
// last Release. Every entry returns an OSStatus, which the server logs and does not act on.

#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CFRunLoop.h>
#include <CoreMIDI/MIDIServices.h>

ZELK_CF_EXTERN_C_BEGIN

// ECDE9574-0FE4-11D4-BB1A-0050E4CEA526: the plug-in type of MIDI drivers.
#define kMIDIDriverTypeID \
    CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xEC, 0xDE, 0x95, 0x74, 0x0F, 0xE4, 0x11, 0xD4, 0xBB, \
        0x1A, 0x00, 0x50, 0xE4, 0xCE, 0xA5, 0x26)

// 43C98C3C-306C-11D5-AF73-003065A8301E: the version-2 driver interface.
#define kMIDIDriverInterface2ID \
    CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0x43, 0xC9, 0x8C, 0x3C, 0x30, 0x6C, 0x11, 0xD5, 0xAF, \
        0x73, 0x00, 0x30, 0x65, 0xA8, 0x30, 0x1E)

typedef struct MIDIDriverInterface MIDIDriverInterface;
typedef MIDIDriverInterface** MIDIDriverRef;

// The table: the COM entries, then the driver's operations in this order.
struct MIDIDriverInterface {
    IUNKNOWN_C_GUTS;
    // The driver may add devices it finds to `devList` (MIDIDeviceListAddDevice); the server
    // puts them into the setup.
    OSStatus (*FindDevices)(MIDIDriverRef self, MIDIDeviceListRef devList);
    // `devList` holds the devices of the setup that belong to this driver, kept from earlier runs.
    OSStatus (*Start)(MIDIDriverRef self, MIDIDeviceListRef devList);
    OSStatus (*Stop)(MIDIDriverRef self);
    OSStatus (*Configure)(MIDIDriverRef self, MIDIDeviceRef device);
    // refCon1 and refCon2 are those of the destination (MIDIEndpointSetRefCons).
    OSStatus (*Send)(MIDIDriverRef self, const MIDIPacketList* pktlist, void* destRefCon1, void* destRefCon2);
    OSStatus (*EnableSource)(MIDIDriverRef self, MIDIEndpointRef src, Boolean enabled);
    OSStatus (*Flush)(MIDIDriverRef self, MIDIEndpointRef dest, void* destRefCon1, void* destRefCon2);
    OSStatus (*Monitor)(MIDIDriverRef self, MIDIEndpointRef dest, const MIDIPacketList* pktlist);
};

//==== Devices
// A new device owned by `owner` (the driver's reference; ownership is kept across runs by the
// driver's factory), with its name, manufacturer and model as string properties. It is not in
// the setup until MIDISetupAddDevice.
OSStatus MIDIDeviceCreate(MIDIDriverRef owner, CFStringRef name, CFStringRef manufacturer, CFStringRef model,
    MIDIDeviceRef* outDevice);

// A new entity at the end of the device, named `name`, with numSourceEndpoints sources and
// numDestinationEndpoints destinations.
OSStatus MIDIDeviceAddEntity(MIDIDeviceRef device, CFStringRef name, Boolean embedded, ItemCount numSourceEndpoints,
    ItemCount numDestinationEndpoints, MIDIEntityRef* newEntity);
// Ends the entity and its endpoints.
OSStatus MIDIDeviceRemoveEntity(MIDIDeviceRef device, MIDIEntityRef entity);

//==== Device lists
// A new list of the setup's devices owned by `driver`, online or offline, as they are now:
// devices added later do not appear in it. The caller disposes of it.
MIDIDeviceListRef MIDIGetDriverDeviceList(MIDIDriverRef driver);
ItemCount MIDIDeviceListGetNumberOfDevices(MIDIDeviceListRef devList);
MIDIDeviceRef MIDIDeviceListGetDevice(MIDIDeviceListRef devList, ItemCount index0);
OSStatus MIDIDeviceListAddDevice(MIDIDeviceListRef devList, MIDIDeviceRef dev);
OSStatus MIDIDeviceListDispose(MIDIDeviceListRef devList);

//==== Endpoints
// Two values of the driver's own, given back with every Send to the destination. They live as
// long as the endpoint in this run: an endpoint restored from the setup file has NULL, NULL.
OSStatus MIDIEndpointSetRefCons(MIDIEndpointRef endpt, void* ref1, void* ref2);
OSStatus MIDIEndpointGetRefCons(MIDIEndpointRef endpt, void** ref1, void** ref2);

//==== Threads
// The run loop of the server's driver I/O thread, where drivers put the sources of their
// input notifications; NULL while no server runs.
CFRunLoopRef MIDIGetDriverIORunLoop(void);

ZELK_CF_EXTERN_C_END
