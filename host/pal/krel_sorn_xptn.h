#pragma once
// The exception classes of the device access kit (namespace krel::sorn).
//
// Handlers catch by base class to take whole groups: xptn_device_firmware also receives its
// time-out, xptn_device every device failure, xptn_driver the driver and device classes,
// krel::exception::base everything the kit raises. Each class adds no data; its kDescription
// and kChain are the texts a raise site passes (see KREL_THROW in krel_exception.h).

#include "krel_exception.h"

namespace krel::sorn {

#define KREL_SORN_XPTN_CLASS(name, direct_base, description_text, chain_text)                    \
    class name : public direct_base {                                                            \
    public:                                                                                      \
        static constexpr const char* kDescription = description_text;                           \
        static constexpr const char* kChain = chain_text;                                       \
        using inherited = direct_base;                                                           \
        using inherited::inherited;                                                              \
    }

KREL_SORN_XPTN_CLASS(xptn_internal, krel::exception::base,
                     "Internal I/O platform abstraction layer error",
                     "xptn_internal->krel::exception::base");
KREL_SORN_XPTN_CLASS(xptn_internal_interface, xptn_internal, "Internal interface mismatch",
                     "xptn_internal_interface->xptn_internal");
KREL_SORN_XPTN_CLASS(xptn_driver, xptn_internal, "Driver not installed",
                     "xptn_driver->xptn_internal");
KREL_SORN_XPTN_CLASS(xptn_driver_version, xptn_driver, "Driver version mismatch",
                     "xptn_driver_version->xptn_driver");

// Groups the device classes under the driver classes. Never raised by itself: it has no texts
// of its own and hides the inherited ones, so a raise of this class does not compile.
class xptn_driver_access : public xptn_driver {
public:
    using xptn_driver::xptn_driver;

private:
    using xptn_driver::kChain;
    using xptn_driver::kDescription;
};

KREL_SORN_XPTN_CLASS(xptn_device, xptn_driver_access, "Device is not accessible",
                     "xptn_device->xptn_driver_access");
KREL_SORN_XPTN_CLASS(xptn_device_access, xptn_device, "Device access failed",
                     "xptn_device_access->xptn_device");
KREL_SORN_XPTN_CLASS(xptn_device_timeout, xptn_device, "Device operation timeout",
                     "xptn_device_timeout->xptn_device");
KREL_SORN_XPTN_CLASS(xptn_device_firmware, xptn_device, "Device firmware operation error",
                     "xptn_device_firmware->xptn_device");
KREL_SORN_XPTN_CLASS(xptn_device_firmware_timeout, xptn_device_firmware,
                     "Device firmware operation timeout",
                     "xptn_device_firmware_timeout->xptn_device_firmware");
KREL_SORN_XPTN_CLASS(xptn_resource, krel::exception::base, "System resource exhausted",
                     "xptn_resource->krel::exception::base");
KREL_SORN_XPTN_CLASS(xptn_resource_file, xptn_resource, "File open error",
                     "xptn_resource_file->xptn_resource");
KREL_SORN_XPTN_CLASS(xptn_resource_firmware, xptn_resource, "Invalid firmware binary",
                     "xptn_resource_firmware->xptn_resource");
KREL_SORN_XPTN_CLASS(xptn_eap_timeout, krel::exception::base, "EAP command timeout",
                     "xptn_eap_timeout->krel::exception::base");

#undef KREL_SORN_XPTN_CLASS

} // namespace krel::sorn
