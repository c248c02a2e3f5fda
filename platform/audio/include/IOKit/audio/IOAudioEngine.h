#pragma once
// Base of an audio engine. Skeleton for now: configuration-change and pause/resume bookkeeping
// without hardware calls; streams, clients and time stamps come with the streaming work.
//
// Threads: start/stop on the caller of IOAudioDevice::activateAudioEngine / the registry
// thread; the configuration and pause calls on the device's work loop.

#include <IOKit/IOService.h>
#include <IOKit/audio/IOAudioTypes.h>

#include <atomic>

class IOAudioDevice;
class IOWorkLoop;

class IOAudioEngine : public IOService {
    OSDeclareDefaultStructors(IOAudioEngine);

public:
    bool init(OSDictionary* properties = nullptr) override;
    // start(provider, OSDynamicCast(IOAudioDevice, provider)).
    bool start(IOService* provider) override;
    // Takes the device and its work loop, then initHardware(provider). False without a device.
    virtual bool start(IOService* provider, IOAudioDevice* device);
    void stop(IOService* provider) override;
    // Default: true.
    virtual bool initHardware(IOService* provider);

    IOWorkLoop* getWorkLoop() const override { return workLoop; }
    IOAudioDevice* getAudioDevice() const { return audioDevice; }

    // A flag, not a counter: repeated begins are harmless.
    virtual void beginConfigurationChange();
    virtual void completeConfigurationChange();
    virtual void cancelConfigurationChange();
    bool isConfigurationChangeInProgress() const { return configurationChangeInProgress.load(); }

    // pause: pauseCount + 1; a Running or Resumed engine becomes Paused.
    // resume: when pauseCount drops to 0 a Paused engine becomes Resumed; a resume without a
    // pause is tolerated (logged nowhere, no change).
    virtual IOReturn pauseAudioEngine();
    virtual IOReturn resumeAudioEngine();
    virtual IOAudioEngineState getState() const { return state.load(); }
    UInt32 getPauseCount() const { return pauseCount.load(); }

protected:
    virtual void setState(IOAudioEngineState newState);

    IOAudioDevice* audioDevice = nullptr; // not retained: the device holds the engine
    IOWorkLoop* workLoop = nullptr;       // the device's
    std::atomic<IOAudioEngineState> state{kIOAudioEngineStopped};
    std::atomic<UInt32> pauseCount{0};
    std::atomic<bool> configurationChangeInProgress{false};
};
