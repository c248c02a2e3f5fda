#pragma once
// Values and records that the kernel driver shares with user space (the control panel's kit and
// the MIDI plug-in). Host byte order; the layouts are fixed, hence the size assertions.

#include <cstddef>
#include <cstdint>

namespace krel::sorn {

// Number of device slots of the driver object.
constexpr uint32_t kKREL_SORN_DEVICES = 5;

// The driver's version word and the user-client interface version.
constexpr uint32_t kDriverVersion = 0x84103920;
constexpr uint32_t kIoctlAPIVersion = 4099;

// Memory types a connection can map.
enum MEMORY_TYPE : uint32_t {
    kMemoryTypeMIDIBuffers = 0,
    kMemoryTypeInterfaceReady = 1,
};

// The driver's events, sent to every connection that registered a callback for them.
enum BUS_NOTIFICATION : uint32_t {
    kBusNotificationDeviceArrival = 0,
    kBusNotificationDeviceRemoval = 1,
    kBusNotificationBusReset = 2,
    kBusNotificationConfigChanged = 3,
    kBusNotificationInterfaceReady = 4,
    kBusNotificationDeviceChanged = 5,
};
constexpr uint32_t kBusNotificationCount = 6;

// A device's notification bits, as the device wrote them.
using DEVICE_NOTIFICATION = uint32_t;

// Device states, in the driver's device records and in DEVICE_INFO.
enum DEVICE_STATE : uint32_t {
    kDeviceStateNormal = 1,
    kDeviceStateLockedByOtherHost = 3,
    kDeviceStateDisabled = 5,
    kDeviceStateError = 6,
    kDeviceStateRemoved = 7, // a freed slot inside the driver; never listed
};

// One device in a list.
struct DEVICE_INFO {
    uint64_t guid64;
    char nickname[64];
    uint32_t state;
    uint32_t idx;
    uint8_t reserved[8];
};
static_assert(sizeof(DEVICE_INFO) == 88);
static_assert(offsetof(DEVICE_INFO, state) == 72);

namespace ioctl {

// One entry of the host-side nickname table; GUID 0 marks a free entry.
struct NICKNAME_ENTRY {
    uint64_t guid;
    char nickname[64];
};
static_assert(sizeof(NICKNAME_ENTRY) == 72);

constexpr uint32_t kNicknameTableEntries = 32;
constexpr uint32_t kDisabledDevicesTableEntries = 32;

struct NICKNAME_TABLE {
    NICKNAME_ENTRY entries[kNicknameTableEntries];
};
static_assert(sizeof(NICKNAME_TABLE) == 2304);

struct DISABLED_DEVICES_TABLE {
    uint64_t guids[kDisabledDevicesTableEntries];
};
static_assert(sizeof(DISABLED_DEVICES_TABLE) == 256);

} // namespace ioctl
} // namespace krel::sorn
