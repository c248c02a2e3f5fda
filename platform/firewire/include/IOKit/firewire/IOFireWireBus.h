#pragma once
// The bus as the family's services present it to drivers (IOFireWireNub::getBus()). The
// controller is the one implementation.

#include <IOKit/IOService.h>
#include <IOKit/firewire/IOFWIsochChannel.h>
#include <IOKit/firewire/IOFWDCLPool.h>
#include <IOKit/firewire/IOFWIsoch.h>
#include <IOKit/firewire/IOFWIsochPort.h>
#include <IOKit/firewire/IOFireWireFamilyCommon.h>

class IOFireWireBus : public IOService {
    OSDeclareAbstractStructors(IOFireWireBus);

public:
    // The current generation and the host's node id in it. Any thread.
    virtual UInt32 getGeneration() const = 0;
    virtual UInt16 getLocalNodeID() const = 0;
    // The speed the host uses towards `nodeID`.
    virtual IOFWSpeed FWSpeed(UInt16 nodeID) const = 0;

    // --- Isochronous factories; any thread. Each result is retained for the caller; null on bad
    // arguments or when a fault knob of the bus's IsochBus says so. ---

    // A channel of `packetSize`-byte packets (for the bandwidth claim) at up to `prefSpeed`.
    virtual IOFWIsochChannel* createIsochChannel(bool doIRM, UInt32 packetSize, IOFWSpeed prefSpeed,
                                                 IOFWIsochChannel::ForceStopNotificationProc* stopProc = nullptr,
                                                 void* stopRefCon = nullptr) = 0;
    // A host port running the NuDCL program `opcodes` (a DCLNuDCLLeader naming a pool whose DCLs
    // all send (talking) or all receive). The program's branches as they stand now count as
    // announced. The start event, state and mask must be 0 (no waiting for an event here).
    virtual IOFWLocalIsochPort* createLocalIsochPort(bool talking, DCLCommand* opcodes, DCLTaskInfo* info = nullptr,
                                                     UInt32 startEvent = 0, UInt32 startState = 0,
                                                     UInt32 startMask = 0) = 0;
    virtual IOFWDCLPool* createDCLPool(UInt32 capacity = 0) = 0;
    // The addresses the controller's DMA reaches (32 bits).
    virtual UInt32 getFireWirePhysicalBufferMask() const { return 0xFFFFFFFF; }
    // The cycle timer register now (seconds 25-31, cycle 12-24, offset 0-11).
    virtual IOReturn getCycleTime(UInt32& cycleTime) = 0;
};
