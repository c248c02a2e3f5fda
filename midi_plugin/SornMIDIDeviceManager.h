#pragma once

// The plug-in's hot-plug watcher: every FireWire device that comes or goes (mixer or not) makes
// the driver resynchronise its CoreMIDI devices, after a settling delay. Made by
// SornMIDIDriver::Start on its own thread, whose run loop then serves every callback and pass;
// deleted by Stop on that thread.

#include "IOServiceClient.h"

class SornMIDIDriver;

class SornMIDIDeviceManager final : public IOServiceClient {
public:
    explicit SornMIDIDeviceManager(SornMIDIDriver* driver);

private:
    void ServicePublished(io_service_t service) override;
    void ServiceTerminated(io_service_t service) override;

    SornMIDIDriver* m_driver;   // not owned; outlives the watcher
};
