#pragma once
// What the family gives a driver for talking to one node: its identity, where it is on the bus in
// the current generation, and the factories for asynchronous commands and host address spaces.
// IOFireWireDevice (the node) and IOFireWireUnit (the unit directory in it) are nubs.
//
// Threads: every call may be made from any thread. Synchronous command submits block their
// caller and must not be made on the bus thread (address-space handlers, command completions).

#include <IOKit/IOService.h>
#include <IOKit/firewire/IOFWAddressSpace.h>
#include <IOKit/firewire/IOFWCommand.h>
#include <IOKit/firewire/IOFireWireFamilyCommon.h>

class IOFireWireBus;
class IOFireWireController;
class IOMemoryDescriptor;

class IOFireWireNub : public IOService {
    OSDeclareAbstractStructors(IOFireWireNub);

public:
    // Where the node is in the generation the family last finished processing, and the host's
    // own node id in it. A reset the family has not finished yet leaves the old values, so a
    // command made now fails with kIOFireWireBusReset instead of reaching the wrong node.
    virtual IOReturn getNodeIDGeneration(UInt32& generation, UInt16& nodeID, UInt16& localNodeID) const = 0;
    IOReturn getNodeIDGeneration(UInt32& generation, UInt16& nodeID) const;

    CSRNodeUniqueID getUniqueID() const { return m_uniqueID; }
    IOFireWireBus* getBus() const;
    IOFireWireController* getController() const { return m_controller; }
    // The speed between the host and this node.
    IOFWSpeed FWSpeed() const;

    // Commands to this node. The address's nodeID is ignored: the command goes to this node, in
    // the generation current when it is created (failOnReset) or submitted (!failOnReset).
    // Retained for the caller; null on bad arguments.
    IOFWReadCommand* createReadCommand(FWAddress address, IOMemoryDescriptor* buffer,
                                       FWDeviceCallback completion = nullptr, void* refcon = nullptr,
                                       bool failOnReset = false);
    IOFWWriteCommand* createWriteCommand(FWAddress address, IOMemoryDescriptor* buffer,
                                         FWDeviceCallback completion = nullptr, void* refcon = nullptr,
                                         bool failOnReset = false);
    // `compareValue` and `newValue` hold `size` quadlets in bus byte order (big-endian).
    IOFWCompareAndSwapCommand* createCompareAndSwapCommand(FWAddress address, const UInt32* compareValue,
                                                           const UInt32* newValue, int size,
                                                           FWDeviceCallback completion = nullptr,
                                                           void* refcon = nullptr, bool failOnReset = false);

    // A host address space of `length` bytes at a fresh address, written into *address (nodeID =
    // the host's node id now). It answers nothing until activate(). Retained for the caller.
    IOFWPseudoAddressSpace* createPseudoAddressSpace(FWAddress* address, UInt32 length, FWReadCallback reader,
                                                     FWWriteCallback writer, void* refcon);

protected:
    // Family set-up, on the controller's family thread.
    bool initNub(IOFireWireController* controller, CSRNodeUniqueID uniqueID);
    void free() override;

private:
    IOFireWireController* m_controller = nullptr;   // retained
    CSRNodeUniqueID m_uniqueID = 0;
};
