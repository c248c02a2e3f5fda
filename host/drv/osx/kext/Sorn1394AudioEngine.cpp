// ZelkFireWireAudioEngine: settings, streams, the clock-source selector, format changes and the
// family operations it only traces. The real-time operations are in Sorn1394AudioEngineIO.cpp.
// Everything here runs on the driver's work loop (the engine's gate).

#include "Sorn1394AudioEngine.h"

#include <IOKit/IOLib.h>
#include <IOKit/audio/IOAudioSelectorControl.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>

#include <cstdio>
#include <cstring>

#include "PWB_DriverLib.h"
#include "Sorn1394AudioEngineUserClient.h"
#include "SornStreamMemory.h"
#include "Sorn1394AudioStream.h"
#include "SornInterfaceDevice.h"
#include "SornUtils.h"

// super stands for IOAudioEngine, so each override below reaches the family's own version through
// it.
#define super IOAudioEngine
OSDefineMetaClassAndStructors(ZelkFireWireAudioEngine, IOAudioEngine)

namespace {

// Each trace names this file and a category mask that combines a severity with the engine
// category, so engine messages can be filtered by level.
constexpr uint32_t kFile = kPWBFileSorn1394AudioEngine;
constexpr uint32_t kTrace = kPWBCatTrace | kPWBCatEngine;
constexpr uint32_t kError = kPWBCatError | kPWBCatEngine;
constexpr uint32_t kWarning = kPWBCatWarning | kPWBCatEngine;

// Terminal types given to the streams in createNewAudioStream: kTerminalInput for every input,
// kTerminalOutput for every output.
constexpr uint32_t kTerminalInput = 0x200;
constexpr uint32_t kTerminalOutput = 0x300;
constexpr uint32_t kStreamNameBytes = 32; // at most 31 characters
// UpdateClockSelector probes selector values 0 to kMaxSelections - 1 when it empties the selector,
// so that range bounds the values it removes.
constexpr SInt32 kMaxSelections = 32;

// Returns false for bit 32 and above, where 1u << bit would be undefined; e.g. MaskHas(0x5, 2) is
// true, MaskHas(0x5, 1) and MaskHas(0x5, 40) are false.
bool MaskHas(uint32_t mask, uint32_t bit)
{
    return bit < 32 && (mask & (1u << bit)) != 0;
}

// Builds the single format each stream offers: signed 24-bit linear PCM, big-endian, low-byte
// aligned and mixable, with the stream's index as the driver tag.
IOAudioStreamFormat StreamFormat(uint32_t channels, uint32_t index)
{
    IOAudioStreamFormat format{};
    format.fNumChannels = channels;
    format.fSampleFormat = kIOAudioStreamSampleFormatLinearPCM;
    format.fNumericRepresentation = kIOAudioStreamNumericRepresentationSignedInt;
    format.fBitDepth = 24;
    format.fBitWidth = 24;
    format.fAlignment = kIOAudioStreamAlignmentLowByte;
    format.fByteOrder = kIOAudioStreamByteOrderBigEndian;
    format.fIsMixable = 1;
    format.fDriverTag = index;
    return format;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Life

bool ZelkFireWireAudioEngine::init(OSDictionary* properties, ZelkFireWire* driver)
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    if (!super::init(properties)) {
        PWB_STD_MSG(kError, kFile, 0, 0, 0, 0);
        return false;
    }
    // The driver pointer is stored without a retain; the settings, selector and stream code below
    // dereference it.
    m_driver = driver;
    return true;
}

bool ZelkFireWireAudioEngine::initHardware(IOService* provider)
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    if (!super::initHardware(provider))
        return false;
    // Starts with no streams and empty buffer sets, so the first CreateStreams finds nothing to
    // free, and takes rate, buffer length and offsets from the driver.
    m_inputStreamCount = m_outputStreamCount = 0;
    m_input = m_output = m_keptInput = m_keptOutput = BufferSet{};
    // Null slots mark streams not made yet: createNewAudioStream builds a new object only for a
    // null slot, and free() skips them.
    std::memset(m_inputStreams, 0, sizeof(m_inputStreams));
    std::memset(m_outputStreams, 0, sizeof(m_outputStreams));
    updateAudioEngineSettings();
    return true;
}

void ZelkFireWireAudioEngine::free()
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    // Clears the driver's pointer to this engine first, so the packet path stops using it before
    // the streams and buffers go.
    if (m_driver && m_driver->Streams().engine == this)
        m_driver->Streams().engine = nullptr;
    // Two calls: the first frees the kept sets and moves the live sets into them, the second frees
    // those, so both generations of buffers are returned.
    FreeStreamBuffers();
    FreeStreamBuffers();
    // Drops the table references, which are the streams' creation references.
    for (ZelkFireWireAudioStream** table : {m_inputStreams, m_outputStreams})
        for (uint32_t i = 0; i < kSornMaxStreams; ++i)
            OSSafeReleaseNULL(table[i]);
    // The selector was added as a default control; it is removed from the engine before the
    // engine's own reference is released.
    if (m_clockSelector) {
        removeDefaultAudioControl(m_clockSelector);
        OSSafeReleaseNULL(m_clockSelector);
    }
    super::free();
}

void ZelkFireWireAudioEngine::stop(IOService* provider)
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    // The packet path stops asking for time stamps before the family lets go of the status.
    if (m_driver && m_driver->Streams().engine == this)
        m_driver->Streams().engine = nullptr;
    super::stop(provider);
}

// ---------------------------------------------------------------------------------------------
// Settings

void ZelkFireWireAudioEngine::updateSampleLatencies()
{
    const uint32_t clock = m_driver->CurrentClock();
    // Output latency gets a base that grows with the clock band: 29 frames up to kClock48k, 59 up
    // to kClock96k, 119 above; e.g. at kClock96k the output latency is 59 plus the driver's extra
    // and master output latencies. Input gets no base.
    const uint32_t base = clock <= krel::sorn::kClock48k ? 29 : clock <= krel::sorn::kClock96k ? 59 : 119;
    setInputSampleLatency(m_driver->InputExtraLatency() + m_driver->m_masterInputLatency);
    setOutputSampleLatency(base + m_driver->OutputExtraLatency() + m_driver->m_masterOutputLatency);
}

void ZelkFireWireAudioEngine::UpdateReportedLatency()
{
    // Recomputes both latencies, then notifies the family so clients read the new values.
    updateSampleLatencies();
    sendNotification(kIOAudioEngineChangeNotification);
}

void ZelkFireWireAudioEngine::updateAudioEngineSettings()
{
    const char* name = m_driver->AudioDeviceName();
    // A null or empty name leaves the current description in place.
    if (name && name[0])
        setDescription(name);
    const uint32_t rate = m_driver->CurrentSampleRate();
    const IOAudioSampleRate sampleRate{rate, 0};
    setSampleRate(&sampleRate);
    // Blocks per packet is the largest number of samples per packet at this rate; the ring length
    // and both offsets are measured in it.
    m_dataBlocksPerPacket = krel::sorn::SamplingRateToSamplesPerFrameMax(rate);
    const SornRingGeometry& geometry = m_driver->Streams().geometry;
    // Ring length in frames = groups × packetsPerGroup × blocks per packet; e.g. 8 groups of 16
    // packets at 8 blocks give 1024 frames.
    m_framesPerBuffer = geometry.groups * geometry.packetsPerGroup * m_dataBlocksPerPacket;
    setNumSampleFramesPerBuffer(m_framesPerBuffer.load());
    // Each offset is a whole number of packets' worth of frames; e.g. 8 blocks per packet with an
    // input factor of 2 gives 16 frames.
    m_inputSampleOffset = m_dataBlocksPerPacket * geometry.inputOffsetFactor;
    m_outputSampleOffset = m_dataBlocksPerPacket * geometry.outputOffsetFactor;
    setInputSampleOffset(m_inputSampleOffset);
    setOutputSampleOffset(m_outputSampleOffset);
    updateSampleLatencies();
    PWB_STD_MSG(kTrace, kFile, rate, m_framesPerBuffer.load(), m_inputSampleOffset, m_outputSampleOffset);
}

// ---------------------------------------------------------------------------------------------
// Clock-source selector

IOReturn ZelkFireWireAudioEngine::ClockSourceChangeHandler(OSObject* target, IOAudioControl*, SInt32 oldValue,
                                                           SInt32 newValue)
{
    // The target is whatever was registered with setValueChangeHandler; if it is not a driver the
    // change is accepted without acting on it.
    ZelkFireWire* driver = OSDynamicCast(ZelkFireWire, target);
    if (!driver)
        return kIOReturnSuccess;
    PWB_STD_MSG(kTrace, kFile, oldValue, newValue, 0, 0);
    // Selector values are adjusted indices (see UpdateClockSelector); RealIndex maps the chosen
    // value back to the driver's sync index under the current capability mask.
    const int32_t sync = krel::sorn::RealIndex(newValue, driver->SyncCapabilities());
    return driver->SetNewClockSyncSource(static_cast<uint32_t>(sync));
}

void ZelkFireWireAudioEngine::UpdateClockSelector()
{
    const uint32_t mask = m_driver->SyncCapabilities();
    const SInt32 current = krel::sorn::AdjustedIndex(static_cast<int32_t>(m_driver->CurrentSync()), mask);
    // The selector is built on the first call only; each later call empties it and refills it from
    // the current capability mask.
    const bool created = m_clockSelector == nullptr;
    if (created) {
        m_clockSelector = IOAudioSelectorControl::create(current, kIOAudioControlChannelIDAll,
                                                         kIOAudioControlChannelNameAll, 0,
                                                         kIOAudioSelectorControlSubTypeClockSource,
                                                         kIOAudioControlUsageInput);
        if (!m_clockSelector) {
            PWB_STD_MSG(kError, kFile, current, mask, 0, 0);
            return;
        }
        // The handler's target is the driver, not the engine; ClockSourceChangeHandler casts it
        // back.
        m_clockSelector->setValueChangeHandler(ClockSourceChangeHandler, m_driver);
    } else {
        // Every existing selection is removed before refilling, so a source no longer in the mask
        // disappears from the list.
        for (SInt32 value = 0; value < kMaxSelections; ++value)
            if (m_clockSelector->valueExists(value))
                m_clockSelector->removeAvailableSelection(value);
    }
    // Only sources whose bit is set in the mask are offered, each under its adjusted index and the
    // driver's name for it.
    for (uint32_t sync = 0; sync < krel::sorn::kSyncCount; ++sync)
        if (MaskHas(mask, sync))
            m_clockSelector->addAvailableSelection(krel::sorn::AdjustedIndex(static_cast<int32_t>(sync), mask),
                                                   m_driver->ClockSourceName(sync));
    if (created) {
        // Added once as a default control; free() removes it again.
        addDefaultAudioControl(m_clockSelector);
    } else if (m_clockSelector->getIntValue() != current) {
        // The source may have changed from elsewhere (the control panel): show the one in use, so
        // that every other source can be chosen. Not a user's choice, so the handler is not run.
        if (OSNumber* value = OSNumber::withNumber(static_cast<unsigned long long>(static_cast<uint32_t>(current)), 32)) {
            m_clockSelector->hardwareValueChanged(value);
            value->release();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Streams

ZelkFireWireAudioStream* ZelkFireWireAudioEngine::createNewAudioStream(IOAudioStreamDirection direction,
                                                                       _SORN_STREAM_STRUCT* record,
                                                                       uint32_t firstChannel, void* buffer,
                                                                       uint32_t size)
{
    const bool input = direction == kIOAudioStreamDirectionInput;
    const uint32_t index = record->index;
    // One object per direction and index, kept across restarts; record->index chooses the slot.
    ZelkFireWireAudioStream** slot = input ? &m_inputStreams[index] : &m_outputStreams[index];
    ZelkFireWireAudioStream* stream = *slot;
    const bool created = stream == nullptr;
    if (stream) {
        // A reused object loses its old formats and takes the new first channel, since the earlier
        // entries' channel counts may have changed.
        stream->clearAvailableFormats();
        stream->resetStartingChannelID(firstChannel);
        stream->setStreamAvailable(true);
    } else {
        char name[kStreamNameBytes];
        // Names count from 1: index 0 gives "Input Stream 1" or "Output Stream 1".
        std::snprintf(name, sizeof(name), "%s Stream %d", input ? "Input" : "Output", static_cast<int>(index + 1));
        stream = OSTypeAlloc(ZelkFireWireAudioStream);
        if (!stream || !stream->initWithAudioEngine(this, direction, firstChannel, name)) {
            PWB_STD_MSG(kError, kFile, direction, index, firstChannel, 0);
            if (stream)
                stream->release();
            return nullptr;
        }
        *slot = stream; // the table's reference is the creation reference
    }

    if (input) {
        // An input stream reads from the ring as its sample buffer; an output stream gets the ring
        // as its mix buffer below.
        stream->setSampleBuffer(buffer, size);
    } else {
        stream->setSampleBuffer(record, 0); // the clip hook's way into the packets: never cleared
        stream->setMixBuffer(buffer, size);
    }
    stream->setTerminalType(input ? kTerminalInput : kTerminalOutput);

    const IOAudioStreamFormat format = StreamFormat(record->audioChannels, index);
    const uint32_t clocks = m_driver->ClockCapabilities();
    // One format entry per supported clock, with the same rate as minimum and maximum; e.g. a mask
    // with three bits set gives three entries of the same format.
    for (uint32_t clock = 0; clock < krel::sorn::kClockCount; ++clock) {
        if (!MaskHas(clocks, clock))
            continue;
        const IOAudioSampleRate rate{krel::sorn::SampleIndexToSampleRate(clock), 0};
        stream->addAvailableFormat(&format, &rate, &rate);
    }
    // A failure here is only traced; the stream is still returned and published.
    if (IOReturn r = stream->setFormat(&format, true); r != kIOReturnSuccess)
        PWB_STD_MSG(kError, kFile, r, direction, index, record->audioChannels);

    // Only a new object is added to the engine; if that fails the slot is cleared and the creation
    // reference dropped, so the table never holds an object the engine lacks.
    if (created && addAudioStream(stream) != kIOReturnSuccess) {
        PWB_STD_MSG(kError, kFile, direction, index, 1, 0);
        *slot = nullptr;
        stream->release();
        return nullptr;
    }
    return stream;
}

bool ZelkFireWireAudioEngine::CreateDirection(IOAudioStreamDirection direction, OSDictionary* names)
{
    const bool input = direction == kIOAudioStreamDirectionInput;
    SornStreams& streams = m_driver->Streams();
    const uint32_t count = input ? m_inputStreamCount : m_outputStreamCount;
    _SORN_STREAM_STRUCT* records = input ? streams.receive : streams.send;
    ZelkFireWireAudioStream** table = input ? m_inputStreams : m_outputStreams;
    BufferSet& buffers = input ? m_input : m_output;
    const uint32_t frames = m_framesPerBuffer.load();

    bool ok = true;
    // After each finished entry built follows the loop index, so a break leaves it at the failing
    // entry; on success it is set to count below.
    uint32_t built = 0; // stream objects from here on carry no audio
    uint32_t firstChannel = 1;
    for (uint32_t i = 0; i < count && i < kSornMaxStreams; ++i, built = i) {
        _SORN_STREAM_STRUCT* record = &records[i];
        const uint32_t channels = record->audioChannels;
        if (channels == 0) {
            // A MIDI-only entry has no audio to publish: no buffer, and its object (if any) is
            // marked unavailable below. Not a failure.
            if (ZelkFireWireAudioStream* stream = table[i]) {
                stream->setStreamAvailable(false);
                stream->setSampleBuffer(nullptr, 0);
                stream->setMixBuffer(nullptr, 0);
                stream->clearAvailableFormats();
            }
            continue;
        }
        // Four bytes per sample per channel; e.g. 1024 frames of 8 channels take 32768 bytes.
        const uint32_t size = frames * channels * 4;
        // Pages of its own, so that the ring is given back to the system when it is freed.
        void* buffer = krel::sorn::StreamMemoryAllocate(size);
        if (!buffer) {
            PWB_STD_MSG(kError, kFile, direction, i, size, 0);
            ok = false;
            break;
        }
        std::memset(buffer, 0, size);
        // Recorded in the live set so FreeStreamBuffers frees it with its size, even if building
        // the stream fails below.
        buffers.buffers[i] = buffer;
        buffers.sizes[i] = size;
        // The receive callbacks already run: they use the buffer once both fields are set.
        SornAtomicStore(record->engineBufferBytes, size);
        SornAtomicStore(record->engineBuffer, buffer);
        if (!createNewAudioStream(direction, record, firstChannel, buffer, size)) {
            ok = false;
            break;
        }

        // Channel names: the device's names of that entry, numbered across the engine from 1.
        const SORN_DEVICE_STRUCT& device = m_driver->DeviceRecord(record->slot);
        const SornChannelNames& entryNames = input ? device.tx[record->entry].names : device.rx[record->entry].names;
        for (uint32_t k = 0; k < channels && names; ++k) {
            // The device reports at most 64 names; channels beyond them get none.
            if (k >= kSORN_MAX_CHANNEL_NAMES)
                break;
            char key[32];
            // Keys number channels across the engine; e.g. after a 2-channel first entry, a
            // 4-channel second one gives InputChannel3 to InputChannel6.
            std::snprintf(key, sizeof(key), input ? "InputChannel%u" : "OutputChannel%u", firstChannel + k);
            if (OSString* text = OSString::withCString(entryNames[k])) {
                names->setObject(key, text);
                text->release();
            }
        }
        // The next entry's channels start after this one's.
        firstChannel += channels;
    }
    if (ok)
        built = count;

    // Objects beyond what this restart built (earlier restarts' streams, or the rest after a
    // failure) carry no audio until a later restart: unavailable and without buffers, so none
    // of them points at a buffer that is about to be freed.
    for (uint32_t i = built; i < kSornMaxStreams; ++i) {
        ZelkFireWireAudioStream* stream = table[i];
        if (!stream)
            continue;
        stream->setStreamAvailable(false);
        stream->setSampleBuffer(nullptr, 0);
        stream->setMixBuffer(nullptr, 0);
        stream->clearAvailableFormats();
    }
    return ok;
}

void ZelkFireWireAudioEngine::CreateStreams()
{
    PWB_STD_MSG(kTrace, kFile, m_driver->m_enginePausedByStop, getState(), 0, 0);
    // One pause, balanced by the resume at the end: StopStreaming's when it found the engine
    // running, or this one.
    if (!m_driver->m_enginePausedByStop)
        pauseAudioEngine();

    // Settings first, so the ring length used for the new buffers matches the current rate.
    updateAudioEngineSettings();
    UpdateClockSelector();

    // A restart that did not pass StopStreaming (the first one, or one after a failed restart)
    // still finds the previous buffers here.
    for (uint32_t i = 0; i < kSornMaxStreams; ++i) {
        if (m_input.buffers[i] || m_output.buffers[i]) {
            FreeStreamBuffers();
            break;
        }
    }

    SornStreams& streams = m_driver->Streams();
    // Counts are taken from the driver for this restart only.
    m_outputStreamCount = streams.sendCount;
    m_inputStreamCount = streams.receiveCount;
    // A null dictionary only skips the channel names; the streams are still built.
    OSDictionary* names = OSDictionary::withCapacity(64);

    bool ok = CreateDirection(kIOAudioStreamDirectionInput, names);
    // An input failure zeroes the output count, so the output pass only clears the output objects.
    if (!ok)
        m_outputStreamCount = 0; // a failure among the inputs leaves every output absent
    // CreateDirection is evaluated before ok, so the output pass runs even after an input failure;
    // the && keeps that failure.
    ok = CreateDirection(kIOAudioStreamDirectionOutput, names) && ok;
    // Names are published only when both directions succeeded.
    if (ok && names)
        setProperty("IOAudioEngineChannelNames", names);
    if (names)
        names->release();
    updateChannelNumbers();
    // Turns the erase head back on; RemoveStreams turned it off.
    setRunEraseHead(true);

    // Always, even after a failure: the engine must not stay paused and in a configuration
    // change until the next restart.
    resumeAudioEngine();
    completeConfigurationChange();
}

void ZelkFireWireAudioEngine::RemoveStreams()
{
    PWB_STD_MSG(kTrace, kFile, getState(), 0, 0, 0);
    // Erase head off and a configuration change opened before the buffers leave use; CreateStreams
    // completes the change.
    setRunEraseHead(false);
    beginConfigurationChange();
    // The buffers are only moved to the kept sets here, as stream objects may still name them.
    FreeStreamBuffers();
}

// Frees each buffer with the size recorded for it and clears every entry, so a second call on the
// same set frees nothing.
void ZelkFireWireAudioEngine::FreeBufferSet(BufferSet& set)
{
    for (uint32_t i = 0; i < kSornMaxStreams; ++i) {
        if (set.buffers[i])
            krel::sorn::StreamMemoryFree(set.buffers[i], set.sizes[i]);
        set.buffers[i] = nullptr;
        set.sizes[i] = 0;
    }
}

void ZelkFireWireAudioEngine::FreeStreamBuffers()
{
    // Buffers are freed one call after they go out of use: a stream object may still name them
    // until the next CreateStreams gives it new ones.
    FreeBufferSet(m_keptInput);
    FreeBufferSet(m_keptOutput);
    // E.g. buffers made in one CreateStreams become kept at the next RemoveStreams and are freed
    // at the RemoveStreams after that.
    m_keptInput = m_input;
    m_keptOutput = m_output;
    m_input = BufferSet{};
    m_output = BufferSet{};
}

// ---------------------------------------------------------------------------------------------
// Format changes (the engine's gate, with the engine paused by the family)

IOReturn ZelkFireWireAudioEngine::performFormatChange(IOAudioStream* audioStream, const IOAudioStreamFormat* newFormat,
                                                      const IOAudioSampleRate* newSampleRate)
{
    PWB_STD_MSG(kTrace, kFile, newFormat ? newFormat->fNumChannels : 0, newSampleRate ? newSampleRate->whole : 0,
                0, 0);
    // A format-only change for a known stream must keep that stream's channel count; rate changes
    // are handled below.
    if (newFormat && !newSampleRate && audioStream) {
        // The channel count is the device's: only the format of the driver stream behind the
        // audio stream is acceptable.
        const bool input = audioStream->getDirection() == kIOAudioStreamDirectionInput;
        const SornStreams& streams = m_driver->Streams();
        const _SORN_STREAM_STRUCT* record = nullptr;
        // The driver entry is found by the stream's position in the table, which matches its index
        // among the driver's entries.
        for (uint32_t i = 0; i < kSornMaxStreams && !record; ++i)
            if ((input ? m_inputStreams[i] : m_outputStreams[i]) == audioStream)
                record = input ? &streams.receive[i] : &streams.send[i];
        // E.g. a stream over an 8-channel entry rejects a 2-channel format; a stream not in the
        // table is rejected too.
        if (!record || newFormat->fNumChannels != record->audioChannels) {
            PWB_STD_MSG(kWarning, kFile, newFormat->fNumChannels, record ? record->audioChannels : 0, input, 0);
            return kIOReturnBadArgument;
        }
    }

    // A request for the rate already in use does nothing.
    if (newSampleRate && newSampleRate->whole != m_driver->CurrentSampleRate()) {
        const uint32_t clock = krel::sorn::SampleRateToIndex(newSampleRate->whole);
        // Only a rate whose clock bit is in the capability mask is stored as the request.
        if (MaskHas(m_driver->ClockCapabilities(), clock)) {
            m_driver->m_requestedClock = clock;
            m_driver->m_requestedSampleRate = krel::sorn::SampleIndexToSampleRate(clock);
            // The interface is marked not ready, then clients are told the device and its
            // configuration changed.
            m_driver->m_interfaceReady->store(0);
            m_driver->NotifyClientsOfEvent(krel::sorn::kBusNotificationDeviceChanged);
            m_driver->NotifyClientsOfEvent(krel::sorn::kBusNotificationConfigChanged);
        } else {
            PWB_STD_MSG(kWarning, kFile, newSampleRate->whole, m_driver->ClockCapabilities(), 0, 0);
        }
        // The new rate takes effect with the restart; one the master lacks restarts unchanged.
        m_driver->RequestStreamingRestart(true);
    }
    // Success is returned for a rejected rate as well; the restart above still runs.
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------
// User clients

IOReturn ZelkFireWireAudioEngine::createUserClient(task_t task, void* securityID, UInt32 type,
                                                   IOAudioEngineUserClient** newUserClient)
{
    // The overload without properties forwards with null properties.
    return createUserClient(task, securityID, type, newUserClient, nullptr);
}

IOReturn ZelkFireWireAudioEngine::createUserClient(task_t task, void* securityID, UInt32 type,
                                                   IOAudioEngineUserClient** newUserClient, OSDictionary* properties)
{
    PWB_STD_MSG(kTrace, kFile, type, 0, 0, 0);
    if (!newUserClient)
        return kIOReturnBadArgument;
    *newUserClient = properties
        ? ZelkFireWireAudioEngineUserClient::withAudioEngine(this, task, securityID, type, properties)
        : ZelkFireWireAudioEngineUserClient::withAudioEngine(this, task, securityID, type);
    // A null client is reported as a lack of memory.
    return *newUserClient ? kIOReturnSuccess : kIOReturnNoMemory;
}

// ---------------------------------------------------------------------------------------------
// Family operations the engine only traces

bool ZelkFireWireAudioEngine::willTerminate(IOService* provider, IOOptionBits options)
{
    // This override and the ones below only trace and forward, so the family's behaviour is
    // unchanged.
    PWB_STD_MSG(kTrace, kFile, options, 0, 0, 0);
    return super::willTerminate(provider, options);
}

bool ZelkFireWireAudioEngine::terminate(IOOptionBits options)
{
    PWB_STD_MSG(kTrace, kFile, options, 0, 0, 0);
    return super::terminate(options);
}

void ZelkFireWireAudioEngine::detach(IOService* provider)
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::detach(provider);
}

IOReturn ZelkFireWireAudioEngine::message(UInt32 type, IOService* provider, void* argument)
{
    PWB_STD_MSG(kTrace, kFile, type, 0, 0, 0);
    return super::message(type, provider, argument);
}

IOReturn ZelkFireWireAudioEngine::addUserClient(IOAudioEngineUserClient* userClient)
{
    PWB_STD_MSG(kTrace, kFile, reinterpret_cast<intptr_t>(userClient), 0, 0, 0);
    return super::addUserClient(userClient);
}

IOReturn ZelkFireWireAudioEngine::removeUserClient(IOAudioEngineUserClient* userClient)
{
    PWB_STD_MSG(kTrace, kFile, reinterpret_cast<intptr_t>(userClient), 0, 0, 0);
    return super::removeUserClient(userClient);
}

void ZelkFireWireAudioEngine::detachUserClients()
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::detachUserClients();
}

void ZelkFireWireAudioEngine::clientClosed(IOAudioEngineUserClient* userClient)
{
    PWB_STD_MSG(kTrace, kFile, reinterpret_cast<intptr_t>(userClient), 0, 0, 0);
    super::clientClosed(userClient);
}

IOReturn ZelkFireWireAudioEngine::startClient(IOAudioEngineUserClient* userClient)
{
    PWB_STD_MSG(kTrace, kFile, reinterpret_cast<intptr_t>(userClient), getState(), 0, 0);
    return super::startClient(userClient);
}

IOReturn ZelkFireWireAudioEngine::stopClient(IOAudioEngineUserClient* userClient)
{
    PWB_STD_MSG(kTrace, kFile, reinterpret_cast<intptr_t>(userClient), getState(), 0, 0);
    return super::stopClient(userClient);
}

IOReturn ZelkFireWireAudioEngine::incrementActiveUserClients()
{
    PWB_STD_MSG(kTrace, kFile, getNumActiveUserClients(), 0, 0, 0);
    return super::incrementActiveUserClients();
}

IOReturn ZelkFireWireAudioEngine::decrementActiveUserClients()
{
    PWB_STD_MSG(kTrace, kFile, getNumActiveUserClients(), 0, 0, 0);
    return super::decrementActiveUserClients();
}

IOReturn ZelkFireWireAudioEngine::startAudioEngine()
{
    PWB_STD_MSG(kTrace, kFile, getState(), 0, 0, 0);
    return super::startAudioEngine();
}

IOReturn ZelkFireWireAudioEngine::stopAudioEngine()
{
    PWB_STD_MSG(kTrace, kFile, getState(), 0, 0, 0);
    return super::stopAudioEngine();
}

IOReturn ZelkFireWireAudioEngine::pauseAudioEngine()
{
    // The pause count is traced, so the pause and resume pair in CreateStreams can be followed in
    // the log.
    PWB_STD_MSG(kTrace, kFile, getState(), getPauseCount(), 0, 0);
    return super::pauseAudioEngine();
}

IOReturn ZelkFireWireAudioEngine::resumeAudioEngine()
{
    PWB_STD_MSG(kTrace, kFile, getState(), getPauseCount(), 0, 0);
    return super::resumeAudioEngine();
}

IOAudioEngineState ZelkFireWireAudioEngine::getState() const
{
    // Forwards without a trace; the other traces call it for their arguments.
    return super::getState();
}

void ZelkFireWireAudioEngine::setState(IOAudioEngineState newState)
{
    PWB_STD_MSG(kTrace, kFile, getState(), newState, 0, 0);
    super::setState(newState);
}

void ZelkFireWireAudioEngine::beginConfigurationChange()
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::beginConfigurationChange();
}

void ZelkFireWireAudioEngine::completeConfigurationChange()
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::completeConfigurationChange();
}

void ZelkFireWireAudioEngine::cancelConfigurationChange()
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::cancelConfigurationChange();
}

void ZelkFireWireAudioEngine::setSampleRate(const IOAudioSampleRate* newSampleRate)
{
    PWB_STD_MSG(kTrace, kFile, newSampleRate ? newSampleRate->whole : 0, 0, 0, 0);
    super::setSampleRate(newSampleRate);
}

const IOAudioSampleRate* ZelkFireWireAudioEngine::getSampleRate()
{
    return super::getSampleRate();
}

void ZelkFireWireAudioEngine::detachAudioStreams()
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::detachAudioStreams();
}

void ZelkFireWireAudioEngine::sendFormatChangeNotification(IOAudioStream* audioStream)
{
    PWB_STD_MSG(kTrace, kFile, audioStream ? audioStream->getStreamID() : 0, 0, 0, 0);
    super::sendFormatChangeNotification(audioStream);
}

void ZelkFireWireAudioEngine::sendNotification(UInt32 notificationType)
{
    PWB_STD_MSG(kTrace, kFile, notificationType, 0, 0, 0);
    super::sendNotification(notificationType);
}

void ZelkFireWireAudioEngine::clearAllSampleBuffers()
{
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::clearAllSampleBuffers();
}

void ZelkFireWireAudioEngine::InputRecordedThrough(uint32_t ringFrame)
{
    UInt32 loopCount = 0;
    AbsoluteTime loopTime = 0;
    getLoopCountAndTimeStamp(&loopCount, &loopTime);
    // Makes the ring position absolute: loops × ring frames + frame; e.g. loop 3, 1024-frame ring
    // and frame 100 store 3172. Release pairs with the acquire in isInputRecordedThrough.
    m_inputRecorded.store(uint64_t(loopCount) * FramesPerBuffer() + ringFrame, std::memory_order_release);
}

bool ZelkFireWireAudioEngine::isInputRecordedThrough(uint64_t absoluteEndFrame)
{
    // A stretch is ready once its end is at or before the recorded mark; e.g. with mark 3172 an
    // end of 3172 passes and 3173 does not.
    return absoluteEndFrame <= m_inputRecorded.load(std::memory_order_acquire);
}

IOAudioEngine::OutputReach ZelkFireWireAudioEngine::reachOfOutput(uint64_t absoluteFirstFrame,
                                                                  uint64_t absoluteEndFrame)
{
    // The clip writes straight into the send packets: a stretch whose packets went out, or are
    // not made yet, would land in other packets and be heard out of place.
    if (!m_driver)
        return OutputReach::kWritable;
    // Maps the driver's range check onto the family's answers; kGone becomes kTaken.
    switch (m_driver->Streams().CheckOutputRange(int64_t(absoluteFirstFrame), int64_t(absoluteEndFrame))) {
    case SornOutputRange::kWritable:
        break;
    case SornOutputRange::kUnheard:
        return OutputReach::kUnheard;
    case SornOutputRange::kGone:
        return OutputReach::kTaken;
    case SornOutputRange::kNotYet:
        return OutputReach::kNotYet;
    }
    return OutputReach::kWritable;
}

void ZelkFireWireAudioEngine::resetStatusBuffer()
{
    // The mark goes back to 0 with the family's status, so positions counted from the old loop
    // count do not pass as recorded after the reset.
    m_inputRecorded.store(0, std::memory_order_release);
    PWB_STD_MSG(kTrace, kFile, 0, 0, 0, 0);
    super::resetStatusBuffer();
}
