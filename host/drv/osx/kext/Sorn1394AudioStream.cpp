// ZelkFireWireAudioStream: see the header.

#include "Sorn1394AudioStream.h"

#include <cstring>

#include "PWB_DriverLib.h"

#define super IOAudioStream
// The family's stream class is the base; the lifecycle overrides below only trace the stream's
// direction and starting channel and then hand the call on to it.
OSDefineMetaClassAndStructors(ZelkFireWireAudioStream, IOAudioStream)

namespace {
constexpr uint32_t kFile = kPWBFileSorn1394AudioStream;
} // namespace

bool ZelkFireWireAudioStream::initWithAudioEngine(IOAudioEngine* engine, IOAudioStreamDirection direction,
                                                  UInt32 startChannelID, const char* streamDescription,
                                                  OSDictionary* properties)
{
    PWB_STD_MSG(kPWBCatTrace | kPWBCatEngine, kFile, direction, startChannelID, 0, 0);
    return super::initWithAudioEngine(engine, direction, startChannelID, streamDescription, properties);
}

void ZelkFireWireAudioStream::stop(IOService* provider)
{
    PWB_STD_MSG(kPWBCatTrace | kPWBCatEngine, kFile, direction, startingChannelID, 0, 0);
    super::stop(provider);
}

bool ZelkFireWireAudioStream::terminate(IOOptionBits options)
{
    PWB_STD_MSG(kPWBCatTrace | kPWBCatEngine, kFile, direction, startingChannelID, options, 0);
    return super::terminate(options);
}

void ZelkFireWireAudioStream::free()
{
    PWB_STD_MSG(kPWBCatTrace | kPWBCatEngine, kFile, direction, startingChannelID, 0, 0);
    super::free();
}

void ZelkFireWireAudioStream::clearSampleBuffer()
{
    // While the stream is unavailable neither buffer is touched; only a detail trace records the
    // call.
    if (!getStreamAvailable()) {
        PWB_STD_MSG(kPWBCatDetail | kPWBCatEngine, kFile, direction, startingChannelID, 0, 0);
        return;
    }
    // A buffer is zeroed only when both its pointer and its recorded size are nonzero, so a buffer
    // recorded with size 0 keeps its contents however large it really is.
    if (sampleBuffer && sampleBufferSize)
        std::memset(sampleBuffer, 0, sampleBufferSize);
    if (mixBuffer && mixBufferSize)
        std::memset(mixBuffer, 0, mixBufferSize);
}

void ZelkFireWireAudioStream::resetStartingChannelID(uint32_t id)
{
    // An unchanged id returns before the property is rewritten; otherwise the new id is published
    // as a 32-bit number.
    if (id == startingChannelID)
        return;
    startingChannelID = id;
    setProperty(kIOAudioStreamStartingChannelIDKey, static_cast<unsigned long long>(id), 32);
}
