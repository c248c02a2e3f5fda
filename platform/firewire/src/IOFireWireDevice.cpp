/*
 * Creates device nubs for remote nodes, with registry properties taken from the node's info.
 * Node-ID queries go through the controller's readNodeState, so they are read under the same lock
 * that reset handling writes under.
 */
#include <IOKit/firewire/IOFireWireDevice.h>

#include <IOKit/firewire/IOFireWireController.h>

OSDefineMetaClassAndStructors(IOFireWireDevice, IOFireWireNub)

IOFireWireDevice* IOFireWireDevice::withNode(IOFireWireController* controller, const fw::NodeInfo& info)
{
    IOFireWireDevice* device = OSTypeAlloc(IOFireWireDevice);
    // On init failure the object is released and nullptr returned.
    if (!device->initNub(controller, info.guid)) {
        device->release();
        return nullptr;
    }
    device->setProperty("GUID", static_cast<unsigned long long>(info.guid), 64);
    device->setProperty("Vendor_ID", static_cast<unsigned long long>(info.vendor_id), 32);
    device->setProperty("Model_ID", static_cast<unsigned long long>(info.model_id), 32);
    device->setProperty("Vendor_Name", info.vendor_name.c_str());
    device->setProperty("Product_Name", info.model_name.c_str());
    return device;
}

IOReturn IOFireWireDevice::getNodeIDGeneration(UInt32& generation, UInt16& nodeID, UInt16& localNodeID) const
{
    // Always succeeds.
    getController()->readNodeState(this, generation, nodeID, localNodeID);
    return kIOReturnSuccess;
}
