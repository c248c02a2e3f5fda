/*
 * Base for nubs tied to a controller. Each nub holds a retained controller reference and a unique
 * ID, and it creates read, write and compare-swap commands and pseudo address spaces. Each factory
 * releases its new object and returns nullptr when init fails.
 */
#include <IOKit/firewire/IOFireWireNub.h>

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/firewire/IOFireWireController.h>

#include <cassert>

OSDefineMetaClassAndAbstractStructors(IOFireWireNub, IOService)

bool IOFireWireNub::initNub(IOFireWireController* controller, CSRNodeUniqueID uniqueID)
{
    assert(controller);
    if (!IOService::init())
        return false;
    // Retained here and released in free().
    controller->retain();
    m_controller = controller;
    m_uniqueID = uniqueID;
    return true;
}

void IOFireWireNub::free()
{
    OSSafeReleaseNULL(m_controller);
    IOService::free();
}

IOReturn IOFireWireNub::getNodeIDGeneration(UInt32& generation, UInt16& nodeID) const
{
    UInt16 localNodeID = 0;
    // The local node ID is read and discarded.
    return getNodeIDGeneration(generation, nodeID, localNodeID);
}

IOFireWireBus* IOFireWireNub::getBus() const
{
    // Returned without an added reference.
    return m_controller;
}

IOFWSpeed IOFireWireNub::FWSpeed() const
{
    UInt32 generation = 0;
    UInt16 nodeID = 0;
    // The status is ignored. The controller shown returns S400 for any node ID.
    getNodeIDGeneration(generation, nodeID);
    return m_controller->FWSpeed(nodeID);
}

IOFWReadCommand* IOFireWireNub::createReadCommand(FWAddress address, IOMemoryDescriptor* buffer,
                                                  FWDeviceCallback completion, void* refcon, bool failOnReset)
{
    IOFWReadCommand* command = OSTypeAlloc(IOFWReadCommand);
    if (!command->initAll(this, address, buffer, completion, refcon, failOnReset)) {
        command->release();
        return nullptr;
    }
    return command;
}

IOFWWriteCommand* IOFireWireNub::createWriteCommand(FWAddress address, IOMemoryDescriptor* buffer,
                                                    FWDeviceCallback completion, void* refcon, bool failOnReset)
{
    IOFWWriteCommand* command = OSTypeAlloc(IOFWWriteCommand);
    if (!command->initAll(this, address, buffer, completion, refcon, failOnReset)) {
        command->release();
        return nullptr;
    }
    return command;
}

IOFWCompareAndSwapCommand* IOFireWireNub::createCompareAndSwapCommand(FWAddress address, const UInt32* compareValue,
                                                                      const UInt32* newValue, int size,
                                                                      FWDeviceCallback completion, void* refcon,
                                                                      bool failOnReset)
{
    IOFWCompareAndSwapCommand* command = OSTypeAlloc(IOFWCompareAndSwapCommand);
    if (!command->initAll(this, address, compareValue, newValue, size, completion, refcon, failOnReset)) {
        command->release();
        return nullptr;
    }
    return command;
}

IOFWPseudoAddressSpace* IOFireWireNub::createPseudoAddressSpace(FWAddress* address, UInt32 length,
                                                                FWReadCallback reader, FWWriteCallback writer,
                                                                void* refcon)
{
    // A null address pointer or zero length is rejected.
    if (!address || length == 0)
        return nullptr;
    UInt32 generation = 0;
    UInt16 nodeID = 0;
    UInt16 localNodeID = 0;
    // The space is created at the local node ID, so it belongs to the host side of the bus.
    getNodeIDGeneration(generation, nodeID, localNodeID);
    IOFWPseudoAddressSpace* space =
        IOFWPseudoAddressSpace::withBus(m_controller->bus(), localNodeID, length, reader, writer, refcon);
    // The base is written out only when creation succeeds.
    if (space)
        *address = space->getBase();
    return space;
}
