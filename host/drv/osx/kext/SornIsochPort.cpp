// ZelkFireWireIsocPort (work loop: inside the channel's allocate and release calls).

#include "SornIsochPort.h"

#include "PWB_DriverLib.h"
#include "SornInterfaceDevice.h"

namespace {
constexpr uint32_t kFile = kPWBFileSornIsochPort;
}

#define super IOFWIsochPort
OSDefineMetaClassAndStructors(ZelkFireWireIsocPort, IOFWIsochPort)

bool ZelkFireWireIsocPort::init()
{
    if (!super::init())
        return false;
    m_stream = nullptr;
    // Invalid until SetMaxSpeed, so getSupported fails until then. No channel is held until
    // allocatePort.
    m_maxSpeed = kFWSpeedInvalid;
    m_speed = kFWSpeed400MBit;
    m_channel = kNoChannel;
    return true;
}

IOReturn ZelkFireWireIsocPort::getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported)
{
    if (m_maxSpeed == kFWSpeedInvalid) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, 0, 0, 0, 0);
        return kIOReturnError;
    }
    maxSpeed = m_maxSpeed;
    // Every bit set: any of the 64 channels.
    chanSupported = ~UInt64(0);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireIsocPort::allocatePort(IOFWSpeed speed, UInt32 chan)
{
    // The speed and channel are stored before the checks, so Speed() and Channel() report the
    // request even when this fails.
    m_speed = speed;
    m_channel = chan;
    if (!m_stream || !m_stream->driver) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, speed, chan, 0, 0);
        return kIOReturnError;
    }
    PWB_STD_MSG(kPWBCatTrace | kPWBCatStreaming, kFile, m_stream->direction, m_stream->index, speed, chan);
    m_stream->driver->ReportChannelAndSpeedToHardware(m_stream, speed, chan);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireIsocPort::releasePort()
{
    if (!m_stream || !m_stream->driver) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, 1, 0, 0, 0);
        return kIOReturnError;
    }
    if (m_stream->driver->StreamRegistersWritable(m_stream->slot))
        m_stream->driver->ReportChannelAndSpeedToHardware(m_stream, m_speed, kNoChannel);
    return kIOReturnSuccess;
}
