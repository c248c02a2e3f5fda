/*
 * Finds the platform's FireWire device interface for a GUID and opens it around block transfers to
 * the device's register space. device_interface_for_guid builds a matching dictionary holding the
 * GUID, PlugInInterface turns the first matching service into a plug-in, and its conversion
 * queries the version-8 device interface. fwlib then opens that interface for one scope, retrying
 * while another client holds it exclusively, and its read and write address registers by offset.
 */
#include "krel_sorn_pal_fwlib.h"

#include "krel_sorn_pal_osx.h"

namespace krel::sorn {

PlugInInterface::PlugInInterface(CFUUIDRef plugin_type, CFMutableDictionaryRef matching)
{
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, matching);
    if (!service)
        KREL_THROW(xptn_internal, IOServiceGetMatchingService);
    SInt32 score = 0;
    kern_return_t err = IOCreatePlugInInterfaceForService(service, plugin_type, kIOCFPlugInInterfaceID,
                                                          &m_interface, &score);
    // The plug-in keeps the service for as long as it needs it.
    IOObjectRelease(service);
    if (err != KERN_SUCCESS || !m_interface)
        KREL_THROW(xptn_internal, IOCreatePlugInInterfaceForService);
}

PlugInInterface::~PlugInInterface() { IODestroyPlugInInterface(m_interface); }

PlugInInterface::operator IOFireWireDeviceInterface_t**() const
{
    IOFireWireDeviceInterface_t** device = nullptr;
    // QueryInterface hands back the interface with a reference of its own, so it outlives the
    // plug-in destroyed when the caller's scope ends.
    HRESULT result = (*m_interface)->QueryInterface(
        m_interface, CFUUIDGetUUIDBytes(kIOFireWireDeviceInterfaceID_v8), reinterpret_cast<LPVOID*>(&device));
    if (result != S_OK || !device)
        KREL_THROW(xptn_internal, QueryInterface);
    return device;
}

IOFireWireDeviceInterface_t** device_interface_for_guid(uint64 guid)
{
    CFMutableDictionaryRef matching = IOServiceMatching("IOFireWireDevice");
    if (!matching)
        KREL_THROW(xptn_internal, IOServiceMatching);
    // Until the PlugInInterface constructor takes the dictionary, this function owns it, so a
    // failed CFNumber creation must release it here.
    try {
        CFNumber<uint64, kCFNumberSInt64Type> number(guid);
        CFDictionarySetValue(matching, CFSTR("GUID"), number.cf_number);
    } catch (...) {
        CFRelease(matching);
        throw;
    }
    PlugInInterface plugin(kIOFireWireLibTypeID, matching);
    // The device interface holds its own reference; the plug-in goes with this scope.
    return plugin;
}

fwlib::fwlib(IOFireWireDeviceInterface_t** interface)
    : m_interface(interface)
{
    const uint32 start = time_ms();
    IOReturn err;
    // Only exclusive access is retried; any other Open result leaves the loop at once and is
    // judged below.
    while ((err = (*m_interface)->Open(m_interface)) == kIOReturnExclusiveAccess) {
        if (time_ms() - start > kOpenRetryLimit_ms)
            break;
        sleep_ms(1);
    }
    // After the time limit, err is still kIOReturnExclusiveAccess, so the wait ends in
    // xptn_device_access.
    KREL_THROW_IF(xptn_device_access, err);
}

fwlib::~fwlib() { (*m_interface)->Close(m_interface); }

void fwlib::read(uint32 offset, void* data, uint32 size) const
{
    // The offset is ORed into the low address word, e.g. offset 0x58 gives 0xE0000058.
    FWAddress address(kSornRegisterAddressHi, kSornRegisterAddressLo | offset);
    UInt32 transferred = size;
    IOReturn err = (*m_interface)->Read(m_interface, (*m_interface)->GetDevice(m_interface), &address, data,
                                        &transferred, kFWDontFailOnReset, 0);
    if (err != kIOReturnSuccess)
        KREL_THROW(xptn_device_timeout, (*m_interface)->Read);
}

void fwlib::write(uint32 offset, const void* data, uint32 size) const
{
    FWAddress address(kSornRegisterAddressHi, kSornRegisterAddressLo | offset);
    UInt32 transferred = size;
    IOReturn err = (*m_interface)->Write(m_interface, (*m_interface)->GetDevice(m_interface), &address, data,
                                         &transferred, kFWDontFailOnReset, 0);
    if (err != kIOReturnSuccess)
        KREL_THROW(xptn_device_timeout, (*m_interface)->Write);
}

} // namespace krel::sorn
