#pragma once
// DevicePage: what a page of the device window offers so that the window can hand it the device
// chosen in the device list. Each page follows that device (detaching from the one it followed).

#include "event_bus.h"

#include <krel_types.h>

class DevicePage {
public:
    virtual ~DevicePage() = default;
    // Follows the device with this GUID on `bus` (none when the bus does not find it).
    virtual void selectDevice (krel::uint64 guid, krel::sorn::reference<event_bus> bus) = 0;
};
