#pragma once
// One node on the bus other than the host: a child of the controller, parent of its unit.

#include <IOKit/firewire/IOFireWireNub.h>

#include <firewire/NodeDevice.h>

class IOFireWireDevice : public IOFireWireNub {
    OSDeclareDefaultStructors(IOFireWireDevice);

public:
    IOReturn getNodeIDGeneration(UInt32& generation, UInt16& nodeID, UInt16& localNodeID) const override;
    using IOFireWireNub::getNodeIDGeneration;

    // Family: made by the controller for a node it found; properties from the node's ROM.
    static IOFireWireDevice* withNode(IOFireWireController* controller, const fw::NodeInfo& info);

private:
    friend class IOFireWireController;
    // Where the node was in the last generation it was seen in; guarded by the controller's
    // state lock. A node that has left keeps its last generation, so commands to it fail at once
    // as stale instead of waiting for a time limit.
    UInt16 m_nodeID = 0;
    UInt32 m_generation = 0;
};
