/*
 * RigEngine's simulated hardware never moves on its own. Only run_hardware_to advances it, and
 * Rig::advance_to calls that before moving the manual clock. Start and stop reset and gate that
 * simulation under m_lock. The same mutex and condition variable let tests block until a state or
 * notification arrives, because setState and sendNotification wake the waiters. The sample hooks
 * convert between the float mix buffer and 24-bit samples held in 32-bit words, and they record
 * their calls for tests to check. Rig builds a device with one engine and a task for this process.
 * It tears them down by deactivating the engines and waiting for the registry to go quiet, then
 * releases them.
 */
#include "AudioTestRig.h"

#include <IOKit/IOMemoryDescriptor.h>
#include <kern/Registry.h>
#include <kern/SharedMemory.h>
#include <kern/Task.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <sys/mman.h>
#include <unistd.h>

OSDefineMetaClassAndStructors(RigDevice, IOAudioDevice)
OSDefineMetaClassAndStructors(RigEngine, IOAudioEngine)

namespace rig {

IOAudioStreamFormat rig_format(UInt32 channels)
{
    IOAudioStreamFormat format{};
    format.fNumChannels = channels;
    format.fSampleFormat = kIOAudioStreamSampleFormatLinearPCM;
    format.fNumericRepresentation = kIOAudioStreamNumericRepresentationSignedInt;
    format.fBitDepth = 24;
    format.fBitWidth = 24;
    format.fIsMixable = 1;
    return format;
}

} // namespace rig

using namespace rig;

// ---- RigEngine ----------------------------------------------------------------------------------

bool RigEngine::initHardware(IOService* provider)
{
    // If the base setup fails, no buffers or streams are created.
    if (!IOAudioEngine::initHardware(provider))
        return false;
    const IOAudioSampleRate rate{kRate, 0};
    setSampleRate(&rate);
    setNumSampleFramesPerBuffer(kFrames);
    setOutputSampleOffset(kOutputOffset);
    setInputSampleOffset(kInputOffset);

    // 1024 frames of 2 channels give 2048 values per buffer, which is 8192 bytes for each stream
    // buffer.
    const size_t values = size_t(kFrames) * kChannels;
    m_outSamples.assign(values, 0);
    // m_pending is the one-buffer delay line. Output passes through it before it appears as input.
    m_pending.assign(values, 0);
    m_inSamples.assign(values, 0);
    m_mix.assign(values, 0.0f);
    const UInt32 bytes = UInt32(values * sizeof(int32_t));

    const IOAudioStreamFormat format = rig_format();
    const IOAudioSampleRate rates[] = {{44100, 0}, {48000, 0}, {96000, 0}};
    IOAudioStream* streams[2] = {};
    for (int i = 0; i < 2; ++i) {
        const bool input = i == 1;
        IOAudioStream* stream = OSTypeAlloc(IOAudioStream);
        if (!stream->initWithAudioEngine(this, input ? kIOAudioStreamDirectionInput : kIOAudioStreamDirectionOutput,
                                         input ? 1 : 1, input ? "Input Stream 1" : "Output Stream 1")) {
            stream->release();
            return false;
        }
        if (input) {
            stream->setSampleBuffer(m_inSamples.data(), bytes);
        } else {
            stream->setSampleBuffer(m_outSamples.data(), bytes);
            // Only the output stream gets a mix buffer, and clipOutputSamples reads from it.
            stream->setMixBuffer(m_mix.data(), bytes);
        }
        // Each of the three rates is offered with the same format, using the same rate as both
        // minimum and maximum.
        for (const IOAudioSampleRate& r : rates)
            stream->addAvailableFormat(&format, &r, &r);
        stream->setFormat(&format, true);
        addAudioStream(stream);
        streams[i] = stream; // our creation reference
    }
    m_output = streams[0];
    m_input = streams[1];
    // The record starts empty, so tests see only the format changes made after initialization.
    formatCalls.clear();
    // With the erase head on, output that has already played is erased, and those calls are
    // recorded in `erased`.
    setRunEraseHead(true);
    return true;
}

void RigEngine::free()
{
    // These release the creation references kept in initHardware before the base class frees the
    // engine.
    OSSafeReleaseNULL(m_output);
    OSSafeReleaseNULL(m_input);
    IOAudioEngine::free();
}

IOReturn RigEngine::performAudioEngineStart()
{
    std::lock_guard guard(m_lock);
    ++starts;
    // Each start begins at frame 0 with silent buffers and no output left in the delay line from a
    // previous run.
    std::fill(m_outSamples.begin(), m_outSamples.end(), 0);
    std::fill(m_pending.begin(), m_pending.end(), 0);
    std::fill(m_inSamples.begin(), m_inSamples.end(), 0);
    m_head.store(0);
    m_startTime = kern::now_ns();
    // Leaving the engine unstamped makes the first hardware run take the start timestamp.
    m_stamped = false;
    m_running.store(true);
    return kIOReturnSuccess;
}

IOReturn RigEngine::performAudioEngineStop()
{
    std::lock_guard guard(m_lock);
    ++stops;
    // Stopping only halts the head. The buffers and the head position stay as they were until the
    // next start clears them.
    m_running.store(false);
    return kIOReturnSuccess;
}

void RigEngine::run_hardware_to(uint64_t now)
{
    std::lock_guard guard(m_lock);
    if (!m_running.load())
        return;
    if (!m_stamped) {
        // The start stamp is taken at m_startTime rather than at `now`, and it does not count a
        // loop.
        takeTimeStamp(false, &m_startTime);
        m_stamped = true;
    }
    // For example, 1 ms after the start gives 1,000,000 × 48000 / 1e9 = 48 frames due. A time at
    // or before the start gives 0 frames due.
    const uint64_t due = now > m_startTime ? (now - m_startTime) * kRate / 1000000000ull : 0;
    uint64_t head = m_head.load();
    while (head < due) {
        // For example, head 1030 is ring frame 6, which starts at value index 12.
        const size_t at = size_t(head % kFrames) * kChannels;
        for (UInt32 c = 0; c < kChannels; ++c) {
            // This step moves each value along one stage. Input takes the output from one lap
            // earlier, pending takes this lap's output, and the output is zeroed, so a frame that
            // clip does not rewrite plays as silence next lap.
            m_inSamples[at + c] = m_pending[at + c];
            m_pending[at + c] = m_outSamples[at + c];
            m_outSamples[at + c] = 0;
        }
        // The head is stored after each frame, so getCurrentSampleFrame sees progress frame by
        // frame.
        m_head.store(++head);
        // Each wrap is stamped at its exact frame time and counts as a loop. For example, head
        // 1024 is stamped at start + ceil(1024e9 / 48000) = start + 21,333,334 ns.
        if (head % kFrames == 0) {
            AbsoluteTime wrap = frame_time(m_startTime, head);
            takeTimeStamp(true, &wrap);
        }
    }
}

IOReturn RigEngine::clipOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame,
                                      UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat, IOAudioStream*)
{
    ++clips;
    const auto* from = static_cast<const float*>(mixBuf);
    auto* to = static_cast<int32_t*>(sampleBuf);
    const UInt32 channels = streamFormat->fNumChannels;
    // The loop covers whole interleaved frames. For example, first 10 and count 5 in stereo cover
    // indices 20 to 29.
    for (size_t i = size_t(firstSampleFrame) * channels; i < size_t(firstSampleFrame + numSampleFrames) * channels;
         ++i) {
        // Samples are scaled by 2^23, rounded, and clamped to the 24-bit range. For example, 1.0
        // becomes 8388607 and -1.0 becomes -8388608.
        const double scaled = std::clamp(std::nearbyint(double(from[i]) * 8388608.0), -8388608.0, 8388607.0);
        // The sample is shifted into the top 24 bits through an unsigned value, so negative
        // samples shift too. For example, 0.5 gives 4194304, which becomes 0x40000000.
        to[i] = int32_t(uint32_t(int32_t(scaled)) << 8);
    }
    return kIOReturnSuccess;
}

IOReturn RigEngine::convertInputSamples(const void* sampleBuf, void* destBuf, UInt32 firstSampleFrame,
                                        UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                        IOAudioStream*)
{
    const UInt32 channels = streamFormat->fNumChannels;
    // The source is offset to the first frame, but the destination is written from its start.
    const int32_t* from = static_cast<const int32_t*>(sampleBuf) + size_t(firstSampleFrame) * channels;
    auto* to = static_cast<float*>(destBuf);
    for (size_t i = 0; i < size_t(numSampleFrames) * channels; ++i)
        to[i] = float(from[i]) / 2147483648.0f;
    return kIOReturnSuccess;
}

IOReturn RigEngine::eraseOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame,
                                       UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                       IOAudioStream* audioStream)
{
    {
        std::lock_guard guard(m_lock);
        // The range is recorded under the lock before the base class erases it.
        erased.emplace_back(firstSampleFrame, numSampleFrames);
    }
    return IOAudioEngine::eraseOutputSamples(mixBuf, sampleBuf, firstSampleFrame, numSampleFrames, streamFormat,
                                             audioStream);
}

IOReturn RigEngine::performFormatChange(IOAudioStream* audioStream, const IOAudioStreamFormat* newFormat,
                                        const IOAudioSampleRate* newSampleRate)
{
    // A missing format or rate is recorded as 0, together with the state at the time of the call.
    // The returned formatResult lets a test make the change fail.
    formatCalls.push_back(FormatCall{audioStream, newFormat ? newFormat->fNumChannels : 0,
                                     newSampleRate ? newSampleRate->whole : 0, getState()});
    return formatResult.load();
}

void RigEngine::sendNotification(UInt32 notificationType)
{
    {
        std::lock_guard guard(m_lock);
        notifications.push_back(notificationType);
        // The notification is recorded and waiters are woken under the lock, then the base class
        // sends it after the lock is released.
        m_changed.notify_all();
    }
    IOAudioEngine::sendNotification(notificationType);
}

std::vector<UInt32> RigEngine::takeNotifications()
{
    std::lock_guard guard(m_lock);
    return std::move(notifications);
}

void RigEngine::setState(IOAudioEngineState newState)
{
    // The state is set before the waiters are woken, so a woken waiter's getState check sees the
    // new state.
    IOAudioEngine::setState(newState);
    std::lock_guard guard(m_lock);
    m_changed.notify_all();
}

bool RigEngine::wait_for_state(IOAudioEngineState wanted)
{
    std::unique_lock lock(m_lock);
    // The wait is bounded at 10 s of real time and returns false on timeout. If the state already
    // matches, it returns at once.
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return getState() == wanted; });
}

bool RigEngine::wait_for_notification(UInt32 notification)
{
    std::unique_lock lock(m_lock);
    // Any notification recorded since the last takeNotifications satisfies this wait, not only one
    // sent after the call.
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::find(notifications.begin(), notifications.end(), notification) != notifications.end();
    });
}

// ---- Rig ----------------------------------------------------------------------------------------

Rig::Rig()
{
    m_device = OSTypeAlloc(RigDevice);
    EXPECT_TRUE(m_device->init());
    m_engine = OSTypeAlloc(RigEngine);
    EXPECT_TRUE(m_engine->init(nullptr));
    EXPECT_EQ(m_device->activateAudioEngine(m_engine), kIOReturnSuccess);
    // A task for this process owns the connections that open() creates.
    m_task = kern::Task::create(::getpid(), "rig");
}

Rig::~Rig()
{
    m_device->deactivateAllAudioEngines();
    // Releasing happens only after the registry reports quiet following deactivation.
    EXPECT_TRUE(kern::Registry::wait_quiet());
    m_engine->release();
    m_device->release();
    m_task->release();
}

void Rig::advance_to(uint64_t t)
{
    // Time never moves backwards. A target at or before the current time does nothing.
    if (t <= m_clock.now_ns())
        return;
    // The hardware catches up first, so by the time the clock reads `t`, every frame due by `t`
    // has already passed the head.
    m_engine->run_hardware_to(t);
    m_clock.advance_to(t);
}

IOAudioEngineUserClient* Rig::open()
{
    IOUserClient* client = nullptr;
    EXPECT_EQ(m_engine->newUserClient(m_task, nullptr, 0, &client), kIOReturnSuccess);
    // This returns null if the new client is not an IOAudioEngineUserClient. The reference it
    // returns is released by close().
    return OSDynamicCast(IOAudioEngineUserClient, client);
}

void Rig::close(IOAudioEngineUserClient* client)
{
    // The connection is closed before its reference from open() is dropped.
    client->clientClose();
    client->release();
}

// ---- InProcessTransport -------------------------------------------------------------------------

