#pragma once
// Base of an audio driver object. It owns a work loop (getWorkLoop) on which the family and the
// driver serialise their work, and the audio engines it activates.
//
// Threads: init/start/stop/free on the registry thread; activate/deactivate on the caller's
// thread (the driver calls them on its work loop or during start/stop).

#include <IOKit/IOService.h>
#include <IOKit/audio/IOAudioTypes.h>

#include <mutex>
#include <vector>

class IOAudioEngine;
class IOWorkLoop;

class IOAudioDevice : public IOService {
    OSDeclareDefaultStructors(IOAudioDevice);

public:
    // Creates the work loop; false when it cannot.
    bool init(OSDictionary* properties = nullptr) override;
    // IOService::start, then initHardware(provider); false when either fails.
    bool start(IOService* provider) override;
    // Deactivates all engines, then IOService::stop.
    void stop(IOService* provider) override;
    // Default: true.
    virtual bool initHardware(IOService* provider);

    IOWorkLoop* getWorkLoop() const override { return m_workLoop; }

    // Identity, stored as properties (kIOAudioDevice...Key).
    virtual void setDeviceName(const char* name);
    virtual void setDeviceShortName(const char* shortName);
    virtual void setManufacturerName(const char* manufacturerName);
    virtual void setDeviceTransportType(UInt32 transportType);
    virtual void setConfigurationApplicationBundle(const char* bundleID);

    // Attaches the engine below this device, starts it (engine->start(this)) and registers it.
    // The device keeps a reference until deactivateAllAudioEngines(). kIOReturnBadArgument for
    // null; kIOReturnError when the engine will not attach or start. `shouldStartAudioEngine`
    // is accepted for the platform's signature; engines are started in either case.
    virtual IOReturn activateAudioEngine(IOAudioEngine* engine);
    virtual IOReturn activateAudioEngine(IOAudioEngine* engine, bool shouldStartAudioEngine);
    // Terminates and releases every active engine.
    virtual void deactivateAllAudioEngines();

    // The family's calls when the first engine starts / the last one stops. Default: nothing.
    virtual void audioEngineStarting();
    virtual void audioEngineStopped();

    // The engines currently active, in activation order (not retained).
    std::vector<IOAudioEngine*> audioEngines() const;

protected:
    void free() override;

private:
    IOWorkLoop* m_workLoop = nullptr;
    mutable std::mutex m_enginesLock;
    std::vector<IOAudioEngine*> m_engines; // retained
};
