#pragma once
// The bus as the family's services present it to drivers (IOFireWireNub::getBus()). The
// controller is the one implementation. The isochronous side (channels, ports, DCL pools) adds its
// factories here.

#include <IOKit/IOService.h>
#include <IOKit/firewire/IOFireWireFamilyCommon.h>

class IOFireWireBus : public IOService {
    OSDeclareAbstractStructors(IOFireWireBus);

public:
    // The current generation and the host's node id in it. Any thread.
    virtual UInt32 getGeneration() const = 0;
    virtual UInt16 getLocalNodeID() const = 0;
    // The speed the host uses towards `nodeID`.
    virtual IOFWSpeed FWSpeed(UInt16 nodeID) const = 0;
};
