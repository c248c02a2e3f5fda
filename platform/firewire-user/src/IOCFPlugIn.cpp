// IOCreatePlugInInterfaceForService and IODestroyPlugInInterface for the one plug-in type this
// stand-in knows: the FireWire user library's.

#include "DeviceUserClient.h"
#include "Testing.h"

#include <cstring>

namespace {

// A null on either side never matches.
bool same_uuid(CFUUIDRef a, CFUUIDRef b)
{
    if (!a || !b)
        return false;
    const CFUUIDBytes x = CFUUIDGetUUIDBytes(a);
    const CFUUIDBytes y = CFUUIDGetUUIDBytes(b);
    return std::memcmp(&x, &y, sizeof(x)) == 0;
}

// The service's numeric "GUID" property.
bool service_guid(io_service_t service, uint64_t& guid)
{
    CFTypeRef property = IORegistryEntryCreateCFProperty(service, CFSTR("GUID"), kCFAllocatorDefault, 0);
    if (!property)
        return false;
    SInt64 value = 0;
    // The property must be a CFNumber that converts to SInt64; it is released on every path.
    bool ok = CFGetTypeID(property) == CFNumberGetTypeID()
        && CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt64Type, &value);
    CFRelease(property);
    // guid is written even when ok is false, so callers must check the return value.
    guid = uint64_t(value);
    return ok;
}

} // namespace

extern "C" {

kern_return_t IOCreatePlugInInterfaceForService(io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
                                                IOCFPlugInInterface*** theInterface, SInt32* theScore)
{
    // An injected result comes before the argument checks, so *theInterface is not written.
    if (std::optional<IOReturn> injected = fwuser::count_call("IOCreatePlugInInterfaceForService"))
        return *injected;
    if (!service || !theInterface)
        return kIOReturnBadArgument;
    *theInterface = nullptr;
    // Only the FireWire library type asked for its plug-in interface is served.
    if (!same_uuid(pluginType, kIOFireWireLibTypeID) || !same_uuid(interfaceType, kIOCFPlugInInterfaceID))
        return kIOReturnUnsupported;
    uint64_t guid = 0;
    if (!service_guid(service, guid))
        return kIOReturnUnsupported;
    *theInterface = fwuser::DeviceUserClient::create(service, guid)->plugin_interface();
    if (theScore)
        *theScore = 0;
    return kIOReturnSuccess;
}

kern_return_t IODestroyPlugInInterface(IOCFPlugInInterface** interface)
{
    if (!interface)
        return kIOReturnBadArgument;
    (*interface)->Release(interface);
    return kIOReturnSuccess;
}

} // extern "C"
