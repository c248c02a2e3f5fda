/*
 * Models one direction of an engine's audio: its format, the formats it offers with their rate
 * ranges, a sample buffer and a float mix buffer. A format change runs on the engine's gate. It is
 * checked against the offered list, handed to the engine's driver while the engine is paused, then
 * stored, and the mix-frame tags are resized to match. processOutputSamples adds client output
 * into the mix buffer, using one tag per frame to tell a loop's first writer from later ones, and
 * has the engine clip each piece into the sample buffer. readInputSamples has the engine convert
 * from the sample buffer. Both wrap at the engine's frames per buffer.
 */
#include <IOKit/audio/IOAudioStream.h>

#include <IOKit/audio/IOAudioEngine.h>

#include <algorithm>
#include <cstring>

OSDefineMetaClassAndStructors(IOAudioStream, IOService)

namespace {

// Two formats match only when all nine fields are equal; the rate is compared separately.
bool same_format(const IOAudioStreamFormat& a, const IOAudioStreamFormat& b)
{
    return a.fNumChannels == b.fNumChannels && a.fSampleFormat == b.fSampleFormat
           && a.fNumericRepresentation == b.fNumericRepresentation && a.fBitDepth == b.fBitDepth
           && a.fBitWidth == b.fBitWidth && a.fAlignment == b.fAlignment && a.fByteOrder == b.fByteOrder
           && a.fIsMixable == b.fIsMixable && a.fDriverTag == b.fDriverTag;
}

uint64_t rate_value(const IOAudioSampleRate& rate)
{
    // Puts whole in the high 32 bits and fraction in the low 32 bits, so comparing the results
    // orders rates by whole part, then by fraction: 44100 with any fraction is below 48000 with
    // fraction 0.
    return (uint64_t(rate.whole) << 32) | rate.fraction;
}

} // namespace

bool IOAudioStream::initWithAudioEngine(IOAudioEngine* engine, IOAudioStreamDirection streamDirection,
                                        UInt32 startChannelID, const char* streamDescription,
                                        OSDictionary* properties)
{
    // Initialisation fails when the engine is null; the properties mirror the fields set here.
    if (!engine || !IOService::init(properties))
        return false;
    audioEngine = engine;
    direction = streamDirection;
    startingChannelID = startChannelID;
    setProperty(kIOAudioStreamDirectionKey, static_cast<unsigned long long>(streamDirection), 32);
    setProperty(kIOAudioStreamStartingChannelIDKey, startChannelID, 32);
    setProperty(kIOAudioStreamAvailableKey, true);
    if (streamDescription)
        setProperty(kIOAudioStreamDescriptionKey, streamDescription);
    return true;
}

void IOAudioStream::free()
{
    IOService::free();
}

void IOAudioStream::stop(IOService* provider)
{
    IOService::stop(provider);
}

bool IOAudioStream::terminate(IOOptionBits options)
{
    return IOService::terminate(options);
}

void IOAudioStream::setTerminalType(UInt32 type)
{
    terminalType = type;
    setProperty(kIOAudioStreamTerminalTypeKey, type, 32);
}

void IOAudioStream::setSampleBuffer(void* buffer, UInt32 size)
{
    lockStreamForIO();
    sampleBuffer = buffer;
    // A null buffer records size 0, so clearSampleBuffer skips it rather than using a stale size.
    sampleBufferSize = buffer ? size : 0;
    unlockStreamForIO();
}

void IOAudioStream::setMixBuffer(void* buffer, UInt32 size)
{
    lockStreamForIO();
    mixBuffer = buffer;
    mixBufferSize = buffer ? size : 0;
    // The tag count depends on the mix buffer's size, so it is recomputed along with the buffer,
    // inside the same lock.
    sizeMixFrameTags();
    unlockStreamForIO();
}

void IOAudioStream::sizeMixFrameTags()
{
    // One tag per mix frame of fNumChannels floats: a 4096-byte buffer with 2 channels gives
    // 8-byte frames and 512 tags. No buffer, or 0 channels, gives no tags.
    const size_t frameBytes = size_t(format.fNumChannels) * sizeof(float);
    m_mixFrameTags.assign(mixBuffer && frameBytes ? mixBufferSize / frameBytes : 0, 0);
}

void IOAudioStream::clearSampleBuffer()
{
    if (sampleBuffer && sampleBufferSize)
        std::memset(sampleBuffer, 0, sampleBufferSize);
    if (mixBuffer && mixBufferSize)
        std::memset(mixBuffer, 0, mixBufferSize);
}

// ---- formats ------------------------------------------------------------------------------------

void IOAudioStream::addAvailableFormat(const IOAudioStreamFormat* newFormat, const IOAudioSampleRate* minRate,
                                       const IOAudioSampleRate* maxRate, const AudioIOFunction*, UInt32)
{
    // A missing format or a missing bound is ignored without notice. Duplicate entries are kept,
    // and validateFormat treats both bounds as inclusive.
    if (!newFormat || !minRate || !maxRate)
        return;
    std::lock_guard guard(m_formatsLock);
    m_availableFormats.push_back(AvailableFormat{*newFormat, *minRate, *maxRate});
}

void IOAudioStream::clearAvailableFormats()
{
    std::lock_guard guard(m_formatsLock);
    m_availableFormats.clear();
}

UInt32 IOAudioStream::getNumAvailableFormats() const
{
    std::lock_guard guard(m_formatsLock);
    return static_cast<UInt32>(m_availableFormats.size());
}

bool IOAudioStream::validateFormat(const IOAudioStreamFormat* candidate, const IOAudioSampleRate* rate) const
{
    if (!candidate)
        return false;
    std::lock_guard guard(m_formatsLock);
    return std::any_of(m_availableFormats.begin(), m_availableFormats.end(), [&](const AvailableFormat& offered) {
        if (!same_format(offered.format, *candidate))
            return false;
        // A null rate accepts the format at any rate; otherwise the rate must lie within this
        // entry's bounds, ends included.
        return !rate
               || (rate_value(*rate) >= rate_value(offered.minRate) && rate_value(*rate) <= rate_value(offered.maxRate));
    });
}

IOReturn IOAudioStream::setFormat(const IOAudioStreamFormat* newFormat, bool callDriver)
{
    return setFormat(newFormat, nullptr, callDriver);
}

IOReturn IOAudioStream::setFormat(const IOAudioStreamFormat* newFormat, const IOAudioSampleRate* newSampleRate,
                                  bool callDriver)
{
    if (!newFormat)
        return kIOReturnBadArgument;
    // Without an engine there is no gate, so the action runs on the calling thread. callDriver is
    // passed by address because action arguments are pointers.
    if (!audioEngine)
        return setFormatAction(this, const_cast<IOAudioStreamFormat*>(newFormat),
                               const_cast<IOAudioSampleRate*>(newSampleRate), &callDriver, nullptr);
    return audioEngine->runOnGate(&IOAudioStream::setFormatAction, this, const_cast<IOAudioStreamFormat*>(newFormat),
                                  const_cast<IOAudioSampleRate*>(newSampleRate), &callDriver);
}

IOReturn IOAudioStream::setFormatAction(OSObject* target, void* arg0, void* arg1, void* arg2, void*)
{
    auto* stream = static_cast<IOAudioStream*>(target);
    const auto* newFormat = static_cast<const IOAudioStreamFormat*>(arg0);
    const auto* newSampleRate = static_cast<const IOAudioSampleRate*>(arg1);
    const bool callDriver = *static_cast<const bool*>(arg2);
    IOAudioEngine* engine = stream->audioEngine;

    // Validation comes first, so a format that is not offered reaches neither the driver nor the
    // stream.
    if (!stream->validateFormat(newFormat, newSampleRate))
        return kIOReturnBadArgument;
    if (callDriver && engine) {
        // The driver changes the hardware while the engine is paused. If it fails, the engine is
        // still resumed and the stream keeps its old format.
        engine->pauseAudioEngine();
        IOReturn result = engine->performFormatChange(stream, newFormat, newSampleRate);
        engine->resumeAudioEngine();
        if (result != kIOReturnSuccess)
            return result;
    }
    // Read before the store, so that a change in channel count can be detected below.
    const UInt32 oldChannels = stream->format.fNumChannels;
    // The format and the tag count change together inside the I/O lock, because the tags are sized
    // from the channel count.
    stream->lockStreamForIO();
    stream->format = *newFormat;
    stream->sizeMixFrameTags();
    stream->unlockStreamForIO();
    stream->setProperty(kIOAudioStreamNumChannelsKey, newFormat->fNumChannels, 32);
    if (!engine)
        return kIOReturnSuccess;
    // Channel numbering is redone only when the channel count changes, and the engine's rate is
    // set only when a rate was given.
    if (oldChannels != newFormat->fNumChannels)
        engine->updateChannelNumbers();
    if (newSampleRate)
        engine->setSampleRate(newSampleRate);
    // Listeners are notified after every stored change, including one that sets the same format
    // again.
    engine->sendFormatChangeNotification(stream);
    return kIOReturnSuccess;
}

void IOAudioStream::setStreamAvailable(bool available)
{
    streamAvailable = available;
    setProperty(kIOAudioStreamAvailableKey, available);
}

// ---- I/O ----------------------------------------------------------------------------------------

IOReturn IOAudioStream::processOutputSamples(const float* clientBuffer, UInt32 firstSampleFrame, UInt32 loopCount,
                                             UInt32 numSampleFrames)
{
    if (!clientBuffer || !audioEngine)
        return kIOReturnBadArgument;
    // m_ioLock serialises output mixing, so two callers adding into the same frame do not
    // interleave.
    std::lock_guard guard(m_ioLock);
    if (audioEngine->getState() != kIOAudioEngineRunning)
        return kIOReturnOffline;
    const UInt32 frames = audioEngine->getNumSampleFramesPerBuffer();
    const UInt32 channels = format.fNumChannels;
    if (!mixBuffer || channels == 0 || frames == 0)
        return kIOReturnNotReady;
    // firstSampleFrame must lie inside the buffer and at most one buffer's worth may be written,
    // so a call wraps at most once. frames must not exceed the tag count, which also keeps writes
    // within the mix buffer.
    if (firstSampleFrame >= frames || numSampleFrames > frames || frames > m_mixFrameTags.size())
        return kIOReturnBadArgument;

    // The erase head zeroes the frames the hardware has played, but only when its timer comes in
    // time: a frame's tag, not the erase head, says whether it holds this loop's output yet.
    const uint64_t run = uint64_t(audioEngine->getStartCount()) << 32;
    auto* mixed = static_cast<float*>(mixBuffer);
    UInt32 done = 0;
    UInt32 frame = firstSampleFrame;
    // A tag holds the engine's start count in its high 32 bits and the loop in its low 32 bits, so
    // a tag left from an earlier run never matches.
    uint64_t tag = run | loopCount;
    IOReturn result = kIOReturnSuccess;
    while (done < numSampleFrames) {
        const UInt32 piece = std::min(numSampleFrames - done, frames - frame);
        for (UInt32 f = 0; f < piece; ++f) {
            float* to = mixed + size_t(frame + f) * channels;
            const float* from = clientBuffer + size_t(done + f) * channels;
            // The first write of this loop to a frame replaces whatever the frame held; later
            // writes in the same loop add to it.
            if (m_mixFrameTags[frame + f] == tag) {
                for (UInt32 k = 0; k < channels; ++k)
                    to[k] += from[k];
            } else {
                std::memcpy(to, from, channels * sizeof(float));
                m_mixFrameTags[frame + f] = tag;
            }
        }
        // Each piece is clipped into the sample buffer right after it is mixed. The first error is
        // kept, and later pieces are still mixed.
        IOReturn clipped = audioEngine->clipOutputSamples(mixBuffer, sampleBuffer, frame, piece, &format, this);
        if (clipped != kIOReturnSuccess && result == kIOReturnSuccess)
            result = clipped;
        done += piece;
        frame = 0;
        // After the wrap, the rest goes to frame 0 in the next loop. With 512 frames, a first
        // frame of 500 and a count of 20, frames 500 to 511 are tagged loopCount and frames 0 to 7
        // are tagged loopCount + 1.
        tag = run | UInt32(loopCount + 1);
    }
    return result;
}

IOReturn IOAudioStream::readInputSamples(float* clientBuffer, UInt32 firstSampleFrame, UInt32 numSampleFrames)
{
    if (!clientBuffer || !audioEngine)
        return kIOReturnBadArgument;
    std::lock_guard guard(m_ioLock);
    if (audioEngine->getState() != kIOAudioEngineRunning)
        return kIOReturnOffline;
    const UInt32 frames = audioEngine->getNumSampleFramesPerBuffer();
    const UInt32 channels = format.fNumChannels;
    if (channels == 0 || frames == 0)
        return kIOReturnNotReady;
    // Same bounds as for output, so a read also wraps at most once.
    if (firstSampleFrame >= frames || numSampleFrames > frames)
        return kIOReturnBadArgument;

    UInt32 done = 0;
    UInt32 frame = firstSampleFrame;
    IOReturn result = kIOReturnSuccess;
    while (done < numSampleFrames) {
        const UInt32 piece = std::min(numSampleFrames - done, frames - frame);
        // Each piece lands in the client buffer after the frames already done, at an offset of
        // done * channels floats.
        IOReturn converted = audioEngine->convertInputSamples(sampleBuffer, clientBuffer + size_t(done) * channels,
                                                              frame, piece, &format, this);
        if (converted != kIOReturnSuccess && result == kIOReturnSuccess)
            result = converted;
        done += piece;
        frame = 0;
    }
    return result;
}
