#pragma once
// ZelkFireWireIsocPort: the device's end of one isochronous channel. The channel asks it which
// speed and channels the device can do and tells it the ones chosen; the port passes them to the
// device's stream registers through the driver object (ReportChannelAndSpeedToHardware).
//
// Context: called by IOFWIsochChannel on the thread that allocates, releases, starts or stops
// the channel: the driver's work loop. Made by AllocateStreams with `new` semantics (OSTypeAlloc,
// init not run) and released by the stream's teardown.

#include <IOKit/firewire/IOFWIsochPort.h>

struct _SORN_STREAM_STRUCT;

class ZelkFireWireIsocPort : public IOFWIsochPort {
    OSDeclareDefaultStructors(ZelkFireWireIsocPort);

public:
    static constexpr UInt32 kNoChannel = 0xFFFFFFFF;

    bool init() override;
    // With a maximum speed set: that speed and every channel; else kIOReturnError.
    IOReturn getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) override;
    // Records speed and channel and reports both to the device. kIOReturnError without a stream
    // or a driver.
    IOReturn allocatePort(IOFWSpeed speed, UInt32 chan) override;
    // Tells the device "no channel" when the driver may still write to it (stream-register flag
    // set, device not removed).
    IOReturn releasePort() override;
    IOReturn start() override { return kIOReturnSuccess; }
    IOReturn stop() override { return kIOReturnSuccess; }

    void SetStream(_SORN_STREAM_STRUCT* stream) { m_stream = stream; }
    void SetMaxSpeed(IOFWSpeed speed) { m_maxSpeed = speed; }

    IOFWSpeed Speed() const { return m_speed; }
    UInt32 Channel() const { return m_channel; }

private:
    _SORN_STREAM_STRUCT* m_stream = nullptr;
    IOFWSpeed m_maxSpeed = kFWSpeed100MBit;
    IOFWSpeed m_speed = kFWSpeed100MBit;
    UInt32 m_channel = 0;
};
