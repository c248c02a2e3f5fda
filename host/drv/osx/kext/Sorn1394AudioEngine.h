#pragma once
// ZelkFireWireAudioEngine: the driver's one Core Audio engine. Every connected device appears in
// it, with one input or output audio stream per isochronous stream. The engine moves no samples
// itself: the packet path writes input samples into its input buffers, and its clip hook writes
// mixed output straight into the send packets. It sizes its ring and offsets from the driver's
// ring geometry, publishes streams, formats, channel names and latencies, offers the clock
// source as a selector control, turns a Core Audio rate change into a driver restart, answers
// the family's position queries and gives the packet path its time stamps.
//
// Ownership: the driver object (ZelkFireWire) creates, activates and drops the engine; the
// engine owns its buffers (freed one restart after they go out of use), its stream objects and
// the selector control. It keeps a plain pointer to the driver, which outlives it.
//
// Threads:
//  * the driver's work loop, which is also the engine's gate: CreateStreams, RemoveStreams,
//    UpdateReportedLatency, performFormatChange, the selector's handler, start/stop of clients;
//  * the family's I/O threads: getCurrentSampleFrame, clipOutputSamples, convertInputSamples,
//    eraseOutputSamples; they read stream record fields that the work loop changes only while
//    the engine is paused (between beginConfigurationChange and completeConfigurationChange);
//  * the isochronous callbacks: TakeTimeStamp, SampleFramesPerBuffer.

#include <IOKit/audio/IOAudioEngine.h>

#include <atomic>
#include <cstdint>

#include "SornStreams.h"

class IOAudioSelectorControl;
class OSDictionary;
class ZelkFireWire;
class ZelkFireWireAudioStream;

class ZelkFireWireAudioEngine : public IOAudioEngine, public SornEngineTimeStamps {
    OSDeclareDefaultStructors(ZelkFireWireAudioEngine);

public:
    // Buffers are aligned for the vector conversions.
    static constexpr uint32_t kBufferAlignment = 32;

    // ---- driver-facing (work loop) -------------------------------------------------------------
    // Base initialisation; remembers the driver. No selector control yet.
    virtual bool init(OSDictionary* properties, ZelkFireWire* driver);
    // After every successful restart: settings, clock-source selector, the streams of every
    // driver stream with their buffers, channel names; resumes the engine it paused.
    void CreateStreams();
    // Before a restart (from StopStreaming): erase head off, configuration change begins, the
    // buffers move to the kept set.
    void RemoveStreams();
    // The user's added latencies changed.
    void UpdateReportedLatency();
    void updateSampleLatencies();
    void updateAudioEngineSettings();
    // The clock-source selector's handler; target is the driver.
    static IOReturn ClockSourceChangeHandler(OSObject* target, IOAudioControl* control, SInt32 oldValue,
                                             SInt32 newValue);

    uint32_t FramesPerBuffer() const { return m_framesPerBuffer.load(std::memory_order_relaxed); }
    uint32_t DataBlocksPerPacket() const { return m_dataBlocksPerPacket; }
    IOAudioSelectorControl* ClockSelector() const { return m_clockSelector; }
    ZelkFireWireAudioStream* InputStream(uint32_t index) const { return index < kSornMaxStreams ? m_inputStreams[index] : nullptr; }
    ZelkFireWireAudioStream* OutputStream(uint32_t index) const { return index < kSornMaxStreams ? m_outputStreams[index] : nullptr; }

    // ---- SornEngineTimeStamps (isochronous context) --------------------------------------------
    void TakeTimeStamp(bool incrementLoopCount, uint64_t uptime_ns) override;
    uint32_t SampleFramesPerBuffer() const override { return FramesPerBuffer(); }
    void InputRecordedThrough(uint32_t ringFrame) override;
    void StreamBroken() override { markDiscontinuity(); }
    bool isInputRecordedThrough(uint64_t absoluteEndFrame) override;
    OutputReach reachOfOutput(uint64_t absoluteFirstFrame, uint64_t absoluteEndFrame) override;

    // ---- IOService -------------------------------------------------------------------------------
    bool willTerminate(IOService* provider, IOOptionBits options) override;
    void stop(IOService* provider) override;
    bool terminate(IOOptionBits options = 0) override;
    void detach(IOService* provider) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument = nullptr) override;

    // ---- IOAudioEngine -----------------------------------------------------------------------------
    bool initHardware(IOService* provider) override;
    IOReturn createUserClient(task_t task, void* securityID, UInt32 type,
                              IOAudioEngineUserClient** newUserClient) override;
    IOReturn createUserClient(task_t task, void* securityID, UInt32 type, IOAudioEngineUserClient** newUserClient,
                              OSDictionary* properties) override;
    IOReturn addUserClient(IOAudioEngineUserClient* userClient) override;
    IOReturn removeUserClient(IOAudioEngineUserClient* userClient) override;
    void detachUserClients() override;
    void clientClosed(IOAudioEngineUserClient* userClient) override;
    IOReturn startClient(IOAudioEngineUserClient* userClient) override;
    IOReturn stopClient(IOAudioEngineUserClient* userClient) override;
    IOReturn incrementActiveUserClients() override;
    IOReturn decrementActiveUserClients() override;

    IOReturn startAudioEngine() override;
    IOReturn stopAudioEngine() override;
    IOReturn pauseAudioEngine() override;
    IOReturn resumeAudioEngine() override;
    IOReturn performAudioEngineStart() override;
    IOReturn performAudioEngineStop() override;
    IOAudioEngineState getState() const override;
    UInt32 getCurrentSampleFrame() override;

    void beginConfigurationChange() override;
    void completeConfigurationChange() override;
    void cancelConfigurationChange() override;
    void setSampleRate(const IOAudioSampleRate* newSampleRate) override;
    const IOAudioSampleRate* getSampleRate() override;
    void detachAudioStreams() override;
    IOReturn performFormatChange(IOAudioStream* audioStream, const IOAudioStreamFormat* newFormat,
                                 const IOAudioSampleRate* newSampleRate) override;
    void sendFormatChangeNotification(IOAudioStream* audioStream) override;
    void sendNotification(UInt32 notificationType) override;

    IOReturn clipOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame, UInt32 numSampleFrames,
                               const IOAudioStreamFormat* streamFormat, IOAudioStream* audioStream) override;
    IOReturn convertInputSamples(const void* sampleBuf, void* destBuf, UInt32 firstSampleFrame,
                                 UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                 IOAudioStream* audioStream) override;
    IOReturn eraseOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame, UInt32 numSampleFrames,
                                const IOAudioStreamFormat* streamFormat, IOAudioStream* audioStream) override;
    void clearAllSampleBuffers() override;
    void resetStatusBuffer() override;

protected:
    void free() override;
    void setState(IOAudioEngineState newState) override;

private:
    struct BufferSet {
        void* buffers[kSornMaxStreams];
        uint32_t sizes[kSornMaxStreams];
    };

    // Makes (or reuses) the audio stream of driver stream `stream`; null when that fails.
    ZelkFireWireAudioStream* createNewAudioStream(IOAudioStreamDirection direction, _SORN_STREAM_STRUCT* stream,
                                                  uint32_t firstChannel, void* buffer, uint32_t size);
    // Builds the streams of one direction; false when a buffer or stream could not be made.
    bool CreateDirection(IOAudioStreamDirection direction, OSDictionary* names);
    void UpdateClockSelector();
    void FreeStreamBuffers();
    // Zeroes the audio quadlets of every payload of every send stream (start and stop).
    void ZeroSendPayloads();
    static void FreeBufferSet(BufferSet& set);

    ZelkFireWire* m_driver = nullptr;
    std::atomic<uint32_t> m_framesPerBuffer{0};
    // The absolute frame up to which the receive path has written the input ring (isochronous
    // context writes, client I/O reads); 0 until the first packet after a start.
    std::atomic<uint64_t> m_inputRecorded{0};
    uint32_t m_dataBlocksPerPacket = 8;
    uint32_t m_inputSampleOffset = 0;
    uint32_t m_outputSampleOffset = 0;
    uint32_t m_inputStreamCount = 0;
    uint32_t m_outputStreamCount = 0;
    BufferSet m_input{};
    BufferSet m_output{};
    BufferSet m_keptInput{};  // the previous generation, freed at the next FreeStreamBuffers
    BufferSet m_keptOutput{};
    ZelkFireWireAudioStream* m_inputStreams[kSornMaxStreams] = {};  // retained
    ZelkFireWireAudioStream* m_outputStreams[kSornMaxStreams] = {}; // retained
    IOAudioSelectorControl* m_clockSelector = nullptr;              // retained
};
