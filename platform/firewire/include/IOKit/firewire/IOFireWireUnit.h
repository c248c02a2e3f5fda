#pragma once
// The unit directory of a node: what unit drivers match on (IOProviderClass "IOFireWireUnit").
// A child of its IOFireWireDevice. Its clients get kIOMessageServiceIsSuspended when a bus reset
// starts to be handled and kIOMessageServiceIsResumed once it has been, on the family thread;
// the unit is terminated when its node leaves the bus.

#include <IOKit/firewire/IOFireWireNub.h>

#include <firewire/NodeDevice.h>

class IOFireWireDevice;

class IOFireWireUnit : public IOFireWireNub {
    OSDeclareDefaultStructors(IOFireWireUnit);

public:
    // The node's place on the bus (asked of the device).
    IOReturn getNodeIDGeneration(UInt32& generation, UInt16& nodeID, UInt16& localNodeID) const override;
    using IOFireWireNub::getNodeIDGeneration;

    IOFireWireDevice* getDevice() const { return m_device; }

    // Family: made by the controller for `device`.
    static IOFireWireUnit* withDevice(IOFireWireDevice* device, const fw::NodeInfo& info);

protected:
    void free() override;

private:
    IOFireWireDevice* m_device = nullptr;   // retained
};
