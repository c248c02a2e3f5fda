#pragma once
// Base of an audio engine: one sample ring of numSampleFramesPerBuffer frames that the hardware
// plays and records round and round, the streams that expose it, the clients that do I/O on it.
//
// What a driver provides: initHardware (streams, buffers, rate), getCurrentSampleFrame (the
// hardware head in the ring), performAudioEngineStart/Stop, clipOutputSamples (mixed floats ->
// hardware samples) and convertInputSamples (hardware samples -> floats), and a call of
// takeTimeStamp each time the hardware head wraps.
//
// What the family does:
//  * counts the clients that started I/O: the first starts the engine (startAudioEngine ->
//    performAudioEngineStart), the last stops it about one buffer later (the engine timer);
//  * keeps the status (loop count, time of the last wrap, erase head) that clients map;
//  * moves client I/O: output is mixed into the stream's float mix buffer and clipped by the
//    driver, input converted by the driver into the client's buffer (IOAudioStream);
//  * runs the erase head: four times per buffer, the mix buffers behind the play head are
//    zeroed (eraseOutputSamples); whether a client's output replaces or adds to a frame of a mix
//    buffer does not hang on it, though (IOAudioStream::processOutputSamples);
//  * pause/resume with a count, configuration changes, format changes (IOAudioStream::setFormat
//    -> performFormatChange), default controls, notifications to clients.
//
// Threads and gates:
//  * The engine's gate is its device's work loop (getWorkLoop()). Client start/stop, format
//    changes and control value changes run under it (the family calls them through
//    runOnGate); the driver's own calls (pause/resume, configuration changes, addAudioStream)
//    come from its work loop too. The gate is recursive, so a driver may call setFormat from
//    inside its work loop.
//  * Client I/O, clip, convert and getCurrentSampleFrame run on the callers' threads (the
//    family's I/O threads), outside the gate, each under the stream's I/O lock; a pause takes
//    every stream's I/O lock around the state change, so no I/O is in flight once
//    pauseAudioEngine returns and none starts until the engine runs again.
//  * takeTimeStamp may be called from any context (the hardware's callbacks); it never blocks.

#include <IOKit/IOService.h>
#include <IOKit/audio/IOAudioTypes.h>

#include <atomic>
#include <mutex>
#include <vector>

class IOAudioControl;
class IOAudioDevice;
class IOAudioEngineUserClient;
class IOAudioStream;
class IOCommandGate;
class IOTimerEventSource;
class IOWorkLoop;

class IOAudioEngine : public IOService {
    OSDeclareAbstractStructors(IOAudioEngine);

public:
    // ---- life cycle -------------------------------------------------------------------------
    // Allocates the status (shared memory, lent to clients).
    bool init(OSDictionary* properties = nullptr) override;
    // start(provider, OSDynamicCast(IOAudioDevice, provider)).
    bool start(IOService* provider) override;
    // Takes the device and its work loop, adds the engine's command gate and timer to it, then
    // initHardware(provider). False without a device or when initHardware fails.
    virtual bool start(IOService* provider, IOAudioDevice* device);
    // Stops the engine when it runs, detaches user clients, streams and controls, and leaves
    // the work loop.
    void stop(IOService* provider) override;
    // Default: true.
    virtual bool initHardware(IOService* provider);
    bool willTerminate(IOService* provider, IOOptionBits options) override;
    bool terminate(IOOptionBits options = 0) override;
    void detach(IOService* provider) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument = nullptr) override;

    IOWorkLoop* getWorkLoop() const override { return workLoop; }
    IOCommandGate* getCommandGate() const { return commandGate; }
    IOAudioDevice* getAudioDevice() const { return audioDevice; }

    // Runs `action(target, arg0..arg3)` under the engine's gate on the calling thread (directly
    // before the engine has a work loop).
    typedef IOReturn (*GateAction)(OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3);
    IOReturn runOnGate(GateAction action, OSObject* target, void* arg0 = nullptr, void* arg1 = nullptr,
                       void* arg2 = nullptr, void* arg3 = nullptr);

    // ---- user clients -----------------------------------------------------------------------
    // A connection from a client process: createUserClient, attach, start, addUserClient.
    IOReturn newUserClient(task_t task, void* securityID, UInt32 type, OSDictionary* properties,
                           IOUserClient** handler) override;
    IOReturn newUserClient(task_t task, void* securityID, UInt32 type, IOUserClient** handler) override;
    // Makes the user client object (default: IOAudioEngineUserClient::withAudioEngine).
    // kIOReturnNoMemory when it cannot be made.
    virtual IOReturn createUserClient(task_t task, void* securityID, UInt32 type,
                                      IOAudioEngineUserClient** newUserClient);
    virtual IOReturn createUserClient(task_t task, void* securityID, UInt32 type,
                                      IOAudioEngineUserClient** newUserClient, OSDictionary* properties);
    // The engine keeps (retains) its user clients until they close or it stops.
    virtual IOReturn addUserClient(IOAudioEngineUserClient* userClient);
    virtual IOReturn removeUserClient(IOAudioEngineUserClient* userClient);
    virtual void detachUserClients();
    // A user client closed: stops it when it was started, then removeUserClient.
    virtual void clientClosed(IOAudioEngineUserClient* userClient);
    // Under the gate. startClient: a client that is not yet online goes online and counts as
    // active; an online client starts an engine that a pause left Resumed (or that stopped).
    // stopClient: an online client goes offline and stops counting.
    virtual IOReturn startClient(IOAudioEngineUserClient* userClient);
    virtual IOReturn stopClient(IOAudioEngineUserClient* userClient);
    // The first active client starts the engine; when the last one leaves, a running engine is
    // stopped once the hardware has played one more buffer (or after two buffer durations
    // without time stamps), any other engine at once.
    virtual IOReturn incrementActiveUserClients();
    virtual IOReturn decrementActiveUserClients();
    UInt32 getNumActiveUserClients() const { return numActiveUserClients.load(); }

    // ---- running ----------------------------------------------------------------------------
    // From Stopped (audioDevice->audioEngineStarting() first) or Resumed: resetStatusBuffer,
    // pause count 0, performAudioEngineStart; on success Running and a started notification.
    // A paused engine is left alone (it is started again after its resume).
    virtual IOReturn startAudioEngine();
    // From Running: performAudioEngineStop; from Running, Paused or Resumed: Stopped,
    // audioDevice->audioEngineStopped() and a stopped notification.
    virtual IOReturn stopAudioEngine();
    // Pause count + 1. A running engine: performAudioEngineStop; Running or Resumed become
    // Paused (under all stream I/O locks), a paused notification, clearAllSampleBuffers.
    virtual IOReturn pauseAudioEngine();
    // A resume without a pause is tolerated (no change). When the count drops to 0 a paused
    // engine becomes Resumed and a resumed notification goes out; the hardware is not started
    // here (clients start it again, see startClient).
    virtual IOReturn resumeAudioEngine();
    // Driver hooks. Default: kIOReturnSuccess.
    virtual IOReturn performAudioEngineStart();
    virtual IOReturn performAudioEngineStop();
    virtual IOAudioEngineState getState() const { return state.load(); }
    // Grows with every successful start of the hardware (each one resets the status): a client
    // that polls it sees that the engine ran again since it last looked.
    UInt32 getStartCount() const { return m_startCount.load(); }
    UInt32 getPauseCount() const { return pauseCount.load(); }

    // The hardware's play/record head: the frame of the ring it is at now. Any thread.
    virtual UInt32 getCurrentSampleFrame() = 0;

    // ---- configuration ----------------------------------------------------------------------
    // A flag, not a counter: repeated begins are harmless. complete sends an engine-change
    // notification to the clients.
    virtual void beginConfigurationChange();
    virtual void completeConfigurationChange();
    virtual void cancelConfigurationChange();
    bool isConfigurationChangeInProgress() const { return configurationChangeInProgress.load(); }
    // Grows with every completed configuration change and every format change.
    UInt32 getConfigurationGeneration() const { return configurationGeneration.load(); }

    virtual void setDescription(const char* description);
    virtual void setSampleRate(const IOAudioSampleRate* newSampleRate);
    virtual const IOAudioSampleRate* getSampleRate();
    virtual void setNumSampleFramesPerBuffer(UInt32 numSampleFrames);
    virtual UInt32 getNumSampleFramesPerBuffer();
    // Safety offsets in frames: how far ahead of the head a client must write output, how far
    // behind it a client may read input. setSampleOffset sets both.
    void setSampleOffset(UInt32 sampleOffset);
    void setInputSampleOffset(UInt32 sampleOffset);
    void setOutputSampleOffset(UInt32 sampleOffset);
    UInt32 getInputSampleOffset() const { return inputSampleOffset.load(); }
    UInt32 getOutputSampleOffset() const { return outputSampleOffset.load(); }
    // Latencies in frames, published for clients. setSampleLatency sets both.
    void setSampleLatency(UInt32 numSamples);
    void setInputSampleLatency(UInt32 numSamples);
    void setOutputSampleLatency(UInt32 numSamples);
    UInt32 getInputSampleLatency() const { return inputSampleLatency.load(); }
    UInt32 getOutputSampleLatency() const { return outputSampleLatency.load(); }
    // Whether the erase head runs while the engine runs.
    virtual void setRunEraseHead(bool runEraseHead);
    bool getRunEraseHead() const { return runEraseHead.load(); }

    // ---- streams ----------------------------------------------------------------------------
    // Attaches the stream below the engine and keeps it (retained) until detachAudioStreams.
    // kIOReturnBadArgument for null or a stream of another engine, kIOReturnError when it will
    // not attach. A stream added twice stays once.
    virtual IOReturn addAudioStream(IOAudioStream* stream);
    virtual void detachAudioStreams();
    // Refreshes each stream's channel properties after channel counts or starting channels
    // changed.
    virtual void updateChannelNumbers();
    // Streams in order of addition (not retained; valid while the engine keeps them).
    std::vector<IOAudioStream*> audioStreams() const;
    // Retained for the caller, or null.
    IOAudioStream* copyAudioStreamWithID(UInt32 streamID) const;

    // Called by IOAudioStream::setFormat under the gate with the engine paused; rate null when
    // the rate does not change. Default: kIOReturnSuccess.
    virtual IOReturn performFormatChange(IOAudioStream* audioStream, const IOAudioStreamFormat* newFormat,
                                         const IOAudioSampleRate* newSampleRate);
    virtual void sendFormatChangeNotification(IOAudioStream* audioStream);
    // Passes `notificationType` to every user client.
    virtual void sendNotification(UInt32 notificationType);

    // ---- controls ---------------------------------------------------------------------------
    // Attaches the control below the engine, puts it on the engine's gate and keeps it
    // (retained) until the engine stops. A control added twice stays once.
    virtual IOReturn addDefaultAudioControl(IOAudioControl* control);
    virtual IOReturn removeDefaultAudioControl(IOAudioControl* control);
    // Controls in order of addition (not retained).
    std::vector<IOAudioControl*> defaultAudioControls() const;

    // ---- samples (I/O threads) ---------------------------------------------------------------
    // Driver hooks; the family passes the stream's mix buffer / sample buffer base and the
    // frame range within the ring (never across its end). Default: kIOReturnUnsupported.
    virtual IOReturn clipOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame,
                                       UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                       IOAudioStream* audioStream);
    // destBuf is the client's buffer at the piece's start (not indexed by firstSampleFrame).
    virtual IOReturn convertInputSamples(const void* sampleBuf, void* destBuf, UInt32 firstSampleFrame,
                                         UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                         IOAudioStream* audioStream);
    // Erase head: zeroes the mix buffer's frames, and the sample buffer's when the stream
    // recorded a non-zero sample buffer size (bytes per frame = size / frames per buffer).
    virtual IOReturn eraseOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame,
                                        UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                        IOAudioStream* audioStream);
    // Every stream's clearSampleBuffer (the family calls it when pausing).
    virtual void clearAllSampleBuffers();
    // Whether the hardware has recorded the input up to `absoluteEndFrame` (exclusive; frames
    // counted as the engine position is). Client input beyond it is refused as not ready: the
    // ring there still holds the previous lap. Default: true (a driver that cannot tell).
    virtual bool isInputRecordedThrough(uint64_t /*absoluteEndFrame*/) { return true; }
    // Where client output for the frames [absoluteFirstFrame, absoluteEndFrame) stands with the
    // hardware. Default: writable (a driver that cannot tell; the engine's position alone decides).
    enum class OutputReach {
        kWritable,
        kUnheard, // no hardware ever plays these frames (they lie before its start): taken, unused
        kTaken,   // the hardware has taken some of them already: the client's cycle is lost
        kNotYet,  // the hardware is not ready for them yet; written now, they would land in what
                  // an earlier lap still holds
    };
    virtual OutputReach reachOfOutput(uint64_t /*absoluteFirstFrame*/, uint64_t /*absoluteEndFrame*/)
    {
        return OutputReach::kWritable;
    }

    // ---- status and time ----------------------------------------------------------------------
    // The hardware head wrapped (incrementLoopCount) or is at frame 0 for the first time (false):
    // records the time (now when null) and counts the loop. Any context.
    virtual void takeTimeStamp(bool incrementLoopCount = true, AbsoluteTime* timestamp = nullptr);
    // The hardware's stream lost time (its timing slipped, packets went missing): what clients
    // hear or record about now may have a gap or be shifted. Counted in the status for the
    // clients to report. Any context; never blocks.
    void markDiscontinuity();
    virtual IOReturn getLoopCountAndTimeStamp(UInt32* loopCount, AbsoluteTime* timestamp);
    // Loop count, last loop time, erase head := 0.
    virtual void resetStatusBuffer();
    const IOAudioEngineStatus* getStatus() const { return status; }
    // The engine's position (absolute frames since the engine started) at kernel time `now`,
    // from the status and the rate; false before the first time stamp.
    bool getPositionAt(uint64_t now, uint64_t* absoluteFrame);

    // ---- the engine timer (work loop) ---------------------------------------------------------
    // Zeroes the mix buffers from the erase head up to the current frame (Running, erase head
    // on), at most half a buffer back: client output may reach up to half a buffer ahead.
    virtual void performErase();
    // Stops the engine once a pending stop is due.
    virtual void performFlush();
    // Stop when the hardware passes `endingPosition` (the last client left).
    virtual void stopEngineAtPosition(const IOAudioEnginePosition* endingPosition);
    // The period of the engine timer: a quarter of a buffer.
    uint64_t getTimerIntervalNs();

protected:
    void free() override;
    // Records the state (and the property) for readers on any thread.
    virtual void setState(IOAudioEngineState newState);

    static constexpr UInt32 kNumErasesPerBuffer = 4;

    IOAudioDevice* audioDevice = nullptr; // not retained: the device holds the engine
    IOWorkLoop* workLoop = nullptr;       // the device's
    IOCommandGate* commandGate = nullptr;
    IOTimerEventSource* engineTimer = nullptr;
    IOAudioEngineStatus* status = nullptr; // IOMallocPageable, lent to clients read-only

    std::atomic<IOAudioEngineState> state{kIOAudioEngineStopped};
    std::atomic<UInt32> pauseCount{0};
    std::atomic<bool> configurationChangeInProgress{false};
    std::atomic<UInt32> configurationGeneration{0};
    std::atomic<UInt32> numActiveUserClients{0};
    std::atomic<UInt32> numSampleFramesPerBuffer{0};
    std::atomic<UInt32> sampleRateWhole{0};
    std::atomic<UInt32> sampleRateFraction{0};
    std::atomic<UInt32> inputSampleOffset{0};
    std::atomic<UInt32> outputSampleOffset{0};
    std::atomic<UInt32> inputSampleLatency{0};
    std::atomic<UInt32> outputSampleLatency{0};
    std::atomic<bool> runEraseHead{false};

private:
    static void engineTimerFired(OSObject* owner, IOTimerEventSource* sender);
    // Arms the timer while the engine runs with the erase head on or a stop pending (gate).
    void armEngineTimer();
    void lockAllStreams();
    void unlockAllStreams();

    IOAudioSampleRate m_sampleRateRecord{0, 0}; // what getSampleRate points at (gate)

    std::atomic<UInt32> m_startCount{0};

    // A stop requested by the last client (gate).
    std::atomic<bool> m_stopPending{false};
    IOAudioEnginePosition m_stopPosition{0, 0};
    uint64_t m_stopDeadline = 0;

    mutable std::mutex m_tablesLock; // guards the three tables below
    std::vector<IOAudioStream*> m_streams;        // retained
    std::vector<IOAudioControl*> m_controls;      // retained
    std::vector<IOAudioEngineUserClient*> m_userClients; // retained
    UInt32 m_nextStreamID = 1;
};
