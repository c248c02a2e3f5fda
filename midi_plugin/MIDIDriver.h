#pragma once

// The base of the plug-in's CoreMIDI driver: the COM-style object the MIDI server holds. It
// owns the interface reference handed to the server, registers itself as an instance of the
// plug-in's factory, counts references, and forwards every entry of the driver interface table
// to a virtual operation. The base operations do nothing and return 0.
//
// Threads: the MIDI server calls the table from its own threads (see SornMIDIDriver for which
// operation runs where); the reference count is atomic, everything else belongs to the subclass.

#include <CoreMIDI/MIDIDriver.h>

#include <atomic>
#include <cstdint>

class MIDIDriver;

// The one interface table shared by every driver object: reserved, QueryInterface, AddRef,
// Release, FindDevices, Start, Stop, Configure, Send, EnableSource, Flush, Monitor.
extern MIDIDriverInterface MIDIDriverInterfaceFtbl;

HRESULT MIDIDriverQueryInterface(void* self, REFIID iid, LPVOID* ppv);
ULONG MIDIDriverAddRef(void* self);
ULONG MIDIDriverRelease(void* self);
OSStatus MIDIDriverFindDevices(MIDIDriverRef self, MIDIDeviceListRef devices);
OSStatus MIDIDriverStart(MIDIDriverRef self, MIDIDeviceListRef devices);
OSStatus MIDIDriverStop(MIDIDriverRef self);
OSStatus MIDIDriverConfigure(MIDIDriverRef self, MIDIDeviceRef device);
OSStatus MIDIDriverSend(MIDIDriverRef self, const MIDIPacketList* list, void* refCon1, void* refCon2);
OSStatus MIDIDriverEnableSource(MIDIDriverRef self, MIDIEndpointRef source, Boolean enabled);
OSStatus MIDIDriverFlush(MIDIDriverRef self, MIDIEndpointRef destination, void* refCon1, void* refCon2);
OSStatus MIDIDriverMonitor(MIDIDriverRef self, MIDIEndpointRef destination, const MIDIPacketList* list);

class MIDIDriver {
public:
    // Registers an instance of `factoryID` (not retained: factory ids live for the process).
    // The reference count starts at 1, the interface version at 0.
    explicit MIDIDriver(CFUUIDRef factoryID);
    virtual ~MIDIDriver();

    MIDIDriver(const MIDIDriver&) = delete;
    MIDIDriver& operator=(const MIDIDriver&) = delete;

    virtual OSStatus FindDevices(MIDIDeviceListRef devices);
    virtual OSStatus Start(MIDIDeviceListRef devices);
    virtual OSStatus Stop();
    virtual OSStatus Configure(MIDIDeviceRef device);
    virtual OSStatus Send(const MIDIPacketList* list, void* refCon1, void* refCon2);
    virtual OSStatus EnableSource(MIDIEndpointRef source, Boolean enabled);
    virtual OSStatus Flush(MIDIEndpointRef destination, void* refCon1, void* refCon2);
    virtual OSStatus Monitor(MIDIEndpointRef destination, const MIDIPacketList* list);

    // The reference the server holds: its first word is the address of MIDIDriverInterfaceFtbl.
    MIDIDriverRef Self() { return &m_interface.table; }
    // The driver behind a reference made by Self().
    static MIDIDriver* FromSelf(void* self);

    // 2 once the version-2 interface has been asked for, else 0.
    int32_t InterfaceVersion() const { return m_version; }
    uint32_t ReferenceCount() const { return m_references.load(); }

private:
    friend HRESULT MIDIDriverQueryInterface(void*, REFIID, LPVOID*);
    friend ULONG MIDIDriverAddRef(void*);
    friend ULONG MIDIDriverRelease(void*);

    // The interface reference points here. The table pointer comes first, as COM requires;
    // the owner beside it lets every table function find its object without address arithmetic
    // over the class layout.
    struct Interface {
        MIDIDriverInterface* table;
        MIDIDriver* owner;
    };

    Interface m_interface;
    CFUUIDRef m_factoryID;
    std::atomic<uint32_t> m_references;
    int32_t m_version;
};
