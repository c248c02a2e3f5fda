#pragma once
// A test engine on loopback "hardware" driven by a manual kernel clock, and an in-process
// transport for the Core Audio client library.
//
// RigEngine: one stereo output stream and one stereo input stream over a ring of kFrames frames
// at 48 kHz (formats at 44.1, 48 and 96 kHz). Its clip writes 24-bit samples (in the top bits of
// 32-bit words) into the output sample buffer; the hardware head consumes each output frame as
// it passes and returns it in the input sample buffer at the same ring position one buffer later,
// so input frame A holds output frame A - kFrames. The head moves only when the test advances
// time (Rig::advance_to), stamping the engine at its start and at every wrap.

#include <IOKit/IOUserClient.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/audio/IOAudioEngine.h>
#include <IOKit/audio/IOAudioEngineUserClient.h>
#include <IOKit/audio/IOAudioStream.h>
#include <kern/Clock.h>
#include <zelk_audio/EngineTransport.h>

#include "InProcessTransport.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace rig {

constexpr UInt32 kFrames = 1024;
constexpr UInt32 kRate = 48000;
constexpr UInt32 kChannels = 2;
constexpr UInt32 kOutputOffset = 16;
constexpr UInt32 kInputOffset = 8;

// The stream format every rig stream offers.
IOAudioStreamFormat rig_format(UInt32 channels = kChannels);

// Nanosecond time of frame `frame` after a start at `start` (the first whole nanosecond at or
// after it, so the hardware has reached the frame by then).
inline uint64_t frame_time(uint64_t start, uint64_t frame)
{
    return start + (frame * 1000000000ull + kRate - 1) / kRate;
}

} // namespace rig

class RigDevice : public IOAudioDevice {
    OSDeclareDefaultStructors(RigDevice);

public:
    std::atomic<int> starting{0};
    std::atomic<int> stopped{0};
    void audioEngineStarting() override { ++starting; }
    void audioEngineStopped() override { ++stopped; }
};

class RigEngine : public IOAudioEngine {
    OSDeclareDefaultStructors(RigEngine);

public:
    struct FormatCall {
        IOAudioStream* stream;
        UInt32 channels;    // 0 without a format
        UInt32 rate;        // 0 without a rate
        IOAudioEngineState stateDuringCall;
    };

    bool initHardware(IOService* provider) override;
    UInt32 getCurrentSampleFrame() override { return UInt32(m_head.load() % rig::kFrames); }
    IOReturn performAudioEngineStart() override;
    IOReturn performAudioEngineStop() override;
    IOReturn clipOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame, UInt32 numSampleFrames,
                               const IOAudioStreamFormat* streamFormat, IOAudioStream* audioStream) override;
    IOReturn convertInputSamples(const void* sampleBuf, void* destBuf, UInt32 firstSampleFrame,
                                 UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                 IOAudioStream* audioStream) override;
    IOReturn eraseOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame, UInt32 numSampleFrames,
                                const IOAudioStreamFormat* streamFormat, IOAudioStream* audioStream) override;
    IOReturn performFormatChange(IOAudioStream* audioStream, const IOAudioStreamFormat* newFormat,
                                 const IOAudioSampleRate* newSampleRate) override;
    void sendNotification(UInt32 notificationType) override;

    // The hardware: moves the head to the frame due at kernel time `now` (running only).
    void run_hardware_to(uint64_t now);
    // Waits (real time, bounded) until the engine's state is `wanted`.
    bool wait_for_state(IOAudioEngineState wanted);
    // Waits (real time, bounded) until the engine has sent `notification` (the family sends it
    // after it has told the device).
    bool wait_for_notification(UInt32 notification);

    IOAudioStream* output() const { return m_output; }
    IOAudioStream* input() const { return m_input; }
    std::vector<int32_t>& output_samples() { return m_outSamples; }
    std::vector<int32_t>& input_samples() { return m_inSamples; }
    std::vector<float>& mix() { return m_mix; }
    uint64_t head() const { return m_head.load(); }

    // How far the rig's "hardware" has recorded input (absolute frames); all by default.
    bool isInputRecordedThrough(uint64_t absoluteEndFrame) override { return absoluteEndFrame <= recordedThrough.load(); }
    std::atomic<uint64_t> recordedThrough{UINT64_MAX};

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> clips{0};
    std::atomic<IOReturn> formatResult{kIOReturnSuccess};
    std::vector<FormatCall> formatCalls;                 // gate
    std::vector<std::pair<UInt32, UInt32>> erased;       // (first, count), work loop
    std::vector<UInt32> notifications;                   // under m_lock
    std::vector<UInt32> takeNotifications();

protected:
    void setState(IOAudioEngineState newState) override;
    void free() override;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;

    IOAudioStream* m_output = nullptr; // retained
    IOAudioStream* m_input = nullptr;  // retained
    std::vector<int32_t> m_outSamples;
    std::vector<int32_t> m_pending; // output frames on their way back (one buffer)
    std::vector<int32_t> m_inSamples;
    std::vector<float> m_mix;

    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_head{0};
    AbsoluteTime m_startTime = 0;
    bool m_stamped = false;
};

// A device with one RigEngine, a manual kernel clock, and helpers to open connections.
class Rig {
public:
    Rig();
    ~Rig();

    RigDevice* device() const { return m_device; }
    RigEngine* engine() const { return m_engine; }
    kern::ManualClock& clock() { return m_clock; }

    // Moves kernel time to `t` (ns) with the hardware following frame by frame.
    void advance_to(uint64_t t);
    void advance_frames(uint64_t frames) { advance_to(rig::frame_time(m_clock.now_ns(), frames)); }

    // A connection as the bridge opens one (retained; close with close()).
    IOAudioEngineUserClient* open();
    void close(IOAudioEngineUserClient* client);
    // startClient under the gate, as the protocol's start does.
    IOReturn start(IOAudioEngineUserClient* client) { return client->startClient(); }

private:
    kern::ManualClock m_clock{1000000};
    kern::ScopedClock m_scoped{m_clock};
    RigDevice* m_device = nullptr;
    RigEngine* m_engine = nullptr;
    kern::Task* m_task = nullptr;
};

// The client's clock is the kernel's; sleeping moves the rig's time (and hardware) forward.
class RigHostClock final : public zelk_audio::HostClock {
public:
    explicit RigHostClock(Rig& rig) : m_rig(rig) {}
    uint64_t now_ns() override { return kern::now_ns(); }
    void sleep_until_ns(uint64_t deadline_ns) override { m_rig.advance_to(deadline_ns); }

private:
    Rig& m_rig;
};
