#pragma once
// Host address spaces that other nodes write into. A pseudo address space is a range of the
// host's address space served by callbacks, not by memory.
//
// Threads: the writer callback runs on the bus thread (the family's request context), one call at
// a time, never on a driver's work loop; it must not wait for anything that needs the bus thread
// (a synchronous command, a work-loop gate held by a thread submitting one). deactivate() returns
// only once no callback is running (unless called from inside the callback itself).

#include <IOKit/firewire/IOFireWireFamilyCommon.h>
#include <libkern/c++/OSObject.h>

#include <firewire/NodeDevice.h>

#include <atomic>
#include <memory>

class IOMemoryDescriptor;

namespace fw {
class Bus;
}

// A write by node `nodeID` of `len` bytes (bus byte order) at `addr`. Returns a response code.
typedef UInt32 (*FWWriteCallback)(void* refcon, UInt16 nodeID, IOFWSpeed& speed, FWAddress addr, UInt32 len,
                                  const void* buf, IOFWRequestRefCon requestRefcon);
// A read by node `nodeID`: points *buf/*offset at the bytes to answer with; returns a response
// code. The simulated nodes never read host memory, so this is kept but not called.
typedef UInt32 (*FWReadCallback)(void* refcon, UInt16 nodeID, IOFWSpeed& speed, FWAddress addr, UInt32 len,
                                 IOMemoryDescriptor** buf, IOByteCount* offset, IOFWRequestRefCon requestRefcon);

class IOFWAddressSpace : public OSObject {
    OSDeclareAbstractStructors(IOFWAddressSpace);

public:
    virtual IOReturn activate() = 0;
    virtual void deactivate() = 0;
};

class IOFWPseudoAddressSpace : public IOFWAddressSpace {
    OSDeclareDefaultStructors(IOFWPseudoAddressSpace);

public:
    // Family: a space at a fresh address on `bus` (see IOFireWireNub::createPseudoAddressSpace).
    static IOFWPseudoAddressSpace* withBus(std::shared_ptr<fw::Bus> bus, UInt16 localNodeID, UInt32 length,
                                           FWReadCallback reader, FWWriteCallback writer, void* refcon);

    // Starts answering writes. kIOReturnSuccess, also when already active; kIOReturnOffline once
    // the bus has shut down.
    IOReturn activate() override;
    void deactivate() override;

    FWAddress getBase() const { return m_base; }
    UInt32 getLength() const { return m_length; }

protected:
    void free() override;

private:
    fw::RCode deliver(UInt16 fromNodeID, fw::Offset48 offset, const UInt8* data, size_t len);

    std::shared_ptr<fw::Bus> m_bus;
    FWAddress m_base;
    UInt32 m_length = 0;
    FWReadCallback m_reader = nullptr;
    FWWriteCallback m_writer = nullptr;
    void* m_refcon = nullptr;
    std::atomic<bool> m_active{false};
};
