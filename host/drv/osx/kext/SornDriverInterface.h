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
static_assert(offsetof(DEVICE_INFO, nickname) == 8);
static_assert(offsetof(DEVICE_INFO, state) == 72);
static_assert(offsetof(DEVICE_INFO, idx) == 76);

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

// ---- the user client's selectors and records ------------------------------------------------

enum IOCTL_SELECTOR : uint32_t {
    kIoctlGetVersion = 0,
    kIoctlGetVendorVersionStr = 1,
    kIoctlBusNotificationsSet = 2,
    kIoctlGetConfigInfo = 3,
    kIoctlSetClock = 4,
    kIoctlSetSync = 5,
    kIoctlSetMaster = 6,
    kIoctlGetOpMode = 7,
    kIoctlSetOpMode = 8,
    kIoctlGetNicknameTable = 9,
    kIoctlGetDisabledDevicesTable = 10,
    kIoctlGetAudioErrorCount = 11,
    kIoctlClearAudioErrorCount = 12,
    kIoctlGetBusControllerIdForDevice = 13,
    kIoctlAddToReportedLatency = 14,
    kIoctlGetCurrentClockParam = 15,
    kIoctlSetNickName = 16,
    kIoctlGetNotificationQuadlets = 17,
    kIoctlSetDeviceState = 18,
    kIoctlAsyncRead = 19,
    kIoctlAsyncWrite = 20,
    kIoctlGetMIDIInfo = 21,
    kIoctlSetMIDIDataReceivedEvent = 22,
    kIoctlGetAndClearDriverSettingsFlag = 23,
    kIoctlRestoreDriverSettings = 24,
};
constexpr uint32_t kIoctlSelectorCount = 25;

constexpr uint32_t kClockSourceNameBytes = 256;
constexpr uint32_t kClockSourceNameCount = 13;
constexpr uint32_t kOperationModeMax = 3;
// A client whose callbacks are 64-bit addresses says so in `pointer_bits`.
constexpr uint64_t kPointerBits64 = 64;

struct BUS_CONFIG {
    uint64_t master;
    uint32_t reserved0;
    uint32_t sync;
    uint32_t clock;
    uint32_t clock_caps;
    uint32_t sync_caps;
    uint32_t reserved1;
    char sync_names[kClockSourceNameCount][kClockSourceNameBytes];
    DEVICE_INFO devices[kKREL_SORN_DEVICES];
    uint32_t device_count;
    uint32_t tx_channels;
    uint32_t rx_channels;
    uint32_t reserved2;
};
static_assert(sizeof(BUS_CONFIG) == 3816);
static_assert(offsetof(BUS_CONFIG, sync) == 12);
static_assert(offsetof(BUS_CONFIG, clock) == 16);
static_assert(offsetof(BUS_CONFIG, clock_caps) == 20);
static_assert(offsetof(BUS_CONFIG, sync_caps) == 24);
static_assert(offsetof(BUS_CONFIG, sync_names) == 32);
static_assert(offsetof(BUS_CONFIG, devices) == 3360);
static_assert(offsetof(BUS_CONFIG, device_count) == 3800);
static_assert(offsetof(BUS_CONFIG, tx_channels) == 3804);
static_assert(offsetof(BUS_CONFIG, rx_channels) == 3808);

struct DEVICE_CLOCK {
    uint32_t sample_rate;
    uint32_t status;
    uint32_t extended_status;
    uint32_t idx;
    uint32_t tx_locked[2];
};
static_assert(sizeof(DEVICE_CLOCK) == 24);
static_assert(offsetof(DEVICE_CLOCK, idx) == 12);
static_assert(offsetof(DEVICE_CLOCK, tx_locked) == 16);

struct DEVICE_NICKNAME {
    uint32_t idx;
    uint32_t count;
    DEVICE_INFO devices[kKREL_SORN_DEVICES];
    char nickname[64];
};
static_assert(sizeof(DEVICE_NICKNAME) == 512);
static_assert(offsetof(DEVICE_NICKNAME, devices) == 8);
static_assert(offsetof(DEVICE_NICKNAME, nickname) == 448);

struct DEVICE_MIDI_INFO {
    uint32_t reserved;
    uint32_t count;
    DEVICE_INFO devices[kKREL_SORN_DEVICES];
    uint32_t midi_to_device[kKREL_SORN_DEVICES];
    uint32_t midi_from_device[kKREL_SORN_DEVICES];
};
static_assert(sizeof(DEVICE_MIDI_INFO) == 488);
static_assert(offsetof(DEVICE_MIDI_INFO, devices) == 8);
static_assert(offsetof(DEVICE_MIDI_INFO, midi_to_device) == 448);
static_assert(offsetof(DEVICE_MIDI_INFO, midi_from_device) == 468);

struct BUS_NOTIFICATION_CALLBACKS {
    uint64_t callback[kBusNotificationCount];
    uint64_t refcon;
    uint64_t pointer_bits;
};
static_assert(sizeof(BUS_NOTIFICATION_CALLBACKS) == 64);
static_assert(offsetof(BUS_NOTIFICATION_CALLBACKS, refcon) == 48);
static_assert(offsetof(BUS_NOTIFICATION_CALLBACKS, pointer_bits) == 56);

struct MIDI_DATA_RECEIVED_EVENT {
    uint64_t callback;
    uint64_t refcon;
    uint64_t pointer_bits;
};
static_assert(sizeof(MIDI_DATA_RECEIVED_EVENT) == 24);

struct NOTIFICATION_QUADLETS {
    DEVICE_NOTIFICATION quadlets[kKREL_SORN_DEVICES];
};
static_assert(sizeof(NOTIFICATION_QUADLETS) == 20);

struct DEVICE_SET_STATE {
    uint32_t state;
    uint32_t idx;
};
static_assert(sizeof(DEVICE_SET_STATE) == 8);

struct REPORTED_LATENCY {
    uint32_t input_extra;
    uint32_t output_extra;
};
static_assert(sizeof(REPORTED_LATENCY) == 8);

struct BUS_ERROR {
    uint32_t callback_gaps;
    uint32_t tx_slips;
    uint32_t rx_dbc_errors;
    uint32_t reserved0; // a counter that nothing counts
    uint32_t reserved1;
};
static_assert(sizeof(BUS_ERROR) == 20);

struct VENDOR_VERSION_STR {
    char text[128];
};
static_assert(sizeof(VENDOR_VERSION_STR) == 128);

struct DRIVER_RESTORE_SETTINGS {
    uint32_t version;
    uint32_t op_mode;
    uint64_t master;
    uint32_t sync;
    uint32_t clock;
    NICKNAME_TABLE nicknames;
    DISABLED_DEVICES_TABLE disabled; // not read by the driver
};
static_assert(sizeof(DRIVER_RESTORE_SETTINGS) == 2584);
static_assert(offsetof(DRIVER_RESTORE_SETTINGS, master) == 8);
static_assert(offsetof(DRIVER_RESTORE_SETTINGS, sync) == 16);
static_assert(offsetof(DRIVER_RESTORE_SETTINGS, clock) == 20);
static_assert(offsetof(DRIVER_RESTORE_SETTINGS, nicknames) == 24);
static_assert(offsetof(DRIVER_RESTORE_SETTINGS, disabled) == 2328);

// Header of an asynchronous register read or write; the data follow it.
struct DEVICE_ASYNC_IO {
    uint32_t address_hi; // the low 16 bits are the address high of the device address
    uint32_t address_lo;
    uint32_t length;     // bytes of data, whole quadlets
    uint32_t idx;        // device slot
};
static_assert(sizeof(DEVICE_ASYNC_IO) == 16);
// The most an asynchronous read or write passes inline, header included.
constexpr uint32_t kAsyncIOMaxBytes = 4096;
// The least: the header and one quadlet.
constexpr uint32_t kAsyncIOMinBytes = 20;

} // namespace ioctl
} // namespace krel::sorn
