#pragma once

// What the hot-plug watcher asks of the driver: the device passes, and how the last
// added-devices pass found a mixer. SornMIDIDriver implements it; tests stand in for it.
//
// Threads: all calls come on the thread of the watcher's run loop.

#include <cstdint>

// One mixer as the last added-devices pass saw it.
struct SornMIDIMixerState {
    bool listed = false;       // the kernel lists the mixer
    uint32_t ports = 0;        // its MIDI ports (the larger direction), when listed
    bool online = false;       // its CoreMIDI device is online
};

class SornMIDIDevicePublisher {
public:
    // Brings the CoreMIDI devices in line with the mixers the kernel lists.
    virtual bool CheckForAddedDevices() = 0;
    // Marks offline the devices whose mixer the kernel no longer lists.
    virtual void CheckForRemovedDevices() = 0;
    // The mixer with this GUID as the last added-devices pass found it.
    virtual SornMIDIMixerState MixerState(uint64_t guid) = 0;
    // True when the kernel's streams take in every device it lists (the kernel's interface-ready
    // word): a mixer listed before this was read shows its final port counts from now on.
    virtual bool StreamsReady() = 0;

protected:
    ~SornMIDIDevicePublisher() = default;
};
