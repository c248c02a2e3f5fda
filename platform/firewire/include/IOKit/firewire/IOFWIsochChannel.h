#pragma once
// One isochronous channel between a talker port and its listener ports, with its place in the
// bus's resource manager (channel number and bandwidth).
//
// allocateChannel(), on the caller's thread and synchronously (a driver's work loop; the ports
// may block on register writes in it): asks every port getSupported(), takes the lowest common
// speed with the preferred one and a channel all ports support, claims channel and bandwidth from
// the IRM when doIRM is set, then calls allocatePort(speed, channel) on the listeners and the
// talker. If a step fails, what was done is undone and its result is returned:
// kIOReturnNoChannels (no free channel), kIOReturnNoBandwidth (budget exhausted), or the port's
// result. releaseChannel() calls releasePort() on every port and gives channel and bandwidth
// back. start() starts the listeners, then the talker; stop() the reverse. stop() and
// releaseChannel() are idempotent. No callback of a program runs inside any of these calls.

#include <IOKit/firewire/IOFWIsochPort.h>
#include <IOKit/firewire/IOFireWireFamilyCommon.h>
#include <libkern/c++/OSObject.h>

#include <memory>
#include <mutex>
#include <vector>

namespace fw {
class Bus;
}

class IOFWIsochChannel : public OSObject {
    OSDeclareDefaultStructors(IOFWIsochChannel);

public:
    // Called when the bus stops the channel on its own (never, on the simulated bus).
    typedef void(ForceStopNotificationProc)(void* refCon, IOFWIsochChannel* channel, UInt32 stopCondition);

    // Retain the port. Before allocateChannel().
    IOReturn setTalker(IOFWIsochPort* talker);
    IOReturn addListener(IOFWIsochPort* listener);

    IOReturn allocateChannel();
    IOReturn releaseChannel();
    IOReturn start();
    IOReturn stop();

    // The channel and speed in force; 0xFFFFFFFF / kFWSpeedInvalid when not allocated.
    UInt32 getChannel() const;
    IOFWSpeed getSpeed() const;
    // The allocation units claimed from the IRM (0 when none).
    UInt32 getBandwidthUnits() const;

    // Family: made by IOFireWireBus::createIsochChannel.
    static IOFWIsochChannel* withBus(std::shared_ptr<fw::Bus> bus, bool doIRM, UInt32 packetSize,
                                     IOFWSpeed prefSpeed, ForceStopNotificationProc* stopProc, void* stopRefCon);

protected:
    void free() override;

private:
    std::vector<IOFWIsochPort*> allPorts() const;   // talker first, then listeners

    std::shared_ptr<fw::Bus> m_bus;
    bool m_doIRM = true;
    UInt32 m_packetSize = 0;
    IOFWSpeed m_prefSpeed = kFWSpeed400MBit;
    ForceStopNotificationProc* m_stopProc = nullptr;
    void* m_stopRefCon = nullptr;

    // Guards the fields below, never held while a port is called.
    mutable std::mutex m_lock;
    IOFWIsochPort* m_talker = nullptr;              // retained
    std::vector<IOFWIsochPort*> m_listeners;        // retained
    bool m_allocated = false;
    bool m_channelClaimed = false;
    UInt32 m_channel = 0xFFFFFFFF;
    IOFWSpeed m_speed = kFWSpeedInvalid;
    UInt32 m_bandwidthUnits = 0;
};
