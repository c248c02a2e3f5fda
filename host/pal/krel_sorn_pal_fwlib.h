#pragma once
// Direct access to a device's registers through the platform's user-side FireWire library.
//
//   IOFireWireDeviceInterface_t** dev = krel::sorn::device_interface_for_guid(guid);
//   { krel::sorn::fwlib open(dev); open.read(offset, buffer, bytes); }   // Open ... Close
//   (*dev)->Release(dev);
//
// krel::sorn::device (krel_sorn_pal_device.h) obtains its interface once and opens it with a
// fwlib around every transfer, under base_lock. Raises the kit's exceptions: xptn_internal when
// the interface cannot be obtained, xptn_device_access when it cannot be opened,
// xptn_device_timeout when a transfer fails.

#include "krel_sorn_xptn.h"
#include "krel_types.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/firewire/IOFireWireLib.h>

namespace krel::sorn {

// Owns one CoreFoundation number made from a value of `cf_type` as number type `type`.
template <typename cf_type, CFNumberType type>
class CFNumber {
public:
    explicit CFNumber(cf_type value)
        : cf_number(CFNumberCreate(kCFAllocatorDefault, type, &value))
    {
        if (!cf_number)
            KREL_THROW(xptn_internal, CFNumberCreate);
    }
    ~CFNumber() { CFRelease(cf_number); }

    CFNumber(const CFNumber&) = delete;
    CFNumber& operator=(const CFNumber&) = delete;

    const CFNumberRef cf_number;
};

// Owns the plug-in interface of the first service that matches a dictionary.
class PlugInInterface {
public:
    // Takes the first service matching `matching` (consumed, also on failure) and creates its
    // plug-in interface of `plugin_type`. xptn_internal when nothing matches or the plug-in
    // cannot be created.
    PlugInInterface(CFUUIDRef plugin_type, CFMutableDictionaryRef matching);
    ~PlugInInterface();

    PlugInInterface(const PlugInInterface&) = delete;
    PlugInInterface& operator=(const PlugInInterface&) = delete;

    // The FireWire device interface, version 8, with a reference of its own for the caller;
    // xptn_internal when the plug-in does not have it.
    operator IOFireWireDeviceInterface_t**() const;

private:
    IOCFPlugInInterface** m_interface = nullptr;
};

// The device interface of the "IOFireWireDevice" service whose "GUID" is `guid`; the caller owns
// one reference (Release). xptn_internal on any failure, quoting the failed platform call.
IOFireWireDeviceInterface_t** device_interface_for_guid(uint64 guid);

// One opening of a device interface for one scope (not owning the interface).
class fwlib {
public:
    // Another client holding the device exclusively is waited for, retrying every 1 ms; after
    // kOpenRetryLimit_ms of the kit clock the wait ends with xptn_device_access, as does any
    // other failure of Open.
    explicit fwlib(IOFireWireDeviceInterface_t** interface);
    // Closes the interface.
    ~fwlib();

    fwlib(const fwlib&) = delete;
    fwlib& operator=(const fwlib&) = delete;

    // One block transfer of `size` bytes at register offset `offset` (FireWire address
    // 0xFFFF_E000_0000 | offset of the interface's own device), never retried here.
    // xptn_device_timeout when the library reports a failure.
    void read(uint32 offset, void* data, uint32 size) const;
    void write(uint32 offset, const void* data, uint32 size) const;

    // How long Open waits for another client to let go of the device. The callers hold
    // base_lock meanwhile, so every kit thread waits with them; it must stay short.
    static constexpr uint32 kOpenRetryLimit_ms = 3000;

private:
    IOFireWireDeviceInterface_t** m_interface;
};

// FireWire address of a register offset: addressHi 0xFFFF, addressLo 0xE0000000 | offset.
constexpr uint16 kSornRegisterAddressHi = 0xFFFF;
constexpr uint32 kSornRegisterAddressLo = 0xE0000000;

} // namespace krel::sorn
