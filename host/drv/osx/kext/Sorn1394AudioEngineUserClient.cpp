// ZelkFireWireAudioEngineUserClient: see the header.

#include "Sorn1394AudioEngineUserClient.h"

#include <IOKit/audio/IOAudioEngine.h>
#include <IOKit/audio/IOAudioStream.h>

#include "PWB_DriverLib.h"

// `super` names the family base class; each override below logs around a call to it and returns
// what the base class returns, adding no behaviour of its own.
#define super IOAudioEngineUserClient
OSDefineMetaClassAndStructors(ZelkFireWireAudioEngineUserClient, IOAudioEngineUserClient)

namespace {

// kFile tags every message with this file; kTrace and kError add the engine category to the trace
// and error levels.
constexpr uint32_t kFile = kPWBFileSorn1394AudioEngineUserClient;
constexpr uint32_t kTrace = kPWBCatTrace | kPWBCatEngine;
constexpr uint32_t kError = kPWBCatError | kPWBCatEngine;

// Service messages the connection traces by name.
constexpr UInt32 kServiceIsTerminated = 0xE0000010;
constexpr UInt32 kServiceIsSuspended = 0xE0000020;
constexpr UInt32 kServiceIsResumed = 0xE0000030;
constexpr UInt32 kServiceIsRequestingClose = 0xE0000100;

// Shared by both withAudioEngine overloads. On success the caller gets the single reference from
// OSTypeAlloc. On failure it logs the engine pointer, the type and whether allocation succeeded (1
// or 0), then returns null.
ZelkFireWireAudioEngineUserClient* Make(IOAudioEngine* engine, task_t task, void* token, UInt32 type,
                                        OSDictionary* properties)
{
    ZelkFireWireAudioEngineUserClient* client = OSTypeAlloc(ZelkFireWireAudioEngineUserClient);
    if (client && client->initWithAudioEngine(engine, task, token, type, properties))
        return client;
    PWB_STD_MSG(kError, kFile, reinterpret_cast<intptr_t>(engine), type, client != nullptr, 0);
    // client is null only when allocation failed. Otherwise the object the family refused to
    // initialise still holds its allocation reference, and releasing it here keeps the failed
    // object from leaking.
    if (client)
        client->release();
    return nullptr;
}

} // namespace

ZelkFireWireAudioEngineUserClient* ZelkFireWireAudioEngineUserClient::withAudioEngine(IOAudioEngine* engine,
                                                                                      task_t clientTask,
                                                                                      void* securityToken, UInt32 type)
{
    // A null properties dictionary selects the family's initialisation without properties.
    return Make(engine, clientTask, securityToken, type, nullptr);
}

ZelkFireWireAudioEngineUserClient* ZelkFireWireAudioEngineUserClient::withAudioEngine(
    IOAudioEngine* engine, task_t clientTask, void* securityToken, UInt32 type, OSDictionary* properties)
{
    return Make(engine, clientTask, securityToken, type, properties);
}

void ZelkFireWireAudioEngineUserClient::free()
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::free();
}

bool ZelkFireWireAudioEngineUserClient::willTerminate(IOService* provider, IOOptionBits options)
{
    PWB_STD_MSG(kTrace, kFile, options, 0, 0, 0);
    return super::willTerminate(provider, options);
}

void ZelkFireWireAudioEngineUserClient::stop(IOService* provider)
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::stop(provider);
}

bool ZelkFireWireAudioEngineUserClient::terminate(IOOptionBits options)
{
    PWB_STD_MSG(kTrace, kFile, options, 0, 0, 0);
    return super::terminate(options);
}

void ZelkFireWireAudioEngineUserClient::detach(IOService* provider)
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::detach(provider);
}

IOReturn ZelkFireWireAudioEngineUserClient::message(UInt32 type, IOService* provider, void* argument)
{
    // The switch only picks a tag (1 to 4) so these messages can be told apart in the trace. Every
    // message, listed or not, reaches the base class unchanged, and its result is returned.
    switch (type) {
    case kServiceIsTerminated:
        PWB_STD_MSG(kTrace, kFile, type, 1, 0, 0);
        break;
    case kServiceIsSuspended:
        PWB_STD_MSG(kTrace, kFile, type, 2, 0, 0);
        break;
    case kServiceIsResumed:
        PWB_STD_MSG(kTrace, kFile, type, 3, 0, 0);
        break;
    case kServiceIsRequestingClose:
        PWB_STD_MSG(kTrace, kFile, type, 4, 0, 0);
        break;
    default:
        break;
    }
    return super::message(type, provider, argument);
}

IOReturn ZelkFireWireAudioEngineUserClient::getNearestStartTime(IOAudioStream* audioStream,
                                                                IOAudioTimeStamp* ioTimeStamp, UInt32 isInput)
{
    // Only a failure is logged, with the result and the direction; the family's result passes
    // through untouched either way.
    const IOReturn result = super::getNearestStartTime(audioStream, ioTimeStamp, isInput);
    if (result != kIOReturnSuccess)
        PWB_STD_MSG(kError, kFile, result, isInput, 0, 0);
    return result;
}

IOReturn ZelkFireWireAudioEngineUserClient::registerBuffer64(IOAudioStream* audioStream,
                                                             mach_vm_address_t sourceBuffer, UInt32 bufSizeInBytes,
                                                             UInt32 bufferSetID)
{
    // The length in frames, through the engine's stream of that id. A stream without channels
    // (MIDI only) has no frame size: it is logged as 0 frames rather than divided by.
    uint32_t frames = 0;
    // The frame count is for the trace alone. Without a stream or an engine it stays 0, and
    // registration goes ahead all the same.
    if (audioStream && audioEngine) {
        // The copy is retained and is released after reading its format. Frames assume 4 bytes per
        // sample: 2 channels give 8 bytes a frame, so a 4096-byte buffer logs 512 frames.
        if (IOAudioStream* stream = audioEngine->copyAudioStreamWithID(audioStream->getStreamID())) {
            const uint32_t bytesPerFrame = stream->getFormat()->fNumChannels * 4;
            frames = bytesPerFrame ? bufSizeInBytes / bytesPerFrame : 0;
            stream->release();
        }
    }
    PWB_STD_MSG(kTrace, kFile, bufSizeInBytes, frames, bufferSetID, 0);
    const IOReturn result = super::registerBuffer64(audioStream, sourceBuffer, bufSizeInBytes, bufferSetID);
    if (result != kIOReturnSuccess)
        PWB_STD_MSG(kError, kFile, result, bufSizeInBytes, bufferSetID, 0);
    return result;
}

IOReturn ZelkFireWireAudioEngineUserClient::unregisterBuffer64(mach_vm_address_t sourceBuffer, UInt32 bufferSetID)
{
    const IOReturn result = super::unregisterBuffer64(sourceBuffer, bufferSetID);
    // A buffer the family cannot find is logged as a warning; any other failure is logged as an
    // error. The result is returned unchanged in both cases.
    if (result == kIOReturnNotFound)
        PWB_STD_MSG(kPWBCatWarning | kPWBCatEngine, kFile, result, bufferSetID, 0, 0);
    else if (result != kIOReturnSuccess)
        PWB_STD_MSG(kError, kFile, result, bufferSetID, 0, 0);
    return result;
}

void ZelkFireWireAudioEngineUserClient::setOnline(bool newOnline)
{
    PWB_STD_MSG(kTrace, kFile, newOnline, 0, 0, 0);
    super::setOnline(newOnline);
}

void ZelkFireWireAudioEngineUserClient::performWatchdogOutput(IOAudioClientBufferSet* clientBufferSet,
                                                              UInt32 generationCount)
{
    // The real-time log variant is used here, unlike the standard one in the neighbouring
    // overrides.
    PWB_RLT_MSG(kTrace, kFile, generationCount, 0, 0, 0);
    super::performWatchdogOutput(clientBufferSet, generationCount);
}

IOReturn ZelkFireWireAudioEngineUserClient::getConnectionID(UInt32* connectionID)
{
    const IOReturn result = super::getConnectionID(connectionID);
    if (result != kIOReturnSuccess)
        PWB_STD_MSG(kError, kFile, result, 0, 0, 0);
    return result;
}

IOReturn ZelkFireWireAudioEngineUserClient::startClient()
{
    retain(); // the connection may close while the engine starts
    const IOReturn result = super::startClient();
    if (result != kIOReturnSuccess)
        PWB_STD_MSG(kError, kFile, result, audioEngine ? audioEngine->getState() : 0xFFFFFFFF, 0, 0);
    // This balances the retain above on both success and failure. If the connection closed
    // meanwhile, this release may drop the last reference, so nothing after it may touch the
    // object.
    release();
    return result;
}

IOReturn ZelkFireWireAudioEngineUserClient::stopClient()
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    return super::stopClient();
}

IOReturn ZelkFireWireAudioEngineUserClient::performClientIO(UInt32 firstSampleFrame, UInt32 loopCount, bool inputIO,
                                                            UInt32 bufferSetID, UInt32 sampleIntervalHi,
                                                            UInt32 sampleIntervalLo)
{
    const IOReturn result =
        super::performClientIO(firstSampleFrame, loopCount, inputIO, bufferSetID, sampleIntervalHi, sampleIntervalLo);
    // Too-new and too-old results are logged as warnings tagged 1 and 2, with first frame, loop
    // count and direction. Any other failure is logged as an error with its code. All three use
    // the real-time log, since this runs on the client's I/O thread.
    if (result == kIOReturnIsoTooNew)
        PWB_RLT_MSG(kPWBCatWarning | kPWBCatEngine, kFile, firstSampleFrame, loopCount, inputIO, 1);
    else if (result == kIOReturnIsoTooOld)
        PWB_RLT_MSG(kPWBCatWarning | kPWBCatEngine, kFile, firstSampleFrame, loopCount, inputIO, 2);
    else if (result != kIOReturnSuccess)
        PWB_RLT_MSG(kError, kFile, result, firstSampleFrame, loopCount, inputIO);
    return result;
}

void ZelkFireWireAudioEngineUserClient::sendFormatChangeNotification(IOAudioStream* audioStream)
{
    // Stream id 0 is logged when no stream is given.
    PWB_STD_MSG(kTrace, kFile, audioStream ? audioStream->getStreamID() : 0, 0, 0, 0);
    super::sendFormatChangeNotification(audioStream);
}

IOReturn ZelkFireWireAudioEngineUserClient::sendNotification(UInt32 notificationType)
{
    PWB_STD_MSG(kTrace, kFile, notificationType, 0, 0, 0);
    return super::sendNotification(notificationType);
}
