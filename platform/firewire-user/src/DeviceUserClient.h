#pragma once
// One device's user client in this process: the object behind a FireWire plug-in interface and
// the device interfaces obtained from it. It is reference counted (COM style): the plug-in
// interface and every device interface handed out hold one reference each; the last release
// closes the device if it is still open, releases the service and deletes the object.
//
// Each face is {table pointer, owner}; a pointer to the face is the interface pointer callers
// hold (Table**), so a table function finds its object from its first argument.

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/firewire/IOFireWireLib.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace fwuser {

class DeviceUserClient {
public:
    // A client for the device with `guid`, published as `service` (retained here). Holds one
    // reference, for the plug-in interface returned.
    static DeviceUserClient* create(io_service_t service, uint64_t guid);

    IOCFPlugInInterface** plugin_interface() { return reinterpret_cast<IOCFPlugInInterface**>(&m_plugin_face); }
    IOFireWireDeviceInterface** device_interface()
    {
        return reinterpret_cast<IOFireWireDeviceInterface**>(&m_device_face);
    }

    ULONG retain();
    ULONG release();

    // The table functions (the C entry points call these).
    HRESULT query_interface(REFIID iid, LPVOID* ppv);
    io_object_t device() const { return m_service; }
    IOReturn open();
    void close();
    IOReturn read(const FWAddress* address, void* buffer, UInt32* size, Boolean fail_on_reset);
    IOReturn write(const FWAddress* address, const void* buffer, UInt32* size, Boolean fail_on_reset);

    static DeviceUserClient* from(void* self);

private:
    // The connection an open device is tied to; 0 when not open.
    uint64_t open_generation();
    struct Face {
        const void* table;
        DeviceUserClient* owner;
    };

    DeviceUserClient(io_service_t service, uint64_t guid);
    ~DeviceUserClient();
    void close_device();

    Face m_plugin_face;
    Face m_device_face;
    std::atomic<ULONG> m_references { 1 };
    const io_service_t m_service;
    const uint64_t m_guid;
    const uint32_t m_interface_id;
    std::mutex m_lock; // guards m_open across the host round trip
    bool m_open = false;
    uint64_t m_generation = 0; // the link connection the device was opened on
};

} // namespace fwuser
