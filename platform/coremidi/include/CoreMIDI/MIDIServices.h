#pragma once

// The MIDI services of the CoreMIDI stand-in: object references, packets and packet lists, the
// object graph (device, entity, endpoint), properties and MIDIReceived.
//
// The objects live in the MIDI server of this process (coremidi::MidiServer); every call may be
// made from any thread. A call made while no server runs fails with kMIDINoCurrentSetup, or
// returns 0 / NULL where the call has no status.

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

ZELK_CF_EXTERN_C_BEGIN

typedef SInt32 OSStatus;
typedef unsigned long ItemCount;
typedef unsigned long ByteCount;
typedef UInt8 Byte;

enum {
    noErr = 0,
    kMIDIInvalidClient = -10830,
    kMIDIWrongEndpointType = -10832,
    kMIDINoConnection = -10833,
    kMIDIUnknownEndpoint = -10834,
    kMIDIUnknownProperty = -10835,
    kMIDIWrongPropertyType = -10836,
    kMIDINoCurrentSetup = -10837,
    kMIDIMessageSendErr = -10838,
    kMIDIServerStartErr = -10839,
    kMIDISetupFormatErr = -10840,
    kMIDIObjectNotFound = -10842,
};

// Objects are named by references that stay the same across runs of the server (the setup file
// keeps them). 0 names nothing.
typedef UInt32 MIDIObjectRef;
typedef MIDIObjectRef MIDIDeviceRef;
typedef MIDIObjectRef MIDIEntityRef;
typedef MIDIObjectRef MIDIEndpointRef;
typedef MIDIObjectRef MIDIDeviceListRef;

// Host time (<CoreAudio/HostTime.h>): nanoseconds of the user-side clock. 0 means "now".
typedef UInt64 MIDITimeStamp;

//==== Packets
// A packet holds one or more complete MIDI messages with one time stamp, or one piece of a
// system exclusive message. A packet list is a count followed by packets laid end to end: each
// packet takes exactly 10 + length bytes (time stamp at +0, length at +8, data at +10), and the
// next one begins right after its last data byte, at any address. So the structures have byte
// alignment; the declared data size of 256 is the usual size, not a limit (a packet in a larger
// list may be longer). Walk a list with MIDIPacketNext, never with array indexing. Read the
// fields by value: a reference or pointer to timeStamp or length may be misaligned.
#pragma pack(push, 1)
typedef struct MIDIPacket {
    MIDITimeStamp timeStamp;
    UInt16 length;
    Byte data[256];
} MIDIPacket;

typedef struct MIDIPacketList {
    UInt32 numPackets;
    MIDIPacket packet[1];
} MIDIPacketList;
#pragma pack(pop)

// The packet after pkt in its list.
static inline MIDIPacket* MIDIPacketNext(const MIDIPacket* pkt)
{
    return (MIDIPacket*)((Byte*)pkt + 10 + pkt->length);
}

// Empties the list and returns where its first packet goes.
MIDIPacket* MIDIPacketListInit(MIDIPacketList* pktlist);

// Adds nData bytes stamped `time` to a list of listSize bytes in all. curPacket is what the last
// call returned (or MIDIPacketListInit). The bytes join curPacket when it has the same time
// stamp and neither it nor the new bytes is system exclusive (first byte 0xF0, or a packet
// continuing one); otherwise they start a new packet. Returns the packet that now holds them,
// or NULL, leaving the list as it was, when they do not fit (or nData is 0 or above 65535).
MIDIPacket* MIDIPacketListAdd(MIDIPacketList* pktlist, ByteCount listSize, MIDIPacket* curPacket,
    MIDITimeStamp time, ByteCount nData, const Byte* data);

//==== The object graph
ItemCount MIDIGetNumberOfDevices(void);
MIDIDeviceRef MIDIGetDevice(ItemCount deviceIndex0);

ItemCount MIDIDeviceGetNumberOfEntities(MIDIDeviceRef device);
MIDIEntityRef MIDIDeviceGetEntity(MIDIDeviceRef device, ItemCount entityIndex0);

ItemCount MIDIEntityGetNumberOfSources(MIDIEntityRef entity);
MIDIEndpointRef MIDIEntityGetSource(MIDIEntityRef entity, ItemCount sourceIndex0);
ItemCount MIDIEntityGetNumberOfDestinations(MIDIEntityRef entity);
MIDIEndpointRef MIDIEntityGetDestination(MIDIEntityRef entity, ItemCount destIndex0);
OSStatus MIDIEntityGetDevice(MIDIEntityRef inEntity, MIDIDeviceRef* outDevice);
OSStatus MIDIEndpointGetEntity(MIDIEndpointRef inEndpoint, MIDIEntityRef* outEntity);

//==== Properties
// Keys are strings; these are constant strings, given by calls so that they are ready whenever
// they are used. An object holds each key with one type, integer or string; asking for the
// other type fails with kMIDIWrongPropertyType, an absent key with kMIDIUnknownProperty.
CFStringRef ZelkMIDIPropertyName(void);
CFStringRef ZelkMIDIPropertyManufacturer(void);
CFStringRef ZelkMIDIPropertyModel(void);
CFStringRef ZelkMIDIPropertyOffline(void);
CFStringRef ZelkMIDIPropertyAdvanceScheduleTimeMuSec(void);
#define kMIDIPropertyName ZelkMIDIPropertyName()
#define kMIDIPropertyManufacturer ZelkMIDIPropertyManufacturer()
#define kMIDIPropertyModel ZelkMIDIPropertyModel()
#define kMIDIPropertyOffline ZelkMIDIPropertyOffline()
#define kMIDIPropertyAdvanceScheduleTimeMuSec ZelkMIDIPropertyAdvanceScheduleTimeMuSec()

OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef obj, CFStringRef propertyID, SInt32* outValue);
OSStatus MIDIObjectSetIntegerProperty(MIDIObjectRef obj, CFStringRef propertyID, SInt32 value);
// *str is a new string the caller releases.
OSStatus MIDIObjectGetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef* str);
OSStatus MIDIObjectSetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef str);

//==== Input
// A driver hands the packets that arrived on its source to the server, which passes them to
// everyone monitoring that source, on the calling thread, before it returns. The list is not
// kept. kMIDIUnknownEndpoint when src is not a source.
OSStatus MIDIReceived(MIDIEndpointRef src, const MIDIPacketList* pktlist);

ZELK_CF_EXTERN_C_END
