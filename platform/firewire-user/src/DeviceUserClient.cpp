/*
 * Implements the reference-counted object behind the FireWire plug-in interface and the device
 * interface. Each of its two static tables holds C functions that recover the owning
 * DeviceUserClient from the face pointer they receive and forward to its methods. Open, close,
 * read and write first ask count_call for an injected result, which skips the host entirely.
 * Otherwise they send a request through the shared FireWireLink. Open records the link generation
 * it succeeded on, and reads and writes pass it on, so once the link has reconnected they fail
 * until the interface opens again.
 */
#include "DeviceUserClient.h"

#include "FireWireLink.h"
#include "Testing.h"

#include <cstring>

namespace fwuser {

namespace {

// Compares the raw UUID bytes with the CFUUIDRef's bytes, byte for byte.
bool same_uuid(const CFUUIDBytes& bytes, CFUUIDRef uuid)
{
    const CFUUIDBytes other = CFUUIDGetUUIDBytes(uuid);
    return std::memcmp(&bytes, &other, sizeof(bytes)) == 0;
}

HRESULT plugin_query_interface(void* self, REFIID iid, LPVOID* ppv)
{
    return DeviceUserClient::from(self)->query_interface(iid, ppv);
}
ULONG plugin_add_ref(void* self) { return DeviceUserClient::from(self)->retain(); }
ULONG plugin_release(void* self) { return DeviceUserClient::from(self)->release(); }

// Reserved entry, QueryInterface, AddRef, Release, version 1, revision 0; members not listed are
// zero-initialised.
const IOCFPlugInInterface kPlugInTable = {
    nullptr, plugin_query_interface, plugin_add_ref, plugin_release, 1, 0,
};

io_object_t device_get_device(void* self) { return DeviceUserClient::from(self)->device(); }
IOReturn device_open(void* self) { return DeviceUserClient::from(self)->open(); }
void device_close(void* self) { DeviceUserClient::from(self)->close(); }
// The io_object_t and the trailing UInt32 arguments are ignored.
IOReturn device_read(void* self, io_object_t, const FWAddress* address, void* buffer, UInt32* size,
                     Boolean fail_on_reset, UInt32)
{
    return DeviceUserClient::from(self)->read(address, buffer, size, fail_on_reset);
}
IOReturn device_write(void* self, io_object_t, const FWAddress* address, const void* buffer, UInt32* size,
                      Boolean fail_on_reset, UInt32)
{
    return DeviceUserClient::from(self)->write(address, buffer, size, fail_on_reset);
}

// Version 8 goes with the v8 interface ID that query_interface answers; members not listed are
// zero-initialised.
const IOFireWireDeviceInterface kDeviceTable = {
    nullptr, plugin_query_interface, plugin_add_ref, plugin_release, 8, 0,
    device_get_device, device_open, device_close, device_read, device_write,
};

} // namespace

// The new object starts with one reference, which belongs to the plug-in interface the caller
// gets.
DeviceUserClient* DeviceUserClient::create(io_service_t service, uint64_t guid)
{
    return new DeviceUserClient(service, guid);
}

// Both faces point back to this object so from() can find it, and the interface id is drawn once
// from the link.
DeviceUserClient::DeviceUserClient(io_service_t service, uint64_t guid)
    : m_plugin_face { &kPlugInTable, this }
    , m_device_face { &kDeviceTable, this }
    , m_service(service)
    , m_guid(guid)
    , m_interface_id(FireWireLink::instance().next_interface_id())
{
    // Retained so device() stays valid for the object's lifetime; the destructor releases it.
    IOObjectRetain(m_service);
}

DeviceUserClient::~DeviceUserClient()
{
    // Reached only when release() drops to zero; an interface still open is closed here.
    close_device();
    IOObjectRelease(m_service);
}

// The self argument of every table function points at a Face, whichever of the two it is.
DeviceUserClient* DeviceUserClient::from(void* self) { return static_cast<Face*>(self)->owner; }

ULONG DeviceUserClient::retain() { return ++m_references; }

ULONG DeviceUserClient::release()
{
    // The count is copied to a local because no member may be touched after delete this.
    ULONG left = --m_references;
    if (left == 0)
        delete this;
    return left;
}

HRESULT DeviceUserClient::query_interface(REFIID iid, LPVOID* ppv)
{
    // A null ppv is refused without writing; otherwise *ppv is cleared first, so every failure
    // leaves it null.
    if (!ppv)
        return E_NOINTERFACE;
    *ppv = nullptr;
    if (same_uuid(iid, kIOFireWireDeviceInterfaceID_v8)) {
        // Only the device-interface query is counted; any injected value, success included,
        // becomes E_NOINTERFACE.
        if (std::optional<IOReturn> injected = count_call("QueryInterface"))
            return E_NOINTERFACE;
        // Each successful query adds a reference that the caller must Release.
        retain();
        *ppv = device_interface();
        return S_OK;
    }
    if (same_uuid(iid, IUnknownUUID) || same_uuid(iid, kIOCFPlugInInterfaceID)) {
        retain();
        *ppv = plugin_interface();
        return S_OK;
    }
    return E_NOINTERFACE;
}

IOReturn DeviceUserClient::open()
{
    // An injected result returns before the lock and the host, and leaves m_open unchanged.
    if (std::optional<IOReturn> injected = count_call("Open"))
        return *injected;
    // Held across the round trip so an open and a close on this client cannot interleave.
    std::lock_guard<std::mutex> hold(m_lock);
    uint64_t generation = 0;
    IOReturn result = FireWireLink::instance().request(
        [&](uint32_t id) { return fwuser_wire::encode(id, fwuser_wire::Open { m_interface_id, m_guid }); }, nullptr,
        &generation);
    // Example: an open answered on connection 3 stores 3; after the link reconnects as 4, reads
    // and writes get kNotOpen.
    if (result == kIOReturnSuccess) {
        m_open = true;
        m_generation = generation;
    }
    return result;
}

void DeviceUserClient::close()
{
    // An injected Close leaves the device open, and the destructor closes it later.
    if (count_call("Close"))
        return;
    close_device();
}

uint64_t DeviceUserClient::open_generation()
{
    // Read and written without opening: the host answers "not open" on any connection.
    std::lock_guard<std::mutex> hold(m_lock);
    // Takes m_lock, which is not recursive, so callers must not already hold it.
    return m_open ? m_generation : 0;
}

void DeviceUserClient::close_device()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_open)
        return;
    // Cleared before the request, so the interface counts as closed even if the host cannot be
    // reached.
    m_open = false;
    // Nothing to do about a failure: a host that cannot be reached holds nothing for us.
    FireWireLink::instance().request(
        [&](uint32_t id) { return fwuser_wire::encode(id, fwuser_wire::Close { m_interface_id }); }, nullptr, nullptr,
        m_generation);
}

IOReturn DeviceUserClient::read(const FWAddress* address, void* buffer, UInt32* size, Boolean fail_on_reset)
{
    // An injected result comes before the argument checks, so *size is left untouched.
    if (std::optional<IOReturn> injected = count_call("Read"))
        return *injected;
    if (!address || !buffer || !size)
        return kIOReturnBadArgument;
    fwuser_wire::Read request { m_interface_id, address->addressHi, address->addressLo, *size, fail_on_reset != 0 };
    std::vector<uint8_t> bytes;
    IOReturn result = FireWireLink::instance().request(
        [&](uint32_t id) { return fwuser_wire::encode(id, request); }, &bytes, nullptr, open_generation());
    // The reply must carry exactly *size bytes. Example: asking for 8 and receiving 4 sets *size
    // to 0 and returns kIOReturnIOError.
    if (result != kIOReturnSuccess || bytes.size() != *size) {
        *size = 0;
        return result != kIOReturnSuccess ? result : kIOReturnIOError;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    return kIOReturnSuccess;
}

IOReturn DeviceUserClient::write(const FWAddress* address, const void* buffer, UInt32* size, Boolean fail_on_reset)
{
    if (std::optional<IOReturn> injected = count_call("Write"))
        return *injected;
    if (!address || !buffer || !size)
        return kIOReturnBadArgument;
    // Rejected here, before the buffer is copied into the request.
    if (*size > fwuser_wire::kMaxTransferBytes)
        return kIOReturnBadArgument;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    fwuser_wire::Write request { m_interface_id, address->addressHi, address->addressLo, fail_on_reset != 0,
                                 std::vector<uint8_t>(bytes, bytes + *size) };
    IOReturn result = FireWireLink::instance().request([&](uint32_t id) { return fwuser_wire::encode(id, request); },
                                                        nullptr, nullptr, open_generation());
    // On success *size keeps the requested length.
    if (result != kIOReturnSuccess)
        *size = 0;
    return result;
}

} // namespace fwuser
