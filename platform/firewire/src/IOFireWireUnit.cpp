/*
 * Builds a unit nub below a FireWire device. withDevice initializes the nub on the device's
 * controller under the node's GUID, keeps a retained reference to the device, and publishes the
 * node's identity numbers and names as registry properties. free drops that reference, and node-ID
 * queries go to the device.
 */
#include <IOKit/firewire/IOFireWireUnit.h>

#include <IOKit/firewire/IOFireWireDevice.h>

OSDefineMetaClassAndStructors(IOFireWireUnit, IOFireWireNub)

IOFireWireUnit* IOFireWireUnit::withDevice(IOFireWireDevice* device, const fw::NodeInfo& info)
{
    IOFireWireUnit* unit = OSTypeAlloc(IOFireWireUnit);
    // If initialization fails, the half-built object is released before the device is retained, so
    // no reference is left behind.
    if (!unit->initNub(device->getController(), info.guid)) {
        unit->release();
        return nullptr;
    }
    // free balances this retain with OSSafeReleaseNULL.
    device->retain();
    unit->m_device = device;
    unit->setProperty("GUID", static_cast<unsigned long long>(info.guid), 64);
    unit->setProperty("Vendor_ID", static_cast<unsigned long long>(info.vendor_id), 32);
    unit->setProperty("Model_ID", static_cast<unsigned long long>(info.model_id), 32);
    unit->setProperty("Unit_Spec_ID", static_cast<unsigned long long>(info.unit_spec_id), 32);
    unit->setProperty("Unit_SW_Version", static_cast<unsigned long long>(info.unit_sw_version), 32);
    unit->setProperty("Vendor_Name", info.vendor_name.c_str());
    unit->setProperty("Product_Name", info.model_name.c_str());
    return unit;
}

void IOFireWireUnit::free()
{
    OSSafeReleaseNULL(m_device);
    IOFireWireNub::free();
}

IOReturn IOFireWireUnit::getNodeIDGeneration(UInt32& generation, UInt16& nodeID, UInt16& localNodeID) const
{
    return m_device->getNodeIDGeneration(generation, nodeID, localNodeID);
}
