/*
 * Implements the COM-style base that the MIDI server talks to. One static function table serves
 * every object: each entry recovers the driver from the reference and calls its virtual operation.
 * An object's reference is the address of its Interface pair, so FromSelf reads the owner stored
 * beside the table pointer. QueryInterface hands out that same reference for the version-2 driver
 * interface and for IUnknown, adding a reference each time. Release deletes the object at a count
 * of zero.
 */
#include "MIDIDriver.h"

#include <CoreFoundation/CFPlugIn.h>

// The order must match the fields of MIDIDriverInterface; the first, reserved slot stays null.
MIDIDriverInterface MIDIDriverInterfaceFtbl = {
    nullptr,
    MIDIDriverQueryInterface,
    MIDIDriverAddRef,
    MIDIDriverRelease,
    MIDIDriverFindDevices,
    MIDIDriverStart,
    MIDIDriverStop,
    MIDIDriverConfigure,
    MIDIDriverSend,
    MIDIDriverEnableSource,
    MIDIDriverFlush,
    MIDIDriverMonitor,
};

MIDIDriver::MIDIDriver(CFUUIDRef factoryID)
    : m_interface { &MIDIDriverInterfaceFtbl, this }
    , m_factoryID(factoryID)
    , m_references(1)
    , m_version(0)
{
    // Paired with the removal in the destructor, so the factory counts this instance for as long
    // as the object lives.
    CFPlugInAddInstanceForFactory(m_factoryID);
}

MIDIDriver::~MIDIDriver()
{
    if (m_factoryID)
        CFPlugInRemoveInstanceForFactory(m_factoryID);
}

MIDIDriver* MIDIDriver::FromSelf(void* self)
{
    // This works because Self() returns the address of the table member, and that member comes
    // first in Interface.
    return static_cast<Interface*>(self)->owner;
}

// Each base operation ignores its arguments and returns 0 (noErr), so a subclass overrides only
// what it needs.
OSStatus MIDIDriver::FindDevices(MIDIDeviceListRef) { return 0; }
OSStatus MIDIDriver::Start(MIDIDeviceListRef) { return 0; }
OSStatus MIDIDriver::Stop() { return 0; }
OSStatus MIDIDriver::Configure(MIDIDeviceRef) { return 0; }
OSStatus MIDIDriver::Send(const MIDIPacketList*, void*, void*) { return 0; }
OSStatus MIDIDriver::EnableSource(MIDIEndpointRef, Boolean) { return 0; }
OSStatus MIDIDriver::Flush(MIDIEndpointRef, void*, void*) { return 0; }
OSStatus MIDIDriver::Monitor(MIDIEndpointRef, const MIDIPacketList*) { return 0; }

//==== The interface table

HRESULT MIDIDriverQueryInterface(void* self, REFIID iid, LPVOID* ppv)
{
    MIDIDriver* driver = MIDIDriver::FromSelf(self);
    CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, iid);
    // The out pointer is cleared first, so an unknown id returns E_NOINTERFACE with null in *ppv.
    HRESULT result = E_NOINTERFACE;
    *ppv = nullptr;
    if (CFEqual(asked, kMIDIDriverInterface2ID)) {
        // The count rises through the table before the reference is handed out, so the caller owns
        // one reference.
        MIDIDriverInterfaceFtbl.AddRef(self);
        *ppv = self;
        driver->m_version = 2;
        result = S_OK;
    } else if (CFEqual(asked, IUnknownUUID)) {
        MIDIDriverInterfaceFtbl.AddRef(self);
        *ppv = self;
        result = S_OK;
    }
    // The UUID created above is released on every path, matched or not.
    CFRelease(asked);
    return result;
}

ULONG MIDIDriverAddRef(void* self)
{
    return ++MIDIDriver::FromSelf(self)->m_references;
}

ULONG MIDIDriverRelease(void* self)
{
    MIDIDriver* driver = MIDIDriver::FromSelf(self);
    // The decrement is atomic, so only the caller that sees 0 deletes. For example, from a count
    // of 2, two concurrent Releases see 1 and 0.
    uint32_t remaining = --driver->m_references;
    if (remaining == 0)
        delete driver;
    return remaining;
}

OSStatus MIDIDriverFindDevices(MIDIDriverRef self, MIDIDeviceListRef devices)
{
    return MIDIDriver::FromSelf(self)->FindDevices(devices);
}

OSStatus MIDIDriverStart(MIDIDriverRef self, MIDIDeviceListRef devices)
{
    return MIDIDriver::FromSelf(self)->Start(devices);
}

OSStatus MIDIDriverStop(MIDIDriverRef self)
{
    return MIDIDriver::FromSelf(self)->Stop();
}

OSStatus MIDIDriverConfigure(MIDIDriverRef self, MIDIDeviceRef device)
{
    return MIDIDriver::FromSelf(self)->Configure(device);
}

OSStatus MIDIDriverSend(MIDIDriverRef self, const MIDIPacketList* list, void* refCon1, void* refCon2)
{
    return MIDIDriver::FromSelf(self)->Send(list, refCon1, refCon2);
}

OSStatus MIDIDriverEnableSource(MIDIDriverRef self, MIDIEndpointRef source, Boolean enabled)
{
    return MIDIDriver::FromSelf(self)->EnableSource(source, enabled);
}

OSStatus MIDIDriverFlush(MIDIDriverRef self, MIDIEndpointRef destination, void* refCon1, void* refCon2)
{
    return MIDIDriver::FromSelf(self)->Flush(destination, refCon1, refCon2);
}

OSStatus MIDIDriverMonitor(MIDIDriverRef self, MIDIEndpointRef destination, const MIDIPacketList* list)
{
    return MIDIDriver::FromSelf(self)->Monitor(destination, list);
}
