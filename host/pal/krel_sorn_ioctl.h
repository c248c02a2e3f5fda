#pragma once
// What the kit shares with the kernel driver "ZelkFireWire": the driver's own interface header
// (interface version, events, device states and the records of the user client's selectors, with
// their layout assertions) and its CLOCK and SYNC values; beside them what the kit names on its
// own: the driver's class name and the device's notification bits.

#include "krel_types.h"

#include <SornDriverInterface.h>
#include <SornUtils.h> // CLOCK and SYNC

namespace krel::sorn {

// The IOKit class of the driver object, one per FireWire bus the driver serves.
constexpr const char* kKREL_SORN_DRV_STR = "ZelkFireWire";

// A device's notification bits; bits 16 to 31 are the vendor's.
constexpr DEVICE_NOTIFICATION kSORN_NOTIFY_RX_CONFIG_CHANGED = 0x01;
constexpr DEVICE_NOTIFICATION kSORN_NOTIFY_TX_CONFIG_CHANGED = 0x02;
constexpr DEVICE_NOTIFICATION kSORN_NOTIFY_LOCK_CHANGED = 0x10;
constexpr DEVICE_NOTIFICATION kSORN_NOTIFY_CLOCK_ACCEPTED = 0x20;
// Every bit: what a device that was just opened is fetched with.
constexpr DEVICE_NOTIFICATION kKREL_SORN_DEVICE_NOTIFICATION_ALL = 0xFFFFFFFF;

} // namespace krel::sorn
