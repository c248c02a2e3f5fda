/*
 * Owns a work loop made at init and a retained, lock-guarded list of the engines it has started;
 * stop and free both terminate and release every listed engine. The setters publish device strings
 * and the transport type as registry properties, skipping null strings.
 */
#include <IOKit/audio/IOAudioDevice.h>

#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioEngine.h>

#include <algorithm>

OSDefineMetaClassAndStructors(IOAudioDevice, IOService)

bool IOAudioDevice::init(OSDictionary* properties)
{
    if (!IOService::init(properties))
        return false;
    m_workLoop = IOWorkLoop::workLoop();
    // init fails when no work loop can be made; IOAudioEngine::start refuses a device whose
    // getWorkLoop is null.
    return m_workLoop != nullptr;
}

void IOAudioDevice::free()
{
    // stop has normally emptied the list already, so this call finds engines only when stop never
    // ran.
    deactivateAllAudioEngines();
    OSSafeReleaseNULL(m_workLoop);
    IOService::free();
}

bool IOAudioDevice::start(IOService* provider)
{
    if (!IOService::start(provider))
        return false;
    return initHardware(provider);
}

void IOAudioDevice::stop(IOService* provider)
{
    deactivateAllAudioEngines();
    IOService::stop(provider);
}

bool IOAudioDevice::initHardware(IOService*)
{
    return true;
}

void IOAudioDevice::setDeviceName(const char* name)
{
    if (name)
        setProperty(kIOAudioDeviceNameKey, name);
}

void IOAudioDevice::setDeviceShortName(const char* shortName)
{
    if (shortName)
        setProperty(kIOAudioDeviceShortNameKey, shortName);
}

void IOAudioDevice::setManufacturerName(const char* manufacturerName)
{
    if (manufacturerName)
        setProperty(kIOAudioDeviceManufacturerNameKey, manufacturerName);
}

void IOAudioDevice::setDeviceTransportType(UInt32 transportType)
{
    setProperty(kIOAudioDeviceTransportTypeKey, transportType, 32);
}

void IOAudioDevice::setConfigurationApplicationBundle(const char* bundleID)
{
    if (bundleID)
        setProperty(kIOAudioDeviceConfigurationAppKey, bundleID);
}

IOReturn IOAudioDevice::activateAudioEngine(IOAudioEngine* engine)
{
    return activateAudioEngine(engine, true);
}

// The bool is ignored. An engine is attached, started, retained once for the list and only then
// registered, so a failed start leaves it detached and unlisted.
IOReturn IOAudioDevice::activateAudioEngine(IOAudioEngine* engine, bool)
{
    if (!engine)
        return kIOReturnBadArgument;
    if (!engine->attach(this))
        return kIOReturnError;
    if (!engine->start(this)) {
        engine->detach(this);
        return kIOReturnError;
    }
    engine->retain();
    {
        std::lock_guard guard(m_enginesLock);
        m_engines.push_back(engine);
    }
    engine->registerService();
    return kIOReturnSuccess;
}

void IOAudioDevice::deactivateAllAudioEngines()
{
    std::vector<IOAudioEngine*> engines;
    {
        std::lock_guard guard(m_enginesLock);
        // Swapping the list out under the lock lets terminate and release run without it, and a
        // second call finds the list empty, so no engine is released twice.
        engines.swap(m_engines);
    }
    for (IOAudioEngine* engine : engines) {
        engine->terminate();
        engine->release();
    }
}

void IOAudioDevice::audioEngineStarting()
{
}

void IOAudioDevice::audioEngineStopped()
{
}

std::vector<IOAudioEngine*> IOAudioDevice::audioEngines() const
{
    std::lock_guard guard(m_enginesLock);
    return m_engines;
}
