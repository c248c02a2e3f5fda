#pragma once

// The plug-in's hot-plug watcher: every FireWire device that comes or goes (mixer or not) makes
// the driver resynchronise its CoreMIDI devices, after a settling delay. Made by
// SornMIDIDriver::Start on its own thread, whose run loop then serves every callback and pass
// (the repeats after an arrival too, see SornMIDIArrivalPasses); deleted by Stop on that thread.

#include "IOServiceClient.h"
#include "SornMIDIArrivalPasses.h"

class SornMIDIDevicePublisher;

class SornMIDIDeviceManager final : public IOServiceClient {
public:
    // `driver` is not owned and outlives the watcher.
    explicit SornMIDIDeviceManager(SornMIDIDevicePublisher* driver);

private:
    void ServicePublished(io_service_t service) override;
    void ServiceTerminated(io_service_t service) override;

    SornMIDIDevicePublisher* m_driver;
    // Deleted before the base: no repeat runs once the watcher is going.
    SornMIDIArrivalPasses m_arrivals;
};
