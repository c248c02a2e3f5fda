#pragma once
// What the kit shares with the kernel driver "ZelkFireWire": its class name, the interface
// version, the six driver events, the device values (CLOCK, SYNC, device states, notification
// bits) and the records of the user client's selectors.
//
// The driver keeps its own copy of these layouts; the kit does not include the driver's headers.
// The size and offset assertions below pin every field the two sides exchange, so a change on
// either side that the other does not share fails to build. Host byte order.

#include "krel_types.h"

#include <cstddef>

namespace krel::sorn {

// The IOKit class of the driver object, one per FireWire bus the driver serves.
constexpr const char* kKREL_SORN_DRV_STR = "ZelkFireWire";

// Device slots of a driver object.
constexpr uint32 kKREL_SORN_DEVICES = 5;

// The driver's interface version; the kit works with no other.
constexpr uint32 kIoctlAPIVersion = 4099;

// The driver's events; a bus registers one callback per event.
enum BUS_NOTIFICATION : uint32 {
    kBusNotificationDeviceArrival = 0,
    kBusNotificationDeviceRemoval = 1,
    kBusNotificationBusReset = 2,
    kBusNotificationConfigChanged = 3,
    kBusNotificationInterfaceReady = 4,
    kBusNotificationDeviceChanged = 5,
};
constexpr uint32 kBusNotificationCount = 6;

// Sample rates by index.
enum CLOCK : uint32 {
    kClock32k = 0,
    kClock44k1 = 1,
    kClock48k = 2,
    kClock88k2 = 3,
    kClock96k = 4,
    kClock176k4 = 5,
    kClock192k = 6,
};

// Clock (sync) sources by index.
enum SYNC : uint32 {
    kSyncAes1 = 0,
    kSyncAes2 = 1,
    kSyncAes3 = 2,
    kSyncAes4 = 3,
    kSyncAesAny = 4,
    kSyncAdat = 5,
    kSyncTdif = 6,
    kSyncWordClock = 7,
    kSyncArx1 = 8,
    kSyncArx2 = 9,
    kSyncArx3 = 10,
    kSyncArx4 = 11,
    kSyncInternal = 12,
};

// Device states in DEVICE_INFO.
enum DEVICE_STATE : uint32 {
    kDeviceStateNormal = 1,
    kDeviceStateLockedByOtherHost = 3,
    kDeviceStateDisabled = 5,
    kDeviceStateError = 6,
};

// A device's notification bits; bits 16 to 31 are the vendor's.
using DEVICE_NOTIFICATION = uint32;
constexpr DEVICE_NOTIFICATION kSORN_NOTIFY_RX_CONFIG_CHANGED = 0x01;
constexpr DEVICE_NOTIFICATION kSORN_NOTIFY_TX_CONFIG_CHANGED = 0x02;
constexpr DEVICE_NOTIFICATION kSORN_NOTIFY_LOCK_CHANGED = 0x10;
constexpr DEVICE_NOTIFICATION kSORN_NOTIFY_CLOCK_ACCEPTED = 0x20;
// Every bit: what a device that was just opened is fetched with.
constexpr DEVICE_NOTIFICATION kKREL_SORN_DEVICE_NOTIFICATION_ALL = 0xFFFFFFFF;

// One device in a list; empty entries of a configuration have all-ones guid64 and idx.
struct DEVICE_INFO {
    uint64 guid64;
    char nickname[64];
    uint32 state;
    uint32 idx; // driver slot, 0 to 4
    uint8 reserved[8];
};
static_assert(sizeof(DEVICE_INFO) == 88);
static_assert(offsetof(DEVICE_INFO, nickname) == 8);
static_assert(offsetof(DEVICE_INFO, state) == 72);
static_assert(offsetof(DEVICE_INFO, idx) == 76);

namespace ioctl {

// The user client's selectors.
enum IOCTL_SELECTOR : uint32 {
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

constexpr uint32 kClockSourceNameBytes = 256;
constexpr uint32 kClockSourceNameCount = 13;

// Bus state (kIoctlGetConfigInfo).
struct BUS_CONFIG {
    uint64 master; // GUID of the clock master
    uint32 reserved0;
    uint32 sync;
    uint32 clock;
    uint32 clock_caps; // bit n: CLOCK n supported
    uint32 sync_caps;  // bit n: SYNC n selectable
    uint32 reserved1;
    char sync_names[kClockSourceNameCount][kClockSourceNameBytes];
    DEVICE_INFO devices[kKREL_SORN_DEVICES];
    uint32 device_count;
    uint32 tx_channels;
    uint32 rx_channels;
    uint32 reserved2;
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

// Live clock registers of one device (kIoctlGetCurrentClockParam; in: the 4-byte slot).
struct DEVICE_CLOCK {
    uint32 sample_rate;
    uint32 status;          // bit 0: locked
    uint32 extended_status; // per-source lock bits, vendor bits above 16
    uint32 idx;
    uint32 tx_locked[2]; // 1: transmit stream 0 / 1 received in lock
};
static_assert(sizeof(DEVICE_CLOCK) == 24);
static_assert(offsetof(DEVICE_CLOCK, idx) == 12);
static_assert(offsetof(DEVICE_CLOCK, tx_locked) == 16);

// kIoctlSetNickName, in and out.
struct DEVICE_NICKNAME {
    uint32 idx;
    uint32 count;
    DEVICE_INFO devices[kKREL_SORN_DEVICES];
    char nickname[64];
};
static_assert(sizeof(DEVICE_NICKNAME) == 512);
static_assert(offsetof(DEVICE_NICKNAME, devices) == 8);
static_assert(offsetof(DEVICE_NICKNAME, nickname) == 448);

// kIoctlBusNotificationsSet: one callback address per BUS_NOTIFICATION (0: not wanted); all zero
// unregisters.
struct BUS_NOTIFICATION_CALLBACKS {
    uint64 callback[kBusNotificationCount];
    uint64 refcon;
    uint64 pointer_bits;
};
static_assert(sizeof(BUS_NOTIFICATION_CALLBACKS) == 64);
static_assert(offsetof(BUS_NOTIFICATION_CALLBACKS, refcon) == 48);
static_assert(offsetof(BUS_NOTIFICATION_CALLBACKS, pointer_bits) == 56);

// kIoctlGetNotificationQuadlets: the bits of each slot since the last call (cleared by reading).
struct NOTIFICATION_QUADLETS {
    DEVICE_NOTIFICATION quadlets[kKREL_SORN_DEVICES];
};
static_assert(sizeof(NOTIFICATION_QUADLETS) == 20);

// kIoctlAddToReportedLatency.
struct REPORTED_LATENCY {
    uint32 input_extra;
    uint32 output_extra;
};
static_assert(sizeof(REPORTED_LATENCY) == 8);

// kIoctlGetAudioErrorCount.
struct BUS_ERROR {
    uint32 callback_gaps;
    uint32 tx_slips;
    uint32 rx_dbc_errors;
    uint32 reserved0;
    uint32 reserved1;
};
static_assert(sizeof(BUS_ERROR) == 20);

// kIoctlGetNicknameTable: the driver's host-side names by GUID (GUID 0: free entry).
struct NICKNAME_ENTRY {
    uint64 guid;
    char nickname[64];
};
static_assert(sizeof(NICKNAME_ENTRY) == 72);
struct NICKNAME_TABLE {
    NICKNAME_ENTRY entries[32];
};
static_assert(sizeof(NICKNAME_TABLE) == 2304);

} // namespace ioctl
} // namespace krel::sorn
