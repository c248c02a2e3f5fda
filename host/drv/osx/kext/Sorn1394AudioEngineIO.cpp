// ZelkFireWireAudioEngine: the real-time side. getCurrentSampleFrame, clip, convert and erase run
// on the family's I/O threads (erase and the position also on the engine timer, on the work
// loop); start and stop under the engine's gate; TakeTimeStamp in the isochronous callbacks.
// Nothing here allocates, blocks or logs unguarded.

#include "Sorn1394AudioEngine.h"

#include <IOKit/audio/IOAudioStream.h>

#include <cstring>

#include "PWB_DriverLib.h"
#include "Sorn1394AudioClip.h"
#include "SornInterfaceDevice.h"

namespace {

constexpr uint32_t kFile = kPWBFileSorn1394AudioEngine;
constexpr uint32_t kCIPHeaderBytes = 8;

} // namespace

void ZelkFireWireAudioEngine::TakeTimeStamp(bool incrementLoopCount, uint64_t uptime_ns)
{
    AbsoluteTime time = uptime_ns; // 1 absolute-time unit = 1 ns
    takeTimeStamp(incrementLoopCount, &time);
}

UInt32 ZelkFireWireAudioEngine::getCurrentSampleFrame()
{
    const SornStreams& streams = m_driver->Streams();
    const _SORN_STREAM_STRUCT& first = streams.receive[0];
    const uint32_t channels = SornAtomicLoad(first.audioChannels);
    if (channels == 0) {
        PWB_RLT_MSG(kPWBCatWarning | kPWBCatEngine, kFile, streams.receiveCount, 0, 0, 0);
        return 0;
    }
    const uint32_t frames = m_framesPerBuffer.load(std::memory_order_relaxed);
    int64_t frame = int64_t(SornAtomicLoad(first.samplePosition) / channels) - int64_t(m_outputSampleOffset);
    if (frame < 0)
        frame += frames;
    return static_cast<UInt32>(frame);
}

void ZelkFireWireAudioEngine::ZeroSendPayloads()
{
    SornStreams& streams = m_driver->Streams();
    for (uint32_t i = 0; i < streams.sendCount && i < kSornMaxStreams; ++i) {
        const _SORN_STREAM_STRUCT& s = streams.send[i];
        if (!s.payloadAddresses || s.audioChannels == 0)
            continue;
        // The wire layout: in dual-wire mode a packet holds half the blocks, each with two frames
        // of every channel. Only audio quadlets: the MIDI quadlet of a block already carries
        // bytes taken from the rings, and the CIP header belongs to the packet path.
        const uint32_t blockQuadlets = s.cip[1];
        const uint32_t audioQuadlets = s.dualWire ? 2 * s.audioChannels : s.audioChannels;
        const uint32_t blocks = s.blocksPerPacket;
        if (audioQuadlets > blockQuadlets)
            continue;
        for (uint32_t position = 0; position < s.slotCount; ++position) {
            // A position no data packet has taken since streaming started has no payload.
            uint8_t* payload = s.payloadAddresses[position];
            if (!payload)
                continue;
            for (uint32_t b = 0; b < blocks; ++b)
                std::memset(payload + kCIPHeaderBytes + size_t(b) * blockQuadlets * 4, 0, size_t(audioQuadlets) * 4);
        }
    }
}

IOReturn ZelkFireWireAudioEngine::performAudioEngineStart()
{
    PWB_STD_MSG(kPWBCatTrace | kPWBCatEngine, kFile, getState(), 0, 0, 0);
    setRunEraseHead(true);
    for (uint32_t i = 0; i < kSornMaxStreams; ++i) {
        if (m_input.buffers[i])
            std::memset(m_input.buffers[i], 0, m_input.sizes[i]);
        if (m_output.buffers[i])
            std::memset(m_output.buffers[i], 0, m_output.sizes[i]);
    }
    SornStreams& streams = m_driver->Streams();
    for (uint32_t i = 0; i < streams.receiveCount && i < kSornMaxStreams; ++i)
        SornAtomicStore(streams.receive[i].samplePosition, 0u);
    for (uint32_t i = 0; i < streams.sendCount && i < kSornMaxStreams; ++i) {
        SornAtomicStore(streams.send[i].samplePosition, 0u);
        SornAtomicStore(streams.send[i].sampleOffset, 0u);
    }
    ZeroSendPayloads();
    SornAtomicStore(streams.syt.engineReferenceTime, kSornNoTime);
    if (streams.engineRunning.load())
        PWB_STD_MSG(kPWBCatWarning | kPWBCatEngine, kFile, 0, 0, 0, 0);
    m_driver->m_engineRunning = true;
    streams.engineRunning.store(true, std::memory_order_release);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireAudioEngine::performAudioEngineStop()
{
    PWB_STD_MSG(kPWBCatTrace | kPWBCatEngine, kFile, getState(), 0, 0, 0);
    SornStreams& streams = m_driver->Streams();
    m_driver->m_engineRunning = false;
    streams.engineRunning.store(false, std::memory_order_release);
    SornAtomicStore(streams.syt.engineReferenceTime, kSornNoTime);
    ZeroSendPayloads();
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireAudioEngine::eraseOutputSamples(const void* mixBuf, void*, UInt32 firstSampleFrame,
                                                     UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                                     IOAudioStream* audioStream)
{
    // Only the mix buffer: an output stream's sample buffer is the driver's send record.
    if (!mixBuf || !streamFormat)
        return kIOReturnSuccess;
    const size_t frameBytes = size_t(streamFormat->fNumChannels) * sizeof(float);
    const size_t begin = size_t(firstSampleFrame) * frameBytes;
    size_t length = size_t(numSampleFrames) * frameBytes;
    const size_t limit = audioStream ? audioStream->getMixBufferSize() : 0;
    if (limit) {
        if (begin >= limit)
            return kIOReturnSuccess;
        if (length > limit - begin)
            length = limit - begin;
    }
    std::memset(const_cast<uint8_t*>(static_cast<const uint8_t*>(mixBuf)) + begin, 0, length);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireAudioEngine::clipOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame,
                                                    UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                                    IOAudioStream*)
{
    const _SORN_STREAM_STRUCT* record = static_cast<const _SORN_STREAM_STRUCT*>(sampleBuf);
    const uint32_t frames = m_framesPerBuffer.load(std::memory_order_relaxed);
    krel::sorn::CLIP_SEND_STREAM view{};
    const krel::sorn::CLIP_SEND_STREAM* stream = nullptr;
    if (record && mixBuf && streamFormat) {
        view.payload_addresses = record->payloadAddresses;
        view.slot_count = record->slotCount;
        view.position_mark = SornAtomicLoad(record->positionMark);
        view.sample_offset = SornAtomicLoad(record->sampleOffset);
        view.frames_per_buffer = frames;
        view.frames_per_packet = record->maxDataBlocks;
        view.block_quadlets = record->cip[1];
        view.channels = streamFormat->fNumChannels;
        view.dual_wire = record->dualWire != 0;
        // A record without packets (streams torn down), or one that does not match the engine's
        // ring or the format, is not written to.
        const uint32_t audioQuadlets = view.dual_wire ? 2 * view.channels : view.channels;
        view.aligned = SornAtomicLoad(record->alignedWithEngine) != 0 && view.payload_addresses
            && view.slot_count && frames && view.frames_per_packet && frames % view.frames_per_packet == 0
            && view.channels == record->audioChannels && audioQuadlets <= view.block_quadlets
            && firstSampleFrame < frames && numSampleFrames <= frames - firstSampleFrame
            && (!view.dual_wire || view.frames_per_packet % 2 == 0);
        stream = &view;
    }
    switch (krel::sorn::ClipOutputSamples(static_cast<const float*>(mixBuf), firstSampleFrame, numSampleFrames,
                                          stream)) {
    case krel::sorn::ClipOutcome::kNoStream:
        PWB_RLT_MSG(kPWBCatError | kPWBCatEngine, kFile, firstSampleFrame, numSampleFrames, 0, 0);
        break;
    case krel::sorn::ClipOutcome::kNotAligned:
        PWB_RLT_MSG(kPWBCatTrace | kPWBCatEngine, kFile, firstSampleFrame, numSampleFrames, 1, 0);
        break;
    case krel::sorn::ClipOutcome::kWritten:
        break;
    }
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireAudioEngine::convertInputSamples(const void* sampleBuf, void* destBuf, UInt32 firstSampleFrame,
                                                      UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                                      IOAudioStream*)
{
    if (!sampleBuf || !destBuf || !streamFormat)
        return kIOReturnSuccess;
    // From a bus reset until the restart pauses the engine, the receive callbacks stay idle:
    // the ring then holds what an earlier lap recorded, not what the device hears now. The
    // client gets silence for that stretch, never old audio in the place of new.
    if (gSAZelkFireWire.load() != 1 || gDTTHZelkFireWire.load() != 0) {
        std::memset(destBuf, 0, size_t(numSampleFrames) * streamFormat->fNumChannels * sizeof(float));
        return kIOReturnSuccess;
    }
    krel::sorn::ConvertInputSamples(static_cast<const int32_t*>(sampleBuf), static_cast<float*>(destBuf),
                                    firstSampleFrame, numSampleFrames, streamFormat->fNumChannels);
    return kIOReturnSuccess;
}
